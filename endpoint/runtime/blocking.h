#pragma once
// The blocking pool: threads for work that must not hold a runtime thread
// (SQLite waits, file writes). `run_blocking` hands a job to the pool and
// suspends the calling task until the job has run.
//
//   auto job = [db] { return db->query(); };   // named: see runtime.h on g++ 12
//   auto rows = co_await run_blocking(rt.blocking_pool(), std::move(job));
//
// The job owns everything it uses (capture by value): when the awaiting task
// is aborted, the task resumes at once with operation_aborted while the job
// runs to its end on the pool, and its result is dropped.

#include <asio/awaitable.hpp>
#include <asio/error.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "endpoint/runtime/detail/waiter.h"

namespace vellmark::endpoint::runtime {

class BlockingPool {
 public:
  // A pool that starts threads on demand, at most `max_threads`, and keeps
  // them until shutdown.
  explicit BlockingPool(std::size_t max_threads = 64);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job` for a pool thread. Returns false, destroying the job unrun,
  // after shutdown or when no thread can be started at all.
  bool submit(std::move_only_function<void()> job);

  // Waits for the jobs that are running; queued jobs are destroyed unrun.
  // Later submits fail. Safe to call more than once.
  void shutdown();

 private:
  void worker();

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

namespace detail {

// Result slot shared by a blocking job and the task awaiting it.
template <typename R>
struct BlockingResult {
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
  std::exception_ptr error;
};

// Completes the waiter when the job is destroyed: with success after it ran,
// with shut_down when the pool dropped it unrun.
struct CompleteOnDrop {
  WaiterPtr waiter;
  bool ran = false;
  CompleteOnDrop(WaiterPtr w) : waiter(std::move(w)) {}
  CompleteOnDrop(CompleteOnDrop&& other) noexcept : waiter(std::move(other.waiter)), ran(other.ran) {}
  CompleteOnDrop(const CompleteOnDrop&) = delete;
  ~CompleteOnDrop() {
    if (waiter) waiter->complete(ran ? std::error_code() : make_error_code(asio::error::shut_down));
  }
};

}  // namespace detail

// Runs `fn` on `pool` and returns its result; an exception of `fn` is
// rethrown here. Throws std::system_error with operation_aborted when the
// task is cancelled first (the job still runs) and with shut_down when the
// pool drops the job.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  auto result = std::make_shared<detail::BlockingResult<R>>();
  auto waiter = detail::Waiter::create();
  const auto ec = co_await waiter->wait([&] {
    auto guard = std::make_shared<detail::CompleteOnDrop>(waiter);
    pool.submit([result, guard, fn = std::move(fn)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          result->value = true;
        } else {
          result->value.emplace(fn());
        }
      } catch (...) {
        result->error = std::current_exception();
      }
      guard->ran = true;
    });
  });
  if (ec) throw std::system_error(ec);
  if (result->error) std::rethrow_exception(result->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result->value);
}

}  // namespace vellmark::endpoint::runtime
