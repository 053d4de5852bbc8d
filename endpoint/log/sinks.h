#pragma once
// The line layout and the outputs every program uses: standard output and an
// in-memory record for tests. The service's daily file adds its own Sink.
//
// Line layout (no line end):
//   2026-03-01T08:15:02.250123Z  INFO vellmark_core: vellmark-core starting version="0.0.57"
// UTC time stamp with microseconds, the level right-aligned in five columns,
// the target and ':', the message, then each field as name=value (text
// quoted, numbers and truth values bare). Control characters (C0, DEL and
// C1) in the message and in text values are escaped, so an event is always
// one line and sends a terminal no command.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "endpoint/log/log.h"

namespace vellmark::endpoint::log {

// The event's line; with ANSI colour codes when `colour`.
std::string format_line(const Event& event, bool colour);

// False when NO_COLOR is set to a non-empty value; set but empty keeps colour.
bool colour_from_env();

// Writes each event as one line to a stream (standard output by default).
class StreamSink : public Sink {
 public:
  explicit StreamSink(bool colour, std::FILE* stream = stdout);
  void write(const Event& event) noexcept override;

 private:
  bool colour_;
  std::FILE* stream_;
  std::mutex mutex_;
};

// Keeps every event it receives, for tests to read.
class MemorySink : public Sink {
 public:
  struct Record {
    Level level;
    std::string target;
    std::string message;
    // Field names with their values: text as given, numbers in decimal.
    std::vector<std::pair<std::string, std::string>> fields;
    std::string line;  // the uncoloured line

    // The value of the first field called `name`.
    std::optional<std::string> field(std::string_view name) const;
  };

  void write(const Event& event) noexcept override;

  // A copy of the records so far, oldest first.
  std::vector<Record> records() const;
  // The records whose message is `message`.
  std::vector<Record> with_message(std::string_view message) const;
  // Waits until at least `count` records carry `message`; false when
  // `timeout` passes first.
  bool wait_for(std::string_view message, std::size_t count, std::chrono::milliseconds timeout) const;
  void clear();

 private:
  std::size_t count_locked(std::string_view message) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::vector<Record> records_;
};

}  // namespace vellmark::endpoint::log
