#include "helper/capture_worker.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "endpoint/unique_fd.h"

namespace vellmark::helper {
namespace {

using namespace asio::experimental::awaitable_operators;
using endpoint::UniqueFd;

CaptureError errno_failure(const char* step) {
  return CaptureError::platform(std::string(step) + ": " + std::strerror(errno));
}

// One capture handed to the worker. The worker signals `done` (an eventfd)
// once `result` is set, so the caller can wait for it on its own executor
// without the worker ever touching that executor.
struct Job {
  std::mutex mutex;
  std::optional<CaptureResult> result;
  bool abandoned = false;
  UniqueFd done;

  bool is_abandoned() {
    std::lock_guard lock(mutex);
    return abandoned;
  }

  void finish(CaptureResult r) {
    {
      std::lock_guard lock(mutex);
      result = std::move(r);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(done.get(), &one, sizeof one);
  }

  // The result when it is there; otherwise the job is abandoned and nothing.
  std::optional<CaptureResult> take_or_abandon() {
    std::lock_guard lock(mutex);
    if (result) return std::move(result);
    abandoned = true;
    return std::nullopt;
  }
};

// Runs one capture to completion on the calling thread. The capturer's
// operation gets an executor of its own, since it may wait asynchronously.
CaptureResult capture_once(const CapturerFactory& make_capturer) {
  try {
    auto capturer = make_capturer();
    if (!capturer) return std::unexpected(capturer.error());
    asio::io_context io(1);
    std::optional<CaptureResult> result;
    std::exception_ptr failure;
    asio::co_spawn(io, (*capturer)->capture(), [&](std::exception_ptr e, CaptureResult r) {
      failure = e;
      result = std::move(r);
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    if (!result) return std::unexpected(CaptureError::platform("the capture did not complete"));
    return std::move(*result);
  } catch (const std::exception& e) {
    return std::unexpected(CaptureError::platform(e.what()));
  }
}

}  // namespace

struct CaptureWorker::Shared {
  explicit Shared(CapturerFactory factory) : make_capturer(std::move(factory)) {}

  const CapturerFactory make_capturer;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<Job>> queue;
  std::shared_ptr<Job> running;
  bool stopping = false;
  std::thread thread;

  // The worker thread; it owns a reference, so that it may outlive the
  // CaptureWorker when left to end on its own.
  static void run(const std::shared_ptr<Shared>& self) {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(self->mutex);
        self->wake.wait(lock, [&] { return self->stopping || !self->queue.empty(); });
        if (self->stopping) return;
        job = std::move(self->queue.front());
        self->queue.pop_front();
        self->running = job;
      }
      if (!job->is_abandoned()) job->finish(capture_once(self->make_capturer));
      std::lock_guard lock(self->mutex);
      self->running.reset();
    }
  }

  std::expected<void, CaptureError> submit(std::shared_ptr<Job> job, const std::shared_ptr<Shared>& self) {
    std::lock_guard lock(mutex);
    if (!thread.joinable()) {
      try {
        thread = std::thread([self] { run(self); });
      } catch (const std::system_error& e) {
        return std::unexpected(CaptureError::platform(std::string("start the capture thread: ") + e.what()));
      }
    }
    queue.push_back(std::move(job));
    wake.notify_one();
    return {};
  }
};

CaptureWorker::CaptureWorker(CapturerFactory make_capturer)
    : shared_(std::make_shared<Shared>(std::move(make_capturer))) {}

CaptureWorker::~CaptureWorker() {
  bool left_to_end = false;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->queue.clear();
    left_to_end = shared_->running && shared_->running->is_abandoned();
  }
  shared_->wake.notify_all();
  if (!shared_->thread.joinable()) return;
  if (left_to_end) {
    shared_->thread.detach();
  } else {
    shared_->thread.join();
  }
}

asio::awaitable<CaptureResult> CaptureWorker::capture(std::chrono::milliseconds bound) {
  const auto executor = co_await asio::this_coro::executor;
  auto job = std::make_shared<Job>();
  job->done = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (job->done.get() < 0) co_return std::unexpected(errno_failure("eventfd"));
  // The caller's own descriptor of the eventfd: the job's stays open for the
  // worker even when the caller has gone.
  const int watched = ::fcntl(job->done.get(), F_DUPFD_CLOEXEC, 0);
  if (watched < 0) co_return std::unexpected(errno_failure("fcntl"));
  asio::posix::stream_descriptor done(executor);
  if (std::error_code ec; done.assign(watched, ec), ec) {
    ::close(watched);
    co_return std::unexpected(CaptureError::platform("watch the capture: " + ec.message()));
  }

  if (auto submitted = shared_->submit(job, shared_); !submitted) co_return std::unexpected(submitted.error());

  asio::steady_timer timer(executor, bound);
  std::error_code done_error;
  std::error_code timer_error;
  co_await (done.async_wait(asio::posix::stream_descriptor::wait_read,
                            asio::redirect_error(asio::use_awaitable, done_error)) ||
            timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_error)));
  if (auto result = job->take_or_abandon()) co_return std::move(*result);
  co_return std::unexpected(CaptureError::platform(
      fmt::format("no screenshot within {} ms: the display is not answering", bound.count())));
}

}  // namespace vellmark::helper
