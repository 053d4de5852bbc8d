/*
 * Tests the pending-alerts queue against a real store file in a per-test environment, using a
 * decoder that accepts any payload starting with "{". The blocking forms are checked for storing,
 * ordering, limits, delays, deletion and setting aside undecodable rows, with row_state reading a
 * row's columns directly. Two further tests cover the awaitable forms on a runtime and a row that
 * survives its process being killed.
 */
#include "endpoint/alerts_queue.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "endpoint/runtime/runtime.h"
#include "endpoint/tests/store_test_env.h"
#include "testing/log_capture.h"

namespace vellmark::endpoint::alerts_queue {
namespace {

using storage::Storage;

// Stands in for the alert record's reader: a payload is a record when it
// looks like a JSON object.
EndpointResult<std::string> decode(std::string_view payload) {
  if (payload.starts_with("{")) return std::string(payload);
  return std::unexpected(
      EndpointError::config("decode queued alert: expected value at line 1 column 1"));
}

QueueEntry entry(std::string id, std::string payload = "{}") {
  // Every entry has the same timestamp and severity 1, which is why each row_state ends in
  // "1797422400 1".
  return QueueEntry{std::move(id), 1'797'422'400, 1, std::move(payload)};
}

std::vector<std::string> ids(const std::vector<Queued<std::string>>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// The row as "attempts next_attempt_at created_at payload", or "" when gone.
std::string row_state(const Storage& db, std::string_view id) {
  auto state = db.with_connection([&](sqlite3* c) -> sqlite::DbResult<std::string> {
    auto stmt = sqlite::Statement::prepare(
        c, "SELECT attempts, next_attempt_at, created_at, payload, timestamp, severity "
           "FROM pending_alerts WHERE id = ?");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::string();
    // Also appends the timestamp and severity columns.
    return fmt::format("{} {} {} {} {} {}", stmt->column_int64(0), stmt->column_int64(1),
                       stmt->column_int64(2), stmt->column_text(3), stmt->column_int64(4),
                       stmt->column_int64(5));
  });
  EXPECT_TRUE(state.has_value());
  // A failed read yields "?", so the comparison that follows fails as well as this expectation.
  return state.value_or("?");
}

class AlertsQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = storage::storage_open_blocking(env_.blocking, "alerts_pending.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    db_.emplace(std::move(*opened));
  }
  const Storage& db() { return *db_; }

  StoreTestEnv env_;
  std::optional<Storage> db_;
};

TEST_F(AlertsQueue, EnqueueStoresOnceAndKeepsTheFirstRow) {
  ASSERT_TRUE(enqueue_blocking(db(), entry("a", R"({"n":1})"), 100));
  // A fresh row starts with 0 attempts and with next_attempt_at and created_at both equal to the
  // enqueue time.
  EXPECT_EQ(row_state(db(), "a"), R"(0 100 100 {"n":1} 1797422400 1)");
  ASSERT_TRUE(bump_attempt_blocking(db(), "a", 150));
  ASSERT_TRUE(enqueue_blocking(db(), entry("a", R"({"n":2})"), 200));
  // The second enqueue changed nothing: attempts 1 and next attempt 150 from the bump remain,
  // along with creation time 100 and the first payload.
  EXPECT_EQ(row_state(db(), "a"), R"(1 150 100 {"n":1} 1797422400 1)");
}

TEST_F(AlertsQueue, FetchReturnsRowsDueAtNowOldestFirst) {
  ASSERT_TRUE(enqueue_blocking(db(), entry("due"), 500));
  // A row is due once next_attempt_at is at or before `now`: 499 finds nothing, 500 finds it.
  EXPECT_TRUE(fetch_ready_blocking(db(), 499, 32, decode).value().empty());
  const auto at_now = fetch_ready_blocking(db(), 500, 32, decode).value();
  ASSERT_EQ(at_now.size(), 1u);
  EXPECT_EQ(at_now[0].id, "due");
  EXPECT_EQ(at_now[0].attempts, 0);
  EXPECT_EQ(at_now[0].alert, "{}");
}

TEST_F(AlertsQueue, FetchOfFortyDueRowsWithLimit32GivesTheEarliest) {
  std::vector<int> order(40);
  std::iota(order.begin(), order.end(), 0);
  // A fixed seed shuffles the insertion order, so the result shows ordering by due time rather
  // than by insertion.
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (int i : order) ASSERT_TRUE(enqueue_blocking(db(), entry(fmt::format("r{:02}", i)), 1000 + i));
  const auto batch = fetch_ready_blocking(db(), 2000, 32, decode).value();
  std::vector<std::string> expected;
  for (int i = 0; i < 32; ++i) expected.push_back(fmt::format("r{:02}", i));
  // Rows due at 1000 to 1039 with a limit of 32 give r00 to r31.
  EXPECT_EQ(ids(batch), expected);
}

TEST_F(AlertsQueue, BumpDelaysAndCountsDeliveredDeletes) {
  ASSERT_TRUE(enqueue_blocking(db(), entry("a"), 100));
  ASSERT_TRUE(bump_attempt_blocking(db(), "a", 102));
  EXPECT_TRUE(fetch_ready_blocking(db(), 101, 32, decode).value().empty());
  const auto later = fetch_ready_blocking(db(), 102, 32, decode).value();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].attempts, 1);

  // Marking an unknown id succeeds and leaves other rows untouched.
  ASSERT_TRUE(mark_delivered_blocking(db(), "not-queued"));
  EXPECT_EQ(row_state(db(), "a"), "1 102 100 {} 1797422400 1");
  ASSERT_TRUE(mark_delivered_blocking(db(), "a"));
  EXPECT_EQ(row_state(db(), "a"), "");
}

TEST_F(AlertsQueue, UndecodableRowIsSetAsideWithoutBlockingTheOthers) {
  testing::LogCapture log("warn");
  ASSERT_TRUE(enqueue_blocking(db(), entry("a"), 1));
  ASSERT_TRUE(enqueue_blocking(db(), entry("bad", "not json"), 2));
  ASSERT_TRUE(enqueue_blocking(db(), entry("c"), 3));

  EXPECT_EQ(ids(fetch_ready_blocking(db(), 10, 32, decode).value()),
            (std::vector<std::string>{"a", "c"}));
  // The undecodable row is pushed to 3610, 3600 seconds past the fetch time 10, with attempts
  // still 0; it is neither returned nor deleted.
  EXPECT_EQ(row_state(db(), "bad"), "0 3610 2 not json 1797422400 1");
  const auto warned = log.with_message("queued alert does not decode; set aside");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "vellmark_endpoint_lib::alerts_queue");
  EXPECT_EQ(warned[0].field("id"), "bad");
  EXPECT_EQ(warned[0].field("error"), "config: decode queued alert: expected value at line 1 column 1");
  EXPECT_EQ(warned[0].field("next_attempt_at"), "3610");
  EXPECT_EQ(ids(fetch_ready_blocking(db(), 3609, 32, decode).value()),
            (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(ids(fetch_ready_blocking(db(), 3610, 32, decode).value()),
            (std::vector<std::string>{"a", "c"}));
  // Fetching at its due time 3610 finds it still undecodable and pushes it a further 3600 seconds,
  // to 7210.
  EXPECT_EQ(row_state(db(), "bad"), "0 7210 2 not json 1797422400 1");
}

TEST_F(AlertsQueue, AwaitableFormsRunOnTheRuntimesBlockingPool) {
  auto rt = runtime::Runtime::multi_thread(2);
  ASSERT_TRUE(rt.has_value());
  const Storage queue((*rt)->block_on(storage::storage_open((*rt)->blocking_pool(), "alerts_pending.db")).value());
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE((*rt)->block_on(enqueue(queue, entry("a"))));
  ASSERT_TRUE((*rt)->block_on(enqueue(queue, entry("bad", "not json"))));
  // Five seconds past a time taken before the enqueues, so both rows count as due; the undecodable
  // one is then set aside.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count() + 5;

  const auto due = (*rt)->block_on(fetch_ready(queue, now, 32, decode)).value();
  EXPECT_EQ(ids(due), std::vector<std::string>{"a"});
  ASSERT_TRUE((*rt)->block_on(bump_attempt(queue, "a", now + 2)));
  // "a" now falls due at now + 2 and "bad" was set aside, so nothing is due at now + 1.
  EXPECT_TRUE((*rt)->block_on(fetch_ready(queue, now + 1, 32, decode)).value().empty());
  ASSERT_TRUE((*rt)->block_on(mark_delivered(queue, "a")));
  EXPECT_EQ(row_state(queue, "a"), "");
  EXPECT_NE(row_state(queue, "bad"), "");

  // The alerts file carries the same schema as the state file, so the key/value operations work on
  // it too.
  ASSERT_TRUE((*rt)->block_on(storage::kv_set(queue, "k", "v")));
  EXPECT_EQ((*rt)->block_on(storage::kv_get(queue, "k")).value(), "v");
}

// An alert whose enqueue has returned survives the process being killed at
// once: the row is committed before enqueue returns.
TEST_F(AlertsQueue, EnqueuedAlertSurvivesSigkill) {
  // Drops the fixture's pool so the parent holds no connection while the child writes.
  db_.reset();  // the child opens the file on its own
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    auto db = storage::storage_open_blocking(env_.blocking, "alerts_pending.db");
    if (!db || !enqueue_blocking(*db, entry("kept", R"({"k":1})"), 42)) _exit(2);
    const char ok = 'k';
    (void)!write(ready[1], &ok, 1);
    // The child then waits to be killed, never closing its connection or exiting normally.
    for (;;) pause();
  }
  close(ready[1]);
  char got = 0;
  ASSERT_EQ(read(ready[0], &got, 1), 1);
  close(ready[0]);
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  // Reopens the store as a fresh process would; the row enqueued at 42 must then be due at 42 with
  // its payload intact.
  SetUp();
  const auto rows = fetch_ready_blocking(db(), 42, 32, decode).value();
  ASSERT_EQ(ids(rows), std::vector<std::string>{"kept"});
  EXPECT_EQ(rows[0].alert, R"({"k":1})");
}

}  // namespace
}  // namespace vellmark::endpoint::alerts_queue
