/*
 * Turns events into the one-line text layout and provides two sinks built on it: a stream sink
 * that writes each line under a mutex, and a memory sink that keeps a parsed record per event for
 * tests. format_line assembles the time, level, target, message and fields in that order, wrapping
 * each piece in an escape code only when colour is on. append_value renders field values quoted
 * and escaped for the line, but raw for MemorySink records.
 */
#include "endpoint/log/sinks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "endpoint/text/escape.h"

namespace vellmark::endpoint::log {
namespace {

// Every styled piece ends with kReset, so a style never leaks into the next piece or the next
// line.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  // A value outside the five named levels falls out of the switch and gets no style code, even
  // with colour on.
  return "";
}

void append_value(std::string& out, const Value& value, bool quote_text) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Quoted text escapes '"' and '\' here and hands every other byte position to
        // append_escaped_at, advancing by the count it returns.
        if constexpr (std::is_same_v<T, std::string_view>) {
          // Unquoted text goes in unescaped; MemorySink uses this so a test compares field values
          // exactly as they were logged.
          if (!quote_text) {
            out += v;
            return;
          }
          out += '"';
          for (std::size_t at = 0; at < v.size();) {
            if (v[at] == '"' || v[at] == '\\') {
              out += '\\';
              out += v[at++];
            } else {
              at += text::append_escaped_at(out, v, at);
            }
          }
          out += '"';
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else {
          // Integers and doubles use fmt's default formatting, so -3 prints as -3 and 2 as 2.
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      value.get());
}

void append_time(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  // Division truncates toward zero, so one microsecond before the epoch gives micros -1, seconds 0
  // and fraction -1. The step below turns that into seconds -1 and fraction 999999, the last
  // microsecond of the previous second.
  std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  long fraction = static_cast<long>(micros % 1'000'000);
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  std::tm tm{};
  // gmtime_r fills UTC fields, so the stamp never depends on the local time zone.
  gmtime_r(&seconds, &tm);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

}  // namespace

std::string format_line(const Event& event, bool colour) {
  std::string out;
  // A starting size only; the string grows past it when the target or the fields are longer.
  out.reserve(96 + event.message.size());
  // Adds the style and kReset only when colour is on, so the uncoloured line is the coloured one
  // with every escape sequence removed.
  const auto styled = [&](std::string_view style, auto&& body) {
    if (colour) out += style;
    body();
    if (colour) out += kReset;
  };

  styled(kDim, [&] { append_time(out, event.time); });
  out += ' ';
  // Right-aligned in five columns, so "INFO" becomes " INFO" and the line shows two spaces after
  // the stamp.
  styled(level_colour(event.level),
         [&] { fmt::format_to(std::back_inserter(out), "{:>5}", level_name(event.level)); });
  out += ' ';
  styled(kDim, [&] {
    out += event.target;
    out += ':';
  });
  out += ' ';
  text::append_escaped(out, event.message);
  for (const auto& field : event.fields) {
    out += ' ';
    styled(kItalic, [&] { out += field.name; });
    styled(kDim, [&] { out += '='; });
    append_value(out, field.value, true);
  }
  return out;
}

bool colour_from_env() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color == nullptr || *no_color == '\0';
}

StreamSink::StreamSink(bool colour, std::FILE* stream) : colour_(colour), stream_(stream) {}

void StreamSink::write(const Event& event) noexcept {
  try {
    // Formatting happens before the lock, so threads serialise only on the write itself; flushing
    // after each line puts it out at once.
    std::string line = format_line(event, colour_);
    line += '\n';
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stream_);
    std::fflush(stream_);
  } catch (...) {
    // A line that cannot be formatted (out of memory) is dropped.
  }
}

std::optional<std::string> MemorySink::Record::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return std::nullopt;
}

void MemorySink::write(const Event& event) noexcept {
  try {
    // The views are copied into strings because they are valid only during write(), while the
    // record outlives the call.
    Record record{event.level, std::string(event.target), std::string(event.message), {},
                  format_line(event, false)};
    for (const auto& field : event.fields) {
      std::string value;
      append_value(value, field.value, false);
      record.fields.emplace_back(std::string(field.name), std::move(value));
    }
    {
      std::lock_guard lock(mutex_);
      records_.push_back(std::move(record));
    }
    // Notified after the lock is released, so woken wait_for callers can take the mutex at once
    // and re-check their count.
    added_.notify_all();
  } catch (...) {
  }
}

std::vector<MemorySink::Record> MemorySink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<MemorySink::Record> MemorySink::with_message(std::string_view message) const {
  std::lock_guard lock(mutex_);
  std::vector<Record> out;
  for (const auto& r : records_) {
    if (r.message == message) out.push_back(r);
  }
  return out;
}

bool MemorySink::wait_for(std::string_view message, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate runs under the lock after each notify and on timeout, so a record added between
  // checks is not missed.
  return added_.wait_for(lock, timeout, [&] { return count_locked(message) >= count; });
}

// The caller must hold mutex_.
std::size_t MemorySink::count_locked(std::string_view message) const {
  return static_cast<std::size_t>(std::ranges::count(records_, message, &Record::message));
}

void MemorySink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

}  // namespace vellmark::endpoint::log
