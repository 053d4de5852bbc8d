#pragma once
// Sleeping and interval timers on the steady clock.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>

namespace vellmark::endpoint::runtime {

using Clock = std::chrono::steady_clock;

// Suspends the calling task for `duration` (at once for zero or less).
// Throws operation_aborted when cancelled.
asio::awaitable<void> sleep_for(Clock::duration duration);

// What an interval does with ticks it missed because the task was busy for
// longer than a period.
enum class MissedTicks {
  Burst,  // fire each missed tick at once, one after another
  Delay,  // fire one tick at once, then one period after it
  Skip,   // fire one tick at once, then stay on the original beat
};

// When the tick after the one due at `due` is due, for a tick that fired at
// `now` (at or after `due`).
Clock::time_point following_tick(Clock::time_point due, Clock::time_point now, Clock::duration period,
                                 MissedTicks missed);

// A periodic timer. The first tick fires at once; later ticks one period
// apart, with missed ticks handled as chosen.
class Interval {
 public:
  // `period` is at least one millisecond.
  Interval(const asio::any_io_executor& executor, Clock::duration period, MissedTicks missed = MissedTicks::Delay);

  // Waits for the next tick. Throws operation_aborted when cancelled (the
  // tick is then still due).
  asio::awaitable<void> tick();

  // Makes the next tick fire at once; the following ones are one period
  // apart from it.
  void reset_immediate() { next_ = Clock::now(); }

  Clock::duration period() const { return period_; }

 private:
  asio::steady_timer timer_;
  Clock::duration period_;
  MissedTicks missed_;
  Clock::time_point next_;
};

}  // namespace vellmark::endpoint::runtime
