#pragma once
// Tasks: coroutines spawned onto a runtime that run detached from their
// spawner. Each task runs on a strand of its own, so it never runs on two
// threads at once; tasks run in parallel with each other.
//
//   TaskHandle h = spawn(rt.executor(), heartbeat_run(client, period));
//   h.abort();                          // cancelled at its next waiting point
//   Outcome o = co_await h.wait();      // returned, panicked or cancelled
//
// An exception that ends a task is caught and reported through its outcome
// (and logged at ERROR): nothing escapes a task unreported. Dropping every
// handle does not stop the task.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace vellmark::endpoint::runtime {

namespace detail {
struct TaskState;
}

// How a task ended.
struct Outcome {
  enum class Kind { Returned, Panicked, Cancelled };
  Kind kind = Kind::Returned;
  std::string panic_message;  // what() of the exception that ended it

  bool returned() const { return kind == Kind::Returned; }
  bool panicked() const { return kind == Kind::Panicked; }
  bool cancelled() const { return kind == Kind::Cancelled; }

  // "returned", "panicked: <message>" or "cancelled".
  std::string describe() const;
};

class TaskHandle {
 public:
  // A handle with no task: abort() does nothing, wait() reports cancelled.
  TaskHandle() = default;

  // Asks the task to stop: it is cancelled at its next waiting point (the
  // wait throws operation_aborted). Does not wait; does nothing once the
  // task has ended. Safe from any thread.
  void abort() const;

  // Suspends until the task has ended and returns its outcome; may be called
  // any number of times, from any task.
  asio::awaitable<Outcome> wait() const;

  // The outcome once the task has ended.
  std::optional<Outcome> outcome() const;
  bool is_finished() const { return outcome().has_value(); }

 private:
  friend TaskHandle spawn(const asio::any_io_executor&, asio::awaitable<void>);
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState> state_;
};

// Starts `task` on a new strand of the io_context behind `executor` (inside a
// task: spawn(co_await asio::this_coro::executor, ...)).
TaskHandle spawn(const asio::any_io_executor& executor, asio::awaitable<void> task);

// True when `error` is the cancellation an abort() throws. A task that
// catches exceptions must let this one through.
bool is_cancellation(std::exception_ptr error);

// Throws the cancellation an abort() throws when the calling task has been
// aborted; returns otherwise. For code whose waits report a cancellation as
// a failure value ("Operation canceled"), so that an aborted task still ends
// the way every cancelled wait ends it.
asio::awaitable<void> throw_if_aborted();

// The what() text of the exception in `error`; "unknown exception" for one
// that is no std::exception.
std::string exception_message(std::exception_ptr error);

}  // namespace vellmark::endpoint::runtime
