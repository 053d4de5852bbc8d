#include "endpoint/runtime/runtime.h"

#include <gtest/gtest.h>

#include <thread>

#include "endpoint/runtime/blocking.h"
#include "endpoint/runtime/channel.h"
#include "endpoint/runtime/tests/fixture.h"

namespace vellmark::endpoint::runtime {
namespace {

using namespace test;

TEST(Runtime, SingleThreadedRunsEverythingOnTheCallingThread) {
  auto rt = Runtime::single_thread();
  ASSERT_TRUE(rt);
  const auto caller = std::this_thread::get_id();
  auto [tx, rx] = channel<std::thread::id>(4);
  (*rt)->spawn([](Sender<std::thread::id> out) -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    co_await out.send(std::this_thread::get_id());
  }(std::move(tx)));
  const auto ids = (*rt)->block_on([](Receiver<std::thread::id> in) -> asio::awaitable<std::vector<std::thread::id>> {
    std::vector<std::thread::id> got{std::this_thread::get_id()};
    while (auto id = co_await in.receive()) got.push_back(*id);
    co_return got;
  }(std::move(rx)));
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], caller);
  EXPECT_EQ(ids[1], caller);
}

TEST(Runtime, BlockOnRethrows) {
  auto rt = make_runtime(2);
  auto failing = []() -> asio::awaitable<int> {
    throw std::logic_error("boom");
    co_return 1;
  };
  EXPECT_THROW(rt->block_on(failing()), std::logic_error);
}

// Tasks still suspended when the runtime goes are destroyed with it: no hang,
// and (under the sanitizers) no leak of their frames.
TEST(Runtime, ShutdownDestroysSuspendedTasks) {
  auto rt = make_runtime(2);
  auto [tx, rx] = channel<Signal>(1);
  auto keep = tx;
  rt->spawn([](Receiver<Signal> in) -> asio::awaitable<void> { co_await in.receive(); }(std::move(rx)));
  rt->spawn([](Sender<Signal> out) -> asio::awaitable<void> {
    co_await out.send(Signal{});
    co_await out.send(Signal{});  // full: waits for ever
  }(std::move(tx)));
  rt->spawn([]() -> asio::awaitable<void> { co_await sleep_for(1h); }());
  std::this_thread::sleep_for(10ms);
  rt.reset();
}

TEST(Runtime, TasksFindTheirRuntimesBlockingPool) {
  auto rt = make_runtime(2);
  auto find = []() -> asio::awaitable<BlockingPool*> {
    co_return Runtime::blocking_pool_of(co_await asio::this_coro::executor);
  };
  EXPECT_EQ(rt->block_on(find()), &rt->blocking_pool());
  asio::io_context other;
  EXPECT_EQ(Runtime::blocking_pool_of(other.get_executor()), nullptr);
}

TEST(RunBlocking, ReturnsTheResultAndRethrows) {
  auto rt = make_runtime(2);
  auto answer = [] { return std::string("forty-two"); };
  EXPECT_EQ(rt->block_on(run_blocking(rt->blocking_pool(), std::move(answer))), "forty-two");
  auto fails = []() -> int { throw std::runtime_error("disk full"); };
  EXPECT_THROW(rt->block_on(run_blocking(rt->blocking_pool(), std::move(fails))), std::runtime_error);
}

TEST(RunBlocking, RunsOffTheRuntimeThreads) {
  auto rt = Runtime::single_thread();
  ASSERT_TRUE(rt);
  auto where = [] { return std::this_thread::get_id(); };
  EXPECT_NE((*rt)->block_on(run_blocking((*rt)->blocking_pool(), std::move(where))), std::this_thread::get_id());
}

TEST(RunBlocking, JobDroppedByShutdownFailsTheWait) {
  BlockingPool pool(1);
  pool.shutdown();
  auto rt = make_runtime(1);
  auto job = [] { return 1; };
  try {
    rt->block_on(run_blocking(pool, std::move(job)));
    FAIL() << "a job ran on a pool that was shut down";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::shut_down);
  }
}

// A pool that outlives the runtime (as a test's store pool does) may still be
// finishing a job's completion on its thread while the runtime goes: the
// runtime waits for that completion instead of freeing what it touches.
TEST(RunBlocking, CompletionFromAPoolThatOutlivesTheRuntimeIsSafe) {
  // Several runtimes come and go at once, so that the pool's thread is often
  // preempted in that window.
  BlockingPool outside(4);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&outside] {
      for (int i = 0; i < 200; ++i) {
        auto rt = make_runtime(1);
        auto job = [] { return 1; };
        EXPECT_EQ(rt->block_on(run_blocking(outside, std::move(job))), 1);
      }
    });
  }
}

}  // namespace
}  // namespace vellmark::endpoint::runtime
