/*
 * Runs each spawned coroutine on a strand of its own and keeps one shared TaskState per task,
 * which every handle copy and the completion handler hold. spawn builds the state and binds its
 * cancellation signal to the coroutine. When the coroutine ends, finish records the outcome under
 * the mutex and wakes the queued waiters. abort sets a flag under the mutex and posts the signal
 * emission onto the task's strand; finish reads that flag to tell a cancellation from a panic.
 * wait either completes at once or queues a Waiter that finish completes.
 */
#include "endpoint/runtime/task.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <mutex>
#include <system_error>
#include <vector>

#include "endpoint/log/log.h"
#include "endpoint/runtime/detail/waiter.h"

namespace vellmark::endpoint::runtime {

namespace detail {

// Shared by spawn's completion handler and every TaskHandle copy. The mutex guards
// abort_requested, outcome and waiters; strand and signal are set in spawn before the coroutine
// starts.
struct TaskState {
  asio::any_io_executor strand;
  asio::cancellation_signal signal;  // emitted on the strand only

  std::mutex mutex;
  // Set only by abort(), at most once; finish reads it to decide whether operation_aborted means
  // Cancelled or Panicked.
  bool abort_requested = false;
  // Empty until finish runs; the shown code sets it only there, once per task.
  std::optional<Outcome> outcome;
  // Waiters queued by wait() before the outcome exists; finish takes the whole list and completes
  // each one.
  std::vector<WaiterPtr> waiters;
};

}  // namespace detail

namespace {

constexpr log::Logger kLog{"vellmark_endpoint::runtime"};

// No exception gives Returned. An operation_aborted becomes Cancelled only if abort() was
// requested; any other exception, including an unrequested operation_aborted, is Panicked with its
// what() text.
Outcome classify(std::exception_ptr error, bool abort_requested) {
  if (!error) return {};
  if (abort_requested && is_cancellation(error)) return {Outcome::Kind::Cancelled, {}};
  return {Outcome::Kind::Panicked, exception_message(error)};
}

void finish(const std::shared_ptr<detail::TaskState>& state, std::exception_ptr error) {
  bool abort_requested = false;
  {
    std::lock_guard lock(state->mutex);
    // The flag is read in its own lock so that classify, exception_message and logging run without
    // holding the mutex.
    abort_requested = state->abort_requested;
  }
  const Outcome outcome = classify(error, abort_requested);
  // Report the panic before the outcome becomes visible, so whoever sees the
  // outcome also finds it in the log.
  if (outcome.panicked()) kLog.error("task panicked", {{"panic", outcome.panic_message}});
  std::vector<detail::WaiterPtr> waiters;
  {
    std::lock_guard lock(state->mutex);
    // Setting the outcome and taking the waiters in one critical section means a wait() that locks
    // later sees the outcome, and one that locked earlier is in the swapped list, so no waiter is
    // missed.
    state->outcome = outcome;
    waiters.swap(state->waiters);
  }
  // Completed outside the lock, so a woken waiter can take the mutex again without blocking on
  // finish.
  for (auto& w : waiters) w->complete();
}

// A fresh strand on the io_context behind `executor`, so that a task spawned
// from inside another does not share its parent's strand.
asio::any_io_executor new_strand(const asio::any_io_executor& executor) {
  using IoExecutor = asio::io_context::executor_type;
  // Unwrapping a strand to its inner io_context executor keeps the new strand from being nested in
  // the parent's, which would serialize child and parent.
  if (const auto* strand = executor.target<asio::strand<IoExecutor>>()) {
    return asio::make_strand(strand->get_inner_executor());
  }
  if (const auto* io = executor.target<IoExecutor>()) return asio::make_strand(*io);
  // Any other executor type is wrapped in a strand as it is.
  return asio::make_strand(executor);
}

}  // namespace

std::string Outcome::describe() const {
  switch (kind) {
    case Kind::Returned: return "returned";
    case Kind::Panicked: return "panicked: " + panic_message;
    case Kind::Cancelled: return "cancelled";
  }
  // Reached only for a Kind value outside the three enumerators.
  return "?";
}

void TaskHandle::abort() const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    // Returning when the task has ended or an abort is already pending means at most one emission
    // is posted per task.
    if (state_->outcome || state_->abort_requested) return;
    state_->abort_requested = true;
  }
  // The emission is posted because the signal is emitted on the strand only, where the coroutine
  // itself runs.
  asio::post(state_->strand, [state = state_] {
    bool finished;
    {
      std::lock_guard lock(state->mutex);
      finished = state->outcome.has_value();
    }
    // Checked again because the task may have ended between setting the flag and this handler
    // running.
    if (!finished) state->signal.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<Outcome> TaskHandle::wait() const {
  // A default-constructed handle has no task and reports Cancelled.
  if (!state_) co_return Outcome{Outcome::Kind::Cancelled, {}};
  auto state = state_;
  for (;;) {
    auto waiter = detail::Waiter::create();
    // The check for an outcome and the enqueue happen under one lock, which pairs with finish's
    // swap: the waiter is either completed here or is sure to be in finish's list.
    const auto ec = co_await waiter->wait([&] {
      std::lock_guard lock(state->mutex);
      if (state->outcome) {
        waiter->complete();
      } else {
        state->waiters.push_back(waiter);
      }
    });
    std::lock_guard lock(state->mutex);
    // When the wait itself fails, for example because the waiting coroutine is cancelled, the
    // waiter is removed from the list before the error is rethrown.
    if (ec) {
      std::erase(state->waiters, waiter);
      throw std::system_error(ec);
    }
    // A wake with no outcome set starts another round with a fresh waiter.
    if (state->outcome) co_return *state->outcome;
  }
}

std::optional<Outcome> TaskHandle::outcome() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  return state_->outcome;
}

TaskHandle spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  // The state is created before co_spawn so that the completion handler and the returned handle
  // share one object.
  auto state = std::make_shared<detail::TaskState>();
  state->strand = new_strand(executor);
  // The bound slot lets signal.emit reach the coroutine's current wait. The handler captures
  // state, which keeps it alive until finish runs even when every handle is dropped.
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(),
                                              [state](std::exception_ptr error) { finish(state, error); }));
  return TaskHandle(std::move(state));
}

// The exception is rethrown only to inspect its type. Only a system_error whose code is
// operation_aborted counts; a null pointer or any other exception gives false.
bool is_cancellation(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

asio::awaitable<void> throw_if_aborted() {
  // Reads the calling coroutine's own cancellation state. Any type other than none, such as the
  // terminal one abort() emits, throws operation_aborted, which classify turns into Cancelled when
  // an abort was requested.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
}

// Requires a non-null error; within this file it is called only through classify, after the null
// case has returned.
std::string exception_message(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace vellmark::endpoint::runtime
