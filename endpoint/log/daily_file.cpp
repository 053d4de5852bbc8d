#include "endpoint/log/daily_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "endpoint/log/sinks.h"
#include "endpoint/unique_fd.h"

namespace vellmark::endpoint::log {
namespace {

using Days = std::chrono::sys_days;

constexpr std::size_t kFlushBytes = 64 * 1024;

Days utc_day(std::chrono::system_clock::time_point time) {
  return std::chrono::floor<std::chrono::days>(time);
}

std::string file_name_for(Days day) {
  const std::chrono::year_month_day ymd{day};
  return fmt::format("vellmark-core.log.{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// Appends to (or creates) one day's file.
class AppendFile {
 public:
  // 0 on success, else the errno of the failed open.
  int open(const std::filesystem::path& path) {
    fd_ = UniqueFd();  // the previous day's file
    fd_ = UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
    return fd_.get() < 0 ? errno : 0;
  }

  // Writes all of `bytes`; a failing write loses the rest (nothing to report to).
  void append(std::string_view bytes) {
    while (fd_.get() >= 0 && !bytes.empty()) {
      const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  UniqueFd fd_;
};

}  // namespace

struct DailyFileSink::State {
  // Guards queue, stop and done. Held only to push or take lines, never
  // while writing, so the stop request is always accepted at once.
  std::mutex mutex;
  std::condition_variable wake;      // the writer waits here for lines or the stop
  std::condition_variable finished;  // shutdown waits here for the writer
  std::deque<std::string> queue;
  // Lines the writer has taken from the queue and not yet written; they
  // count against the bound with the queued ones.
  std::size_t writing = 0;
  bool stop = false;
  bool done = false;
  std::atomic<bool> abandon{false};  // the drain time is over: write nothing more
  std::atomic<bool> closed{false};   // shutdown began: accept no more lines

  std::filesystem::path folder;
  DailyFileOptions::Clock clock;
  std::function<void(std::string_view)> before_write;
  std::size_t queue_lines = 0;

  // Used by the writer thread only (after open()).
  AppendFile file;
  Days day{};
  std::string pending;

  void flush() {
    file.append(pending);
    pending.clear();
  }

  void append_line(const std::string& line) {
    const Days now = utc_day(clock());
    if (before_write) before_write(line);
    if (now != day) {
      flush();
      day = now;
      // A file that cannot be opened loses its lines; the next line retries.
      if (file.open(folder / file_name_for(day)) != 0) day = Days{};
    }
    pending += line;
    pending += '\n';
    if (pending.size() >= kFlushBytes) flush();
  }

  // Writes and frees the lines of `batch`, handing the room they took back
  // to the queue a slice at a time (one lock per slice, not per line).
  void write_batch(std::deque<std::string>& batch) {
    constexpr std::size_t kSlice = 256;
    while (!batch.empty() && !abandon.load(std::memory_order_relaxed)) {
      const std::size_t n = std::min(kSlice, batch.size());
      for (std::size_t i = 0; i < n && !abandon.load(std::memory_order_relaxed); ++i) {
        append_line(batch.front());
        batch.pop_front();
      }
      std::lock_guard lock(mutex);
      writing = batch.size();
    }
    flush();
    batch.clear();
  }

  void run() {
    std::unique_lock lock(mutex);
    std::deque<std::string> batch;
    while (true) {
      wake.wait(lock, [&] { return stop || abandon || !queue.empty(); });
      if (abandon || queue.empty()) break;  // given up, or stopped and written out
      batch.swap(queue);
      writing = batch.size();
      lock.unlock();
      write_batch(batch);
      lock.lock();
      writing = 0;
      if (abandon.load(std::memory_order_relaxed)) break;
    }
    done = true;
    finished.notify_all();
  }
};

std::optional<std::filesystem::path> resolve_log_dir() {
  const char* raw = std::getenv(kLogDirVariable);
  const std::filesystem::path folder = (raw != nullptr && *raw != '\0') ? raw : kDefaultLogDir;
  std::error_code ec;
  const bool created = std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder, ec)) return std::nullopt;
  if (created) {
    std::filesystem::permissions(folder, std::filesystem::perms(0750),
                                 std::filesystem::perm_options::replace, ec);
  }
  return folder;
}

std::string daily_file_name(std::chrono::system_clock::time_point time) {
  return file_name_for(utc_day(time));
}

Result<std::shared_ptr<DailyFileSink>> DailyFileSink::open(const std::filesystem::path& folder,
                                                           DailyFileOptions options) {
  auto state = std::make_shared<State>();
  state->folder = folder;
  state->clock = options.clock;
  state->before_write = options.before_write;
  state->queue_lines = options.queue_lines;
  state->day = utc_day(state->clock());
  const std::filesystem::path path = folder / file_name_for(state->day);
  if (const int err = state->file.open(path); err != 0) {
    return std::unexpected(Error(fmt::format("{}: {}", path.string(), std::strerror(err)))
                               .context("initialising the rolling log file failed"));
  }
  auto sink = std::make_shared<DailyFileSink>(state, std::move(options));
  try {
    std::thread([state] { state->run(); }).detach();
  } catch (const std::system_error& e) {
    sink->state_->closed = true;
    return std::unexpected(Error(e.what()).context("starting the log writer thread failed"));
  }
  return sink;
}

DailyFileSink::DailyFileSink(std::shared_ptr<State> state, DailyFileOptions options)
    : state_(std::move(state)), options_(std::move(options)) {}

DailyFileSink::~DailyFileSink() { shutdown(); }

void DailyFileSink::write(const Event& event) noexcept {
  if (state_->closed.load(std::memory_order_relaxed)) return;
  try {
    std::string line = format_line(event, false);
    {
      std::lock_guard lock(state_->mutex);
      if (state_->stop || state_->queue.size() + state_->writing >= state_->queue_lines) return;
      state_->queue.push_back(std::move(line));
    }
    state_->wake.notify_one();
  } catch (...) {
    // A line that cannot be formatted or queued (out of memory) is dropped.
  }
}

void DailyFileSink::shutdown() noexcept {
  if (state_->closed.exchange(true)) return;
  std::unique_lock lock(state_->mutex);
  state_->stop = true;
  state_->wake.notify_one();
  if (!state_->finished.wait_for(lock, options_.drain_timeout, [&] { return state_->done; })) {
    state_->abandon = true;
  }
}

}  // namespace vellmark::endpoint::log
