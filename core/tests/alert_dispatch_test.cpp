#include "core/net/alert_dispatch.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/alert.h"
#include "crypto/ed25519.h"
#include "endpoint/alerts_queue.h"
#include "endpoint/keys.h"
#include "endpoint/rfc3339.h"
#include "endpoint/runtime/runtime.h"
#include "endpoint/storage.h"
#include "endpoint/tests/store_test_env.h"
#include "endpoint/uuid.h"
#include "testing/enrolled_endpoint.h"
#include "testing/envelope_oracle.h"
#include "testing/fake_control_plane.h"
#include "testing/log_capture.h"

namespace vellmark::core::net::alert_dispatch {
namespace {

namespace rt = endpoint::runtime;
namespace queue = endpoint::alerts_queue;
using namespace std::chrono_literals;
using testing::ControlPlaneRoute;
using testing::Reply;

constexpr std::string_view kEndpointId = "0b7c1a43-2f3e-4d5a-9b6c-7d8e9fa0b1c2";

std::int64_t now_seconds() { return endpoint::rfc3339::unix_seconds(endpoint::rfc3339::now()); }

std::array<std::uint8_t, 32> family_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(5 * i + 3);
  return key;
}

TEST(RetryBackoff, DoublesFromTwoSecondsUpToAnHour) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::int64_t attempts;
    std::int64_t backoff;
  } cases[] = {
      {0, 2},       {1, 4},           {2, 8},       {9, 1024},        {10, 2048},
      {11, 3600},   {12, 3600},       {1000, 3600}, {kMax - 1, 3600}, {kMax, 2},
      {-1, 2},      {std::numeric_limits<std::int64_t>::min(), 2},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_backoff(c.attempts), c.backoff) << c.attempts;
}

// A real alert queue, the test control plane and a signed client for it.
class AlertDispatchTest : public ::testing::Test {
 protected:
  AlertDispatchTest() {
    auto [tx, rx] = rt::channel<rt::Signal>(64);
    wake_tx = std::move(tx);
    wake_rx = std::move(rx);
    testing::enroll_endpoint(control_plane, signing_key, kEndpointId);
  }

  AlertDispatchInputs inputs(std::chrono::milliseconds timeout = 2s) {
    auto client = api::build_api_client(runtime->executor(), control_plane.base_url(), {.timeout = timeout});
    EXPECT_TRUE(client) << client.error().one_line();
    return AlertDispatchInputs{std::move(*client), alerts, std::move(wake_rx)};
  }

  // Queues a sealed alert due since `due_at`; returns its id.
  std::string enqueue(std::int64_t due_at) {
    const auto id = endpoint::uuid::generate_v4();
    const alert::AlertBody body{endpoint::rfc3339::UtcTime(std::chrono::seconds(due_at)), "gambling", "Gambling",
                                "a casino", "A casino lobby."};
    auto sealed = alert::seal_alert_body(family_key(), id, body);
    EXPECT_TRUE(sealed);
    const alert::Alert record{id, *endpoint::uuid::parse(kEndpointId), endpoint::rfc3339::now(),
                              alert::SeverityBucket::Urgent, std::move(*sealed), {}};
    EXPECT_TRUE(queue::enqueue_blocking(alerts, alert::queue_entry(record), due_at));
    return endpoint::uuid::to_string(id);
  }

  DrainCounts drain(const AlertDispatchInputs& in) {
    auto counts = runtime->block_on(drain_ready_alerts(in));
    EXPECT_TRUE(counts) << counts.error().one_line();
    return counts.value_or(DrainCounts{});
  }

  // The queued rows as stored, by id.
  std::vector<queue::StoredRow> rows_due_by(std::int64_t at) {
    auto rows = queue::fetch_ready_rows_blocking(alerts, at, 1000);
    EXPECT_TRUE(rows) << rows.error().display();
    return rows.value_or(std::vector<queue::StoredRow>{});
  }
  std::optional<queue::StoredRow> row(const std::string& id,
                                      std::int64_t due_by = std::numeric_limits<std::int64_t>::max()) {
    for (auto& r : rows_due_by(due_by)) {
      if (r.id == id) return r;
    }
    return std::nullopt;
  }

  // Runs `sql` on the queue's file beside the store (triggers, a dropped table).
  void execute(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((env.data_dir() / "alerts_pending.db").c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message;
    sqlite3_free(message);
    sqlite3_close(db);
  }

  endpoint::StoreTestEnv env;
  testing::LogCapture log{"debug"};
  crypto::ed25519::SigningKey signing_key = crypto::ed25519::SigningKey::generate();
  testing::FakeControlPlane control_plane;
  std::unique_ptr<rt::Runtime> runtime = std::move(*rt::Runtime::multi_thread(2));
  endpoint::storage::Storage alerts = env.open_store("alerts_pending.db");
  rt::Sender<rt::Signal> wake_tx;
  rt::Receiver<rt::Signal> wake_rx;
};

TEST_F(AlertDispatchTest, FortyDueAlertsGoOutThirtyTwoAPassOldestFirstEachUnderItsOwnKey) {
  const std::int64_t base = now_seconds() - 1000;
  std::vector<std::pair<std::int64_t, std::string>> queued;
  for (int i = 0; i < 40; ++i) {
    const std::int64_t due = base + (i * 17) % 40;  // queued out of order
    queued.emplace_back(due, enqueue(due));
  }
  std::ranges::sort(queued);
  const auto in = inputs();

  EXPECT_EQ(drain(in), (DrainCounts{32, 0}));
  auto received = control_plane.alerts();
  ASSERT_EQ(received.size(), 32u);
  for (std::size_t i = 0; i < received.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& got = received[i];
    EXPECT_EQ(got.idempotency_key, queued[i].second);
    const auto body = nlohmann::json::parse(got.body);
    EXPECT_EQ(body["id"], queued[i].second);
    EXPECT_EQ(body["endpoint_id"], kEndpointId);
    // The control plane opens the body with the family key and the id.
    const auto opened = testing::open_alert_body_independently(family_key(), got.body);
    ASSERT_TRUE(opened);
    EXPECT_EQ(nlohmann::json::parse(*opened)["reason"], "a casino");
  }
  const auto first = control_plane.accepted(ControlPlaneRoute::Alert).front();
  ASSERT_GE(first.headers.size(), 5u);
  const std::vector<std::string> order = {"Idempotency-Key", "Content-Type", "X-Vellmark-Endpoint-Id",
                                          "X-Vellmark-Timestamp", "X-Vellmark-Endpoint-Auth"};
  std::vector<std::string> names;
  for (const auto& [name, value] : first.headers) {
    if (std::ranges::find(order, name) != order.end()) names.push_back(name);
  }
  EXPECT_EQ(names, order);
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  EXPECT_EQ(log.with_message("alert delivered").size(), 32u);
  EXPECT_EQ(log.with_message("alert delivered")[0].field("id"), queued[0].second);

  // The other eight at the next pass, then nothing is left.
  EXPECT_EQ(drain(in), (DrainCounts{8, 0}));
  received = control_plane.alerts();
  ASSERT_EQ(received.size(), 40u);
  for (std::size_t i = 32; i < 40; ++i) EXPECT_EQ(received[i].idempotency_key, queued[i].second);
  EXPECT_TRUE(rows_due_by(std::numeric_limits<std::int64_t>::max()).empty());
  log.clear();
  EXPECT_EQ(drain(in), (DrainCounts{0, 0}));
  EXPECT_TRUE(log.records().empty());  // an empty pass logs nothing
}

// Delivered is a final 2xx of the POST itself; the reply body is never read.
TEST_F(AlertDispatchTest, OnlyA2xxOfThePostItselfDeliversEverythingElseBacksOff) {
  Reply oversized = Reply::with(200, std::string(api::kMaxReplyBytes + 1, 'x'));
  Reply cut = Reply::with(201, std::string(100, 'x'));
  cut.body_bytes_then_close = 5;
  Reply stalled_body = Reply::with(200, "late");
  stalled_body.stall_after_head = true;
  const std::string path(kAlertPath);
  const struct {
    std::string name;
    std::vector<Reply> replies;
    bool delivered;
    std::string error;  // the WARN's error, its first line
    bool every_request = false;  // the one reply answers every request of the case
  } cases[] = {
      {"201", {Reply::with(201)}, true, ""},
      {"204", {Reply::with(204)}, true, ""},
      {"200 with a body over the bound", {oversized}, true, ""},
      {"201 with a body cut short", {cut}, true, ""},
      {"200 whose body never comes", {stalled_body}, true, ""},
      {"301 re-sent", {Reply::redirect(301, path), Reply::with(201)}, true, ""},
      {"302 re-sent", {Reply::redirect(302, path), Reply::with(201)}, true, ""},
      {"307 re-sent", {Reply::redirect(307, path), Reply::with(201)}, true, ""},
      {"308 re-sent", {Reply::redirect(308, path), Reply::with(204)}, true, ""},
      {"302 re-sent and refused", {Reply::redirect(302, path), Reply::with(500)}, false,
       "alert POST returned error status"},
      {"500", {Reply::with(500)}, false, "alert POST returned error status"},
      {"409", {Reply::with(409)}, false, "alert POST returned error status"},
      // Every request: libcurl tries once more on a fresh connection when a
      // reused one dies before the answer.
      {"reset", {Reply::reset()}, false, "POST /v1/endpoint/alert", true},
      {"time-out", {Reply::never_answer()}, false, "POST /v1/endpoint/alert"},
      {"303", {Reply::redirect(303, path)}, false, "POST /v1/endpoint/alert"},
      {"300 without Location", {Reply::with(300)}, false, "alert POST returned error status"},
      {"304 without Location", {Reply::with(304)}, false, "alert POST returned error status"},
  };
  // The reply that never comes ends at a short client time-out; every other
  // reply is waited for as long as only a hang takes.
  const auto in = inputs(10s);
  const auto impatient = inputs(500ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    const std::size_t before = control_plane.alerts().size();
    if (c.every_request) {
      control_plane.set_handler(ControlPlaneRoute::Alert, [&](const testing::RecordedRequest&) { return c.replies[0]; });
    } else {
      for (const auto& reply : c.replies) control_plane.enqueue(ControlPlaneRoute::Alert, reply);
    }
    const std::string id = enqueue(now_seconds() - 5);
    const std::int64_t started = now_seconds();

    EXPECT_EQ(drain(c.replies[0].kind == Reply::Kind::NeverAnswer ? impatient : in),
              (c.delivered ? DrainCounts{1, 0} : DrainCounts{0, 1}));
    const std::int64_t ended = now_seconds();

    control_plane.set_handler(ControlPlaneRoute::Alert, nullptr);
    const auto received = control_plane.alerts();
    if (!c.every_request) {
      ASSERT_EQ(received.size() - before, c.replies.size());
    }
    for (std::size_t i = before; i < received.size(); ++i) {
      EXPECT_EQ(received[i].idempotency_key, id);  // a re-sent POST keeps its key and body
      EXPECT_EQ(received[i].body, received[before].body);
    }
    if (c.delivered) {
      EXPECT_FALSE(row(id));
      EXPECT_EQ(log.with_message("alert delivered").size(), 1u);
      continue;
    }
    const auto kept = row(id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->attempts, 1);
    EXPECT_FALSE(row(id, started + 1));  // due again 2 s after the failure
    EXPECT_TRUE(row(id, ended + 2));
    const auto warned = log.with_message("alert send failed; will retry");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, endpoint::log::Level::Warn);
    EXPECT_EQ(warned[0].field("id"), id);
    EXPECT_EQ(warned[0].field("attempts"), "0");
    EXPECT_EQ(warned[0].field("backoff"), "2");
    const std::string error = warned[0].field("error").value_or("");
    EXPECT_TRUE(error.starts_with(c.error + "\n\nCaused by:\n    ")) << error;
    ASSERT_TRUE(queue::mark_delivered_blocking(alerts, id));
  }
  // The status error names the status.
  control_plane.enqueue(ControlPlaneRoute::Alert, Reply::with(500));
  const std::string id = enqueue(now_seconds() - 5);
  log.clear();
  drain(in);
  EXPECT_EQ(log.with_message("alert send failed; will retry")[0].field("error"),
            "alert POST returned error status\n\nCaused by:\n    HTTP status 500 Internal Server Error");

  // Retried later, the alert carries the same key again.
  ASSERT_TRUE(queue::set_aside_blocking(alerts, id, now_seconds() - 1));
  EXPECT_EQ(drain(in), (DrainCounts{1, 0}));
  const auto received = control_plane.alerts();
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(received.back().idempotency_key, id);
  EXPECT_EQ(received[received.size() - 2].idempotency_key, id);
}

TEST_F(AlertDispatchTest, RowThatNoLongerDecodesIsSetAsideAndTheOthersStillGo) {
  const std::int64_t now = now_seconds();
  const std::string before = enqueue(now - 30);
  ASSERT_TRUE(queue::enqueue_blocking(alerts, {"6f1c3a8e-0000-4000-8000-000000000001", now, 1, "{not json"}, now - 20));
  const std::string after = enqueue(now - 10);

  EXPECT_EQ(drain(inputs()), (DrainCounts{2, 0}));

  const auto received = control_plane.alerts();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].idempotency_key, before);
  EXPECT_EQ(received[1].idempotency_key, after);
  const auto poison = row("6f1c3a8e-0000-4000-8000-000000000001");
  ASSERT_TRUE(poison);  // kept, out of the way for the longest back-off
  EXPECT_EQ(poison->attempts, 0);
  EXPECT_FALSE(row(poison->id, now + 3000));
  EXPECT_EQ(log.with_message("queued alert does not decode; set aside").size(), 1u);
}

TEST_F(AlertDispatchTest, StoreFailuresAreLoggedAndLoseNothing) {
  const std::string id = enqueue(now_seconds() - 5);
  const auto in = inputs();

  // Delivered, but the delete is refused: due again at once, attempts unchanged.
  execute("CREATE TRIGGER refuse_delete BEFORE DELETE ON pending_alerts BEGIN SELECT RAISE(ABORT, 'no delete'); END;");
  EXPECT_EQ(drain(in), (DrainCounts{0, 1}));
  auto unmarked = log.with_message("failed to mark alert delivered");
  ASSERT_EQ(unmarked.size(), 1u);
  EXPECT_EQ(unmarked[0].level, endpoint::log::Level::Error);
  EXPECT_EQ(unmarked[0].field("id"), id);
  EXPECT_NE(unmarked[0].field("error").value_or("").find("no delete"), std::string::npos);
  ASSERT_TRUE(row(id, now_seconds()));
  EXPECT_EQ(row(id)->attempts, 0);

  // Refused, and the bump is refused too: the row stays as it was.
  execute("CREATE TRIGGER refuse_update BEFORE UPDATE ON pending_alerts BEGIN SELECT RAISE(ABORT, 'no update'); END;");
  control_plane.enqueue(ControlPlaneRoute::Alert, Reply::with(503));
  EXPECT_EQ(drain(in), (DrainCounts{0, 1}));
  EXPECT_EQ(log.with_message("alert send failed; will retry").size(), 1u);
  const auto unbumped = log.with_message("failed to bump attempt counter");
  ASSERT_EQ(unbumped.size(), 1u);
  EXPECT_EQ(unbumped[0].level, endpoint::log::Level::Error);
  ASSERT_TRUE(row(id, now_seconds()));
  EXPECT_EQ(row(id)->attempts, 0);
  EXPECT_EQ(control_plane.alerts().size(), 2u);

  // The rows cannot be read at all: the pass fails and sends nothing.
  execute("DROP TABLE pending_alerts;");
  auto failed = runtime->block_on(drain_ready_alerts(in));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("fetch ready alerts: db: ")) << failed.error().one_line();
  EXPECT_EQ(control_plane.alerts().size(), 2u);
}

TEST_F(AlertDispatchTest, TaskPassesAtStartOnEachTickAndOnEachWakeAndEndsWhenTheWakeCloses) {
  enqueue(now_seconds() - 5);
  control_plane.set_handler(ControlPlaneRoute::Alert, [](const testing::RecordedRequest&) {
    Reply slow = Reply::with(201);
    slow.delay_before_head = 200ms;  // a pass long enough for two wakes to wait
    return slow;
  });
  auto in = inputs();
  const auto task = runtime->spawn(alert_dispatch_run(std::move(in), {.period = 1h}));

  // The first pass runs at once; two wakes sent meanwhile give two more.
  ASSERT_TRUE(control_plane.wait_for_accepted(ControlPlaneRoute::Alert, 1, 5s));
  ASSERT_TRUE(wake_tx.try_send(rt::Signal{}));
  ASSERT_TRUE(wake_tx.try_send(rt::Signal{}));
  EXPECT_TRUE(log.wait_for("alert dispatch woken by producer", 2, 5s));
  ASSERT_TRUE(log.wait_for("alert drain pass", 1, 5s));
  EXPECT_EQ(log.with_message("alert drain pass")[0].field("delivered"), "1");
  EXPECT_EQ(log.with_message("alert drain pass")[0].field("failed"), "0");

  // Due only a second from now, without a wake: a later tick takes it.
  task.abort();
  EXPECT_TRUE(runtime->block_on(task.wait()).cancelled());
  auto [tx, rx] = rt::channel<rt::Signal>(64);
  auto ticking = inputs();
  ticking.alert_wake = std::move(rx);
  enqueue(now_seconds() + 1);
  const auto again = runtime->spawn(alert_dispatch_run(std::move(ticking), {.period = 50ms}));
  EXPECT_TRUE(control_plane.wait_for_accepted(ControlPlaneRoute::Alert, 2, 5s));

  // Every sender gone: the task ends by itself.
  tx = rt::Sender<rt::Signal>();
  EXPECT_TRUE(runtime->block_on(again.wait()).returned());
  EXPECT_EQ(log.with_message("alert dispatch wake channel closed; exiting").size(), 1u);
}

}  // namespace
}  // namespace vellmark::core::net::alert_dispatch
