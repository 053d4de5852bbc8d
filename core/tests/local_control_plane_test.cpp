// The local control plane of a whole-system run, against the endpoint's own
// enrollment and signed client: one enrollment with its one-time code, the
// parent's wrap of the family key, heartbeats, and alerts opened under the
// family key with the alert id as associated data.

#include "testing/local_control_plane.h"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/alert.h"
#include "core/net/api_client.h"
#include "core/policy_config.h"
#include "core/scheduler.h"
#include "core/subcommands.h"
#include "endpoint/keys.h"
#include "endpoint/runtime/runtime.h"
#include "testing/terminal_text.h"
#include "testing/test_env.h"

// g++ 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames
// (its recycling allocator pairs its own new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vellmark::core {
namespace {

namespace keys = endpoint::keys;
using namespace std::chrono_literals;
using testing::LocalControlPlane;
using testing::ParentEvent;

template <typename T>
T run(asio::awaitable<T> operation) {
  auto runtime = endpoint::runtime::Runtime::single_thread();
  if (!runtime) throw std::runtime_error(runtime.error().one_line());
  return (*runtime)->block_on(std::move(operation));
}

class LocalControlPlaneTest : public ::testing::Test {
 protected:
  LocalControlPlaneTest() {
    env.set("VL_CONTROL_PLANE", plane.base_url());
    options.retry_pause = 1ms;
    options.out = null_out;
    options.err = null_out;
  }
  ~LocalControlPlaneTest() override { std::fclose(null_out); }

  Result<void> enroll(const std::string& code) {
    env.set("VL_ENROLLMENT_CODE", code);
    return run(subcommands::run_enroll({}, options));
  }

  // POSTs `body` to `path` signed as the enrolled endpoint; the status.
  long post(const std::string& path, std::string body, std::optional<std::string> idempotency_key = std::nullopt) {
    return run(post_signed(plane.base_url(), path, std::move(body), std::move(idempotency_key)));
  }

  static asio::awaitable<long> post_signed(std::string base_url, std::string path, std::string body,
                                           std::optional<std::string> idempotency_key) {
    auto client = net::api::build_api_client(co_await asio::this_coro::executor, base_url);
    EXPECT_TRUE(client.has_value()) << client.error().one_line();
    if (!client) co_return 0;
    auto request = net::api::api_post(client->http, client->base_url + path);
    if (idempotency_key) request.header("Idempotency-Key", *idempotency_key);
    request.body("application/json", std::move(body));
    auto reply = co_await net::api::sign_request(std::move(request), *client).send_reply();
    co_return reply ? reply->status : -1;
  }

  std::vector<ParentEvent::Kind> kinds() {
    std::lock_guard lock(mutex);
    std::vector<ParentEvent::Kind> out;
    for (const auto& e : events) out.push_back(e.kind);
    return out;
  }

  testing::ScopedTestEnv env;
  std::mutex mutex;
  std::vector<ParentEvent> events;
  LocalControlPlane plane{{.policy = {.llm_endpoint = "http://127.0.0.1:9/v1", .byok_key = "sk-parent"},
                           .on_event = [this](const ParentEvent& e) {
                             std::lock_guard lock(mutex);
                             events.push_back(e);
                           }}};
  std::FILE* null_out = std::fopen("/dev/null", "w");
  subcommands::SubcommandOptions options;
};

TEST_F(LocalControlPlaneTest, EnrolsOnceWithItsCodeAndHandsOverTheWrappedFamilyKey) {
  const auto wrong = enroll("WXYZ-2345");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().one_line().find("403"), std::string::npos) << wrong.error().one_line();

  ASSERT_TRUE(enroll(plane.enrollment_code()).has_value());
  const auto slot = keys::read_slot(keys::kFamilyKey);
  ASSERT_TRUE(slot && *slot);
  EXPECT_TRUE(std::equal((*slot)->begin(), (*slot)->end(), plane.family_key().begin(), plane.family_key().end()));
  ASSERT_EQ(plane.enrollments().size(), 1u);
  EXPECT_EQ(kinds(), std::vector{ParentEvent::Kind::Enrolled});
  EXPECT_EQ(events[0].record["endpoint_id"], plane.enrollments()[0].endpoint_id);

  // The code is used up.
  EXPECT_FALSE(enroll(plane.enrollment_code()).has_value());
  EXPECT_EQ(plane.enrollments().size(), 1u);
}

TEST_F(LocalControlPlaneTest, TakesHeartbeatsAndOpensEachAlertItTakes) {
  ASSERT_TRUE(enroll(plane.enrollment_code()).has_value());
  EXPECT_EQ(post("/v1/endpoint/heartbeat",
                 R"({"agent_version":"0.0.57","config_version_applied":1,"binary_checksum":"todo","uptime_seconds":61,)"
                 R"("last_screenshot_at":null,"health":"ok","recent_activity":[)"
                 R"({"at":"2026-01-02T12:00:00Z","flagged":true,"category":"gambling","outcome":"captured"},)"
                 R"({"at":"2026-01-02T12:00:05Z","flagged":false,"category":null,"outcome":"captured"}]})"),
            200);
  ASSERT_EQ(plane.heartbeats().size(), 1u);
  EXPECT_EQ(plane.heartbeats()[0]["uptime_seconds"], 61);
  EXPECT_EQ(plane.heartbeats()[0]["activity_count"], 2);
  EXPECT_EQ(plane.heartbeats()[0]["flagged_count"], 1);

  const alert::AlertBody body{endpoint::rfc3339::now(), "gambling", "Gambling", "a casino lobby", "A casino."};
  const auto sealed_alert = [&](std::span<const std::uint8_t, 32> key) {
    alert::Alert a;
    a.id = endpoint::uuid::generate_v4();
    a.endpoint_id = endpoint::uuid::generate_v4();
    a.timestamp = body.captured_at;
    a.content_ct = *alert::seal_alert_body(key, a.id, body);
    return a;
  };
  const alert::Alert good = sealed_alert(plane.family_key());
  const std::string id = endpoint::uuid::to_string(good.id);
  EXPECT_EQ(post("/v1/endpoint/alert", alert::alert_to_json(good), id), 201);
  EXPECT_EQ(post("/v1/endpoint/alert", alert::alert_to_json(good), id), 201);
  const std::array<std::uint8_t, 32> other_key{7};
  EXPECT_EQ(post("/v1/endpoint/alert", alert::alert_to_json(sealed_alert(other_key))), 200);
  EXPECT_EQ(post("/v1/endpoint/alert", R"({"id":"not-a-uuid"})"), 400);

  const auto alerts = plane.alerts();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].id, id);
  EXPECT_EQ(alerts[0].idempotency_key, id);
  EXPECT_EQ(alerts[0].severity, "urgent");
  EXPECT_EQ(alerts[0].body, alert::alert_body_to_json(body));
  EXPECT_FALSE(alerts[0].repeat);
  EXPECT_TRUE(alerts[1].repeat);
  EXPECT_EQ(plane.unreadable_alerts(), 2u);
  EXPECT_EQ(kinds(), (std::vector{ParentEvent::Kind::Enrolled, ParentEvent::Kind::Heartbeat, ParentEvent::Kind::Alert,
                                  ParentEvent::Kind::Alert, ParentEvent::Kind::AlertNotOpened,
                                  ParentEvent::Kind::AlertNotOpened}));
  EXPECT_NE(events[2].line.find("urgent gambling (Gambling)"), std::string::npos) << events[2].line;
  EXPECT_NE(events[2].line.find("a casino lobby"), std::string::npos) << events[2].line;
}

// What a client or the judge sends is printed in the parent's lines: the
// heartbeat's health, an alert's texts and its Idempotency-Key reach the
// terminal with ESC, DEL and the C1 controls escaped; the records keep them.
TEST_F(LocalControlPlaneTest, PeerTextReachesTheParentsLinesEscaped) {
  ASSERT_TRUE(enroll(plane.enrollment_code()).has_value());
  const std::string hostile = "\x1b]0;owned\x07\x1b[2J\x7f\xc2\x9b" "2J\xc2\x9d" "0;t\xc2\x9c\xc2\x85";
  const std::string shown = "\\u{1b}]0;owned\\u{7}\\u{1b}[2J\\u{7f}\\u{9b}2J\\u{9d}0;t\\u{9c}\\u{85}";
  const nlohmann::json heartbeat = {{"agent_version", "0.0.57"}, {"config_version_applied", 1},
                                    {"uptime_seconds", 61},      {"health", hostile},
                                    {"recent_activity", nlohmann::json::array()}};
  EXPECT_EQ(post("/v1/endpoint/heartbeat", heartbeat.dump()), 200);

  const alert::AlertBody body{endpoint::rfc3339::now(), "gambling" + hostile, "Gambling", "reason " + hostile,
                              "screen " + hostile};
  alert::Alert sealed;
  sealed.id = endpoint::uuid::generate_v4();
  sealed.endpoint_id = endpoint::uuid::generate_v4();
  sealed.timestamp = body.captured_at;
  sealed.content_ct = *alert::seal_alert_body(plane.family_key(), sealed.id, body);
  // The client refuses C0 and DEL in a header value, not C1.
  EXPECT_EQ(post("/v1/endpoint/alert", alert::alert_to_json(sealed), "key\xc2\x9b" "2J\xc2\x85"), 201);

  std::lock_guard lock(mutex);
  ASSERT_EQ(events.size(), 3u);
  for (const auto& event : events) EXPECT_FALSE(testing::holds_terminal_control(event.line)) << event.line;
  EXPECT_TRUE(events[1].line.ends_with("health " + shown)) << events[1].line;
  EXPECT_NE(events[2].line.find("gambling" + shown + " (Gambling)"), std::string::npos) << events[2].line;
  EXPECT_NE(events[2].line.find(": reason " + shown + "; screen: screen " + shown), std::string::npos)
      << events[2].line;
  EXPECT_NE(events[2].line.find("[Idempotency-Key key\\u{9b}2J\\u{85} is not the alert id]"), std::string::npos)
      << events[2].line;
  EXPECT_EQ(events[1].record["health"], hostile);
}

TEST(ParentPolicy, ReadsAsAPolicyWhoseActiveHoursCoverTheMomentItWasMade) {
  testing::ScopedTestEnv env;
  env.set("TZ", "UTC");
  ::tzset();
  const testing::ParentPolicy parent{.llm_endpoint = "http://127.0.0.1:9/v1", .byok_key = "k"};
  // Around midnight the hours run past it.
  for (const auto time : {0h + 30min, 1h + 5min, 13h + 59min, 23h + 1min}) {
    const auto now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + time;
    const auto config = policy_config::plaintext_config_from_json(testing::parent_policy_json(parent, now));
    ASSERT_TRUE(config.has_value()) << config.error().message();
    const scheduler::LocalTime local{now.time_since_epoch()};
    EXPECT_TRUE(scheduler::in_active_hours(config->active_hours, local))
        << config->active_hours.first << "-" << config->active_hours.second;
    EXPECT_EQ(config->byok.provider, "openai_compatible");
    EXPECT_EQ(config->byok.endpoint, "http://127.0.0.1:9/v1");
    ASSERT_EQ(config->blocklists.size(), 1u);
    EXPECT_EQ(config->blocklists[0].entries,
              (std::vector<policy_config::BlocklistEntry>{policy_config::Domain{"casino.example"},
                                                          policy_config::UrlPattern{"games.example/arcade"}}));
  }
  env.set("TZ", std::nullopt);
  ::tzset();
}

}  // namespace
}  // namespace vellmark::core
