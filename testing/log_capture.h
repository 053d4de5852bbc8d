#pragma once
// LogCapture: routes the process-wide log into memory for one test.
//
//   LogCapture log("debug");
//   ... code under test ...
//   EXPECT_EQ(log.with_message("scheduler tick failed").size(), 1u);
//
// On construction it installs a subscriber with the given filter directives
// and an in-memory sink; on destruction it puts the previous one back.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/log/sinks.h"

namespace vellmark::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "trace");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  using Record = endpoint::log::MemorySink::Record;
  std::vector<Record> records() const { return sink_->records(); }
  std::vector<Record> with_message(std::string_view message) const { return sink_->with_message(message); }
  // Waits until at least `count` records carry `message`; false after `timeout`.
  bool wait_for(std::string_view message, std::size_t count = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return sink_->wait_for(message, count, timeout);
  }
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<endpoint::log::MemorySink> sink_;
  std::shared_ptr<const endpoint::log::Subscriber> previous_;
};

}  // namespace vellmark::testing
