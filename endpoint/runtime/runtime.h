#pragma once
// Runtime: an io_context, the threads that run it and a blocking pool.
//
//   auto rt = Runtime::multi_thread();          // or Runtime::single_thread()
//   if (!rt) return rt.error();
//   Result<void> r = (*rt)->block_on(run_supervisor(...));
//
// The multi-threaded runtime runs its tasks on worker threads; block_on
// waits on the calling thread for the one operation it was given. The
// single-threaded runtime runs everything on the thread inside block_on.
// Shutting down (stop() or the destructor) stops the threads, waits for the
// blocking jobs that are running and then destroys every task still
// suspended, without resuming it. block_on must not be called from one of
// the runtime's own tasks.
//
// Compiler pitfall (g++ 12): a lambda or a brace-initialised aggregate
// created in a statement that contains a co_await is destroyed twice. Name
// it in a statement of its own first:
//   auto job = [db] { return db->query(); };
//   co_await run_blocking(pool, std::move(job));   // not run_blocking(pool, [db] {...})
//   auto ex = co_await asio::this_coro::executor;
//   Client client(ex, Options{.timeout = 5s});      // not Client client(co_await ..., Options{...})
// Closures that capture only references or pointers, and aggregates whose
// destructor does nothing (Signal{}), are harmless.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "endpoint/error_chain.h"
#include "endpoint/runtime/blocking.h"
#include "endpoint/runtime/task.h"

namespace vellmark::endpoint::runtime {

class Runtime {
 public:
  // Tasks on `worker_threads` threads (0: one per logical processor). Fails
  // when a thread cannot be started.
  static Result<std::unique_ptr<Runtime>> multi_thread(std::size_t worker_threads = 0);
  // Tasks only on the thread that calls block_on.
  static Result<std::unique_ptr<Runtime>> single_thread();

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return context_; }
  asio::any_io_executor executor() { return context_.get_executor(); }
  BlockingPool& blocking_pool() { return pool_; }

  // Spawns a task (see task.h).
  TaskHandle spawn(asio::awaitable<void> task) { return runtime::spawn(executor(), std::move(task)); }

  // Runs `operation` to completion and returns its result; its exception is
  // rethrown here. Other tasks keep running after it returns.
  template <typename T>
  T block_on(asio::awaitable<T> operation);

  // Stops the threads and shuts the blocking pool down (see above); tasks are
  // destroyed with the runtime. Idempotent.
  void stop();

  // The blocking pool of the Runtime whose io_context runs `executor` (inside
  // a task: blocking_pool_of(co_await asio::this_coro::executor)); null when
  // that io_context belongs to no Runtime.
  static BlockingPool* blocking_pool_of(const asio::any_io_executor& executor);

 private:
  explicit Runtime(bool multi_threaded);
  Result<void> start_workers(std::size_t count);
  // Runs the io_context on this thread until `done` (single-threaded case).
  void run_until(const std::shared_ptr<std::atomic<bool>>& done);

  asio::io_context context_;
  BlockingPool pool_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  bool multi_threaded_;
  bool stopped_ = false;
};

template <typename T>
T Runtime::block_on(asio::awaitable<T> operation) {
  using Slot = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;
  struct Result {
    Slot value{};
    std::exception_ptr error;
  };
  auto result = std::make_shared<Result>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::promise<void>>();
  auto finished_future = finished->get_future();

  auto body = [](asio::awaitable<T> op, std::shared_ptr<Result> out) -> asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      out->value = true;
    } else {
      out->value.emplace(co_await std::move(op));
    }
  };
  asio::co_spawn(asio::make_strand(context_), body(std::move(operation), result),
                 [this, result, done, finished](std::exception_ptr error) {
                   result->error = error;
                   done->store(true);
                   finished->set_value();
                   if (!multi_threaded_) context_.stop();
                 });
  if (multi_threaded_) {
    finished_future.wait();
  } else {
    run_until(done);
  }
  if (result->error) std::rethrow_exception(result->error);
  if (!done->load()) throw std::runtime_error("runtime stopped before the operation completed");
  if constexpr (!std::is_void_v<T>) return std::move(*result->value);
}

}  // namespace vellmark::endpoint::runtime
