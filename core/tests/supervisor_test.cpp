#include "core/supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "crypto/ed25519.h"
#include "endpoint/keys.h"
#include "endpoint/rfc3339.h"
#include "endpoint/runtime/runtime.h"
#include "endpoint/runtime/timer.h"
#include "endpoint/storage.h"
#include "testing/enrolled_endpoint.h"
#include "testing/fake_control_plane.h"
#include "testing/fake_update_server.h"
#include "testing/log_capture.h"
#include "testing/test_env.h"

namespace vellmark::core::supervisor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace keys = endpoint::keys;
namespace rt = endpoint::runtime;
namespace uuid = endpoint::uuid;
using endpoint::log::Level;

constexpr std::string_view kSlotId = "0b7c1a43-2f3e-4d5a-9b6c-7d8e9fa0b1c2";
constexpr std::string_view kEnvId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// An external stop that records that it was started and never completes.
asio::awaitable<void> stop_never(std::atomic<bool>* started) {
  started->store(true);
  const rt::Notify never;
  co_await never.wait();
}

// An external stop that completes `after` once started.
asio::awaitable<void> stop_after(std::chrono::milliseconds after) { co_await rt::sleep_for(after); }

// The system clock, with a sleep that fails: the scheduler task dies on its
// first wait.
class FailingSleep final : public scheduler::TimeSource {
 public:
  endpoint::rfc3339::UtcTime now_utc() const override { return system_->now_utc(); }
  scheduler::LocalTime now_local() const override { return system_->now_local(); }
  asio::awaitable<void> sleep(std::chrono::nanoseconds) const override {
    throw std::runtime_error("clock failed");
    co_return;
  }

 private:
  std::shared_ptr<const scheduler::TimeSource> system_ = scheduler::system_time_source();
};

class SupervisorTest : public ::testing::Test {
 protected:
  SupervisorTest() { options.scaffold_tick = 20ms; }

  Result<void> run(asio::awaitable<void> external_stop) {
    return runtime->block_on(run_supervisor(std::move(external_stop), options));
  }

  void write_family_key(std::size_t length = 32) {
    const std::vector<std::uint8_t> key(length, 0x5a);
    ASSERT_TRUE(keys::write_slot(keys::kFamilyKey, key));
  }

  // The slots an enrollment leaves: client certificate, its key and the id;
  // the test's control plane knows the endpoint.
  void enroll() {
    write_family_key();
    testing::enroll_endpoint(control_plane, signing_key, kSlotId);
    env.set("VL_CONTROL_PLANE", control_plane.base_url());
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : log.records()) {
      if (r.target == "vellmark_core") out.push_back(r.message);
    }
    return out;
  }

  std::optional<std::string> stored_start() {
    auto state = endpoint::storage::storage_open_blocking(runtime->blocking_pool(), "state.db");
    EXPECT_TRUE(state);
    if (!state) return std::nullopt;
    auto value = endpoint::storage::kv_get_blocking(*state, "last_start_at");
    EXPECT_TRUE(value);
    return value ? *value : std::nullopt;
  }

  bool alerts_db_exists() const { return fs::exists(env.data_dir() / "alerts_pending.db"); }

  testing::ScopedTestEnv env;
  crypto::ed25519::SigningKey signing_key = crypto::ed25519::SigningKey::generate();
  testing::FakeControlPlane control_plane;
  testing::LogCapture log{"debug"};
  std::unique_ptr<rt::Runtime> runtime = std::move(*rt::Runtime::multi_thread(2));
  SupervisorOptions options;
};

TEST_F(SupervisorTest, WithoutFamilyKeyTicksThreeTimesAndReturnsWithoutStartingAnything) {
  std::atomic<bool> stop_started = false;
  const auto before = endpoint::rfc3339::now();
  const auto started = std::chrono::steady_clock::now();

  ASSERT_TRUE(run(stop_never(&stop_started)));

  EXPECT_GE(std::chrono::steady_clock::now() - started, 3 * options.scaffold_tick);
  // The ticks were shortened: three of the 1 s default would take 3 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(stop_started.load());
  const std::vector<std::string> expected = {
      "vellmark-core starting", "family key not in keychain; scaffold mode",
      "scaffold mode: no enrollment / family key present; ticking then exiting", "tick", "tick", "tick"};
  EXPECT_EQ(messages(), expected);
  const auto records = log.records();
  EXPECT_EQ(records.front().field("version"), "0.0.57");
  EXPECT_EQ(records[1].level, Level::Debug);
  const auto ticks = log.with_message("tick");
  ASSERT_EQ(ticks.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ticks[i].field("tick"), std::to_string(i));

  EXPECT_FALSE(alerts_db_exists());
  const auto stored = stored_start();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->ends_with("+00:00")) << *stored;
  const auto at = endpoint::rfc3339::parse(*stored);
  ASSERT_TRUE(at) << *stored;
  EXPECT_GE(*at, std::chrono::floor<std::chrono::milliseconds>(before));
  EXPECT_LE(*at, endpoint::rfc3339::now());
}

TEST_F(SupervisorTest, StartUpFailuresNameTheFailedStepAndStartNoTask) {
  const struct {
    std::string name;
    std::function<void(const testing::ScopedTestEnv&)> arrange;
    std::vector<std::string> chain;  // a last link that ends in ": " is a prefix
    bool alerts_db_created;
  } cases[] = {
      {"state.db unopenable",
       [](const auto& e) { fs::create_directories(e.data_dir() / "state.db"); },
       {"db: "},
       false},
      {"family key of 16 bytes", [&](const auto&) { write_family_key(16); },
       {"load family key: config: invalid key length: expected 32, got 16"}, false},
      {"family key unreadable", [](const auto&) { fs::create_directories(keys::slot_path(keys::kFamilyKey)); },
       {"load family key: io: "}, false},
      {"alert queue unopenable",
       [&](const auto& e) {
         write_family_key();
         fs::create_directories(e.data_dir() / "alerts_pending.db");
       },
       {"open alerts DB for supervisor", "db: "}, true},
      {"family key but no client certificate", [&](const auto&) { write_family_key(); },
       {"spawn background tasks", "endpoint not enrolled: no cert in keychain"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedTestEnv own_env;  // a fresh state and data folder per case
    std::atomic<bool> stop_started = false;
    c.arrange(own_env);
    log.clear();

    auto result = run(stop_never(&stop_started));

    ASSERT_FALSE(result);
    const auto& chain = result.error().chain();
    ASSERT_GE(chain.size(), c.chain.size()) << result.error().one_line();
    for (std::size_t i = 0; i < c.chain.size(); ++i) {
      if (c.chain[i].ends_with(": ")) {
        EXPECT_TRUE(chain[i].starts_with(c.chain[i])) << chain[i];
      } else {
        EXPECT_EQ(chain[i], c.chain[i]);
      }
    }
    EXPECT_EQ(fs::exists(own_env.data_dir() / "alerts_pending.db"), c.alerts_db_created);
    EXPECT_FALSE(stop_started.load());
    EXPECT_TRUE(log.with_message("supervisor running; awaiting shutdown signal").empty());
    EXPECT_TRUE(log.with_message("tick").empty());
  }
}

TEST(ResolveEndpointId, EnvironmentThenSlotThenFreshUnstoredId) {
  const auto env_id = *uuid::parse(kEnvId);
  const auto slot_id = *uuid::parse(kSlotId);
  const std::optional<uuid::Uuid> fresh;  // a new random id each time
  const struct {
    std::string name;
    std::optional<std::string> env_value;
    std::optional<std::string> slot;  // "<dir>": the slot cannot be read
    std::optional<uuid::Uuid> expected;
  } cases[] = {
      {"environment hyphenated", std::string(kEnvId), std::string(kSlotId), env_id},
      {"environment braced", "{" + std::string(kEnvId) + "}", std::nullopt, env_id},
      {"environment URN", "urn:uuid:" + std::string(kEnvId), std::nullopt, env_id},
      {"environment simple upper case", "67E5504410B1426F9247BB680E5FE0C8", std::nullopt, env_id},
      {"environment not a UUID", "not-a-uuid", std::string(kSlotId), slot_id},
      {"environment empty", "", std::string(kSlotId), slot_id},
      {"environment not UTF-8", std::string(kEnvId) + "\xff", std::string(kSlotId), slot_id},
      {"slot only", std::nullopt, std::string(kSlotId), slot_id},
      {"slot with a line end", std::nullopt, std::string(kSlotId) + "\n", fresh},
      {"neither is a UUID", "nope", "nope either", fresh},
      {"nothing", std::nullopt, std::nullopt, fresh},
      {"slot unreadable", std::nullopt, "<dir>", fresh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedTestEnv env;
    env.set("VL_ENDPOINT_ID", c.env_value);
    if (c.slot == "<dir>") {
      fs::create_directories(keys::slot_path(keys::kEndpointId));
    } else if (c.slot) {
      ASSERT_TRUE(keys::write_slot(keys::kEndpointId, *c.slot));
    }
    const auto first = resolve_endpoint_id();
    if (c.expected) {
      EXPECT_EQ(first, *c.expected);
      continue;
    }
    const auto second = resolve_endpoint_id();
    EXPECT_NE(first, second);
    EXPECT_EQ(first.bytes[6] >> 4, 4);  // version 4
    EXPECT_NE(first, env_id);
    EXPECT_NE(first, slot_id);
    // Not stored: the slot holds what it held before.
    const auto stored = keys::load_endpoint_id();
    if (c.slot && c.slot != "<dir>") {
      ASSERT_TRUE(stored);
      EXPECT_EQ(*stored, c.slot);
    } else if (!c.slot) {
      ASSERT_TRUE(stored);
      EXPECT_FALSE(*stored);
    }
  }
}

TEST_F(SupervisorTest, BackgroundStartRunsItsTasksAndKeepsEveryChannelOpen) {
  enroll();
  options.heartbeat.period = 1h;  // one heartbeat: the first, at start
  // Handed out on the heap: g++ 12 misreports (-Wmismatched-new-delete) the
  // frame of a block_on whose result holds the whole record.
  auto start = [this]() -> asio::awaitable<std::unique_ptr<BackgroundTasks>> {
    auto pool = rt::Runtime::blocking_pool_of(co_await asio::this_coro::executor);
    auto state = co_await endpoint::storage::storage_open(*pool, "state.db");
    if (!state) throw std::runtime_error(state.error().display());
    auto started = co_await start_background(std::move(*state), options);
    if (!started) throw std::runtime_error(started.error().one_line());
    if (!*started) throw std::runtime_error("no background tasks");
    co_return std::make_unique<BackgroundTasks>(std::move(**started));
  };
  const auto started = runtime->block_on(start());
  BackgroundTasks& tasks = *started;

  EXPECT_TRUE(alerts_db_exists());
  ASSERT_TRUE(tasks.heartbeat && tasks.config_sync && tasks.alert_dispatch && tasks.scheduler && tasks.blocker &&
              tasks.byok_sync);
  EXPECT_EQ(tasks.applied_version->load(), 0u);
  // The heartbeat, configuration and BYOK sync asked at once, signed with
  // the enrolled identity.
  ASSERT_TRUE(control_plane.wait_for_accepted(testing::ControlPlaneRoute::Heartbeat, 1, 5s));
  ASSERT_TRUE(control_plane.wait_for_accepted(testing::ControlPlaneRoute::Config, 1, 5s));
  ASSERT_TRUE(control_plane.wait_for_accepted(testing::ControlPlaneRoute::Byok, 1, 5s));
  EXPECT_EQ(control_plane.refused_count(), 0u);
  // The heartbeat holds the control-plane shutdown and update wake senders,
  // and alert dispatch reads the alert wake.
  EXPECT_FALSE(tasks.control_shutdown.is_closed());
  EXPECT_FALSE(tasks.update_wake.is_closed());
  EXPECT_TRUE(tasks.alert_wake.try_send(rt::Signal{}));

  // The scheduler stops on its shutdown message; the others run on.
  EXPECT_FALSE(tasks.scheduler->is_finished());
  ASSERT_TRUE(tasks.scheduler_shutdown.try_send(rt::Signal{}));
  const auto outcome = runtime->block_on(tasks.scheduler->wait());
  EXPECT_TRUE(outcome.returned()) << outcome.describe();
  // Configuration sync first: it ends by itself once the heartbeat's
  // force_refresh sender is gone.
  for (const auto* task :
       {&tasks.config_sync, &tasks.blocker, &tasks.byok_sync, &tasks.alert_dispatch, &tasks.heartbeat}) {
    EXPECT_FALSE((*task)->is_finished());
    (*task)->abort();
    EXPECT_TRUE(runtime->block_on((*task)->wait()).cancelled());
  }
}

// The control plane stops the service: a revocation (after erasing every
// key slot) or a shutdown action; an orderly stop either way.
TEST_F(SupervisorTest, ControlPlaneRevocationOrShutdownActionStopsTheService) {
  for (const bool revoked : {true, false}) {
    SCOPED_TRACE(revoked ? "410 Gone" : "shutdown action");
    testing::ScopedTestEnv own_env;
    enroll();
    ASSERT_TRUE(keys::write_slot(keys::kByokApiKey, "sk-parent"));
    ASSERT_TRUE(keys::write_slot(keys::kX25519Secret, "AGE-SECRET-KEY-1"));
    control_plane.enqueue(testing::ControlPlaneRoute::Heartbeat,
                          revoked ? testing::Reply::with(410) : testing::heartbeat_reply(3, {"shutdown"}));
    log.clear();
    std::atomic<bool> stop_started = false;

    auto result = run(stop_never(&stop_started));

    ASSERT_TRUE(result) << result.error().one_line();
    EXPECT_EQ(log.with_message("shutdown requested by control plane").size(), 1u);
    EXPECT_TRUE(log.with_message("heartbeat tick failed").empty());
    EXPECT_EQ(messages().back(), "supervisor exiting");
    for (const auto slot : keys::kAllSlots) EXPECT_EQ(fs::exists(keys::slot_path(slot)), !revoked) << slot;
  }
}

asio::awaitable<void> until_closed(rt::Receiver<rt::Signal> stop) { (void)co_await stop.receive(); }

// With VL_ENDPOINT_ID set to the enrolled id (the id that signs the requests)
// the update checker runs: the control plane's download_update action wakes
// it, and it checks once at the update server and logs the outcome.
TEST_F(SupervisorTest, DownloadUpdateActionCausesOneCheckAtTheUpdateServer) {
  enroll();
  env.set("VL_ENDPOINT_ID", std::string(kSlotId));
  testing::FakeUpdateServer updates;
  updates.serve_manifest(
      R"({"version":"0.1.0","channel":"stable","platform":"linux-x86_64","released_at":"2026-03-01T08:00:00Z",)"
      R"("min_version_required":"0.0.1","assets":{"full":{"url":"https://u.invalid/f","size":1,"sha256":"ab"}},)"
      R"("rollout":{"percentage":100,"seed":"r1"}})");
  env.set("VL_UPDATE_CDN", updates.base_url());
  options.updater.pubkey.assign(updates.public_key().begin(), updates.public_key().end());
  options.heartbeat.period = 1h;  // one heartbeat: the first, at start
  control_plane.enqueue(testing::ControlPlaneRoute::Heartbeat, testing::heartbeat_reply(0, {"download_update"}));

  auto [stop, stop_rx] = rt::channel<rt::Signal>(1);
  std::optional<Result<void>> result;
  std::thread service([&, stop_rx = std::move(stop_rx)]() mutable { result = run(until_closed(std::move(stop_rx))); });
  const bool checked = log.wait_for("update check finished", 1, 10s);
  stop = SignalSender();
  service.join();

  ASSERT_TRUE(checked);
  ASSERT_TRUE(result && *result);
  const auto heartbeats = control_plane.accepted(testing::ControlPlaneRoute::Heartbeat);
  ASSERT_EQ(heartbeats.size(), 1u);
  EXPECT_EQ(heartbeats[0].header("X-Vellmark-Endpoint-Id"), kSlotId);
  const auto checks = updates.requests();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].target, "/manifest/stable/linux-x86_64.json");
  const auto dispatched = log.with_message("dispatched endpoint action");
  ASSERT_EQ(dispatched.size(), 1u);
  EXPECT_EQ(dispatched[0].field("action"), "download_update");
  EXPECT_EQ(log.with_message("updater woken by signal").size(), 1u);
  EXPECT_EQ(log.with_message("update check finished")[0].field("outcome"), R"(Eligible { target_version: "0.1.0" })");
  EXPECT_EQ(log.with_message("endpoint eligible for update").size(), 1u);
}

asio::awaitable<void> returns_at_once() { co_return; }
asio::awaitable<void> panics_at_once() {
  throw std::runtime_error("boom");
  co_return;
}

TEST_F(SupervisorTest, WaitEndsOnTheFirstReadyBranchAndLogsItsEvent) {
  struct Case {
    std::string name;
    std::function<void(BackgroundTasks&, SignalSender&)> arrange;
    bool external_stop;
    std::string event;
    std::optional<std::string> error;  // one_line() of the supervisor's error
    std::optional<std::string> result; // the WARN event's field
  };
  std::vector<Case> cases = {
      {"control-plane shutdown message", [](auto&, auto& control) { ASSERT_TRUE(control.try_send(rt::Signal{})); },
       false, "shutdown requested by control plane", std::nullopt, std::nullopt},
      {"control-plane channel closed", [](auto&, auto& control) { control = SignalSender(); }, false,
       "shutdown requested by control plane",
       "heartbeat task exited unexpectedly: control-plane shutdown channel closed", std::nullopt},
      {"external stop", [](auto&, auto&) {}, true, "external shutdown requested (Ctrl-C or SCM Stop)", std::nullopt,
       std::nullopt},
  };
  const struct {
    std::optional<rt::TaskHandle> BackgroundTasks::*slot;
    std::string name;
  } slots[] = {{&BackgroundTasks::heartbeat, "heartbeat"},         {&BackgroundTasks::config_sync, "config sync"},
               {&BackgroundTasks::alert_dispatch, "alert dispatch"}, {&BackgroundTasks::scheduler, "scheduler"},
               {&BackgroundTasks::blocker, "blocker"},             {&BackgroundTasks::byok_sync, "byok_sync"}};
  for (const auto& [slot, name] : slots) {
    const bool panics = name == "scheduler";
    const std::string result = panics ? "panicked: boom" : "returned";
    cases.push_back({name + " ended",
                     [this, slot, panics](BackgroundTasks& tasks, auto&) {
                       tasks.*slot = runtime->spawn(panics ? panics_at_once() : returns_at_once());
                     },
                     false, name + " task exited unexpectedly", name + " task exited unexpectedly: " + result,
                     result});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackgroundTasks tasks;
    auto [control, control_rx] = rt::channel<rt::Signal>(kControlShutdownCapacity);
    tasks.control_shutdown = std::move(control_rx);
    c.arrange(tasks, control);
    std::atomic<bool> stop_started = false;
    log.clear();

    auto end = runtime->block_on(
        wait_for_stop(tasks, c.external_stop ? stop_after(0ms) : stop_never(&stop_started)));

    EXPECT_EQ(end ? std::optional(end->one_line()) : std::nullopt, c.error);
    const std::vector<std::string> expected = {c.event};
    EXPECT_EQ(messages(), expected);
    const auto records = log.with_message(c.event);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, c.result ? Level::Warn : Level::Info);
    EXPECT_EQ(records[0].field("result"), c.result);
  }
}

TEST_F(SupervisorTest, ExternalStopShutsTheRunningServiceDownInOrder) {
  enroll();

  auto result = run(stop_after(50ms));

  ASSERT_TRUE(result) << result.error().one_line();
  EXPECT_TRUE(alerts_db_exists());
  ASSERT_TRUE(stored_start());
  std::vector<std::string> ours;
  for (const auto& message : messages()) {
    if (message != "scheduler received shutdown signal") ours.push_back(message);
  }
  const std::vector<std::string> expected = {"vellmark-core starting", "supervisor running; awaiting shutdown signal",
                                             "external shutdown requested (Ctrl-C or SCM Stop)",
                                             "supervisor exiting"};
  EXPECT_EQ(ours, expected);
  for (const auto& r : log.records()) EXPECT_NE(r.level, Level::Warn) << r.line;
}

TEST_F(SupervisorTest, SchedulerDyingStopsTheServiceWithAnError) {
  enroll();
  options.scheduler.time = std::make_shared<FailingSleep>();
  std::atomic<bool> stop_started = false;

  auto result = run(stop_never(&stop_started));

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().one_line(), "scheduler task exited unexpectedly: panicked: clock failed");
  EXPECT_TRUE(stop_started.load());
  const auto warned = log.with_message("scheduler task exited unexpectedly");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, Level::Warn);
  EXPECT_EQ(warned[0].field("result"), "panicked: clock failed");
  const auto order = messages();
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.back(), "supervisor exiting");
  EXPECT_TRUE(log.with_message("external shutdown requested (Ctrl-C or SCM Stop)").empty());
}

}  // namespace
}  // namespace vellmark::core::supervisor
