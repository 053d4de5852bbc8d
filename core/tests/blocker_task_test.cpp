/*
 * Tests the blocker against a real state store, the test's hosts file and its policy root. One
 * pass reads the stored plaintext policy from the key-value store, writes its domains into a
 * marked section of the hosts file and its URL patterns into a browser policy file, then logs the
 * result. The fixture runs a pass once through block_on, or runs the periodic task, which shares
 * an atomic applied-version counter with the test; the test sets that counter to ask for a
 * re-application. The checks read captured log messages and file contents. A failed pass must
 * leave the hosts file unchanged and the policy root empty, and the task retries it on later
 * ticks.
 */
#include "core/net/blocker_task.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "core/policy_config.h"
#include "endpoint/runtime/runtime.h"
#include "endpoint/sqlite.h"
#include "endpoint/storage.h"
#include "endpoint/tests/store_test_env.h"
#include "testing/files.h"
#include "testing/log_capture.h"

namespace vellmark::core::net::blocker_task {
namespace {

namespace fs = std::filesystem;
namespace rt = endpoint::runtime;
using namespace std::chrono_literals;

// A one-millisecond tick keeps the periodic tests fast; the tests that check that nothing runs
// again sleep for thirty periods.
constexpr auto kTestPeriod = 1ms;

// Builds one blocklist holding the domains first, then the URL patterns, each in the given order;
// the other fields are fixed values that every test shares.
policy_config::PlaintextConfig policy(std::vector<std::string> domains, std::vector<std::string> patterns = {}) {
  policy_config::PlaintextConfig config;
  config.taxonomy.version = 1;
  policy_config::Blocklist list{"l1", "List", {}};
  for (auto& d : domains) list.entries.emplace_back(policy_config::Domain{std::move(d)});
  for (auto& p : patterns) list.entries.emplace_back(policy_config::UrlPattern{std::move(p)});
  config.blocklists.push_back(std::move(list));
  config.active_hours = {"08:00", "20:00"};
  config.byok = {"openai", "gpt-4o-mini", std::nullopt};
  return config;
}

std::string section(std::initializer_list<std::string_view> domains) {
  std::string s = "# BEGIN vellmark-block\n";
  for (auto d : domains) s += "0.0.0.0 " + std::string(d) + "\n";
  return s + "# END vellmark-block\n";
}

using testing::read_file;

// Replaces a file in one step, so that the task never reads half of it.
void replace_file(const fs::path& p, std::string_view bytes) {
  // The temporary file sits beside the target, so the rename stays within one folder.
  const fs::path temp = p.string() + ".test";
  testing::write_file(temp, bytes);
  fs::rename(temp, p);
}

// A real state.db in the test's own folders, the blocker writing into the
// test's hosts file and policy root, and a runtime to run the task on.
class BlockerTaskTest : public ::testing::Test {
 public:
  // A two-thread runtime lets a spawned task run while the test thread waits on the log capture.
  // env_ is declared before state_, so it exists when open_store is called here.
  BlockerTaskTest()
      : runtime_(std::move(*rt::Runtime::multi_thread(2))), state_(env_.open_store("state.db")) {}
  // Stopping the runtime in the destructor body ends spawned work before the members it reads are
  // destroyed.
  ~BlockerTaskTest() override { runtime_->stop(); }

  // ASSERT_TRUE in this void helper returns only from the helper on failure, not from the calling
  // test.
  void store(std::string_view text) {
    ASSERT_TRUE(endpoint::storage::kv_set_blocking(state_, "last_config_plaintext", text));
  }
  void store(const policy_config::PlaintextConfig& config) { store(policy_config::plaintext_config_to_json(config)); }

  // Runs one application synchronously, without the periodic loop or the applied counter, and
  // returns its result.
  Result<void> apply_once() { return runtime_->block_on(blocker_apply(config_, state_)); }

  rt::TaskHandle start() {
    // Spawns the periodic loop. It shares applied_ with the test, so a new value stored there
    // leads to a re-application on a later tick.
    return runtime_->spawn(blocker_run(BlockerInputs{config_, state_, applied_}, BlockerOptions{.period = kTestPeriod}));
  }

  // The tests read the first policy path as the file that holds URLBlocklist.
  fs::path chrome_policy() const { return endpoint::blocker::policy_files(config_)[0]; }

  endpoint::StoreTestEnv env_;
  testing::LogCapture log_{"vellmark_core::net::blocker_task=debug"};
  std::unique_ptr<rt::Runtime> runtime_;
  endpoint::storage::Storage state_;
  // Read from the environment after env_ is built, so the hosts file and policy root point into
  // the test's folders.
  BlockerConfig config_ = endpoint::blocker::blocker_config_from_env().value();
  // Starts at 0. Tests store a nonzero value to announce a new version, and the loop logs the
  // change as from 0 to that value.
  std::shared_ptr<std::atomic<std::uint64_t>> applied_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// With nothing stored, the pass succeeds and only logs the no-op; the hosts file is not even
// created.
TEST_F(BlockerTaskTest, WithoutAStoredPolicyNothingIsWritten) {
  ASSERT_TRUE(apply_once());
  EXPECT_EQ(log_.with_message("no last_config_plaintext in KV; blocker no-op").size(), 1u);
  EXPECT_TRUE(log_.with_message("blocker applied").empty());
  EXPECT_FALSE(fs::exists(env_.hosts_file()));
  EXPECT_TRUE(fs::is_empty(env_.policy_root()));
}

TEST_F(BlockerTaskTest, AppliesTheStoredPolicy) {
  store(policy({"a.example"}, {"https://b.example/*"}));
  ASSERT_TRUE(apply_once());
  EXPECT_EQ(read_file(env_.hosts_file()), section({"a.example"}));
  // The exact texts show that nothing is written beyond the section and the compact JSON.
  EXPECT_EQ(read_file(chrome_policy()), R"({"URLBlocklist":["https://b.example/*"]})");
  EXPECT_EQ(log_.with_message("blocker applied").size(), 1u);
}

// Each case breaks one input. The first link of the error chain is compared exactly and the second
// only as a prefix, because the system and parser texts run on past the compared part.
TEST_F(BlockerTaskTest, FailuresNameTheirStepAndWriteNothing) {
  struct Case {
    std::string name;
    std::function<void(BlockerTaskTest&)> arrange;
    std::vector<std::string> chain;
  };
  const Case cases[] = {
      {"stored text not a policy", [](BlockerTaskTest& t) { t.store(R"({"taxonomy":1})"); },
       {"decode PlaintextConfig JSON from KV",
        "invalid type: integer `1`, expected struct HarmsTaxonomy"}},
      {"stored text not UTF-8", [](BlockerTaskTest& t) { t.store("{\"notes\":\"\xFF\"}"); },
       {"decode PlaintextConfig JSON from KV", "invalid utf-8 sequence of 1 bytes from index 10"}},
      {"hosts file not UTF-8",
       [](BlockerTaskTest& t) {
         // A valid policy is stored so the pass gets past decoding and fails only when it reads
         // the hosts file.
         t.store(policy({"a.example"}, {"u"}));
         replace_file(t.env_.hosts_file(), "\xFF\n");
       },
       {"apply blocklist to OS", "io: read hosts file " + env_.hosts_file().string() + ": stream did not"}},
      // Last: the other cases need the table.
      {"state.db without its table",
       [](BlockerTaskTest& t) {
         // Dropping the kv table cannot be undone inside the loop, so this case has to run last.
         auto lease = t.state_.pool().acquire();
         ASSERT_TRUE(lease);
         ASSERT_EQ(sqlite3_exec(lease->db(), "DROP TABLE kv", nullptr, nullptr, nullptr), SQLITE_OK);
       },
       {"read last_config_plaintext from state DB", "db: no such table: kv"}},
  };
  for (const auto& c : cases) {
    // All cases share one fixture, so each case starts from what the previous one left.
    BlockerTaskTest& t = *this;
    c.arrange(t);
    // Captured before the pass, so the check proves the failure left the hosts file exactly as it
    // was, even if it did not exist.
    const std::optional<std::string> hosts_before = read_file(env_.hosts_file());
    const auto applied = apply_once();
    ASSERT_FALSE(applied) << c.name;
    const auto& chain = applied.error().chain();
    // Checked before indexing, so a shorter chain fails with the full error instead of reading
    // past its end.
    ASSERT_GE(chain.size(), c.chain.size()) << c.name << ": " << applied.error().one_line();
    EXPECT_EQ(chain[0], c.chain[0]) << c.name;
    EXPECT_EQ(chain[1].substr(0, c.chain[1].size()), c.chain[1]) << c.name << ": " << applied.error().one_line();
    EXPECT_EQ(read_file(env_.hosts_file()), hosts_before) << c.name;
    // The last case's policy includes a pattern, yet no browser policy file may appear after a
    // failure.
    EXPECT_TRUE(fs::is_empty(env_.policy_root())) << c.name;
    EXPECT_TRUE(log_.with_message("blocker applied").empty()) << c.name;
  }
}

// Starts with the counter at 0 and one startup application; setting the counter to 7 must trigger
// exactly one more.
TEST_F(BlockerTaskTest, ReappliesOnceWhenTheAppliedVersionChanges) {
  store(policy({"old.example"}));
  const auto task = start();
  ASSERT_TRUE(log_.wait_for("blocker applied", 1));
  EXPECT_EQ(read_file(env_.hosts_file()), section({"old.example"}));

  // Configuration sync stores the policy before it publishes the version.
  store(policy({"new.example"}, {"https://new.example/*"}));
  // The policy is stored before the counter changes, so the pass the change triggers reads the new
  // text.
  applied_->store(7);
  ASSERT_TRUE(log_.wait_for("blocker applied", 2));
  EXPECT_EQ(read_file(env_.hosts_file()), section({"new.example"}));
  EXPECT_EQ(read_file(chrome_policy()), R"({"URLBlocklist":["https://new.example/*"]})");
  const auto changed = log_.with_message("applied_version changed; re-applying blocker");
  ASSERT_EQ(changed.size(), 1u);
  // from and to are the old and new counter values.
  EXPECT_EQ(changed[0].field("from"), "0");
  EXPECT_EQ(changed[0].field("to"), "7");

  // Many ticks later, with the version unchanged, nothing has run again.
  std::this_thread::sleep_for(kTestPeriod * 30);
  EXPECT_EQ(log_.with_message("blocker applied").size(), 2u);
  EXPECT_EQ(log_.with_message("applied_version changed; re-applying blocker").size(), 1u);
  EXPECT_FALSE(task.is_finished());
}

// Startup fails on the unreadable hosts file. The counter never changes, yet each tick retries, so
// no version-change message is logged.
TEST_F(BlockerTaskTest, AFailedStartupApplicationIsRetriedEveryTickUntilItSucceeds) {
  store(policy({"a.example"}));
  // Replaced before start, so even the first application fails.
  replace_file(env_.hosts_file(), "\xFF\n");
  const auto task = start();
  ASSERT_TRUE(log_.wait_for("startup blocker apply failed", 1));
  const auto startup = log_.with_message("startup blocker apply failed")[0];
  EXPECT_EQ(startup.level, endpoint::log::Level::Warn);
  const std::string error = startup.field("error").value_or("");
  // The error field holds the report form: the top link on the first line, followed by a Caused by
  // section.
  EXPECT_EQ(error.substr(0, error.find('\n')), "apply blocklist to OS");
  EXPECT_NE(error.find("Caused by:"), std::string::npos) << error;

  // The version never changes, yet each tick tries again.
  ASSERT_TRUE(log_.wait_for("blocker re-apply failed; will retry", 2));
  // Once the hosts file is readable, the next retry succeeds. The expected text shows the existing
  // line kept and the section appended after it.
  replace_file(env_.hosts_file(), "127.0.0.1 localhost\n");
  ASSERT_TRUE(log_.wait_for("blocker applied", 1));
  EXPECT_EQ(read_file(env_.hosts_file()), "127.0.0.1 localhost\n" + section({"a.example"}));
  EXPECT_TRUE(log_.with_message("applied_version changed; re-applying blocker").empty());

  // Once applied, it is not owed any more.
  const std::size_t failures = log_.with_message("blocker re-apply failed; will retry").size();
  std::this_thread::sleep_for(kTestPeriod * 30);
  EXPECT_EQ(log_.with_message("blocker applied").size(), 1u);
  EXPECT_EQ(log_.with_message("blocker re-apply failed; will retry").size(), failures);
  EXPECT_FALSE(task.is_finished());
}

// Here the failure follows a version change, and the loop keeps retrying the change from 0 to 3
// until it succeeds.
TEST_F(BlockerTaskTest, AFailedReapplicationIsRetriedUntilTheNewVersionIsApplied) {
  const auto task = start();
  // Startup finds no stored policy and succeeds as a no-op, so the later failure belongs to the
  // version change alone.
  ASSERT_TRUE(log_.wait_for("no last_config_plaintext in KV; blocker no-op", 1));
  // The hosts file is broken before the policy and the counter are set, so the first pass after
  // the change fails.
  replace_file(env_.hosts_file(), "\xFF\n");
  store(policy({"a.example"}));
  applied_->store(3);
  ASSERT_TRUE(log_.wait_for("blocker re-apply failed; will retry", 2));
  // An empty hosts file reads without error, so the result is just the marked section.
  replace_file(env_.hosts_file(), "");
  ASSERT_TRUE(log_.wait_for("blocker applied", 1));
  EXPECT_EQ(read_file(env_.hosts_file()), section({"a.example"}));
  // Every try was for the same change, from 0 to 3.
  for (const auto& record : log_.with_message("applied_version changed; re-applying blocker")) {
    // Retries must not move the remembered version forward: every logged change still reads from 0
    // to 3.
    EXPECT_EQ(record.field("from"), "0");
    EXPECT_EQ(record.field("to"), "3");
  }
  std::this_thread::sleep_for(kTestPeriod * 30);
  EXPECT_EQ(log_.with_message("blocker applied").size(), 1u);
  EXPECT_FALSE(task.is_finished());
}

}  // namespace
}  // namespace vellmark::core::net::blocker_task
