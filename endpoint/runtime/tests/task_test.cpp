#include "endpoint/runtime/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <thread>

#include "endpoint/runtime/channel.h"
#include "endpoint/runtime/notify.h"
#include "endpoint/runtime/select.h"
#include "endpoint/runtime/tests/fixture.h"
#include "testing/log_capture.h"

namespace vellmark::endpoint::runtime {
namespace {

using namespace test;

// Each case blocks a task at a different waiting point; abort must end it at
// once with the outcome "cancelled".
TEST(Task, AbortEndsABlockedTaskPromptly) {
  auto rt = make_runtime();
  auto [tx, rx] = channel<Signal>(1);
  Notify notify;
  std::latch release_job(1);
  auto job_done = std::make_shared<std::atomic<bool>>(false);

  struct Case {
    const char* name;
    std::function<asio::awaitable<void>()> body;
  };
  const Case cases[] = {
      {"channel receive", [&]() -> asio::awaitable<void> { co_await rx.receive(); }},
      {"timer", []() -> asio::awaitable<void> { co_await sleep_for(1h); }},
      {"notify", [&]() -> asio::awaitable<void> { co_await notify.wait(); }},
      {"blocking job",
       [&]() -> asio::awaitable<void> {
         auto job = [&release_job, job_done] {
           release_job.wait();
           job_done->store(true);
         };
         co_await run_blocking(rt->blocking_pool(), std::move(job));
       }},
      {"select", [&]() -> asio::awaitable<void> { co_await select(recv(rx), sleep_for(1h), notify.wait()); }},
      {"interval", [&]() -> asio::awaitable<void> {
         Interval interval(co_await asio::this_coro::executor, 1h);
         for (;;) co_await interval.tick();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto handle = rt->spawn(c.body());
    std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(handle.is_finished());
    const auto start = Clock::now();
    handle.abort();
    const auto outcome = rt->block_on(with_timeout(handle.wait(), kHang));
    ASSERT_TRUE(outcome) << "still running after abort";
    EXPECT_TRUE(outcome->cancelled()) << outcome->describe();
    EXPECT_LT(elapsed_ms(start), kHangMs);
  }
  // The abandoned job still runs to its end, on memory it owns.
  EXPECT_FALSE(job_done->load());
  release_job.count_down();
  rt.reset();
  EXPECT_TRUE(job_done->load());
}

TEST(Task, OutcomeTellsReturnPanicAndCancellation) {
  vellmark::testing::LogCapture log("vellmark_endpoint=error");
  auto rt = make_runtime();

  auto returned = rt->spawn([]() -> asio::awaitable<void> { co_return; }());
  auto panicked = rt->spawn([]() -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("provider builder failed");
  }());
  auto aborted = rt->spawn([]() -> asio::awaitable<void> { co_await sleep_for(1h); }());
  aborted.abort();

  const auto r = rt->block_on(returned.wait());
  const auto p = rt->block_on(panicked.wait());
  const auto a = rt->block_on(aborted.wait());
  EXPECT_EQ(r.describe(), "returned");
  EXPECT_EQ(p.describe(), "panicked: provider builder failed");
  EXPECT_EQ(a.describe(), "cancelled");

  // Waiting again gives the same outcome; aborting an ended task changes nothing.
  panicked.abort();
  EXPECT_TRUE(rt->block_on(panicked.wait()).panicked());

  const auto events = log.with_message("task panicked");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("panic"), "provider builder failed");
}

// A task that hits an internal operation_aborted without being aborted has
// failed; only abort() makes a cancellation.
TEST(Task, UnrequestedAbortedErrorIsAPanic) {
  auto rt = make_runtime();
  auto h = rt->spawn([]() -> asio::awaitable<void> {
    throw std::system_error(make_error_code(asio::error::operation_aborted));
    co_return;
  }());
  EXPECT_TRUE(rt->block_on(h.wait()).panicked());
}

TEST(Task, DroppedHandleDoesNotStopTheTask) {
  auto rt = make_runtime();
  auto [tx, rx] = channel<int>(1);
  rt->spawn([](Sender<int> out) -> asio::awaitable<void> {
    co_await sleep_for(5ms);
    co_await out.send(42);
  }(std::move(tx)));
  EXPECT_EQ(rt->block_on(rx.receive()), 42);
}

// A task spawned from inside a task runs beside it, not on its strand: the
// parent holds its thread until the child has run.
TEST(Task, SpawnedFromATaskRunsInParallel) {
  auto rt = make_runtime();
  const bool ran = rt->block_on([]() -> asio::awaitable<bool> {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto child = spawn(co_await asio::this_coro::executor, [](std::shared_ptr<std::atomic<bool>> f) -> asio::awaitable<void> {
      f->store(true);
      co_return;
    }(flag));
    const auto until = Clock::now() + kHang;
    while (!flag->load() && Clock::now() < until) std::this_thread::sleep_for(1ms);
    co_await child.wait();
    co_return flag->load();
  }());
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace vellmark::endpoint::runtime
