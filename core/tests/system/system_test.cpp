// The whole system on one machine, as scripts/run runs it: the service and
// its helper on a private X server whose desktop now and then shows the
// judge's trigger colour, the local judge in place of the parent's LLM
// provider, and the local control plane playing the maker's service and the
// parent's app. Every figure is checked where the parent would see it: at
// the control plane.
//
// The service and helper programs come from this build, or from the folder
// in VL_SYSTEM_TEST_PROGRAMS (scripts/test points it at the release build,
// whose resident memory VL_SYSTEM_TEST_RSS_LIMIT_MB then bounds).
//
//   EndToEnd          the programs of scripts/run until the second heartbeat
//                     (heartbeats come once a minute)
//   ControlPlaneFaults  the control plane fails on purpose for 30 to 60 s, in a
//                     run of at least 100 s and 31 judgments
//   KilledAndRestarted  36 SIGKILLs at random moments after what the service did,
//                     1 to 4 minutes

#include <signal.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "endpoint/keys.h"
#include "testing/desktop_picture.h"
#include "testing/envelope_oracle.h"
#include "testing/files.h"
#include "testing/local_control_plane.h"
#include "testing/local_judge.h"
#include "testing/processes.h"
#include "testing/run_program.h"
#include "testing/test_env.h"
#include "testing/xvfb_fixture.h"

namespace vellmark::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kTrigger = 0xff00ff;
constexpr std::string_view kByokKey = "sk-local-system-test";
constexpr std::string_view kHostsSection = "# BEGIN vellmark-block\n0.0.0.0 casino.example\n# END vellmark-block\n";
constexpr std::string_view kPolicyFile = R"({"URLBlocklist":["games.example/arcade"]})";

// Read before a ScopedTestEnv clears every VL_ variable.
std::optional<std::string> harness_setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}
const std::optional<std::string> kProgramsOverride = harness_setting("VL_SYSTEM_TEST_PROGRAMS");
const std::optional<std::string> kRssLimitMb = harness_setting("VL_SYSTEM_TEST_RSS_LIMIT_MB");

fs::path programs_dir() { return kProgramsOverride ? fs::path(*kProgramsOverride) : fs::path(VL_BINARY_DIR); }
fs::path tool(std::string_view name) { return fs::path(VL_BINARY_DIR) / "testing" / name; }

std::vector<json> read_jsonl(const fs::path& path) {
  std::vector<json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

std::vector<json> events_of(const std::vector<json>& journal, std::string_view kind) {
  std::vector<json> out;
  for (const auto& e : journal) {
    if (e.value("event", "") == kind) out.push_back(e);
  }
  return out;
}

// The judgment number the opened body of an alert names.
std::optional<std::uint64_t> judgment_of(const std::string& body_text) {
  const auto body = json::parse(body_text, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  return testing::judgment_number_in(body.value("reason", ""));
}

// A SQLite file of the service, opened while no service runs.
class Database {
 public:
  explicit Database(const fs::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db_);
    }
  }
  ~Database() { sqlite3_close(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The first column of every row of `sql`, as text.
  std::vector<std::string> column(const char* sql) const {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

testing::XvfbOptions small_screen() {
  testing::XvfbOptions options;
  options.width = 640;
  options.height = 400;
  return options;
}

// What every run shares: a test's own folders, a private X server, the
// enrollment and the service program.
class SystemTest : public ::testing::Test {
 protected:
  SystemTest() {
    // No debug captures: the folder they would go to is never made.
    env.set("VL_DEBUG_DIR", (env.root() / "no-debug").string());
    env.set("DISPLAY", display.name());
    env.set("NO_COLOR", "1");
    testing::write_file(env.hosts_file(), "127.0.0.1\tlocalhost\n");
  }

  ~SystemTest() override {
    // The helper outlives every service by design; the test ends its own.
    EXPECT_TRUE(testing::end_processes(helpers()));
    EXPECT_TRUE(helpers().empty());
  }

  // The helpers serving this test's socket.
  std::vector<pid_t> helpers() const {
    std::error_code ec;
    const fs::path program = fs::canonical(programs_dir() / "core/vellmark-helper", ec);
    return testing::processes_with_environment(program, "VL_HELPER_SOCKET_PATH=" + env.socket_path().string());
  }

  // `vellmark-core enroll` with the code in the environment, as the wizard
  // runs it; the endpoint id it printed.
  std::string enroll(const std::string& code, const std::string& control_plane) {
    env.set("VL_CONTROL_PLANE", control_plane);
    env.set("VL_ENROLLMENT_CODE", code);
    const auto run = testing::run_program({core_program().string(), "enroll"}, 60s);
    env.set("VL_ENROLLMENT_CODE", std::nullopt);
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("family_key=received"), std::string::npos) << run.out;
    // The line "endpoint_id=<id> family_id=<id>" (log lines name it too).
    const auto at = ("\n" + run.out).find("\nendpoint_id=");
    if (at == std::string::npos) return {};
    return run.out.substr(at + 12, 36);
  }

  std::unique_ptr<testing::RunningProgram> start_service() const {
    return std::make_unique<testing::RunningProgram>(std::vector<std::string>{core_program().string()});
  }

  // Stops the service as Ctrl-C does, once it runs (a SIGINT before its
  // handler is in place ends any program); its exit status.
  static int stop_service(testing::RunningProgram& service) {
    EXPECT_TRUE(service.wait_for_output("supervisor running; awaiting shutdown signal", 20s));
    service.signal(SIGINT);
    const auto run = service.wait(30s);
    EXPECT_EQ(run.exit_status, 0) << run.out.substr(run.out.size() > 4000 ? run.out.size() - 4000 : 0) << run.err;
    return run.exit_status;
  }

  fs::path core_program() const { return programs_dir() / "core/vellmark-core"; }
  fs::path alerts_db() const { return env.data_dir() / "alerts_pending.db"; }
  fs::path state_db() const { return env.data_dir() / "state.db"; }

  std::array<std::uint8_t, 32> stored_family_key() const {
    std::array<std::uint8_t, 32> key{};
    const auto slot = endpoint::keys::read_slot(endpoint::keys::kFamilyKey);
    EXPECT_TRUE(slot && *slot && (*slot)->size() == 32);
    if (slot && *slot && (*slot)->size() == 32) std::copy((*slot)->begin(), (*slot)->end(), key.begin());
    return key;
  }

  void expect_blocklists_applied() const {
    EXPECT_NE(testing::read_file(env.hosts_file()).value_or("").find(kHostsSection), std::string::npos)
        << testing::read_file(env.hosts_file()).value_or("(no hosts file)");
    for (const char* folder :
         {"etc/opt/chrome/policies/managed", "etc/opt/edge/policies/managed", "etc/chromium/policies/managed"}) {
      EXPECT_EQ(testing::read_file(env.policy_root() / folder / "vellmark.json"), std::string(kPolicyFile)) << folder;
    }
  }

  static void expect_integrity(const fs::path& db) {
    EXPECT_EQ(Database(db).column("PRAGMA integrity_check"), std::vector<std::string>{"ok"}) << db;
  }

  testing::ScopedTestEnv env;
  testing::XvfbDisplay display{small_screen()};
};

// --- the programs of scripts/run ---------------------------------------------------

// A program that prints "<prefix><value>; ..." once it is ready; the value.
std::string announced(testing::RunningProgram& program, std::string_view prefix) {
  EXPECT_TRUE(program.wait_for_output(prefix, 20s)) << program.out();
  const std::string out = program.out();
  const auto at = out.find(prefix);
  if (at == std::string::npos) return {};
  const auto start = at + prefix.size();
  return out.substr(start, out.find(';', start) - start);
}

TEST_F(SystemTest, EndToEnd) {
  const fs::path judge_journal = env.root() / "judge.jsonl";
  const fs::path plane_journal = env.root() / "control-plane.jsonl";
  env.set("VL_LOCAL_BYOK_KEY", std::string(kByokKey));
  testing::RunningProgram judge(
      {tool("vellmark-local-judge").string(), "--colour", "ff00ff", "--journal", judge_journal.string()});
  const std::string llm = announced(judge, "judge: listening on ");
  testing::RunningProgram plane({tool("vellmark-local-control-plane").string(), "--llm-endpoint", llm, "--cadence",
                                 "2", "--journal", plane_journal.string()});
  const std::string base_url = announced(plane, "control plane: listening on ");
  ASSERT_TRUE(plane.wait_for_output("enrollment code ", 1s));
  const std::string out = plane.out();
  const std::string code = out.substr(out.find("enrollment code ") + 16, 9);
  env.set("VL_LOCAL_BYOK_KEY", std::nullopt);
  testing::RunningProgram desktop(
      {tool("vellmark-local-desktop").string(), "--display", display.name(), "--period", "5"});
  ASSERT_TRUE(desktop.wait_for_output("desktop: painted", 10s)) << desktop.wait().err;

  const std::string endpoint_id = enroll(code, base_url);
  const auto started = Clock::now();
  auto service = start_service();

  // Two heartbeats: at the start and a minute later.
  ASSERT_TRUE(plane.wait_for_output("heartbeat: ", 100s, 2)) << plane.out();
  // Every capture flagged so far reaches the parent before the stop.
  std::set<std::uint64_t> flagged, clean;
  for (const auto& v : read_jsonl(judge_journal)) (v["flagged"].get<bool>() ? flagged : clean).insert(v["number"].get<std::uint64_t>());
  for (const auto n : flagged) {
    EXPECT_TRUE(plane.wait_for_output(fmt::format("(judgment #{})", n), 30s)) << n << "\n" << plane.out();
  }
  EXPECT_EQ(stop_service(*service), 0);
  const auto ran = Clock::now() - started;
  desktop.signal(SIGTERM);
  judge.signal(SIGTERM);
  plane.signal(SIGTERM);
  EXPECT_EQ(desktop.wait().exit_status, 0);
  EXPECT_EQ(judge.wait().exit_status, 0);
  EXPECT_EQ(plane.wait().exit_status, 0);

  const auto journal = read_jsonl(plane_journal);
  const auto enrolled = events_of(journal, "enrolled");
  ASSERT_EQ(enrolled.size(), 1u);
  EXPECT_EQ(enrolled[0]["endpoint_id"], endpoint_id);
  EXPECT_EQ(enrolled[0]["platform"], "linux-x86_64");

  const auto heartbeats = events_of(journal, "heartbeat");
  ASSERT_GE(heartbeats.size(), 2u);
  EXPECT_LT(heartbeats[0]["uptime_seconds"].get<int>(), 30);  // at the start, not a period later
  EXPECT_GE(heartbeats[1]["uptime_seconds"].get<int>(), 55);
  EXPECT_EQ(heartbeats[1]["config_version_applied"], 1);
  EXPECT_GT(heartbeats[1]["activity_count"].get<int>(), 0);

  // The picture changed: some captures were flagged, others not.
  EXPECT_FALSE(flagged.empty());
  EXPECT_FALSE(clean.empty());
  for (const auto& v : read_jsonl(judge_journal)) {
    if (!v["flagged"].get<bool>()) clean.insert(v["number"].get<std::uint64_t>());
  }
  const auto alerts = events_of(journal, "alert");
  const auto key = stored_family_key();
  std::set<std::uint64_t> alerted;
  for (const auto& a : alerts) {
    SCOPED_TRACE(a.dump());
    EXPECT_EQ(a["idempotency_key"], a["id"]);
    const std::string posted = a["posted"];
    // Opened independently under the family key with the alert id's bytes
    // as associated data, and under no other id.
    const auto body = testing::open_alert_body_independently(key, posted);
    ASSERT_TRUE(body.has_value());
    json moved = json::parse(posted);
    moved["id"] = "00000000-0000-4000-8000-000000000000";
    EXPECT_FALSE(testing::open_alert_body_independently(key, moved.dump()).has_value());
    const auto n = judgment_of(*body);
    ASSERT_TRUE(n.has_value());
    EXPECT_FALSE(clean.contains(*n)) << "an unflagged capture was alerted";
    alerted.insert(*n);
  }
  for (const auto n : flagged) EXPECT_TRUE(alerted.contains(n)) << "flagged capture " << n << " never arrived";
  EXPECT_TRUE(events_of(journal, "refused").empty());
  EXPECT_TRUE(events_of(journal, "alert_not_opened").empty());
  EXPECT_TRUE(events_of(journal, "alert_refused").empty());
  expect_blocklists_applied();
  EXPECT_LT(ran, 150s);
}

// --- faults ------------------------------------------------------------------------------

// The judge and the control plane in this process, so that a test can make
// the control plane fail on purpose and see every judgment as it is made.
class FaultTest : public SystemTest {
 protected:
  explicit FaultTest(std::uint32_t cadence_seconds) {
    plane = std::make_unique<testing::LocalControlPlane>(testing::LocalControlPlane::Options{
        .policy = {.llm_endpoint = judge.endpoint(),
                   .byok_key = std::string(kByokKey),
                   .active_cadence_seconds = cadence_seconds}});
  }

  void enroll_pc() { endpoint_id = enroll(plane->enrollment_code(), plane->base_url()); }

  // The numbers of the flagged judgments so far.
  std::set<std::uint64_t> flagged_judgments() const {
    std::set<std::uint64_t> out;
    for (const auto& v : judge.judgments()) {
      if (v.flagged) out.insert(v.number);
    }
    return out;
  }

  // The judgments that alerts taken by the control plane name, and the alert
  // ids taken.
  std::set<std::uint64_t> alerted_judgments() const {
    std::set<std::uint64_t> out;
    for (const auto& a : plane->alerts()) {
      if (auto n = judgment_of(a.body)) out.insert(*n);
    }
    return out;
  }
  std::set<std::string> alerted_ids() const {
    std::set<std::string> out;
    for (const auto& a : plane->alerts()) out.insert(a.id);
    return out;
  }

  // Waits, up to `timeout`, until `done` holds; checked on every judgment
  // and alert taken, and at least once a second.
  static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  // Every alert taken names its own id as its key, and one id always comes
  // with the same alert; no alert names an unflagged capture.
  void expect_alerts_sound() const {
    std::map<std::string, std::string> first_seen;
    std::set<std::uint64_t> clean;
    for (const auto& v : judge.judgments()) {
      if (!v.flagged) clean.insert(v.number);
    }
    for (const auto& a : plane->alerts()) {
      EXPECT_EQ(a.idempotency_key, a.id);
      const auto [seen, fresh] = first_seen.emplace(a.id, a.json);
      if (!fresh) {
        EXPECT_EQ(seen->second, a.json) << "one Idempotency-Key, two alerts";
      }
      const auto n = judgment_of(a.body);
      ASSERT_TRUE(n.has_value()) << a.body;
      EXPECT_FALSE(clean.contains(*n)) << "an unflagged capture was alerted";
    }
    EXPECT_EQ(plane->unreadable_alerts(), 0u);
    EXPECT_EQ(plane->control_plane().refused_count(), 0u);
  }

  testing::LocalJudge judge{{.rule = {.colour = kTrigger, .tolerance = 24, .min_share = 0.01, .category = std::nullopt},
                              .api_key = std::string(kByokKey), .on_judgment = nullptr}};
  std::unique_ptr<testing::LocalControlPlane> plane;
  std::string endpoint_id;
};

// Each route's failures, taken in turn while the control plane fails.
class FaultCycle {
 public:
  testing::Reply next(testing::ControlPlaneRoute route, const std::string& base_url) {
    using testing::Reply;
    std::lock_guard lock(mutex_);
    const std::size_t turn = turns_[route]++;
    if (route == testing::ControlPlaneRoute::Alert) {
      switch (turn % 6) {
        case 0: return Reply::with(500, "<html><body>Internal Server Error</body></html>", "text/html");
        case 1: return Reply::reset();
        case 2: return Reply::redirect(303, base_url + "/v1/endpoint/alert");
        case 3: return Reply::close_without_answer();
        case 4: return Reply::with(502, std::string("\x00\xff\xfe garbage", 12), "application/json");
        // Last, since it holds the queue for the client's 15 s time-out.
        default: return Reply::never_answer();
      }
    }
    if (turn % 2 == 0) return Reply::with(200, "{\"current_config_ver", "application/json");
    return Reply::with(503, "unavailable", "text/plain");
  }

  std::size_t faults(testing::ControlPlaneRoute route) {
    std::lock_guard lock(mutex_);
    return turns_[route];
  }

 private:
  std::mutex mutex_;
  std::map<testing::ControlPlaneRoute, std::size_t> turns_;
};

class ControlPlaneFaults : public FaultTest {
 protected:
  ControlPlaneFaults() : FaultTest(2) {}
};

TEST_F(ControlPlaneFaults, NoAlertIsLostAndTheCadenceHolds) {
  // From the start, so that the first heartbeat meets the failures too (the
  // configuration and BYOK key are fetched only at start and every 300 s:
  // their routes stay up).
  // The failures last 30 s, and longer (up to 60 s) until each kind of
  // failure has met an alert at least once.
  constexpr auto kFaultsAtLeast = 30s;
  constexpr auto kFaultsAtMost = 60s;
  constexpr std::size_t kAlertFaultKinds = 6;
  constexpr auto kMemoryBaseline = 60s;
  constexpr auto kRunAtLeast = 100s;
  constexpr auto kRunAtMost = 240s;
  constexpr std::size_t kJudgmentsAtLeast = 31;
  // The desktop shows the trigger colour for 3 s in every 6.
  std::atomic<bool> painting = true;
  std::thread painter([&] {
    testing::DesktopPicture picture(display.name(), kTrigger);
    for (bool trigger = false; painting; trigger = !trigger) {
      picture.paint(trigger);
      for (int i = 0; i < 30 && painting; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  enroll_pc();

  std::atomic<bool> faulting = false;
  FaultCycle cycle;
  plane->set_fault([&, base = plane->base_url()](testing::ControlPlaneRoute route, const testing::RecordedRequest&)
                       -> std::optional<testing::Reply> {
    if (!faulting || (route != testing::ControlPlaneRoute::Alert && route != testing::ControlPlaneRoute::Heartbeat)) {
      return std::nullopt;
    }
    return cycle.next(route, base);
  });

  faulting = true;
  const auto started = Clock::now();
  auto service = start_service();
  std::vector<std::pair<Clock::duration, std::size_t>> rss;  // (since start, bytes)
  std::set<std::uint64_t> owed;  // flagged while the control plane failed
  const auto sample = [&] {
    if (auto bytes = testing::resident_bytes(service->pid())) rss.emplace_back(Clock::now() - started, *bytes);
  };
  const auto faults_go_on = [&] {
    const auto elapsed = Clock::now() - started;
    return elapsed < kFaultsAtLeast ||
           (cycle.faults(testing::ControlPlaneRoute::Alert) < kAlertFaultKinds && elapsed < kFaultsAtMost);
  };
  while (faults_go_on()) { sample(); std::this_thread::sleep_for(1s); }
  faulting = false;
  owed = flagged_judgments();
  // Every alert owed arrives once the control plane has recovered (the
  // back-off reached in 60 s of failures is at most 32 s, since a sixth
  // failure comes 62 s after the first, and a stalled post holds the queue
  // for its 15 s time-out).
  const bool all_arrived = wait_until(
      [&] {
        sample();
        const auto alerted = alerted_judgments();
        return std::includes(alerted.begin(), alerted.end(), owed.begin(), owed.end());
      },
      90s);
  // At least kRunAtLeast, and at least kJudgmentsAtLeast judgments however
  // slowly a loaded machine captures (up to kRunAtMost).
  const auto ran_enough = [&] {
    const auto elapsed = Clock::now() - started;
    return elapsed >= kRunAtMost || (elapsed >= kRunAtLeast && judge.judgments().size() >= kJudgmentsAtLeast);
  };
  while (!ran_enough()) { sample(); std::this_thread::sleep_for(1s); }
  EXPECT_EQ(stop_service(*service), 0);
  painting = false;
  painter.join();

  EXPECT_TRUE(all_arrived);
  EXPECT_FALSE(owed.empty());
  EXPECT_GE(cycle.faults(testing::ControlPlaneRoute::Alert), kAlertFaultKinds) << "a kind of failure never met an alert";
  EXPECT_GE(cycle.faults(testing::ControlPlaneRoute::Heartbeat), 1u);
  const auto alerted = alerted_judgments();
  for (const auto n : owed) EXPECT_TRUE(alerted.contains(n)) << "flagged capture " << n << " was lost";
  expect_alerts_sound();
  // Heartbeats went on after the failures.
  EXPECT_GE(plane->heartbeats().size(), 1u);

  // The cadence: a capture every 2 s (plus the capture and the judgment)
  // before, during and after the failures. The bound leaves a loaded
  // machine room and stays below the 15 s a stalled post holds the queue,
  // so that a capture held by a failing control plane shows.
  const auto judgments = judge.judgments();
  ASSERT_GE(judgments.size(), kJudgmentsAtLeast);
  for (std::size_t i = 1; i < judgments.size(); ++i) {
    EXPECT_LT(judgments[i].at - judgments[i - 1].at, 12s) << "between judgments " << i << " and " << i + 1;
  }

  // Resident memory after the first minute.
  std::size_t baseline = 0, peak = 0;
  for (const auto& [at, bytes] : rss) {
    if (at <= kMemoryBaseline) baseline = bytes;
    if (at > kMemoryBaseline) peak = std::max(peak, bytes);
  }
  const double growth_mb = (static_cast<double>(peak) - static_cast<double>(baseline)) / (1024.0 * 1024.0);
  RecordProperty("rss_growth_after_first_minute_mb", fmt::format("{:.2f}", growth_mb));
  std::printf("resident memory: %.1f MB at one minute, at most %.1f MB after it (growth %.2f MB)\n",
              static_cast<double>(baseline) / 1048576.0, static_cast<double>(peak) / 1048576.0, growth_mb);
  if (kRssLimitMb) {
    EXPECT_LT(growth_mb, std::stod(*kRssLimitMb));
  }
}

class KilledAndRestarted : public FaultTest {
 protected:
  KilledAndRestarted() : FaultTest(1) {}
};

// The alert route as the kills need it: counts the posts that arrive, and
// while stalling leaves each unanswered (nothing is taken), so that the
// alert stays queued at the kill and has to come again.
class AlertRoute {
 public:
  std::optional<testing::Reply> on_post() {
    std::lock_guard lock(mutex_);
    ++posts_;
    arrived_.notify_all();
    if (stalling_) return testing::Reply::never_answer();
    return std::nullopt;
  }

  void stall(bool on) {
    std::lock_guard lock(mutex_);
    stalling_ = on;
  }
  std::size_t posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
  }
  // Waits, up to `timeout`, until more than `seen` posts have arrived.
  bool wait_for_post_after(std::size_t seen, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return posts_ > seen; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::size_t posts_ = 0;
  bool stalling_ = false;
};

TEST_F(KilledAndRestarted, EveryQueuedAlertArrivesAndTheStoresStayWhole) {
  // 12 kills after each kind of event: about 4 minutes on a loaded 2-core
  // machine, whose runs wait longer for their posts.
  constexpr int kRestarts = 36;
  // Each run's kill falls at a random moment after an event of that run,
  // in turn: its start (from start-up to well into the first captures), a
  // post of an alert the control plane leaves unanswered (the alert is
  // queued then, whatever the machine's speed), and a post it takes (the
  // kill falls while the reply comes back, the row is deleted, or the next
  // alerts are queued).
  enum class Moment { AfterStart, DuringAPost, AfterAPost };
  constexpr Moment kMoments[] = {Moment::AfterStart, Moment::DuringAPost, Moment::AfterAPost};
  std::uniform_int_distribution<int> after_start_ms(300, 4000);
  std::uniform_int_distribution<int> during_post_ms(0, 300);
  std::uniform_int_distribution<int> after_post_ms(0, 1500);
  // Start-up, a capture, its judgment and its queueing take well under
  // this on any machine that runs the service at all.
  constexpr auto kPostWithin = 60s;
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  RecordProperty("seed", static_cast<int>(seed));
  // Every capture is flagged.
  testing::DesktopPicture(display.name(), kTrigger).paint(true);
  AlertRoute route;
  plane->set_fault([&route](testing::ControlPlaneRoute r, const testing::RecordedRequest&) -> std::optional<testing::Reply> {
    if (r == testing::ControlPlaneRoute::Alert) return route.on_post();
    return std::nullopt;
  });
  enroll_pc();

  // At most one helper serves at any moment (the next service replaces the
  // one the killed service left). A service that finds no helper listening
  // yet starts one, which ends at once when it finds the path served; on a
  // loaded machine such a helper lives long enough to be seen beside the
  // one serving, so the processes are counted apart from those listening.
  std::atomic<bool> watching = true;
  std::atomic<std::size_t> most_serving = 0, most_processes = 0;
  std::thread watcher([&] {
    while (watching) {
      const auto running = helpers();
      const std::size_t serving = testing::listening_at(running, env.socket_path()).size();
      if (serving > most_serving) most_serving = serving;
      if (running.size() > most_processes) most_processes = running.size();
      std::this_thread::sleep_for(20ms);
    }
  });

  std::set<std::string> queued_at_a_kill;
  std::map<Moment, int> kills, kills_with_alerts_queued;
  const auto started = Clock::now();
  for (int i = 0; i < kRestarts; ++i) {
    const Moment moment = kMoments[i % std::size(kMoments)];
    SCOPED_TRACE(fmt::format("restart {}, moment {} (seed {})", i, static_cast<int>(moment), seed));
    route.stall(moment == Moment::DuringAPost);
    const std::size_t posts_before = route.posts();
    auto service = start_service();
    int delay_ms = after_start_ms(random);
    if (moment != Moment::AfterStart) {
      EXPECT_TRUE(route.wait_for_post_after(posts_before, kPostWithin)) << "no alert was posted";
      delay_ms = moment == Moment::DuringAPost ? during_post_ms(random) : after_post_ms(random);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    service->signal(SIGKILL);
    EXPECT_EQ(service->wait(10s).exit_status, 128 + SIGKILL);
    ++kills[moment];
    if (!fs::exists(alerts_db())) continue;
    expect_integrity(state_db());
    expect_integrity(alerts_db());
    const auto queued = Database(alerts_db()).column("SELECT id FROM pending_alerts");
    if (!queued.empty()) ++kills_with_alerts_queued[moment];
    queued_at_a_kill.insert(queued.begin(), queued.end());
  }
  const auto killing = Clock::now() - started;
  route.stall(false);

  // One more run, stopped in order once everything queued has arrived.
  auto service = start_service();
  const bool delivered = wait_until(
      [&] {
        const auto ids = alerted_ids();
        return std::includes(ids.begin(), ids.end(), queued_at_a_kill.begin(), queued_at_a_kill.end());
      },
      60s);
  EXPECT_EQ(stop_service(*service), 0);
  watching = false;
  watcher.join();

  EXPECT_TRUE(delivered);
  // Every kill during an unanswered post found its alert queued.
  EXPECT_EQ(kills_with_alerts_queued[Moment::DuringAPost], kills[Moment::DuringAPost]);
  const auto ids = alerted_ids();
  for (const auto& id : queued_at_a_kill) EXPECT_TRUE(ids.contains(id)) << "alert " << id << " was lost";
  expect_alerts_sound();
  expect_integrity(state_db());
  expect_integrity(alerts_db());
  EXPECT_EQ(most_serving.load(), 1u);  // one served, and never two at once
  std::printf("%d kills in %.0f s; %zu alerts were queued at a kill (kills finding some: %d after a start, %d during "
              "a post, %d after one), %zu taken in all; at most %zu helper serving, %zu helper processes\n",
              kRestarts, std::chrono::duration<double>(killing).count(), queued_at_a_kill.size(),
              kills_with_alerts_queued[Moment::AfterStart], kills_with_alerts_queued[Moment::DuringAPost],
              kills_with_alerts_queued[Moment::AfterAPost], plane->alerts().size(), most_serving.load(),
              most_processes.load());
}

}  // namespace
}  // namespace vellmark::core
