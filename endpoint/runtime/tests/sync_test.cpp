// Notify, timers and select.
#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <atomic>
#include <memory>
#include <set>

#include "endpoint/runtime/channel.h"
#include "endpoint/runtime/notify.h"
#include "endpoint/runtime/select.h"
#include "endpoint/runtime/tests/fixture.h"
#include "endpoint/runtime/timer.h"

namespace vellmark::endpoint::runtime {
namespace {

using namespace test;

// notify_waiters with no one waiting stores no permit, so a later wait runs into the 30 ms
// timeout.
TEST(Notify, NotifyBeforeAWaitWakesNothing) {
  auto rt = make_runtime();
  Notify notify;
  notify.notify_waiters();
  EXPECT_FALSE(rt->block_on(with_timeout(notify.wait(), 30ms))) << "a permit was stored";
}

TEST(Notify, WakesEveryCurrentWaiter) {
  auto rt = make_runtime();
  Notify notify;
  auto waiter = [](Notify n) -> asio::awaitable<void> { co_await n.wait(); };
  auto a = rt->spawn(waiter(notify));
  auto b = rt->spawn(waiter(notify));
  // Notify only once both wait: a notification before that is lost by design.
  const auto deadline = Clock::now() + kHang;
  while (notify.waiter_count() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // Both tasks must be registered before notifying; otherwise the notification reaches only one of
  // them.
  ASSERT_EQ(notify.waiter_count(), 2u);
  notify.notify_waiters();
  EXPECT_TRUE(rt->block_on(with_timeout(a.wait(), kHang)));
  EXPECT_TRUE(rt->block_on(with_timeout(b.wait(), kHang)));
}

// The first tick fires at once even with a 1 h period; only a hang would reach kHangMs.
TEST(Interval, FirstTickIsImmediate) {
  auto rt = make_runtime();
  const auto start = Clock::now();
  const bool ticked = rt->block_on([]() -> asio::awaitable<bool> {
    Interval interval(co_await asio::this_coro::executor, 1h);
    co_return static_cast<bool>(co_await with_timeout(interval.tick(), kHang));
  }());
  EXPECT_TRUE(ticked);
  EXPECT_LT(elapsed_ms(start), kHangMs);
}

// A tick due at 0 ms with a period of 10 ms fired late, at `now`: when is
// the next one due?
TEST(Interval, MissedTicks) {
  using ms = std::chrono::milliseconds;
  // now and next are milliseconds after the due tick at 0.
  struct Case {
    MissedTicks missed;
    long now;
    long next;
  };
  // Overran at 35 ms: Burst is due at 10 to catch up on the ticks at 10, 20 and 30; Delay counts a
  // period from now, 35 + 10 = 45; Skip jumps to the next grid point after now, 40. Firing at
  // exactly 10 counts as the tick at 10 for Delay and Skip, giving 20.
  const Case cases[] = {
      {MissedTicks::Burst, 3, 10},  {MissedTicks::Delay, 3, 10},  {MissedTicks::Skip, 3, 10},  // on time
      {MissedTicks::Burst, 35, 10}, {MissedTicks::Delay, 35, 45}, {MissedTicks::Skip, 35, 40},  // overran
      {MissedTicks::Burst, 10, 10}, {MissedTicks::Delay, 10, 20}, {MissedTicks::Skip, 10, 20},  // exactly one
  };
  // A default time_point is used as the origin; only the offsets from it matter.
  const Clock::time_point due{};
  for (const auto& c : cases) {
    const auto next = following_tick(due, due + ms(c.now), ms(10), c.missed);
    EXPECT_EQ(std::chrono::duration_cast<ms>(next - due).count(), c.next)
        << "missed " << static_cast<int>(c.missed) << " now " << c.now;
  }
}

// Burst fires the missed ticks one after another without waiting (a wrong
// policy would wait 20 ms before each of the last four). A tick that does
// not wait gives the thread to no one else, so a handler posted before the
// ticks runs only if one of them waited.
TEST(Interval, BurstCatchesUp) {
  // On a single thread, the posted handler can run only when this coroutine suspends.
  auto rt = Runtime::single_thread();
  ASSERT_TRUE(rt);
  const bool waited = (*rt)->block_on([]() -> asio::awaitable<bool> {
    const auto executor = co_await asio::this_coro::executor;
    Interval interval(executor, 20ms, MissedTicks::Burst);
    co_await interval.tick();
    // After 100 ms, the ticks at 20, 40, 60, 80 and 100 ms are due, five in all, matching the loop
    // of five.
    co_await sleep_for(100ms);  // an overrunning pass: the ticks of 20..100 ms are due
    const auto other_ran = std::make_shared<bool>(false);
    asio::post(executor, [other_ran] { *other_ran = true; });
    for (int i = 0; i < 5; ++i) co_await interval.tick();
    co_return *other_ran;
  }());
  // false means none of the five ticks suspended.
  EXPECT_FALSE(waited);
}

TEST(Interval, ResetMakesTheNextTickImmediate) {
  auto rt = make_runtime();
  const long waited = rt->block_on([]() -> asio::awaitable<long> {
    Interval interval(co_await asio::this_coro::executor, 1h);
    co_await interval.tick();
    // After the reset, the next tick is due at once instead of 1 h later.
    interval.reset_immediate();
    const auto start = Clock::now();
    co_await interval.tick();
    co_return elapsed_ms(start);
  }());
  EXPECT_LT(waited, kHangMs);
}

TEST(Select, ReturnsTheReadyBranchAndCancelsTheOthers) {
  auto rt = make_runtime();
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(5));
  // Set by OnExit's destructor when the losing branch's frame is destroyed.
  auto loser_ended = std::make_shared<std::atomic<bool>>(false);
  const auto start = Clock::now();
  const auto result = rt->block_on([](const Receiver<int>& in, std::shared_ptr<std::atomic<bool>> ended)
                                       -> asio::awaitable<std::variant<std::optional<int>, std::monostate>> {
    auto slow = [](std::shared_ptr<std::atomic<bool>> flag) -> asio::awaitable<void> {
      struct OnExit {
        std::shared_ptr<std::atomic<bool>> flag;
        ~OnExit() { flag->store(true); }
      } on_exit{flag};
      co_await sleep_for(1h);
    };
    // recv is ready at once with 5. The check below proves the sleeping branch ended before select
    // returned.
    auto r = co_await select(recv(in), slow(ended));
    if (!ended->load()) throw std::runtime_error("select returned before the losing branch ended");
    co_return r;
  }(rx, loser_ended));
  // Index 0 is the recv branch; its value is the optional<int> holding 5.
  ASSERT_EQ(result.index(), 0u);
  EXPECT_EQ(std::get<0>(result), 5);
  EXPECT_LT(elapsed_ms(start), kHangMs);
}

TEST(Select, ClosedChannelIsReadyWithNullopt) {
  auto rt = make_runtime();
  auto [tx, rx] = channel<Signal>(1);
  { auto gone = std::move(tx); }
  // A closed channel makes recv ready with nullopt, which wins over the 1 h sleep.
  const auto r = rt->block_on(select(recv(rx), sleep_for(1h)));
  ASSERT_EQ(r.index(), 0u);
  EXPECT_FALSE(std::get<0>(r).has_value());
}

// With every branch ready, the winner is drawn; recv() branches that lose
// keep their message.
TEST(Select, StartsAtARandomBranchAndLosingReceivesKeepTheirMessage) {
  constexpr int kRounds = 200;
  auto rt = make_runtime();
  auto [tx_a, rx_a] = channel<int>(kRounds);
  auto [tx_b, rx_b] = channel<int>(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(tx_a.try_send(i));
    ASSERT_TRUE(tx_b.try_send(i));
  }
  const auto wins = rt->block_on([](const Receiver<int>& a, const Receiver<int>& b) -> asio::awaitable<std::pair<int, int>> {
    std::pair<int, int> wins{0, 0};
    int next_a = 0, next_b = 0;
    for (int i = 0; i < kRounds; ++i) {
      // Both branches are ready every round, so only the random start decides the winner.
      auto r = co_await select(recv(a), recv(b));
      if (r.index() == 0) {
        // Each winner must be the next value in FIFO order, so no losing recv consumed a message.
        if (std::get<0>(r) != next_a++) throw std::runtime_error("a lost a message");
        ++wins.first;
      } else {
        if (std::get<1>(r) != next_b++) throw std::runtime_error("b lost a message");
        ++wins.second;
      }
    }
    co_return wins;
  }(rx_a, rx_b));
  EXPECT_GT(wins.first, 0);
  EXPECT_GT(wins.second, 0);
  // Everything not taken by a win is still queued.
  int left = 0;
  while (rx_a.try_receive()) ++left;
  while (rx_b.try_receive()) ++left;
  // 400 messages were sent and 200 rounds each took one, leaving 200.
  EXPECT_EQ(left, kRounds);
}

TEST(Select, RethrowsTheWinnersException) {
  auto rt = make_runtime();
  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("branch failed");
    co_return 0;
  };
  // The failing branch wins at once, and its exception comes out of select.
  EXPECT_THROW(rt->block_on(select(failing(), sleep_for(1h))), std::runtime_error);
}

TEST(WithTimeout, GivesTheValueOrTimedOut) {
  auto rt = make_runtime();
  auto value_after = [](Clock::duration d, int v) -> asio::awaitable<int> {
    co_await sleep_for(d);
    co_return v;
  };
  EXPECT_EQ(rt->block_on(with_timeout(value_after(1ms, 3), kHang)), 3);
  const auto start = Clock::now();
  // The 20 ms bound runs out long before the 1 h sleep, giving TimedOut.
  EXPECT_EQ(rt->block_on(with_timeout(value_after(1h, 3), 20ms)).error(), TimedOut{});
  EXPECT_LT(elapsed_ms(start), kHangMs);
  // A void awaitable that finishes in time gives a result that tests true.
  EXPECT_TRUE(rt->block_on(with_timeout(sleep_for(1ms), kHang)));
}

}  // namespace
}  // namespace vellmark::endpoint::runtime
