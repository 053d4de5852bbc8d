/*
 * Parses the log filter text into directives and answers whether a level and target pass. parse
 * splits on commas, trims blanks, checks each level and target, and keeps only the last directive
 * for each target. It also records the most verbose level seen, which log.cpp uses as a quick
 * pre-check. enabled prefers the longest covering target and falls back to the bare directive.
 * from_env_value turns any failure into the info filter.
 */
#include "endpoint/log/filter.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "endpoint/text/utf8.h"

namespace vellmark::endpoint::log {
namespace {

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // Folds only ASCII 'A'..'Z' (adding 32); other bytes must match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// 0 for "off", else the Level's value.
std::optional<std::uint8_t> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, std::uint8_t> kLevels[] = {
      {"off", 0},
      {"error", static_cast<std::uint8_t>(Level::Error)},
      {"warn", static_cast<std::uint8_t>(Level::Warn)},
      {"info", static_cast<std::uint8_t>(Level::Info)},
      {"debug", static_cast<std::uint8_t>(Level::Debug)},
      {"trace", static_cast<std::uint8_t>(Level::Trace)},
  };
  for (const auto& [name, value] : kLevels) {
    // Strings of different lengths never match, so "inf" is not taken as "info".
    if (equals_ignoring_case(text, name)) return value;
  }
  return std::nullopt;
}

// Module paths: segments of letters, digits, '_' or '-' joined by "::".
bool is_valid_target(std::string_view target) {
  if (target.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t sep = target.find("::", start);
    // When no "::" remains, sep is npos and sep - start is huge, so substr takes the rest of the
    // string.
    const std::string_view segment = target.substr(start, sep - start);
    // An empty segment rejects a leading or trailing "::" and runs such as "a::::b".
    if (segment.empty()) return false;
    for (char c : segment) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
      if (!ok) return false;
    }
    if (sep == std::string_view::npos) return true;
    start = sep + 2;
  }
}

// True when `target` is `prefix` or one of its "::" descendants.
bool covers(std::string_view prefix, std::string_view target) {
  if (!target.starts_with(prefix)) return false;
  // "core" covers "core" and "core::net" but not "corex".
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only for a value outside the enum.
  return "?";
}

std::expected<Filter, std::string> Filter::parse(std::string_view spec) {
  Filter filter;
  std::size_t start = 0;
  // Uses <= so that a final piece after the last comma is read. The comma position is clamped to
  // the size, so start becomes size+1 and the loop ends. For example, "a," yields "a" and then an
  // empty piece that is skipped.
  while (start <= spec.size()) {
    const std::size_t comma = std::min(spec.find(',', start), spec.size());
    const std::string_view piece = trim(spec.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;

    Directive directive;
    const std::size_t eq = piece.find('=');
    // Without '=' the whole piece is the level. "=debug" gives an empty target, which
    // is_valid_target rejects.
    const std::string_view level_text = eq == std::string_view::npos ? piece : piece.substr(eq + 1);
    const auto level = parse_level(level_text);
    if (!level) return std::unexpected("invalid log filter directive: " + std::string(piece));
    if (eq != std::string_view::npos) {
      const std::string_view target = piece.substr(0, eq);
      if (!is_valid_target(target)) {
        return std::unexpected("invalid log filter directive: " + std::string(piece));
      }
      directive.target = std::string(target);
    }
    directive.level = *level;
    // Only ever raised, never lowered.
    filter.max_level_ = std::max(filter.max_level_, directive.level);
    // A later directive for the same target replaces the earlier one.
    std::erase_if(filter.directives_, [&](const Directive& d) { return d.target == directive.target; });
    filter.directives_.push_back(std::move(directive));
  }
  return filter;
}

Filter Filter::from_env_value(const char* raw) {
  // Text that is not UTF-8 is not parsed at all.
  if (raw == nullptr || !text::is_utf8(raw)) return info();
  auto parsed = parse(raw);
  return parsed ? std::move(*parsed) : info();
}

Filter Filter::from_env() { return from_env_value(std::getenv(kFilterVariable)); }

// "info" always parses, so the result is used without a check.
Filter Filter::info() { return *parse("info"); }

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // At most one bare directive remains after parsing, and it is used only when no target
    // directive covers the target.
    if (d.target.empty()) {
      if (best == nullptr) best = &d;
    } else if (covers(d.target, target) && (best == nullptr || best->target.size() < d.target.size())) {
      best = &d;
    }
  }
  // An "off" directive (level 0) passes nothing, because Level values start at 1.
  return best != nullptr && static_cast<std::uint8_t>(level) <= best->level;
}

}  // namespace vellmark::endpoint::log
