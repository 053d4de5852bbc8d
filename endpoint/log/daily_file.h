#pragma once
// The service's daily log file: lines without colour codes, appended to
// "vellmark-core.log.YYYY-MM-DD" (the UTC date) in the log folder. A log call
// only formats the line and places it in a bounded queue; one writer thread
// appends the queued lines, so no caller ever waits on the disk. The bound
// counts every line held in memory, the queued ones and those the writer has
// taken but not yet written; a line past it is dropped. The first line written after UTC midnight opens the next
// day's file; an existing file is appended to and old files are kept.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "endpoint/error_chain.h"
#include "endpoint/log/log.h"

namespace vellmark::endpoint::log {

// The variable that overrides the log folder.
inline constexpr const char* kLogDirVariable = "VL_LOG_DIR";
// The log folder when the variable is unset or empty.
inline constexpr const char* kDefaultLogDir = "/var/log/vellmark";
// The most lines held in memory: queued, or taken by the writer and not yet
// written.
inline constexpr std::size_t kDailyFileQueueLines = 128'000;

// The log folder (VL_LOG_DIR, else /var/log/vellmark), created with its
// missing parents (mode 0750). nullopt when it cannot be created or is not a
// folder: the file output is then left out, and nothing is reported.
std::optional<std::filesystem::path> resolve_log_dir();

// "vellmark-core.log." and the UTC date of `time` as YYYY-MM-DD.
std::string daily_file_name(std::chrono::system_clock::time_point time);

struct DailyFileOptions {
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Decides which day's file a line goes to, when the writer writes it.
  Clock clock = [] { return std::chrono::system_clock::now(); };
  std::size_t queue_lines = kDailyFileQueueLines;
  // Called on the writer thread before each line is appended, after the
  // clock has been read for it (tests hold the writer here); empty: nothing.
  std::function<void(std::string_view line)> before_write;
  // Tear-down: how long the writer has to write out what is still queued.
  std::chrono::milliseconds drain_timeout{1000};
};

class DailyFileSink : public Sink {
 public:
  // Opens (or creates, mode 0640) today's file in `folder` and starts the
  // writer thread. Fails with "initialising the rolling log file failed"
  // caused by the I/O error, or "starting the log writer thread failed";
  // the caller turns either into a fatal stop.
  static Result<std::shared_ptr<DailyFileSink>> open(const std::filesystem::path& folder,
                                                     DailyFileOptions options = {});

  // Calls shutdown().
  ~DailyFileSink() override;
  DailyFileSink(const DailyFileSink&) = delete;
  DailyFileSink& operator=(const DailyFileSink&) = delete;

  // Formats the event and queues the line; drops it when the queue is full
  // or the sink is shut down. Never waits on the writer.
  void write(const Event& event) noexcept override;

  // Stops the writer: the stop request is a flag beside the queue, so it is
  // accepted at once even when the queue is full; the writer then gets
  // drain_timeout to write out the queued lines, and lines still queued
  // after that are lost. Later lines are dropped. Safe to call more than once.
  void shutdown() noexcept;

  struct State;  // shared with the writer thread (opaque)

  // Made by open() only; State cannot be built outside this module.
  DailyFileSink(std::shared_ptr<State> state, DailyFileOptions options);

 private:

  std::shared_ptr<State> state_;
  DailyFileOptions options_;
};

}  // namespace vellmark::endpoint::log
