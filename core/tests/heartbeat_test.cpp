#include "core/net/heartbeat.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto/ed25519.h"
#include "endpoint/keys.h"
#include "endpoint/runtime/runtime.h"
#include "testing/enrolled_endpoint.h"
#include "testing/fake_control_plane.h"
#include "testing/log_capture.h"
#include "testing/test_env.h"

namespace vellmark::core::net::heartbeat {
namespace {

namespace fs = std::filesystem;
namespace keys = endpoint::keys;
namespace rt = endpoint::runtime;
using namespace std::chrono_literals;
using activity::ActivityEntry;
using activity::ActivityOutcome;
using endpoint::log::Level;
using testing::ControlPlaneRoute;
using testing::Reply;

constexpr std::string_view kEndpointId = "0b7c1a43-2f3e-4d5a-9b6c-7d8e9fa0b1c2";

activity::UtcTime at(std::string_view text) { return *endpoint::rfc3339::parse(text); }

TEST(HeartbeatResponse, ReadsStrictlyAndWholly) {
  using A = EndpointAction;
  const struct {
    std::string body;
    std::optional<HeartbeatResponse> expected;
    std::string error;  // the reader's message, without its position
  } cases[] = {
      {R"({"current_config_version":5})", HeartbeatResponse{5, {}}, ""},
      {R"({"actions":[{"type":"shutdown","after":3}],"current_config_version":1,"note":"x"})",
       HeartbeatResponse{1, {A::Shutdown}}, ""},
      {R"([7,[{"type":"download_update"},{"type":"force_config_refresh"}]])",
       HeartbeatResponse{7, {A::DownloadUpdate, A::ForceConfigRefresh}}, ""},
      {R"([7])", HeartbeatResponse{7, {}}, ""},
      {R"({"current_config_version":18446744073709551615,"actions":[]})",
       HeartbeatResponse{18446744073709551615u, {}}, ""},
      {R"({"actions":[]})", std::nullopt, "missing field `current_config_version`"},
      {R"({"current_config_version":1,"current_config_version":2})", std::nullopt,
       "duplicate field `current_config_version`"},
      {R"({"current_config_version":1,"actions":[{"type":"reboot"}]})", std::nullopt,
       "unknown variant `reboot`, expected one of `force_config_refresh`, `download_update`, `shutdown`"},
      {R"({"current_config_version":1,"actions":[{"kind":"shutdown"}]})", std::nullopt, "missing field `type`"},
      {R"({"current_config_version":-1})", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"null", std::nullopt, ""},
      {std::string(200, '['), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    const auto read = heartbeat_response_from_json(c.body);
    if (c.expected) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, *c.expected);
      continue;
    }
    ASSERT_FALSE(read);
    if (!c.error.empty()) {
      EXPECT_EQ(read.error().reason, c.error);
    }
  }
}

TEST(HeartbeatBody, KeysInOrderEntriesInTheirWireForm) {
  Heartbeat heartbeat{"0.0.57", 7, "todo", 90, at("2026-03-01T08:15:02.250Z"), Health::Ok,
                      {{at("2026-03-01T08:14:00Z"), true, "gambling", ActivityOutcome::Captured},
                       {at("2026-03-01T08:14:30.000001Z"), false, std::nullopt, ActivityOutcome::OffHours},
                       {at("2026-03-01T08:15:02.250Z"), false, std::nullopt, std::nullopt}}};
  EXPECT_EQ(heartbeat_to_json(heartbeat),
            R"({"agent_version":"0.0.57","config_version_applied":7,"binary_checksum":"todo","uptime_seconds":90,)"
            R"("last_screenshot_at":"2026-03-01T08:15:02.250Z","health":"ok","recent_activity":[)"
            R"({"at":"2026-03-01T08:14:00Z","flagged":true,"category":"gambling","outcome":"captured"},)"
            R"({"at":"2026-03-01T08:14:30.000001Z","flagged":false,"category":null,"outcome":"off_hours"},)"
            R"({"at":"2026-03-01T08:15:02.250Z","flagged":false,"category":null}]})");
  EXPECT_EQ(wire_name(Health::Warn), "warn");
  EXPECT_EQ(wire_name(Health::Error), "error");
}

// The task's inputs around a real control plane, with the three sink
// channels of the supervisor's capacity.
class HeartbeatTest : public ::testing::Test {
 protected:
  HeartbeatTest() {
    testing::enroll_endpoint(control_plane, signing_key, kEndpointId);
    for (std::size_t i = 0; i < 3; ++i) {
      auto [tx, rx] = rt::channel<rt::Signal>(4);
      senders[i] = std::move(tx);
      receivers[i] = std::move(rx);
    }
  }

  HeartbeatInputs inputs(std::chrono::milliseconds timeout = 2s) {
    auto client = api::build_api_client(runtime->executor(), control_plane.base_url(), {.timeout = timeout});
    EXPECT_TRUE(client) << client.error().one_line();
    return HeartbeatInputs{std::move(*client), applied_version, ring, started_at,
                           ActionSinks{{senders[0], senders[1], senders[2]}}};
  }

  Result<void> tick(HeartbeatInputs& in) { return runtime->block_on(heartbeat_tick(in)); }

  // How many signals wait on each sink's channel (taking them).
  std::array<std::size_t, 3> signals() {
    std::array<std::size_t, 3> n{};
    for (std::size_t i = 0; i < 3; ++i) {
      while (receivers[i].try_receive()) ++n[i];
    }
    return n;
  }

  std::string last_body() const { return control_plane.accepted(ControlPlaneRoute::Heartbeat).back().body; }

  testing::ScopedTestEnv env;
  testing::LogCapture log{"debug"};
  crypto::ed25519::SigningKey signing_key = crypto::ed25519::SigningKey::generate();
  testing::FakeControlPlane control_plane;
  std::unique_ptr<rt::Runtime> runtime = std::move(*rt::Runtime::multi_thread(2));
  std::shared_ptr<std::atomic<std::uint64_t>> applied_version = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<activity::ActivityRing> ring = std::make_shared<activity::ActivityRing>();
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  std::array<SignalSender, 3> senders;
  std::array<rt::Receiver<rt::Signal>, 3> receivers;
};

TEST_F(HeartbeatTest, FirstHeartbeatIsEmptyLaterOnesCarryTheRingOldestFirstAndEmptyIt) {
  auto in = inputs();
  ASSERT_TRUE(tick(in));
  EXPECT_EQ(last_body(),
            R"({"agent_version":"0.0.57","config_version_applied":0,"binary_checksum":"todo","uptime_seconds":0,)"
            R"("last_screenshot_at":null,"health":"ok","recent_activity":[]})");
  const auto request = control_plane.accepted(ControlPlaneRoute::Heartbeat).back();
  EXPECT_EQ(request.target, "/v1/endpoint/heartbeat");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(control_plane.refused_count(), 0u);
  const auto ok = log.with_message("heartbeat ok");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].level, Level::Debug);
  EXPECT_EQ(ok[0].target, "vellmark_core::net::heartbeat");
  EXPECT_EQ(ok[0].field("current_config_version"), "0");
  EXPECT_EQ(ok[0].field("actions"), "0");

  // Three entries, the newest a paused tick; a configuration applied; 90.5 s up.
  ring->push_activity({at("2026-03-01T08:14:00Z"), true, "gambling", ActivityOutcome::Captured});
  ring->push_activity({at("2026-03-01T08:14:30Z"), false, std::nullopt, ActivityOutcome::OffHours});
  ring->push_activity({at("2026-03-01T08:15:00.5Z"), false, std::nullopt, ActivityOutcome::Paused});
  applied_version->store(7);
  in.started_at = std::chrono::steady_clock::now() - 90500ms;
  ASSERT_TRUE(tick(in));
  EXPECT_EQ(last_body(),
            R"({"agent_version":"0.0.57","config_version_applied":7,"binary_checksum":"todo","uptime_seconds":90,)"
            R"("last_screenshot_at":"2026-03-01T08:15:00.500Z","health":"ok","recent_activity":[)"
            R"({"at":"2026-03-01T08:14:00Z","flagged":true,"category":"gambling","outcome":"captured"},)"
            R"({"at":"2026-03-01T08:14:30Z","flagged":false,"category":null,"outcome":"off_hours"},)"
            R"({"at":"2026-03-01T08:15:00.500Z","flagged":false,"category":null,"outcome":"paused"}]})");
  EXPECT_TRUE(ring->drain().empty());

  // Nothing new since: an empty list and null again.
  ASSERT_TRUE(tick(in));
  EXPECT_NE(last_body().find(R"("last_screenshot_at":null,"health":"ok","recent_activity":[]})"), std::string::npos)
      << last_body();

  // A failed pass loses what it drained.
  ring->push_activity({at("2026-03-01T08:16:00Z"), false, std::nullopt, ActivityOutcome::Paused});
  control_plane.enqueue(ControlPlaneRoute::Heartbeat, Reply::with(500));
  EXPECT_FALSE(tick(in));
  EXPECT_TRUE(ring->drain().empty());
}

TEST_F(HeartbeatTest, RepliesRelayTheirActionsOrFailThePassWithTheStepText) {
  const std::string path(kHeartbeatPath);
  Reply oversized = testing::heartbeat_reply(1);
  oversized.body += std::string(api::kMaxReplyBytes, ' ');
  Reply cut = testing::heartbeat_reply(1, {"shutdown"});
  cut.body_bytes_then_close = 10;
  const struct {
    std::string name;
    std::vector<Reply> replies;
    std::array<std::size_t, 3> signals;  // force_refresh, update_wake, control_shutdown
    std::vector<std::string> error;      // the chain; a last link that ends in "..." is a prefix
  } cases[] = {
      {"only a version", {testing::heartbeat_reply(5, {}, false)}, {0, 0, 0}, {}},
      {"two force_config_refresh", {testing::heartbeat_reply(5, {"force_config_refresh", "force_config_refresh"})},
       {2, 0, 0}, {}},
      {"one of each", {testing::heartbeat_reply(5, {"download_update", "shutdown", "force_config_refresh"})},
       {1, 1, 1}, {}},
      {"an unknown type", {testing::heartbeat_reply(5, {"force_config_refresh", "reboot"})}, {0, 0, 0},
       {"decode HeartbeatResponse", "unknown variant `reboot`..."}},
      {"204", {Reply::with(204)}, {0, 0, 0}, {"decode HeartbeatResponse", "EOF while parsing a value..."}},
      {"body over the bound", {oversized}, {0, 0, 0},
       {"decode HeartbeatResponse", "response body exceeds the limit of 4194304 bytes"}},
      {"body cut short", {cut}, {0, 0, 0}, {"decode HeartbeatResponse", "error reading response body..."}},
      {"500", {Reply::with(500)}, {0, 0, 0},
       {"heartbeat returned error status", "HTTP status 500 Internal Server Error"}},
      {"401", {Reply::with(401)}, {0, 0, 0}, {"heartbeat returned error status", "HTTP status 401 Unauthorized"}},
      {"302 re-sent", {Reply::redirect(302, path), testing::heartbeat_reply(2, {"download_update"})}, {0, 1, 0}, {}},
      {"307 re-sent", {Reply::redirect(307, path), testing::heartbeat_reply(2)}, {0, 0, 0}, {}},
      {"303", {Reply::redirect(303, path)}, {0, 0, 0},
       {"POST /v1/endpoint/heartbeat", "redirect not followed: 303 See Other..."}},
      {"300 without Location", {Reply::with(300, R"({"current_config_version":1})")}, {0, 0, 0},
       {"heartbeat returned error status", "HTTP status 300 Multiple Choices"}},
      {"304", {Reply::with(304)}, {0, 0, 0}, {"heartbeat returned error status", "HTTP status 304 Not Modified"}},
      {"time-out", {Reply::never_answer()}, {0, 0, 0}, {"POST /v1/endpoint/heartbeat", "request timed out..."}},
  };
  // The reply that never comes ends at a short client time-out; every other
  // reply is waited for as long as only a hang takes.
  auto in = inputs(10s);
  auto impatient = inputs(500ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    for (const auto& reply : c.replies) control_plane.enqueue(ControlPlaneRoute::Heartbeat, reply);
    const std::size_t before = control_plane.accepted(ControlPlaneRoute::Heartbeat).size();

    const auto done = tick(c.replies[0].kind == Reply::Kind::NeverAnswer ? impatient : in);

    const auto posts = control_plane.accepted(ControlPlaneRoute::Heartbeat);
    ASSERT_EQ(posts.size() - before, c.replies.size());
    for (std::size_t i = before; i < posts.size(); ++i) {
      EXPECT_EQ(posts[i].method, "POST");
      EXPECT_EQ(posts[i].body, posts[before].body);
    }
    EXPECT_EQ(signals(), c.signals);
    if (c.error.empty()) {
      ASSERT_TRUE(done) << done.error().one_line();
      EXPECT_EQ(log.with_message("dispatched endpoint action").size(), c.signals[0] + c.signals[1] + c.signals[2]);
      continue;
    }
    ASSERT_FALSE(done);
    const auto& chain = done.error().chain();
    ASSERT_EQ(chain.size(), c.error.size()) << done.error().one_line();
    for (std::size_t i = 0; i < chain.size(); ++i) {
      if (c.error[i].ends_with("...")) {
        EXPECT_TRUE(chain[i].starts_with(c.error[i].substr(0, c.error[i].size() - 3))) << chain[i];
      } else {
        EXPECT_EQ(chain[i], c.error[i]);
      }
    }
    EXPECT_TRUE(log.with_message("heartbeat ok").empty());
  }
  const auto dispatched = [&] {
    log.clear();
    control_plane.enqueue(ControlPlaneRoute::Heartbeat, testing::heartbeat_reply(1, {"force_config_refresh"}));
    EXPECT_TRUE(tick(in));
    return log.with_message("dispatched endpoint action");
  }();
  ASSERT_EQ(dispatched.size(), 1u);
  EXPECT_EQ(dispatched[0].level, Level::Info);
  EXPECT_EQ(dispatched[0].field("action"), "force_config_refresh");
}

TEST_F(HeartbeatTest, FullClosedOrAbsentSinksDropTheirActionOnlyAndNeverWait) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(senders[1].try_send(rt::Signal{}));  // update_wake full
  receivers[2] = rt::Receiver<rt::Signal>();                                  // control_shutdown closed
  auto in = inputs();
  in.sinks.senders[0].reset();  // nothing handles force_config_refresh
  control_plane.enqueue(ControlPlaneRoute::Heartbeat,
                        testing::heartbeat_reply(3, {"download_update", "shutdown", "force_config_refresh"}));

  ASSERT_TRUE(tick(in));

  const auto failed = log.with_message("failed to dispatch endpoint action");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].level, Level::Warn);
  EXPECT_EQ(failed[0].field("action"), "download_update");
  EXPECT_EQ(failed[0].field("e"), "Full(..)");
  EXPECT_EQ(failed[1].field("action"), "shutdown");
  EXPECT_EQ(failed[1].field("e"), "Closed(..)");
  const auto ignored = log.with_message("no sink wired for endpoint action; ignoring");
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0].level, Level::Debug);
  EXPECT_EQ(ignored[0].field("action"), "force_config_refresh");
  EXPECT_EQ(signals(), (std::array<std::size_t, 3>{0, 4, 0}));
}

TEST_F(HeartbeatTest, GoneErasesEverySlotAndAsksForTheStop) {
  for (const auto slot : {keys::kX25519Secret, keys::kFamilyKey, keys::kByokApiKey}) {
    ASSERT_TRUE(keys::write_slot(slot, "secret"));
  }
  auto in = inputs();
  control_plane.enqueue(ControlPlaneRoute::Heartbeat, Reply::with(410, "revoked"));

  ASSERT_TRUE(tick(in));

  for (const auto slot : keys::kAllSlots) EXPECT_FALSE(fs::exists(keys::slot_path(slot))) << slot;
  EXPECT_EQ(signals(), (std::array<std::size_t, 3>{0, 0, 1}));
  const auto revoked = log.with_message("endpoint has been revoked (410 Gone); erasing local secrets and shutting down");
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].level, Level::Warn);
  EXPECT_TRUE(log.with_message("heartbeat ok").empty());

  // Again with every slot already gone and no shutdown sink: no warning, no error.
  log.clear();
  in.sinks.senders[2].reset();
  control_plane.enqueue(ControlPlaneRoute::Heartbeat, Reply::with(410));
  ASSERT_TRUE(tick(in));
  for (const auto& r : log.records()) {
    EXPECT_TRUE(r.level != Level::Warn || r.message.starts_with("endpoint has been revoked")) << r.line;
    EXPECT_NE(r.level, Level::Error) << r.line;
  }
}

TEST_F(HeartbeatTest, TaskBeatsAtOnceThenEveryPeriodAndLogsAFailedPassInFull) {
  control_plane.enqueue(ControlPlaneRoute::Heartbeat, Reply::with(503));
  const auto task = runtime->spawn(heartbeat_run(inputs(), {.period = 50ms}));
  ASSERT_TRUE(log.wait_for("heartbeat ok", 2, 5s));
  task.abort();
  EXPECT_TRUE(runtime->block_on(task.wait()).cancelled());

  const auto failed = log.with_message("heartbeat tick failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, Level::Warn);
  EXPECT_EQ(failed[0].field("error"),
            "heartbeat returned error status\n\nCaused by:\n    HTTP status 503 Service Unavailable");
  EXPECT_GE(control_plane.accepted(ControlPlaneRoute::Heartbeat).size(), 3u);
}

}  // namespace
}  // namespace vellmark::core::net::heartbeat
