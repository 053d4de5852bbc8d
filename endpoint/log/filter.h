#pragma once
// The level filter: comma-separated directives, each a bare level ("info")
// or `target=level` ("vellmark_core::scheduler=debug"). A target directive
// covers that target and its `::` descendants; the longest matching target
// decides, else the bare level; a target no directive covers is off.
// Levels: error, warn, info, debug, trace, off (any case).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vellmark::endpoint::log {

enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
std::string_view level_name(Level level);

// The environment variable that holds the filter directives.
inline constexpr const char* kFilterVariable = "VL_LOG";

class Filter {
 public:
  // A filter without directives: it lets nothing through.
  Filter() = default;

  // Parses a directive list; empty pieces are skipped. Fails with a text
  // naming the first directive that does not parse.
  static std::expected<Filter, std::string> parse(std::string_view spec);

  // The filter for a raw variable value (nullptr: unset). Unset, not UTF-8,
  // or any bad directive give "info" for the whole filter; a value that is
  // empty or only commas gives no directives, so nothing passes.
  static Filter from_env_value(const char* raw);

  // from_env_value() of VL_LOG.
  static Filter from_env();

  // The fallback filter: every target at INFO and above.
  static Filter info();

  bool enabled(Level level, std::string_view target) const;

  // The most verbose level any target passes, 0 when none passes.
  std::uint8_t max_level() const { return max_level_; }

 private:
  struct Directive {
    std::string target;  // empty for a bare level
    std::uint8_t level;  // 0 = off, else a Level
  };

  std::vector<Directive> directives_;
  std::uint8_t max_level_ = 0;
};

}  // namespace vellmark::endpoint::log
