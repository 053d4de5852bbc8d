/*
 * Tests the SQLite connection pool. It covers the cap on lent connections and the acquire timeout,
 * waiters served in the order they came, and closing idle or aged connections. It also checks that
 * several pools can open a new file at once. A Lease hands its connection back when destroyed, so
 * the tests release one by moving it into a short-lived local or popping it from a vector.
 */
#include "endpoint/sqlite.h"

#include <gtest/gtest.h>

#include <barrier>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "endpoint/tests/store_test_env.h"

namespace vellmark::endpoint::sqlite {
namespace {

using namespace std::chrono_literals;

// The file lies in the env root, so pools opened within one test share pool.db.
std::shared_ptr<Pool> open_pool(const StoreTestEnv& env, PoolOptions options) {
  auto pool = Pool::open(env.root() / "pool.db", options);
  EXPECT_TRUE(pool.has_value()) << pool.error().message;
  return *pool;
}

// Waits (bounded) until `done` holds; for effects of the pool's own thread.
template <typename F>
bool eventually(F done) {
  // Polls up to 5000 times at 1ms, about five seconds, then checks once more so the result
  // reflects the final state.
  for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  return done();
}

TEST(SqlitePool, LendsAtMostMaxConnectionsThenTimesOut) {
  StoreTestEnv env;
  // With the default cap the pool lends four connections here. The fifth acquire must wait the
  // full 50ms before failing.
  auto pool = open_pool(env, {.acquire_timeout = 50ms});
  std::vector<Pool::Lease> leases;
  for (int i = 0; i < 4; ++i) {
    auto lease = pool->acquire();
    ASSERT_TRUE(lease.has_value()) << lease.error().message;
    leases.push_back(std::move(*lease));
  }
  EXPECT_EQ(pool->open_connections(), 4u);
  const auto start = std::chrono::steady_clock::now();
  auto fifth = pool->acquire();
  ASSERT_FALSE(fifth.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(fifth.error().message, "pool timed out while waiting for an open connection");
  // A waiter that timed out no longer counts as waiting.
  EXPECT_EQ(pool->waiting(), 0u);

  // Destroying one lease hands its connection back, so the next acquire succeeds.
  leases.pop_back();
  EXPECT_TRUE(pool->acquire().has_value());
}

TEST(SqlitePool, WaitersAreServedInArrivalOrder) {
  StoreTestEnv env;
  auto pool = open_pool(env, {.max_connections = 1});
  auto held = pool->acquire();
  ASSERT_TRUE(held.has_value());
  std::mutex mutex;
  std::vector<std::string> order;
  auto take = [&](std::string name) {
    auto lease = pool->acquire();
    std::lock_guard lock(mutex);
    order.push_back(lease ? name : "failed");
  };
  std::thread first(take, "first");
  // Each thread starts only once the previous one counts as waiting, which fixes the arrival order
  // before the single connection is freed.
  ASSERT_TRUE(eventually([&] { return pool->waiting() == 1; }));
  std::thread second(take, "second");
  ASSERT_TRUE(eventually([&] { return pool->waiting() == 2; }));
  { auto release = std::move(*held); }
  // Freeing the held lease wakes the first waiter. The second gets the connection only when the
  // first's lease dies at the end of its lambda.
  first.join();
  second.join();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
}

TEST(SqlitePool, ClosesIdleConnectionsAndRetiresOldOnes) {
  StoreTestEnv env;
  {
    auto pool = open_pool(env, {.idle_timeout = 20ms});
    { auto lease = pool->acquire(); }
    EXPECT_EQ(pool->open_connections(), 1u);
    // An unused connection is closed by the pool's own thread after 20ms idle, so the count is
    // polled rather than read once.
    EXPECT_TRUE(eventually([&] { return pool->open_connections() == 0; }));
    EXPECT_TRUE(pool->acquire().has_value());  // a new one opens on demand
  }
  {
    auto pool = open_pool(env, {.max_lifetime = 5ms});
    auto lease = pool->acquire();
    ASSERT_TRUE(lease.has_value());
    std::this_thread::sleep_for(10ms);
    { auto release = std::move(*lease); }
    // A connection older than max_lifetime is closed as it is returned, so the count is zero at
    // once.
    EXPECT_EQ(pool->open_connections(), 0u);
  }
}

// Two openers of a file that does not exist yet both read it and then both
// need the write lock to turn on WAL; SQLite answers one of them "database is
// locked" at once rather than call its busy handler. Neither may fail.
TEST(SqlitePool, PoolsOpeningANewFileAtOnceBothOpenIt) {
  StoreTestEnv env;
  constexpr int kFiles = 40;
  constexpr int kOpeners = 4;
  std::vector<std::string> failures;
  std::mutex failures_mutex;
  // Forty fresh files, each with four openers, make the race between them likely. The barrier lets
  // all four start together.
  for (int file = 0; file < kFiles; ++file) {
    const auto path = env.root() / ("new-" + std::to_string(file) + ".db");
    std::barrier start(kOpeners);
    std::vector<std::thread> openers;
    for (int i = 0; i < kOpeners; ++i) {
      openers.emplace_back([&] {
        start.arrive_and_wait();
        auto pool = Pool::open(path, {});
        if (!pool) {
          std::lock_guard lock(failures_mutex);
          failures.push_back(pool.error().message);
        }
      });
    }
    for (auto& opener : openers) opener.join();
  }
  // Collects the message of every failed open and reports how many failed along with the first.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed opens, the first: " << failures.front();
}

}  // namespace
}  // namespace vellmark::endpoint::sqlite
