/*
 * Tests one configuration-sync pass and the periodic task against a fake control plane, a real
 * state store and a runtime. A pass asks for the configuration since the shared applied-version
 * counter. It decrypts the sealed content under the family key and rewrites the policy in this
 * program's own JSON form. It then stores the text, then the version, raises the counter and wakes
 * config_applied. The tests check the request target, the stored keys, the counter and the
 * notification, and check that "nothing new" or any failure leaves all of them untouched. The task
 * tests cover a first pass at once, later passes each period, one pass per force_refresh signal,
 * and the end of the task when that channel closes.
 */
#include "core/net/config_sync.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/base64.h"
#include "crypto/primitives.h"
#include "crypto/ed25519.h"
#include "endpoint/runtime/runtime.h"
#include "endpoint/storage.h"
#include "endpoint/tests/store_test_env.h"
#include "testing/envelope_oracle.h"
#include "testing/enrolled_endpoint.h"
#include "testing/error_chain_match.h"
#include "testing/fake_control_plane.h"
#include "testing/log_capture.h"

namespace vellmark::core::net::config_sync {
namespace {

namespace rt = endpoint::runtime;
namespace storage = endpoint::storage;
using namespace std::chrono_literals;
using testing::test_family_key;
using endpoint::log::Level;
using testing::ControlPlaneRoute;
using testing::Reply;

// The endpoint identity enrolled with the fake control plane; the checks do not depend on its
// value.
constexpr std::string_view kEndpointId = "0b7c1a43-2f3e-4d5a-9b6c-7d8e9fa0b1c2";

// A policy with the six required keys only, and one key no record knows.
constexpr std::string_view kPolicy =
    R"({"taxonomy":{"version":1,"categories":[{"id":"gambling","label":"Gambling","guidance":"Casinos."}]},)"
    R"("blocklists":[{"id":"b","label":"Betting","entries":[{"domain":"bet.example","color":"red"}]}],)"
    R"("cadence":{"active_seconds":60,"idle_seconds":300},"active_hours":["08:00","20:00"],)"
    R"("byok":{"provider":"openai","model":"gpt-4o-mini"},"retention_days":30,"notes":"not a field"})";
// The same policy as this program writes it: the unknown keys gone, every
// default written out.
constexpr std::string_view kPolicyStored =
    R"({"taxonomy":{"version":1,"categories":[{"id":"gambling","label":"Gambling","guidance":"Casinos."}]},)"
    R"("blocklists":[{"id":"b","label":"Betting","entries":[{"domain":"bet.example"}]}],"exceptions":[],)"
    R"("cadence":{"active_seconds":60,"idle_seconds":300},"active_hours":["08:00","20:00"],)"
    R"("byok":{"provider":"openai","model":"gpt-4o-mini","endpoint":null},"retention_days":30,)"
    R"("collection_enabled":true,"schedule":{"monday":[],"tuesday":[],"wednesday":[],"thursday":[],)"
    R"("friday":[],"saturday":[],"sunday":[]}})";

// The "content_ct" value (quoted base64) of `plaintext` sealed as the control
// plane seals a configuration.
std::string sealed_content(std::string_view plaintext) {
  // Sealed under the configuration label. The failure table shows that a reply sealed under
  // another label is refused, and a failed seal throws instead of yielding an empty body.
  const auto envelope = testing::seal_envelope_independently(test_family_key(), crypto::as_bytes(plaintext),
                                                             crypto::as_bytes("family-config:v1"));
  if (!envelope) throw std::runtime_error("sealing failed");
  // Quoted, so the result can be placed directly as a JSON string value.
  return "\"" + crypto::base64::encode(*envelope) + "\"";
}

// Waits on a notification once, in a task of its own.
asio::awaitable<void> wait_once(rt::Notify notify) { co_await notify.wait(); }

// An enrolled PC (slots, a control plane that knows its key and seals under
// the family key), a real state.db and a runtime for the task.
class ConfigSyncTest : public ::testing::Test {
 protected:
  // Stops the runtime before the notification, store and channel that spawned tasks use are
  // destroyed.
  ~ConfigSyncTest() override { runtime_->stop(); }

  // Fresh inputs for a task or a pass; the force_refresh sender stays here.
  ConfigSyncInputs make_inputs() {
    auto client = api::build_api_client(runtime_->executor(), cp_.base_url());
    if (!client) throw std::runtime_error(client.error().one_line());
    // Each call makes a new channel with room for four signals. The sender is kept in
    // force_refresh_, replacing the sender of any earlier channel, and the receiver goes into the
    // returned inputs.
    auto [tx, rx] = rt::channel<rt::Signal>(4);
    force_refresh_ = std::move(tx);
    return ConfigSyncInputs{
        .client = std::move(*client),
        .state = state_,
        .applied_version = applied_,
        .force_refresh = std::move(rx),
        .config_applied = config_applied_,
        .family_key = test_family_key(),
    };
  }

  // Runs one pass on inputs_, which is built with the fixture. The result holds the applied
  // version, or no value when there was nothing new.
  Result<std::optional<std::uint64_t>> tick() { return runtime_->block_on(config_sync_tick(inputs_)); }

  std::optional<std::string> stored(std::string_view key) {
    // A read error fails the test and is returned as no value, so callers see the same result as
    // for a missing key.
    auto value = storage::kv_get_blocking(state_, key);
    EXPECT_TRUE(value) << value.error().display();
    return value ? *value : std::nullopt;
  }

  // A task waiting on config_applied, in place before the caller goes on.
  rt::TaskHandle waiter() {
    // Polls for up to 30 seconds until the spawned task is registered as a waiter, so that a
    // notify from the next pass cannot be missed.
    auto handle = runtime_->spawn(wait_once(config_applied_));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (config_applied_.waiter_count() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(config_applied_.waiter_count(), 1u);
    return handle;
  }

  // Makes the state store refuse to write `key`.
  void refuse_writes_of(std::string_view key) {
    auto lease = state_.pool().acquire();
    ASSERT_TRUE(lease);
    // A BEFORE INSERT trigger aborts inserts of this one key with the text 'disk full', while
    // other keys are still written. The trigger name carries the key, so allow_writes_of can drop
    // it.
    const std::string sql = "CREATE TRIGGER refuse_" + std::string(key) + " BEFORE INSERT ON kv WHEN NEW.key = '" +
                            std::string(key) + "' BEGIN SELECT RAISE(ABORT, 'disk full'); END;";
    ASSERT_EQ(sqlite3_exec(lease->db(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  void allow_writes_of(std::string_view key) {
    auto lease = state_.pool().acquire();
    ASSERT_TRUE(lease);
    // Drops the trigger named after the same key, so later inserts of it succeed again.
    const std::string sql = "DROP TRIGGER refuse_" + std::string(key);
    ASSERT_EQ(sqlite3_exec(lease->db(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }

  // Registers the signing key with the control plane and sets the family key it seals under.
  void enroll() {
    testing::enroll_endpoint(cp_, signing_key_, kEndpointId);
    cp_.set_family_key(test_family_key());
  }

  endpoint::StoreTestEnv env_;
  testing::LogCapture log_{"vellmark_core::net::config_sync=debug"};
  std::unique_ptr<rt::Runtime> runtime_ = std::move(*rt::Runtime::multi_thread(2));
  storage::Storage state_ = env_.open_store("state.db");
  crypto::ed25519::SigningKey signing_key_ = crypto::ed25519::SigningKey::generate();
  testing::FakeControlPlane cp_;
  // The applied-version counter shared with every pass; the value 0 makes the request leave out
  // since_version.
  std::shared_ptr<std::atomic<std::uint64_t>> applied_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Notified by a pass that applies a configuration; waiter() attaches one listener to it.
  rt::Notify config_applied_;
  rt::Sender<rt::Signal> force_refresh_;
  // Runs enroll during member construction, after cp_ and signing_key_ exist and before inputs_ is
  // built; the comma expression only yields true.
  bool enrolled_ = (enroll(), true);
  // Declared last, so the runtime, state and counter it copies already exist.
  ConfigSyncInputs inputs_ = make_inputs();
};

TEST_F(ConfigSyncTest, AsksSinceTheAppliedVersionOnlyWhenThereIsOne) {
  // A counter of 0 leaves out the query and 7 adds since_version=7. A 204 each time means nothing
  // is stored between the two requests.
  for (const auto& [since, target] : {std::pair<std::uint64_t, std::string_view>{0, "/v1/endpoint/config"},
                                      {7, "/v1/endpoint/config?since_version=7"}}) {
    applied_->store(since);
    cp_.enqueue(ControlPlaneRoute::Config, Reply::with(204));
    ASSERT_TRUE(tick());
    const auto asked = cp_.accepted(ControlPlaneRoute::Config);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().target, target);
    EXPECT_TRUE(asked.back().body.empty());
  }
  EXPECT_EQ(cp_.refused_count(), 0u);  // signed with the enrolled key
}

TEST_F(ConfigSyncTest, AppliesWhatTheControlPlaneSealedAsThisProgramWritesIt) {
  applied_->store(4);
  const auto key = test_family_key();
  cp_.enqueue(ControlPlaneRoute::Config, testing::sealed_config_reply(key, 5, kPolicy));
  // Spawned before the pass, so the wakeup the pass triggers is seen.
  auto woken = waiter();

  const auto applied = tick();

  ASSERT_TRUE(applied) << applied.error().report();
  // Going from 4 to 5, the pass returns the new version and stores it as the decimal text "5".
  EXPECT_EQ(*applied, 5u);
  // The stored form is the re-serialized one: notes and color are dropped, and exceptions,
  // endpoint, collection_enabled and schedule are written out with their defaults.
  EXPECT_EQ(stored(kPlaintextKey), kPolicyStored);
  EXPECT_EQ(stored(kVersionKey), "5");
  EXPECT_EQ(applied_->load(), 5u);
  EXPECT_TRUE(runtime_->block_on(woken.wait()).returned());
  const auto info = log_.with_message("applied new config");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].level, Level::Info);
  EXPECT_EQ(info[0].field("version"), "5");
}

// The version is compared with nothing: a lower one is applied and lowers
// the counter; the array form of the reply and keys it does not know are
// taken as well.
TEST_F(ConfigSyncTest, AnyVersionAndEitherFormIsApplied) {
  // One sealed content is shared by every case; only the wrapper around it differs.
  const std::string sealed = sealed_content(kPolicy);
  const struct {
    std::string name;
    std::uint64_t since;
    std::string body;
    std::uint64_t version;
  } cases[] = {
      {"lower version", 9, R"({"version":3,"content_ct":)" + sealed + "}", 3},
      {"array form", 0, "[18446744073709551615," + sealed + "]", 18446744073709551615u},
      {"extra key first", 3, R"({"signed_by":"parent","version":4,"content_ct":)" + sealed + "}", 4},
  };
  // The cases run in order in one fixture. The first goes from 9 down to 3, the array form from 0
  // up to 18446744073709551615, the largest u64, and the last from 3 to 4.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    applied_->store(c.since);
    cp_.enqueue(ControlPlaneRoute::Config, Reply::with(200, c.body, "application/json"));
    const auto applied = tick();
    ASSERT_TRUE(applied) << applied.error().report();
    EXPECT_EQ(*applied, c.version);
    EXPECT_EQ(applied_->load(), c.version);
    EXPECT_EQ(stored(kVersionKey), std::to_string(c.version));
    EXPECT_EQ(stored(kPlaintextKey), kPolicyStored);
  }
}

TEST_F(ConfigSyncTest, APolicyWithoutThePauseSwitchIsStoredAsCollecting) {
  std::string paused_unset(kPolicy);
  // Cuts the notes pair out of kPolicy, leaving a policy with no collection_enabled key, which the
  // pass stores as true.
  paused_unset.replace(paused_unset.find(R"(,"notes")"), std::string_view(R"(,"notes":"not a field")").size(), "");
  cp_.enqueue(ControlPlaneRoute::Config, testing::sealed_config_reply(test_family_key(), 1, paused_unset));
  ASSERT_TRUE(tick());
  EXPECT_NE(stored(kPlaintextKey)->find(R"("collection_enabled":true)"), std::string::npos);

  std::string paused = paused_unset;
  // Inserts the switch just before the final closing brace, so version 2 stores it as false.
  paused.insert(paused.size() - 1, R"(,"collection_enabled":false)");
  cp_.enqueue(ControlPlaneRoute::Config, testing::sealed_config_reply(test_family_key(), 2, paused));
  ASSERT_TRUE(tick());
  EXPECT_NE(stored(kPlaintextKey)->find(R"("collection_enabled":false)"), std::string::npos);
}

// Nothing new, or a failure: nothing is stored, the counter keeps its value
// and nobody is woken.
TEST_F(ConfigSyncTest, NothingNewOrAFailureLeavesEverythingAsItWas) {
  const auto key = test_family_key();
  // Builds a 200 JSON reply from raw version and content text, so that malformed values can go in
  // unchanged.
  const auto config_body = [&](std::string version, std::string content) {
    return Reply::with(200, R"({"version":)" + version + R"(,"content_ct":)" + content + "}", "application/json");
  };
  const std::string valid_content = sealed_content(kPolicy);
  Reply cut = testing::sealed_config_reply(key, 1, kPolicy);
  // The reply closes after 20 body bytes, so decoding reaches the end of input partway through.
  cut.body_bytes_then_close = 20;
  auto other_key = key;
  // Flipping one bit of the first key byte gives a different family key.
  other_key[0] ^= 1;
  std::string not_utf8(kPolicy);
  // Replaces the first three bytes of Gambling with "Ga" plus a byte that is not valid UTF-8,
  // keeping the JSON shape intact.
  not_utf8.replace(not_utf8.find("Gambling"), 3, "Ga\xff");

  const struct {
    std::string name;
    Reply reply;
    std::vector<std::string> chain;  // empty: nothing new; a link ending in "*" is a prefix
  } cases[] = {
      {"204", Reply::with(204), {}},
      {"404", Reply::with(404, "no config yet"), {}},
      {"500", Reply::with(500), {"config fetch returned error status", "HTTP status 500 Internal Server Error"}},
      {"400", Reply::with(400), {"config fetch returned error status", "HTTP status 400 Bad Request"}},
      {"redirect elsewhere", Reply::redirect(302, "http://127.0.0.2:9/v1/endpoint/config"),
       {"GET /v1/endpoint/config", "*"}},
      {"body cut short", cut, {"decode EncryptedConfig", "*"}},
      {"garbage", Reply::with(200, "<html>oops</html>"),
       {"decode EncryptedConfig", "expected value at line 1 column 1"}},
      {"empty body", Reply::with(200), {"decode EncryptedConfig", "EOF while parsing a value at line 1 column 0"}},
      {"content not base64", config_body("1", R"("AB!=")"),
       {"decode EncryptedConfig", "invalid character 0x21 at offset 2 at line 1 column 32"}},
      {"content with non-canonical padding", config_body("1", R"("QR==")"),
       {"decode EncryptedConfig", "non-zero trailing bits at offset 1 at line 1 column 32"}},
      {"negative version", config_body("-1", valid_content),
       {"decode EncryptedConfig", "invalid value: integer `-1`, expected u64 at line 1 column 13"}},
      {"version in a string", config_body(R"("7")", valid_content),
       {"decode EncryptedConfig", R"(invalid type: string "7", expected u64 at line 1 column 14)"}},
      {"version with a fraction", config_body("7.5", valid_content),
       {"decode EncryptedConfig", "invalid type: floating point `7.5`, expected u64 at line 1 column 14"}},
      {"no content", Reply::with(200, R"({"version":1})"),
       {"decode EncryptedConfig", "missing field `content_ct` at line 1 column 13"}},
      {"version twice", Reply::with(200, R"({"version":1,"version":2})"),
       {"decode EncryptedConfig", "duplicate field `version` at line 1 column 23"}},
      {"sealed for the BYOK key", testing::sealed_config_reply(key, 1, kPolicy, "byok:v1"),
       {"decrypt config envelope", "age decryption failed: aead::Error"}},
      {"sealed under another key", testing::sealed_config_reply(other_key, 1, kPolicy),
       {"decrypt config envelope", "age decryption failed: aead::Error"}},
      {"envelope too short", config_body("1", R"("AgAA")"),
       {"decrypt config envelope", "age decryption failed: envelope too short: 3 < 29"}},
      {"plaintext no policy", testing::sealed_config_reply(key, 1, R"({"taxonomy":{"version":1}})"),
       {"parse PlaintextConfig JSON", "missing field `categories` at line 1 column 25"}},
      {"plaintext not UTF-8", testing::sealed_config_reply(key, 1, not_utf8),
       {"parse PlaintextConfig JSON", "invalid unicode code point at line 1 column *"}},
  };
  // The counter is 2 for every case, and each case must leave it there.
  applied_->store(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cp_.enqueue(ControlPlaneRoute::Config, c.reply);
    // A fresh waiter for each case; it must still be waiting after the pass, and is then aborted.
    auto woken = waiter();
    // Cleared so that the check for the applied message covers this case alone.
    log_.clear();

    const auto result = runtime_->block_on(config_sync_tick(inputs_));

    // An empty chain means nothing new: the pass succeeds with no version, as the 204 and 404
    // cases do.
    if (c.chain.empty()) {
      ASSERT_TRUE(result) << result.error().report();
      EXPECT_FALSE(*result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(testing::chain_matches(result.error(), c.chain));
    }
    // The store is empty in this fixture and must stay empty through every case.
    EXPECT_FALSE(stored(kPlaintextKey));
    EXPECT_FALSE(stored(kVersionKey));
    EXPECT_EQ(applied_->load(), 2u);
    EXPECT_FALSE(woken.is_finished());
    woken.abort();
    // The abort shows up as a cancelled outcome, which confirms the waiter was never woken.
    EXPECT_TRUE(runtime_->block_on(woken.wait()).cancelled());
    EXPECT_TRUE(log_.with_message("applied new config").empty());
  }
}

// A pass that stops between the two writes leaves the new text under the old
// version; the counter keeps its value, so the next pass asks for the same
// configuration again and repairs it. A refused first write changes nothing.
TEST_F(ConfigSyncTest, AFailedWriteIsRepairedByTheNextPass) {
  // The store and the counter start at version 1 with placeholder text. The control plane then
  // publishes versions 1 and 2 of the same policy.
  applied_->store(1);
  ASSERT_TRUE(storage::kv_set_blocking(state_, kPlaintextKey, "the old policy"));
  ASSERT_TRUE(storage::kv_set_blocking(state_, kVersionKey, "1"));
  cp_.publish_config(kPolicy);  // version 1
  const std::uint64_t version = cp_.publish_config(kPolicy);
  ASSERT_EQ(version, 2u);

  // First write refused: the plaintext keeps the old text, and the top link of the error names
  // that step.
  refuse_writes_of(kPlaintextKey);
  auto failed = tick();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "persist plaintext config to state DB");
  EXPECT_EQ(stored(kPlaintextKey), "the old policy");
  allow_writes_of(kPlaintextKey);

  // Second write refused: the new text is already stored, but the version key and the counter stay
  // at 1 and no waiter is woken.
  refuse_writes_of(kVersionKey);
  auto woken = waiter();
  failed = tick();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "persist applied config version to state DB");
  EXPECT_EQ(failed.error().chain().size(), 3u) << failed.error().report();  // db: and SQLite's text
  EXPECT_EQ(stored(kPlaintextKey), kPolicyStored);
  EXPECT_EQ(stored(kVersionKey), "1");
  EXPECT_EQ(applied_->load(), 1u);
  EXPECT_FALSE(woken.is_finished());
  allow_writes_of(kVersionKey);

  // With writes allowed again, the same request since version 1 yields version 2, and the version
  // key and the counter catch up.
  const auto repaired = tick();
  ASSERT_TRUE(repaired) << repaired.error().report();
  EXPECT_EQ(*repaired, 2u);
  EXPECT_EQ(stored(kVersionKey), "2");
  EXPECT_EQ(applied_->load(), 2u);
  EXPECT_TRUE(runtime_->block_on(woken.wait()).returned());
  const auto asked = cp_.accepted(ControlPlaneRoute::Config);
  ASSERT_EQ(asked.size(), 3u);
  // All three passes asked since version 1, because the counter did not move until the last one
  // succeeded.
  for (const auto& request : asked) EXPECT_EQ(request.target, "/v1/endpoint/config?since_version=1");

  // Now up to date: the published version is not served again.
  const auto again = tick();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// The queued 500 answers the first pass, which fails. The next period serves the published version
// 1, and the pass after that finds nothing new; the records are checked in that order.
TEST_F(ConfigSyncTest, TaskPassesAtOnceThenEveryPeriodAndLogsEachPass) {
  cp_.enqueue(ControlPlaneRoute::Config, Reply::with(500));
  cp_.publish_config(kPolicy);
  auto task = runtime_->spawn(config_sync_run(make_inputs(), ConfigSyncOptions{.period = 5ms}));

  ASSERT_TRUE(log_.wait_for("no new config", 2));
  task.abort();
  EXPECT_TRUE(runtime_->block_on(task.wait()).cancelled());

  const auto records = log_.records();
  // The three passes give at least four records; more may follow before the abort takes effect.
  ASSERT_GE(records.size(), 4u);
  EXPECT_EQ(records[0].message, "config sync tick failed");
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_EQ(records[0].field("error"),
            "config fetch returned error status\n\nCaused by:\n    HTTP status 500 Internal Server Error");
  EXPECT_EQ(records[1].message, "applied new config");
  // A successful pass adds a debug record with the version after the info record of the apply.
  EXPECT_EQ(records[2].message, "config applied");
  EXPECT_EQ(records[2].level, Level::Debug);
  EXPECT_EQ(records[2].field("version"), "1");
  EXPECT_EQ(records[3].message, "no new config");
  EXPECT_EQ(applied_->load(), 1u);
}

// Each force_refresh message taken is one more pass, also when several wait
// while a pass runs; once the channel is closed and drained the task ends.
TEST_F(ConfigSyncTest, EveryForceRefreshIsOnePassAndTheClosedChannelEndsTheTask) {
  // The first pass is held for 200 ms by a slow 204 and the period is an hour, so only the two
  // signals can cause further passes.
  Reply slow = Reply::with(204);
  slow.delay_before_head = 200ms;
  cp_.enqueue(ControlPlaneRoute::Config, slow);
  auto task = runtime_->spawn(config_sync_run(make_inputs(), ConfigSyncOptions{.period = 1h}));
  ASSERT_TRUE(cp_.wait_for_accepted(ControlPlaneRoute::Config, 1, 5s));  // the first pass runs
  // Both signals go out while the first pass still waits on the slow reply; the channel has room
  // for four.
  ASSERT_TRUE(force_refresh_.try_send(rt::Signal{}));
  ASSERT_TRUE(force_refresh_.try_send(rt::Signal{}));
  // Assigning an empty sender drops the only sender of the task's channel, which closes it. The
  // task still takes both queued signals before it sees the close.
  force_refresh_ = rt::Sender<rt::Signal>();

  const auto outcome = runtime_->block_on(task.wait());

  EXPECT_TRUE(outcome.returned()) << outcome.describe();
  // Three requests: the first pass plus one for each signal.
  EXPECT_EQ(cp_.accepted(ControlPlaneRoute::Config).size(), 3u);
  EXPECT_EQ(log_.with_message("config sync woken by force_refresh").size(), 2u);
  EXPECT_EQ(log_.with_message("no new config").size(), 3u);
  const auto closed = log_.with_message("force_refresh channel closed; exiting config sync");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].level, Level::Info);
  // The closing message is the last record, so no pass runs after the channel closes.
  EXPECT_EQ(log_.records().back().message, "force_refresh channel closed; exiting config sync");
}

// Tests the reader alone. Both forms decode version 7 and the base64 Av8= into the bytes 0x02 and
// 0xff, and unknown keys in any position are skipped.
TEST(EncryptedConfigReader, ObjectOrArrayOfVersionAndBase64Content) {
  const auto read = [](std::string_view text) {
    return encrypted_config_from_json({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  };
  const EncryptedConfig expected{7, {{0x02, 0xff}}};
  EXPECT_EQ(read(R"({"version":7,"content_ct":"Av8="})"), expected);
  EXPECT_EQ(read(R"( [7,"Av8="] )"), expected);
  EXPECT_EQ(read(R"({"content_ct":"Av8=","version":7,"x":[{"y":null}]})"), expected);
  const struct {
    std::string_view text;
    std::string_view error;
  } failures[] = {
      {R"({"content_ct":"Av8="})", "missing field `version` at line 1 column 21"},
      {R"([7])", "invalid length 1, expected struct EncryptedConfig with 2 elements at line 1 column 3"},
      {R"([7,"Av8=",1])", "trailing characters at line 1 column 11"},
      {R"({"version":7,"content_ct":"Av8="} x)", "trailing characters at line 1 column 35"},
      {R"({"version":18446744073709551616,"content_ct":"Av8="})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 31"},
      {R"({"version":7,"content_ct":[2,255]})",
       "invalid type: sequence, expected a string at line 1 column 27"},
      {R"("Av8=")", R"(invalid type: string "Av8=", expected struct EncryptedConfig at line 1 column 6)"},
  };
  // Each failure must give the exact message, position included. For example, 18446744073709551616
  // is one past the largest u64, so it is rejected as an invalid value.
  for (const auto& f : failures) {
    const auto got = read(f.text);
    ASSERT_FALSE(got) << f.text;
    EXPECT_EQ(got.error().message(), f.error) << f.text;
  }
}

}  // namespace
}  // namespace vellmark::core::net::config_sync
