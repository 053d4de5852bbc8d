// The running service takes the parent's policy and BYOK key from the
// control plane: the whole supervisor on a real state.db and key store, a
// control plane and an LLM provider on 127.0.0.1, a capture source that
// counts its captures.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/policy_config.h"
#include "endpoint/blocker.h"
#include "core/supervisor.h"
#include "crypto/ed25519.h"
#include "endpoint/keys.h"
#include "endpoint/runtime/runtime.h"
#include "endpoint/runtime/timer.h"
#include "endpoint/storage.h"
#include "testing/enrolled_endpoint.h"
#include "testing/fake_control_plane.h"
#include "testing/fake_http_server.h"
#include "testing/fake_llm.h"
#include "testing/files.h"
#include "testing/log_capture.h"
#include "testing/test_env.h"

namespace vellmark::core::supervisor {
namespace {

namespace keys = endpoint::keys;
namespace rt = endpoint::runtime;
using namespace std::chrono_literals;
using testing::test_family_key;
using testing::ControlPlaneRoute;

constexpr std::string_view kEndpointId = "0b7c1a43-2f3e-4d5a-9b6c-7d8e9fa0b1c2";
constexpr std::string_view kByokKey = "sk-parent-seeded-3c1b";
// The scheduler's wait while it has no policy: far longer than any test
// waits, so a tick before it has passed shows the wake of a new policy.
constexpr std::chrono::seconds kBootstrapDelay{3600};

// The system's clocks, with every sleep of the scheduler kScale times shorter;
// the sleeps asked for are recorded.
class ScaledTime final : public scheduler::TimeSource {
 public:
  static constexpr int kScale = 100;

  endpoint::rfc3339::UtcTime now_utc() const override { return system_->now_utc(); }
  scheduler::LocalTime now_local() const override { return system_->now_local(); }
  asio::awaitable<void> sleep(std::chrono::nanoseconds duration) const override {
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(duration);
    }
    co_await rt::sleep_for(duration / kScale);
  }

  bool asked_for(std::chrono::nanoseconds duration) const {
    std::lock_guard lock(mutex_);
    return std::find(asked_.begin(), asked_.end(), duration) != asked_.end();
  }

 private:
  std::shared_ptr<const scheduler::TimeSource> system_ = scheduler::system_time_source();
  mutable std::mutex mutex_;
  mutable std::vector<std::chrono::nanoseconds> asked_;
};

// A capture source that answers every capture with a tiny PNG and counts.
class CountingCapturer final : public helper::Capturer {
 public:
  asio::awaitable<helper::CaptureResult> capture() override {
    ++count_;
    co_return helper::Screenshot{{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, 2, 1, 1'797'000'000'500};
  }
  int count() const { return count_.load(); }

 private:
  std::atomic<int> count_ = 0;
};

// A policy on the test's LLM server; ticks 5 s apart (50 ms here) at any hour.
policy_config::PlaintextConfig policy_record(const std::string& llm_endpoint, bool collecting) {
  policy_config::PlaintextConfig config;
  config.taxonomy = {1, {{"gambling", "Gambling", "Casinos and betting."}}};
  config.cadence = {5, 5};
  config.active_hours = {"00:00", "00:00"};
  config.byok = {"openai_compatible", "vision-1", llm_endpoint};
  config.retention_days = 30;
  config.collection_enabled = collecting;
  return config;
}

std::string policy(const std::string& llm_endpoint, bool collecting) {
  return policy_config::plaintext_config_to_json(policy_record(llm_endpoint, collecting));
}

// A paused policy that blocks one domain and, when given, one URL pattern.
std::string blocking_policy(const std::string& domain, std::optional<std::string> url_pattern) {
  auto config = policy_record("http://127.0.0.1:9/v1", false);
  policy_config::Blocklist list{"games", "Games", {policy_config::Domain{domain}}};
  if (url_pattern) list.entries.emplace_back(policy_config::UrlPattern{*url_pattern});
  config.blocklists.push_back(std::move(list));
  return policy_config::plaintext_config_to_json(config);
}

testing::Reply nothing_flagged(const testing::RecordedRequest&) {
  const nlohmann::json judgment = {
      {"categories", {{{"id", "gambling"}, {"flagged", false}, {"reason", ""}}}},
      {"screen_summary_one_sentence", "A text editor."}};
  return testing::fake_llm::openai_reply(judgment.dump());
}

asio::awaitable<void> until_closed(rt::Receiver<rt::Signal> stop) { (void)co_await stop.receive(); }

asio::awaitable<void> run_service(rt::Receiver<rt::Signal> stop, SupervisorOptions options,
                                  std::shared_ptr<std::optional<Result<void>>> out) {
  *out = co_await run_supervisor(until_closed(std::move(stop)), std::move(options));
}

class SyncEndToEndTest : public ::testing::Test {
 protected:
  SyncEndToEndTest() {
    EXPECT_TRUE(keys::write_slot(keys::kFamilyKey, test_family_key()));
    testing::enroll_endpoint(control_plane_, signing_key_, kEndpointId);
    control_plane_.set_family_key(test_family_key());
    env_.set("VL_CONTROL_PLANE", control_plane_.base_url());
    llm_.set_handler(nothing_flagged);

    options_.config_sync.period = 20ms;
    options_.byok_sync = {.period = 20ms, .retry_pause = 5ms};
    options_.scheduler.bootstrap_delay = kBootstrapDelay;
    options_.scheduler.time = time_;
    options_.capturer = capturer_;
  }
  ~SyncEndToEndTest() override { runtime_->stop(); }

  // Starts the whole service; stop() ends it and gives its result.
  void start() {
    auto [tx, rx] = rt::channel<rt::Signal>(1);
    stop_ = std::move(tx);
    result_ = std::make_shared<std::optional<Result<void>>>();
    service_ = runtime_->spawn(run_service(std::move(rx), options_, result_));
  }
  Result<void> stop() {
    stop_ = rt::Sender<rt::Signal>();
    const auto outcome = runtime_->block_on(service_.wait());
    EXPECT_TRUE(outcome.returned()) << outcome.describe();
    if (!*result_) return std::unexpected(Error("the service did not return"));
    return **result_;
  }

  // Whether the scheduler, finding no policy, went to wait its bootstrap
  // delay within a few seconds.
  bool scheduler_waits_without_policy() const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!time_->asked_for(kBootstrapDelay) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    return time_->asked_for(kBootstrapDelay);
  }

  // The outcomes of the scheduler's ticks so far, in order.
  std::vector<std::string> tick_outcomes() const {
    std::vector<std::string> out;
    for (const auto& r : log_.with_message("scheduler tick complete")) out.push_back(*r.field("outcome"));
    return out;
  }

  testing::ScopedTestEnv env_;
  testing::LogCapture log_{"trace"};  // every level, so that a leaked key would show
  crypto::ed25519::SigningKey signing_key_ = crypto::ed25519::SigningKey::generate();
  testing::FakeControlPlane control_plane_;
  testing::FakeHttpServer llm_;
  std::shared_ptr<ScaledTime> time_ = std::make_shared<ScaledTime>();
  std::shared_ptr<CountingCapturer> capturer_ = std::make_shared<CountingCapturer>();
  std::unique_ptr<rt::Runtime> runtime_ = std::move(*rt::Runtime::multi_thread(2));
  SupervisorOptions options_;
  rt::Sender<rt::Signal> stop_;
  rt::TaskHandle service_;
  std::shared_ptr<std::optional<Result<void>>> result_;
};

// A policy published while the scheduler waits without one reaches it at
// once, with no restart; a paused one stops the captures from the next tick.
// The key stored before is kept while the control plane has none (204).
TEST_F(SyncEndToEndTest, PublishedPolicyReachesTheWaitingSchedulerAndAPauseStopsCaptures) {
  ASSERT_TRUE(keys::write_slot(keys::kByokApiKey, kByokKey));
  start();
  ASSERT_TRUE(control_plane_.wait_for_accepted(ControlPlaneRoute::Config, 1, 10s));
  ASSERT_TRUE(scheduler_waits_without_policy());

  control_plane_.publish_config(policy(llm_.url("/v1"), true));
  ASSERT_TRUE(log_.wait_for("scheduler woken by config apply; recomputing delay"));
  ASSERT_TRUE(llm_.wait_for_requests(1, 10s));
  EXPECT_EQ(llm_.requests()[0].header("Authorization"), "Bearer " + std::string(kByokKey));

  control_plane_.publish_config(policy(llm_.url("/v1"), false));
  ASSERT_TRUE(log_.wait_for("applied new config", 2));
  const int captures_at_pause = capturer_->count();
  ASSERT_TRUE(log_.wait_for("scheduler tick complete", static_cast<std::size_t>(tick_outcomes().size()) + 3));
  ASSERT_TRUE(stop());

  // A tick already running when the pause came may still capture; every
  // tick from the first paused one on does not.
  EXPECT_LE(capturer_->count(), captures_at_pause + 1);
  const auto outcomes = tick_outcomes();
  const auto first_paused = std::find(outcomes.begin(), outcomes.end(), "Paused");
  ASSERT_NE(first_paused, outcomes.end());
  EXPECT_NE(std::find(outcomes.begin(), first_paused, "Analyzed { alerts_generated: 0 }"), first_paused);
  for (auto it = first_paused; it != outcomes.end(); ++it) EXPECT_EQ(*it, "Paused");
  EXPECT_TRUE(log_.with_message("config sync tick failed").empty());
  EXPECT_GE(control_plane_.accepted(ControlPlaneRoute::Byok).size(), 1u);
}

// With the production's long period, a configuration the parent publishes
// arrives through the heartbeat's force_config_refresh action: the heartbeat
// relays it, configuration sync fetches at once and the waiting scheduler
// takes the policy.
TEST_F(SyncEndToEndTest, ForceConfigRefreshFromTheHeartbeatFetchesAtOnce) {
  ASSERT_TRUE(keys::write_slot(keys::kByokApiKey, kByokKey));
  options_.config_sync.period = 1h;
  options_.heartbeat.period = 20ms;
  start();
  ASSERT_TRUE(control_plane_.wait_for_accepted(ControlPlaneRoute::Config, 1, 10s));
  ASSERT_TRUE(scheduler_waits_without_policy());

  control_plane_.publish_config(policy(llm_.url("/v1"), true));
  control_plane_.enqueue(ControlPlaneRoute::Heartbeat, testing::heartbeat_reply(1, {"force_config_refresh"}));
  ASSERT_TRUE(llm_.wait_for_requests(1, 10s));
  ASSERT_TRUE(stop());

  EXPECT_EQ(control_plane_.accepted(ControlPlaneRoute::Config).size(), 2u);
  EXPECT_EQ(log_.with_message("config sync woken by force_refresh").size(), 1u);
  EXPECT_EQ(log_.with_message("scheduler woken by config apply; recomputing delay").size(), 1u);
}

// Until the parent uploads a key the scheduler's ticks find none; from the
// tick after BYOK sync stored it, the provider is asked with it.
TEST_F(SyncEndToEndTest, KeyUploadedLaterIsUsedFromTheNextTick) {
  control_plane_.publish_config(policy(llm_.url("/v1"), true));
  start();
  ASSERT_TRUE(log_.wait_for("scheduler tick complete", 2));
  EXPECT_EQ(llm_.request_count(), 0u);

  control_plane_.upload_byok_key(kByokKey);
  ASSERT_TRUE(log_.wait_for("BYOK ciphertext fetched and stored"));
  ASSERT_TRUE(llm_.wait_for_requests(2, 10s));
  ASSERT_TRUE(log_.wait_for("scheduler tick complete", 4));  // the two analysed ticks have ended too
  ASSERT_TRUE(stop());

  for (const auto& request : llm_.requests()) {
    EXPECT_EQ(request.header("Authorization"), "Bearer " + std::string(kByokKey));
  }
  const auto outcomes = tick_outcomes();
  ASSERT_GE(outcomes.size(), 4u);
  EXPECT_EQ(outcomes[0], "NoByokKey");
  EXPECT_EQ(outcomes[1], "NoByokKey");
  const auto first_analyzed = std::find(outcomes.begin(), outcomes.end(), "Analyzed { alerts_generated: 0 }");
  ASSERT_NE(first_analyzed, outcomes.end());
  for (auto it = first_analyzed; it != outcomes.end(); ++it) EXPECT_EQ(*it, "Analyzed { alerts_generated: 0 }");
  for (const auto& r : log_.records()) EXPECT_EQ(r.line.find(kByokKey), std::string::npos) << r.line;
}

// What the first run fetched stays stored: the second run captures with it
// while the control plane fails every request, and asks for the
// configuration without a version, as every run does at first.
TEST_F(SyncEndToEndTest, StoredPolicyAndKeySurviveARestart) {
  const std::uint64_t version = control_plane_.publish_config(policy(llm_.url("/v1"), true));
  control_plane_.upload_byok_key(kByokKey);
  start();
  ASSERT_TRUE(llm_.wait_for_requests(1, 10s));
  ASSERT_TRUE(stop());
  const std::size_t llm_requests = llm_.request_count();

  const auto failing = [](const testing::RecordedRequest&) { return testing::Reply::with(503); };
  control_plane_.set_handler(ControlPlaneRoute::Config, failing);
  control_plane_.set_handler(ControlPlaneRoute::Byok, failing);
  start();
  ASSERT_TRUE(llm_.wait_for_requests(llm_requests + 2, 10s));
  ASSERT_TRUE(log_.wait_for("BYOK sync tick failed"));
  ASSERT_TRUE(log_.wait_for("config sync tick failed"));
  ASSERT_TRUE(stop());

  EXPECT_EQ(llm_.requests().back().header("Authorization"), "Bearer " + std::string(kByokKey));
  // The second run's requests are the ones answered 503 (a request the
  // first run left in flight may be among them; it carries since_version).
  bool asked_without_version = false;
  for (const auto& request : control_plane_.requests()) {
    if (request.route != ControlPlaneRoute::Config || request.status != 503) continue;
    asked_without_version |= request.http.target == "/v1/endpoint/config";
  }
  EXPECT_TRUE(asked_without_version);
  endpoint::runtime::BlockingPool pool;
  auto state = endpoint::storage::storage_open_blocking(pool, "state.db");
  ASSERT_TRUE(state);
  EXPECT_EQ(endpoint::storage::kv_get_blocking(*state, "last_config_version"), std::to_string(version));
}

// Each configuration published while the service runs reaches the hosts
// file and the browser policies at the blocker's next tick, once.
TEST_F(SyncEndToEndTest, EachPublishedBlocklistIsAppliedOnceAtTheBlockersNextTick) {
  options_.blocker.period = 5ms;
  const auto policies = endpoint::blocker::policy_files(endpoint::blocker::blocker_config_from_env().value());
  const auto hosts_section = [](const std::string& domain) {
    return "# BEGIN vellmark-block\n0.0.0.0 " + domain + "\n# END vellmark-block\n";
  };
  const auto applied_after_change = [this](std::uint64_t from, std::uint64_t to) {
    // The version's DEBUG, then the application, and no other change.
    const auto records = log_.records();
    std::vector<std::size_t> changes;
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (records[i].message == "applied_version changed; re-applying blocker") changes.push_back(i);
    }
    if (changes.empty()) return false;
    const auto& change = records[changes.back()];
    if (change.field("from") != std::to_string(from) || change.field("to") != std::to_string(to)) return false;
    return std::any_of(records.begin() + static_cast<std::ptrdiff_t>(changes.back()), records.end(),
                       [](const auto& r) { return r.message == "blocker applied"; });
  };

  start();
  ASSERT_TRUE(log_.wait_for("no last_config_plaintext in KV; blocker no-op"));
  EXPECT_FALSE(std::filesystem::exists(env_.hosts_file()));

  control_plane_.publish_config(blocking_policy("casino.example", "https://bets.example/*"));
  ASSERT_TRUE(log_.wait_for("blocker applied", 1));
  EXPECT_TRUE(applied_after_change(0, 1));
  EXPECT_EQ(testing::read_file(env_.hosts_file()), hosts_section("casino.example"));
  for (const auto& file : policies) {
    EXPECT_EQ(testing::read_file(file), R"({"URLBlocklist":["https://bets.example/*"]})") << file;
  }

  // Configuration sync asks again (every 20 ms, four blocker ticks) and
  // nothing changes: the blocker does not apply again.
  const std::size_t asked = control_plane_.accepted(ControlPlaneRoute::Config).size();
  ASSERT_TRUE(control_plane_.wait_for_accepted(ControlPlaneRoute::Config, asked + 3, 10s));
  EXPECT_EQ(log_.with_message("blocker applied").size(), 1u);
  EXPECT_EQ(log_.with_message("applied_version changed; re-applying blocker").size(), 1u);

  // The next version replaces both, and the removed pattern is gone.
  control_plane_.publish_config(blocking_policy("poker.example", std::nullopt));
  ASSERT_TRUE(log_.wait_for("blocker applied", 2));
  EXPECT_TRUE(applied_after_change(1, 2));
  EXPECT_EQ(testing::read_file(env_.hosts_file()), hosts_section("poker.example"));
  for (const auto& file : policies) EXPECT_EQ(testing::read_file(file), R"({"URLBlocklist":[]})") << file;

  ASSERT_TRUE(stop());
  EXPECT_TRUE(log_.with_message("startup blocker apply failed").empty());
  EXPECT_TRUE(log_.with_message("blocker re-apply failed; will retry").empty());
}

}  // namespace
}  // namespace vellmark::core::supervisor
