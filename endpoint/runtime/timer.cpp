/*
 * Suspends coroutines on the steady clock: sleep_for waits once on a fresh timer, while Interval
 * stores the due time of its next tick, waits for it in tick() and then asks following_tick where
 * the one after falls.
 */
#include "endpoint/runtime/timer.h"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vellmark::endpoint::runtime {

asio::awaitable<void> sleep_for(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

Clock::time_point following_tick(Clock::time_point due, Clock::time_point now, Clock::duration period,
                                 MissedTicks missed) {
  const auto next = due + period;
  if (now < next) return next;  // on time: nothing missed
  switch (missed) {
    case MissedTicks::Burst: return next;
    case MissedTicks::Delay: return now + period;
    // Keeps the original beat. With due 0, period 10 and now 25 this gives 0 + 10 * (25 / 10 + 1)
    // = 30, where Delay would give 35 and Burst 10.
    case MissedTicks::Skip: return due + period * ((now - due) / period + 1);
  }
  return next;
}

Interval::Interval(const asio::any_io_executor& executor, Clock::duration period, MissedTicks missed)
    : timer_(executor),
      period_(std::max<Clock::duration>(period, std::chrono::milliseconds(1))),
      missed_(missed),
      next_(Clock::now()) {}

asio::awaitable<void> Interval::tick() {
  if (Clock::now() < next_) {
    timer_.expires_at(next_);
    co_await timer_.async_wait(asio::use_awaitable);
  }
  // Computed after the wait, so a cancelled wait leaves next_ unchanged and the tick still due.
  next_ = following_tick(next_, Clock::now(), period_, missed_);
}

}  // namespace vellmark::endpoint::runtime
