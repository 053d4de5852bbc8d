#pragma once
// Structured logging: events with a level, a target (the module path, such
// as "vellmark_core::scheduler"), a message and named fields, passed through
// one process-wide filter to every output (sink).
//
//   constexpr log::Logger kLog{"vellmark_core::scheduler"};
//   kLog.info("scheduler tick complete", {{"outcome", text}, {"alerts", 2}});
//
// A call the filter stops costs one atomic load: field values are views, so
// nothing is copied or formatted. A field whose value is costly to build goes
// behind `kLog.enabled(Level::Debug)`. Every call is safe from any thread.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "endpoint/log/filter.h"

namespace vellmark::endpoint::log {

// A field value: text, an integer, a floating-point number or a truth value.
// Text is borrowed for the duration of the log call only.
class Value {
 public:
  using Variant = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool>;

  Value(std::string_view text) : v_(text) {}
  Value(const char* text) : v_(std::string_view(text)) {}
  Value(const std::string& text) : v_(std::string_view(text)) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  template <std::signed_integral I>
  Value(I i) : v_(static_cast<std::int64_t>(i)) {}
  template <std::unsigned_integral I>
    requires(!std::same_as<I, bool>)
  Value(I i) : v_(static_cast<std::uint64_t>(i)) {}

  const Variant& get() const { return v_; }

 private:
  Variant v_;
};

struct Field {
  std::string_view name;
  Value value;
};

// One event as the sinks see it; every view is valid during write() only.
struct Event {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// An output of log events. write() may be called from many threads at once
// and must not throw.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& event) noexcept = 0;
};

// The process-wide subscriber: one filter governing all its outputs.
struct Subscriber {
  Filter filter;
  std::vector<std::shared_ptr<Sink>> sinks;
};

// Installs the process-wide subscriber. Returns false, changing nothing,
// when one is already installed.
bool install(Subscriber subscriber);

// Replaces the process-wide subscriber (nullptr removes it) and returns the
// previous one. Meant for tests that capture the log.
std::shared_ptr<const Subscriber> exchange(std::shared_ptr<const Subscriber> subscriber);

// Sets up a program's logging from its environment: the filter from VL_LOG,
// standard output (colours unless NO_COLOR is non-empty) and the `extra`
// sinks under the same filter. Returns false when a subscriber was already
// installed (that one stays).
bool init_from_env(std::vector<std::shared_ptr<Sink>> extra = {});

// True when an event of `level` for `target` would reach the outputs.
bool enabled(Level level, std::string_view target);

// Sends one event to every output when the filter lets it through.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// A logger bound to one target.
class Logger {
 public:
  constexpr explicit Logger(std::string_view target) : target_(target) {}

  std::string_view target() const { return target_; }
  bool enabled(Level level) const { return log::enabled(level, target_); }

  void log(Level level, std::string_view message, std::initializer_list<Field> fields = {}) const {
    emit(level, target_, message, fields);
  }
  void error(std::string_view message, std::initializer_list<Field> fields = {}) const {
    emit(Level::Error, target_, message, fields);
  }
  void warn(std::string_view message, std::initializer_list<Field> fields = {}) const {
    emit(Level::Warn, target_, message, fields);
  }
  void info(std::string_view message, std::initializer_list<Field> fields = {}) const {
    emit(Level::Info, target_, message, fields);
  }
  void debug(std::string_view message, std::initializer_list<Field> fields = {}) const {
    emit(Level::Debug, target_, message, fields);
  }
  void trace(std::string_view message, std::initializer_list<Field> fields = {}) const {
    emit(Level::Trace, target_, message, fields);
  }

 private:
  std::string_view target_;
};

}  // namespace vellmark::endpoint::log
