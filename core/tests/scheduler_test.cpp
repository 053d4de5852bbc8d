#include "core/scheduler.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/alert.h"
#include "crypto/envelope.h"
#include "endpoint/alerts_queue.h"
#include "endpoint/keys.h"
#include "endpoint/runtime/runtime.h"
#include "endpoint/runtime/select.h"
#include "endpoint/storage.h"
#include "core/net/alert_dispatch.h"
#include "crypto/ed25519.h"
#include "testing/enrolled_endpoint.h"
#include "testing/fake_control_plane.h"
#include "testing/fake_http_server.h"
#include "testing/fake_llm.h"
#include "testing/log_capture.h"
#include "endpoint/tests/store_test_env.h"

namespace vellmark::core::scheduler {
namespace {

namespace rt = endpoint::runtime;
namespace tick = activity::tick;
namespace fake_llm = testing::fake_llm;
using namespace std::chrono_literals;
using testing::test_family_key;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2026-12-14 is a Monday.
LocalTime local(int day_of_december, int h, int m, int s = 0, nanoseconds ns = 0ns) {
  const auto date = std::chrono::local_days{std::chrono::year{2026} / std::chrono::December / day_of_december};
  return LocalTime(date) + hours(h) + minutes(m) + seconds(s) + ns;
}
constexpr int kMonday = 14, kTuesday = 15, kWednesday = 16, kThursday = 17, kFriday = 18, kSaturday = 19;
constexpr int kSunday = 13;

policy_config::TimeWindow window(std::uint32_t from_h, std::uint32_t from_m, std::uint32_t to_h, std::uint32_t to_m) {
  return {{from_h, from_m, 0, 0}, {to_h, to_m, 0, 0}};
}

// --- time of day, active hours, schedule ----------------------------------------

TEST(ParseHhmm, AcceptsUnsignedHourAndMinuteOnly) {
  struct Case {
    std::string_view text;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> expected;
  };
  const Case cases[] = {
      {"7:5", {{7, 5}}},        {"07:05", {{7, 5}}},   {"+7:+05", {{7, 5}}}, {"00:00", {{0, 0}}},
      {"23:59", {{23, 59}}},    {"0007:0", {{7, 0}}},  {"24:00", {}},        {"12:60", {}},
      {"12:30:00", {}},         {"1230", {}},          {"", {}},             {":", {}},
      {"7:", {}},               {":30", {}},           {"-1:00", {}},        {"++7:00", {}},
      {" 7:00", {}},            {"7:00 ", {}},         {"+:00", {}},         {"4294967303:00", {}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_hhmm(c.text);
    if (!c.expected) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, (TimeOfDay{c.expected->first, c.expected->second, 0, 0})) << c.text;
  }
}

TEST(LocalTimeOfDay, KeepsFullPrecision) {
  EXPECT_EQ(local_time_of_day(local(kMonday, 23, 59, 58, 123'456'789ns)), (TimeOfDay{23, 59, 58, 123'456'789}));
  EXPECT_EQ(local_time_of_day(local(kMonday, 0, 0)), (TimeOfDay{0, 0, 0, 0}));
}

TEST(InActiveHours, WindowsWithinADayPastMidnightAndEmpty) {
  struct Case {
    std::string start, end;
    LocalTime now;
    bool expected;
  };
  const Case cases[] = {
      {"22:00", "07:00", local(kMonday, 23, 30), true},
      {"22:00", "07:00", local(kMonday, 22, 0), true},
      {"22:00", "07:00", local(kMonday, 6, 59, 59, 999'999'999ns), true},
      {"22:00", "07:00", local(kMonday, 7, 0), false},
      {"22:00", "07:00", local(kMonday, 12, 0), false},
      {"09:00", "09:00", local(kMonday, 9, 0), false},
      {"09:00", "09:00", local(kMonday, 21, 0), false},
      {"9:0", "17:00", local(kMonday, 9, 0), true},
      {"9:0", "17:00", local(kMonday, 8, 59, 59), false},
      {"9:0", "17:00", local(kMonday, 16, 59, 59), true},
      {"9:0", "17:00", local(kMonday, 17, 0, 30), false},
      // A text that does not parse counts as midnight.
      {"bad", "01:00", local(kMonday, 0, 30), true},
      {"bad", "01:00", local(kMonday, 1, 0), false},
      {"10:00", "25:00", local(kMonday, 23, 0), true},
      {"10:00", "25:00", local(kMonday, 9, 0), false},
      {"", "", local(kMonday, 0, 0), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(in_active_hours({c.start, c.end}, c.now), c.expected)
        << c.start << "-" << c.end << " at " << c.now.time_since_epoch().count();
  }
}

TEST(InSchedule, TodaysWindowsAndYesterdaysTailPastMidnight) {
  WeeklySchedule schedule;
  schedule.monday = {window(22, 0, 2, 0)};
  schedule.wednesday = {window(9, 0, 17, 0)};
  schedule.friday = {window(8, 0, 8, 0)};
  schedule.sunday = {window(23, 0, 1, 0)};
  struct Case {
    LocalTime now;
    bool expected;
    const char* what;
  };
  const Case cases[] = {
      {local(kMonday, 23, 0), true, "Monday's window before midnight"},
      {local(kTuesday, 1, 59, 59), true, "Monday's window after midnight"},
      {local(kTuesday, 2, 0), false, "Monday's window has ended"},
      {local(kMonday, 21, 59), false, "before Monday's window"},
      {local(kMonday, 1, 0), false, "Monday's window only starts at 22:00"},
      {local(kMonday, 0, 30), true, "Sunday's window runs into Monday"},
      {local(kWednesday, 9, 0), true, "start of a window within the day"},
      {local(kWednesday, 16, 59, 59, 999'999'999ns), true, "end of a window within the day"},
      {local(kWednesday, 17, 0), false, "end is exclusive"},
      {local(kThursday, 10, 0), false, "yesterday's window within the day does not count"},
      {local(kFriday, 8, 0), true, "from equal to to: starts at from"},
      {local(kSaturday, 7, 59, 59), true, "from equal to to: 24 hours"},
      {local(kSaturday, 8, 0), false, "from equal to to: ends after 24 hours"},
      {local(kFriday, 7, 59), false, "from equal to to: not before from"},
      {local(kSunday, 12, 0), false, "Sunday outside its window"},
  };
  for (const auto& c : cases) EXPECT_EQ(in_schedule(schedule, c.now), c.expected) << c.what;
}

TEST(CaptureTime, MillisecondsOrTheFallbackOutsideTheRange) {
  const UtcTime fallback{std::chrono::seconds(1'000)};
  EXPECT_EQ(capture_time(1'700'000'000'250, fallback), UtcTime(std::chrono::milliseconds(1'700'000'000'250)));
  EXPECT_EQ(capture_time(0, fallback), UtcTime());
  EXPECT_EQ(capture_time(std::numeric_limits<std::uint64_t>::max(), fallback), fallback);
  EXPECT_EQ(capture_time(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), fallback), fallback);
}

// --- fakes -----------------------------------------------------------------------

// Virtual time: each sleep is recorded, really lasts duration / kScale, and
// moves the virtual clocks on by the whole duration when it completes.
class FakeTime final : public TimeSource {
 public:
  static constexpr int kScale = 1000;

  explicit FakeTime(LocalTime local_start) : local_(local_start) {}

  UtcTime now_utc() const override {
    std::lock_guard lock(mutex_);
    return utc_;
  }
  LocalTime now_local() const override {
    std::lock_guard lock(mutex_);
    return local_;
  }
  asio::awaitable<void> sleep(nanoseconds duration) const override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(duration);
    }
    co_await rt::sleep_for(duration / kScale);
    std::lock_guard lock(mutex_);
    utc_ += duration;
    local_ += duration;
  }

  std::vector<nanoseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  mutable UtcTime utc_{std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + hours(12)};
  mutable LocalTime local_;
  mutable std::vector<nanoseconds> sleeps_;
};

// Answers captures from a script, then with a small screenshot.
class FakeCapturer final : public helper::Capturer {
 public:
  asio::awaitable<helper::CaptureResult> capture() override {
    std::lock_guard lock(mutex_);
    ++count_;
    if (!script_.empty()) {
      auto next = std::move(script_.front());
      script_.pop_front();
      co_return next;
    }
    co_return screenshot();
  }
  static helper::Screenshot screenshot() {
    return {{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, 2, 1, 1'797'000'000'500};
  }
  void push(helper::CaptureResult r) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(r));
  }
  int count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<helper::CaptureResult> script_;
  int count_ = 0;
};

// Waits until its wait is cancelled, then reports the cancellation as a
// failure value ("Operation canceled"), as a capturer built on socket waits
// that report their errors as values would.
class CancelledAsFailureCapturer final : public helper::Capturer {
 public:
  asio::awaitable<helper::CaptureResult> capture() override {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    entered = true;
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return std::unexpected(helper::CaptureError::platform(ec.message()));
  }
  std::atomic<bool> entered{false};
};

policy_config::PlaintextConfig base_config(const std::string& llm_endpoint) {
  policy_config::PlaintextConfig c;
  c.taxonomy = {1,
                {{"gambling", "Gambling", "Casinos and betting."},
                 {"violence", "Violence", "Graphic violence."},
                 {"scams", "Scams", "Fake prizes."}}};
  c.cadence = {60, 300};
  c.active_hours = {"08:00", "20:00"};
  c.byok = {"openai_compatible", "vision-1", llm_endpoint};
  c.retention_days = 30;
  return c;
}

// A judgment flagging the given category ids, with reasons "why <id>".
std::string judgment_flagging(std::initializer_list<std::string_view> ids) {
  nlohmann::json categories = nlohmann::json::array();
  for (auto id : ids) categories.push_back({{"id", id}, {"flagged", true}, {"reason", "why " + std::string(id)}});
  categories.push_back({{"id", "violence"}, {"flagged", false}, {"reason", ""}});
  return nlohmann::json{{"categories", categories}, {"screen_summary_one_sentence", "A casino lobby."}}.dump();
}

// Everything a scheduler needs, real where it can be: a state store and an
// alert queue in the test's own folders, the key store, and the fake LLM
// server behind the openai_compatible provider.
class SchedulerTest : public ::testing::Test {
 public:
  SchedulerTest()
      : runtime_(std::move(*rt::Runtime::multi_thread(2))),
        state_(env_.open_store("state.db")),
        alerts_(env_.open_store("alerts_pending.db")),
        time_(std::make_shared<FakeTime>(local(kMonday, 12, 0))),
        capturer_(std::make_shared<FakeCapturer>()),
        ring_(std::make_shared<activity::ActivityRing>()) {
    auto [wake_tx, wake_rx] = rt::channel<rt::Signal>(64);
    wake_tx_ = std::move(wake_tx);
    wake_rx_ = std::move(wake_rx);
    auto [stop_tx, stop_rx] = rt::channel<rt::Signal>(4);
    stop_tx_ = std::move(stop_tx);
    stop_rx_ = std::move(stop_rx);
    options_.time = time_;
    options_.provider.timeout = 5s;
  }

  void store_config(const policy_config::PlaintextConfig& config) {
    ASSERT_TRUE(endpoint::storage::kv_set_blocking(state_, "last_config_plaintext",
                                                   policy_config::plaintext_config_to_json(config)));
  }
  void store_key(std::string_view key = "sk-test-key") {
    ASSERT_TRUE(endpoint::keys::write_slot(endpoint::keys::kByokApiKey, key));
  }
  policy_config::PlaintextConfig config() const { return base_config(llm_.url("/v1")); }

  SchedulerInputs inputs() {
    return SchedulerInputs{capturer_, state_, alerts_, wake_tx_, ring_, applied_, std::move(stop_rx_),
                           test_family_key(), endpoint_id_};
  }

  Result<TickOutcome> tick_once() {
    auto in = inputs();
    return runtime_->block_on(run_tick(in, options_));
  }

  std::vector<alert::Alert> queued_alerts() {
    auto rows = endpoint::alerts_queue::fetch_ready_blocking(
        alerts_, std::numeric_limits<std::int64_t>::max(), 100,
        [](std::string_view payload) { return alert::decode_queued_alert(payload); });
    EXPECT_TRUE(rows);
    std::vector<alert::Alert> out;
    if (rows) {
      for (auto& row : *rows) out.push_back(std::move(row.alert));
    }
    return out;
  }

  std::size_t wake_signals() {
    std::size_t n = 0;
    while (wake_rx_.try_receive()) ++n;
    return n;
  }

  // Spawns the task body and returns its handle.
  rt::TaskHandle start() { return runtime_->spawn(scheduler_run(inputs(), options_)); }

  // Waits (on the test thread) until `done` holds; false after `limit`.
  template <typename F>
  static bool eventually(F done, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  bool ended_within(const rt::TaskHandle& task, std::chrono::milliseconds limit) {
    return eventually([&] { return task.is_finished(); }, limit);
  }

  endpoint::StoreTestEnv env_;
  testing::LogCapture log_{"trace"};
  testing::FakeHttpServer llm_;
  std::unique_ptr<rt::Runtime> runtime_;
  endpoint::storage::Storage state_;
  endpoint::storage::Storage alerts_;
  std::shared_ptr<FakeTime> time_;
  std::shared_ptr<FakeCapturer> capturer_;
  std::shared_ptr<activity::ActivityRing> ring_;
  rt::Sender<rt::Signal> wake_tx_;
  rt::Receiver<rt::Signal> wake_rx_;
  rt::Sender<rt::Signal> stop_tx_;
  rt::Receiver<rt::Signal> stop_rx_;
  rt::Notify applied_;
  endpoint::uuid::Uuid endpoint_id_ = *endpoint::uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  SchedulerOptions options_;
};

// --- one tick ----------------------------------------------------------------------

TEST_F(SchedulerTest, FlaggedJudgmentQueuesOneSealedAlertPerFlaggedCategory) {
  store_config(config());
  store_key();
  llm_.enqueue(fake_llm::openai_reply(judgment_flagging({"gambling", "scams", "not-configured"})));

  const auto outcome = tick_once();
  ASSERT_TRUE(outcome) << outcome.error().one_line();
  EXPECT_EQ(activity::to_text(*outcome), "Analyzed { alerts_generated: 2 }");
  EXPECT_EQ(wake_signals(), 1u);

  // The request went to the configured endpoint with the key and the screenshot.
  ASSERT_EQ(llm_.request_count(), 1u);
  const auto request = llm_.requests()[0];
  EXPECT_EQ(request.target, "/v1/chat/completions");
  EXPECT_EQ(request.header("authorization"), "Bearer sk-test-key");
  EXPECT_NE(request.body.find("iVBORw0KGgo"), std::string::npos);

  const auto alerts = queued_alerts();
  ASSERT_EQ(alerts.size(), 2u);
  const std::pair<const char*, const char*> expected[] = {{"gambling", "Gambling"}, {"scams", "Scams"}};
  const auto key = test_family_key();
  for (std::size_t i = 0; i < alerts.size(); ++i) {
    const auto& a = alerts[i];
    EXPECT_EQ(a.endpoint_id, endpoint_id_);
    EXPECT_EQ(a.severity_bucket, alert::SeverityBucket::Urgent);
    EXPECT_TRUE(a.delivery.empty());
    EXPECT_EQ(endpoint::rfc3339::format_z(a.timestamp), "2026-12-11T14:40:00.500Z");
    auto opened = crypto::envelope::open_envelope(key, a.content_ct, a.id.bytes);
    ASSERT_TRUE(opened) << opened.error().display();
    const auto body = nlohmann::json::parse(opened->begin(), opened->end());
    EXPECT_EQ(body["category_id"], expected[i].first);
    EXPECT_EQ(body["category_label"], expected[i].second);
    EXPECT_EQ(body["reason"], std::string("why ") + expected[i].first);
    EXPECT_EQ(body["screen_summary"], "A casino lobby.");
    EXPECT_EQ(body["captured_at"], "2026-12-11T14:40:00.500+00:00");
    // Another alert's id does not open it.
    EXPECT_FALSE(crypto::envelope::open_envelope(key, a.content_ct, alerts[1 - i].id.bytes));
  }

  const auto generated = log_.with_message("alert generated");
  ASSERT_EQ(generated.size(), 2u);
  EXPECT_EQ(generated[0].target, "vellmark_core::scheduler");
  EXPECT_EQ(generated[0].field("alert_id"), endpoint::uuid::to_string(alerts[0].id));
  EXPECT_EQ(generated[1].field("category"), "scams");
  const auto inference = log_.with_message("LLM inference complete");
  ASSERT_EQ(inference.size(), 1u);
  EXPECT_EQ(inference[0].field("input_tokens"), "1200");
  EXPECT_EQ(inference[0].field("output_tokens"), "40");
  EXPECT_TRUE(inference[0].field("latency_ms"));
  for (const auto& r : log_.records()) EXPECT_EQ(r.line.find("sk-test-key"), std::string::npos) << r.line;
}

// The texts of each alert opened under the family key.
std::vector<nlohmann::json> opened_bodies(const std::vector<alert::Alert>& alerts) {
  std::vector<nlohmann::json> bodies;
  for (const auto& a : alerts) {
    auto opened = crypto::envelope::open_envelope(test_family_key(), a.content_ct, a.id.bytes);
    EXPECT_TRUE(opened) << opened.error().display();
    if (opened) bodies.push_back(nlohmann::json::parse(opened->begin(), opened->end()));
  }
  return bodies;
}

// "x" and `pairs` two-byte characters: a cut at 4096 bytes falls inside one.
std::string text_of_two_byte_characters(int pairs) {
  std::string text = "x";
  for (int i = 0; i < pairs; ++i) text += "\xC3\xA9";
  return text;
}

// A model may answer at any length: one screenshot gives at most one alert
// per configured category, and a reason of 1.2 MB or a long summary is cut
// before it is sealed or logged.
TEST_F(SchedulerTest, AJudgmentOfAnySizeGivesBoundedAlerts) {
  store_config(config());
  store_key();
  const std::string huge = text_of_two_byte_characters(600'000);
  const std::string summary = text_of_two_byte_characters(3000);
  nlohmann::json categories = nlohmann::json::array();
  categories.push_back({{"id", "scams"}, {"flagged", true}, {"reason", huge}});
  for (int i = 0; i < 3000; ++i) categories.push_back({{"id", "gambling"}, {"flagged", true}, {"reason", "again"}});
  llm_.enqueue(fake_llm::openai_reply(
      nlohmann::json{{"categories", categories}, {"screen_summary_one_sentence", summary}}.dump()));

  const auto outcome = tick_once();
  ASSERT_TRUE(outcome) << outcome.error().one_line();
  EXPECT_EQ(activity::to_text(*outcome), "Analyzed { alerts_generated: 2 }");
  const auto bodies = opened_bodies(queued_alerts());
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["category_id"], "scams");
  EXPECT_EQ(bodies[0]["reason"], huge.substr(0, 4095));
  EXPECT_EQ(bodies[1]["category_id"], "gambling");
  EXPECT_EQ(bodies[1]["reason"], "again");
  for (const auto& body : bodies) EXPECT_EQ(body["screen_summary"], summary.substr(0, 4095));
  const auto generated = log_.with_message("alert generated");
  ASSERT_EQ(generated.size(), 2u);
  EXPECT_EQ(generated[0].field("reason"), huge.substr(0, 4095));
  for (const auto& r : log_.records()) EXPECT_LT(r.line.size(), 4096u + 512u) << r.message;
}

// A vendor, or a server in between, that echoes the parent's key in its
// error bodies and in the judgment: whatever the provider, the key reaches
// no log line (at trace level) and no sealed alert.
TEST_F(SchedulerTest, AnEchoedKeyReachesNoLogLineAndNoAlert) {
  const std::string key = "sk-live-EchoedKey-0123456789abcdef";
  store_key(key);
  options_.provider.base_url_override = llm_.base_url();
  const std::string echo = "upstream rejected key " + key;
  const nlohmann::json judgment = {
      {"categories", nlohmann::json::array({{{"id", "gambling"}, {"flagged", true}, {"reason", "saw " + key}}})},
      {"screen_summary_one_sentence", "A page showing " + key}};
  const auto success = [&judgment](std::string_view vendor) {
    if (vendor == "anthropic") return fake_llm::anthropic_tool_reply(judgment);
    if (vendor == "gemini") return fake_llm::gemini_reply(judgment.dump());
    return fake_llm::openai_reply(judgment.dump());
  };
  const int statuses[] = {400, 403, 404, 500, 503, 200};  // the 200 is no JSON
  std::size_t alerts_so_far = 0;
  for (const char* vendor : {"openai", "openai_compatible", "anthropic", "gemini"}) {
    SCOPED_TRACE(vendor);
    auto cfg = config();
    cfg.byok.provider = vendor;
    store_config(cfg);
    for (const int status : statuses) llm_.enqueue(testing::Reply::with(status, echo));
    llm_.enqueue(success(vendor));
    llm_.set_handler([](const testing::RecordedRequest&) { return fake_llm::openai_reply(judgment_flagging({})); });
    auto [tx, rx] = rt::channel<rt::Signal>(4);
    stop_tx_ = std::move(tx);
    stop_rx_ = std::move(rx);
    auto task = start();
    ++alerts_so_far;
    ASSERT_TRUE(log_.wait_for("alert generated", alerts_so_far));
    ASSERT_TRUE(stop_tx_.try_send(rt::Signal{}));
    ASSERT_TRUE(ended_within(task, 2s));
  }

  const auto failed = log_.with_message("scheduler tick failed");
  ASSERT_EQ(failed.size(), 4 * std::size(statuses));
  EXPECT_EQ(failed[0].field("error"), "LLM analyze: provider error 400: upstream rejected key [redacted]");
  for (const auto& r : log_.records()) EXPECT_EQ(r.line.find(key), std::string::npos) << r.line;
  const auto bodies = opened_bodies(queued_alerts());
  ASSERT_EQ(bodies.size(), 4u);
  for (const auto& body : bodies) {
    EXPECT_EQ(body.dump().find(key), std::string::npos) << body.dump();
    EXPECT_EQ(body["reason"], "saw [redacted]");
    EXPECT_EQ(body["screen_summary"], "A page showing [redacted]");
  }
}

TEST_F(SchedulerTest, NothingFlaggedQueuesNothingAndSendsNoWake) {
  store_config(config());
  store_key();
  llm_.enqueue(fake_llm::openai_reply(judgment_flagging({})));
  const auto outcome = tick_once();
  ASSERT_TRUE(outcome) << outcome.error().one_line();
  EXPECT_EQ(activity::to_text(*outcome), "Analyzed { alerts_generated: 0 }");
  EXPECT_EQ(wake_signals(), 0u);
  EXPECT_TRUE(queued_alerts().empty());
}

TEST_F(SchedulerTest, GatesStopTheTickBeforeTheCapture) {
  struct Case {
    const char* what;
    bool config;
    bool key;
    bool paused;
    bool off_schedule;
    std::string outcome;
  };
  const Case cases[] = {
      {"no policy", false, true, false, false, "NoConfig"},
      {"no key, even when paused", true, false, true, false, "NoByokKey"},
      {"paused", true, true, true, false, "Paused"},
      {"outside the schedule", true, true, false, true, "OffHours"},
      {"paused wins over the schedule", true, true, true, true, "Paused"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(endpoint::keys::slot_path(endpoint::keys::kByokApiKey));
    if (c.config) {
      auto cfg = config();
      cfg.collection_enabled = !c.paused;
      // Only a Tuesday window; the fake clock says Monday noon.
      if (c.off_schedule) cfg.schedule.tuesday = {window(9, 0, 17, 0)};
      store_config(cfg);
    } else {
      ASSERT_TRUE(state_.with_connection([](sqlite3* conn) -> endpoint::sqlite::DbResult<void> {
        sqlite3_exec(conn, "DELETE FROM kv", nullptr, nullptr, nullptr);
        return {};
      }));
    }
    if (c.key) store_key();
    const auto outcome = tick_once();
    ASSERT_TRUE(outcome) << c.what << ": " << outcome.error().one_line();
    EXPECT_EQ(activity::to_text(*outcome), c.outcome) << c.what;
  }
  EXPECT_EQ(capturer_->count(), 0);
  EXPECT_EQ(llm_.request_count(), 0u);
}

TEST_F(SchedulerTest, AScheduleWindowThatHoldsLetsTheCaptureRun) {
  auto cfg = config();
  cfg.schedule.monday = {window(11, 0, 13, 0)};
  store_config(cfg);
  store_key();
  llm_.enqueue(fake_llm::openai_reply(judgment_flagging({})));
  const auto outcome = tick_once();
  ASSERT_TRUE(outcome) << outcome.error().one_line();
  EXPECT_EQ(activity::to_text(*outcome), "Analyzed { alerts_generated: 0 }");
  EXPECT_EQ(capturer_->count(), 1);
}

TEST_F(SchedulerTest, FailuresEndTheTickWithTheirTexts) {
  struct Case {
    const char* what;
    std::function<void(SchedulerTest&)> arrange;
    std::string expected;  // the whole one-line error, or its start when ending in '*'
  };
  const Case cases[] = {
      {"stored policy does not decode",
       [](SchedulerTest& t) {
         ASSERT_TRUE(endpoint::storage::kv_set_blocking(t.state_, "last_config_plaintext", "{}"));
       },
       "decode stored plaintext config: missing field `taxonomy` at line 1 column 2"},
      {"key slot unreadable",
       [](SchedulerTest& t) {
         t.store_config(t.config());
         std::filesystem::create_directories(endpoint::keys::slot_path(endpoint::keys::kByokApiKey));
       },
       "load BYOK key: io: *"},
      {"key not UTF-8",
       [](SchedulerTest& t) {
         t.store_config(t.config());
         const std::uint8_t bad[] = {'s', 'k', 0xff};
         ASSERT_TRUE(endpoint::keys::write_slot(endpoint::keys::kByokApiKey, bad));
       },
       "load BYOK key: config: invalid utf-8 sequence of 1 bytes from index 2"},
      {"capture failed",
       [](SchedulerTest& t) {
         t.store_config(t.config());
         t.store_key();
         t.capturer_->push(std::unexpected(helper::CaptureError::platform("display gone")));
       },
       "capture: platform capture failure: display gone"},
      {"unknown provider",
       [](SchedulerTest& t) {
         auto cfg = t.config();
         cfg.byok.provider = "acme";
         t.store_config(cfg);
         t.store_key();
       },
       "build LLM client: unknown provider: acme"},
      {"compatible provider without endpoint",
       [](SchedulerTest& t) {
         auto cfg = t.config();
         cfg.byok.endpoint.reset();
         t.store_config(cfg);
         t.store_key();
       },
       "build LLM client: openai_compatible requires endpoint"},
      {"provider error",
       [](SchedulerTest& t) {
         t.store_config(t.config());
         t.store_key();
         t.llm_.enqueue(testing::Reply::with(500, "overloaded"));
       },
       "LLM analyze: provider error 500: overloaded"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(endpoint::keys::slot_path(endpoint::keys::kByokApiKey));
    c.arrange(*this);
    const auto outcome = tick_once();
    ASSERT_FALSE(outcome) << c.what;
    const std::string text = outcome.error().one_line();
    if (c.expected.ends_with('*')) {
      EXPECT_TRUE(text.starts_with(c.expected.substr(0, c.expected.size() - 1))) << c.what << ": " << text;
    } else {
      EXPECT_EQ(text, c.expected) << c.what;
    }
  }
  EXPECT_TRUE(queued_alerts().empty());
  EXPECT_EQ(wake_signals(), 0u);
}

TEST_F(SchedulerTest, NoActiveSessionIsAnOutcome) {
  store_config(config());
  store_key();
  capturer_->push(std::unexpected(helper::CaptureError::no_active_session()));
  const auto outcome = tick_once();
  ASSERT_TRUE(outcome) << outcome.error().one_line();
  EXPECT_EQ(activity::to_text(*outcome), "NoActiveSession");
  EXPECT_EQ(llm_.request_count(), 0u);
}

TEST_F(SchedulerTest, QueueRefusingTheSecondAlertKeepsTheFirstAndSendsNoWake) {
  store_config(config());
  store_key();
  ASSERT_TRUE(alerts_.with_connection([](sqlite3* db) -> endpoint::sqlite::DbResult<void> {
    const int rc = sqlite3_exec(db,
                                "CREATE TRIGGER refuse_second BEFORE INSERT ON pending_alerts "
                                "WHEN (SELECT count(*) FROM pending_alerts) >= 1 "
                                "BEGIN SELECT RAISE(ABORT, 'queue full'); END;",
                                nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(endpoint::DbError{"trigger", rc});
    return {};
  }));
  llm_.enqueue(fake_llm::openai_reply(judgment_flagging({"gambling", "violence", "scams"})));
  const auto outcome = tick_once();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().one_line().starts_with("enqueue alert: db: ")) << outcome.error().one_line();
  const auto alerts = queued_alerts();
  ASSERT_EQ(alerts.size(), 1u);
  auto opened = crypto::envelope::open_envelope(test_family_key(), alerts[0].content_ct, alerts[0].id.bytes);
  ASSERT_TRUE(opened);
  EXPECT_NE(std::string(opened->begin(), opened->end()).find("\"category_id\":\"gambling\""), std::string::npos);
  EXPECT_EQ(wake_signals(), 0u);
  EXPECT_EQ(log_.with_message("alert generated").size(), 1u);
}

TEST_F(SchedulerTest, ClosedAlertWakeIsLoggedAndTheTickStillCounts) {
  store_config(config());
  store_key();
  llm_.enqueue(fake_llm::openai_reply(judgment_flagging({"gambling"})));
  wake_rx_ = rt::Receiver<rt::Signal>();  // alert dispatch is gone
  const auto outcome = tick_once();
  ASSERT_TRUE(outcome) << outcome.error().one_line();
  EXPECT_EQ(activity::to_text(*outcome), "Analyzed { alerts_generated: 1 }");
  const auto warned = log_.with_message("alert_wake send failed; dispatcher gone?");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "channel closed");
  EXPECT_EQ(queued_alerts().size(), 1u);
}

// --- the loop ------------------------------------------------------------------------

// A wake already waiting guarantees a delivery pass, so the scheduler never
// waits for room: with alert dispatch stuck on a post that outlasts the
// test, well over 64 flagged ticks keep their cadence.
TEST_F(SchedulerTest, CapturesGoOnAtTheirCadenceWhileDeliveryStalls) {
  auto cfg = config();
  cfg.cadence = {1, 1};
  store_config(cfg);
  store_key();
  llm_.set_handler([](const testing::RecordedRequest&) {
    return fake_llm::openai_reply(judgment_flagging({"gambling"}));
  });
  constexpr std::string_view kEndpoint = "0b7c1a43-2f3e-4d5a-9b6c-7d8e9fa0b1c2";
  const auto signing_key = crypto::ed25519::SigningKey::generate();
  testing::FakeControlPlane control_plane;
  testing::enroll_endpoint(control_plane, signing_key, kEndpoint);
  control_plane.set_handler(testing::ControlPlaneRoute::Alert,
                            [](const testing::RecordedRequest&) { return testing::Reply::never_answer(); });
  auto client = net::api::build_api_client(runtime_->executor(), control_plane.base_url(), {.timeout = 60s});
  ASSERT_TRUE(client) << client.error().one_line();
  net::alert_dispatch::AlertDispatchInputs dispatch_inputs{std::move(*client), alerts_, std::move(wake_rx_)};
  const auto dispatch = runtime_->spawn(net::alert_dispatch::alert_dispatch_run(std::move(dispatch_inputs), {.period = 1h}));

  auto task = start();
  ASSERT_TRUE(eventually([&] { return capturer_->count() >= 80; }, 30s)) << capturer_->count();
  ASSERT_TRUE(stop_tx_.try_send(rt::Signal{}));
  ASSERT_TRUE(ended_within(task, 5s));

  EXPECT_EQ(control_plane.accepted(testing::ControlPlaneRoute::Alert).size(), 1u);  // still waiting for it
  EXPECT_FALSE(dispatch.is_finished());
  const auto full = log_.with_message("alert_wake full; a delivery pass is already pending");
  ASSERT_FALSE(full.empty());
  EXPECT_EQ(full[0].level, endpoint::log::Level::Debug);
  EXPECT_TRUE(log_.with_message("alert_wake send failed; dispatcher gone?").empty());
  for (const auto sleep : time_->sleeps()) EXPECT_EQ(sleep, 1s);
  EXPECT_GE(queued_alerts().size(), 79u);
  dispatch.abort();
  EXPECT_TRUE(runtime_->block_on(dispatch.wait()).cancelled());
}


TEST_F(SchedulerTest, WithoutPolicyWaitsTheBootstrapDelayThenTicksNoConfig) {
  auto task = start();
  ASSERT_TRUE(log_.wait_for("scheduler tick complete", 2));
  ASSERT_TRUE(stop_tx_.try_send(rt::Signal{}));
  ASSERT_TRUE(ended_within(task, 2s));
  EXPECT_TRUE(task.outcome()->returned());

  const auto sleeps = time_->sleeps();
  ASSERT_GE(sleeps.size(), 3u);
  for (auto s : sleeps) EXPECT_EQ(s, 30s);
  const auto complete = log_.with_message("scheduler tick complete");
  EXPECT_EQ(complete[0].field("outcome"), "NoConfig");
  EXPECT_EQ(complete[0].target, "vellmark_core::scheduler");
  EXPECT_TRUE(ring_->drain().empty());
  EXPECT_EQ(log_.with_message("scheduler received shutdown signal").size(), 1u);
  EXPECT_EQ(log_.with_message("read config for cadence failed; using bootstrap tick").size(), 0u);
}

TEST_F(SchedulerTest, CadenceFollowsActiveHoursAndZeroWaitsTheMinimum) {
  auto cfg = config();
  cfg.cadence = {0, 300};
  cfg.active_hours = {"11:00", "11:01"};  // the fake clock starts at 12:00: idle
  cfg.collection_enabled = false;
  store_config(cfg);
  store_key();
  auto task = start();
  ASSERT_TRUE(eventually([&] { return time_->sleeps().size() >= 2; }));
  stop_tx_ = rt::Sender<rt::Signal>();  // closing the channel stops it too
  ASSERT_TRUE(ended_within(task, 2s));
  EXPECT_EQ(time_->sleeps()[0], 300s);

  cfg.active_hours = {"11:00", "23:00"};  // active: cadence 0 becomes the minimum
  store_config(cfg);
  auto [tx, rx] = rt::channel<rt::Signal>(4);
  stop_tx_ = std::move(tx);
  stop_rx_ = std::move(rx);
  const auto before = time_->sleeps().size();
  auto second = start();
  ASSERT_TRUE(eventually([&] { return time_->sleeps().size() >= before + 1; }));
  ASSERT_TRUE(stop_tx_.try_send(rt::Signal{}));
  ASSERT_TRUE(ended_within(second, 2s));
  EXPECT_EQ(time_->sleeps()[before], 1s);
}

TEST_F(SchedulerTest, UnreadablePolicyFallsBackToTheBootstrapDelayAndLogsIt) {
  ASSERT_TRUE(endpoint::storage::kv_set_blocking(state_, "last_config_plaintext", "not json"));
  auto task = start();
  ASSERT_TRUE(log_.wait_for("scheduler tick failed"));
  ASSERT_TRUE(stop_tx_.try_send(rt::Signal{}));
  ASSERT_TRUE(ended_within(task, 2s));
  EXPECT_EQ(time_->sleeps()[0], 30s);
  const auto warned = log_.with_message("read config for cadence failed; using bootstrap tick");
  ASSERT_FALSE(warned.empty());
  EXPECT_TRUE(warned[0].field("error")->starts_with("decode stored plaintext config: ")) << *warned[0].field("error");
  const auto failed = log_.with_message("scheduler tick failed");
  EXPECT_TRUE(failed[0].field("error")->starts_with("decode stored plaintext config: "));
}

TEST_F(SchedulerTest, PausedAndOffHoursTicksRecordTheirOutcomeAndCaptureNothing) {
  struct Case {
    bool paused;
    const char* category;
    activity::ActivityOutcome outcome;
  };
  for (const Case c : {Case{true, "__paused", activity::ActivityOutcome::Paused},
                       Case{false, "__off_hours", activity::ActivityOutcome::OffHours}}) {
    auto cfg = config();
    cfg.collection_enabled = !c.paused;
    cfg.schedule.sunday = {window(9, 0, 10, 0)};
    store_config(cfg);
    store_key();
    auto [tx, rx] = rt::channel<rt::Signal>(4);
    stop_tx_ = std::move(tx);
    stop_rx_ = std::move(rx);
    auto task = start();
    ASSERT_TRUE(log_.wait_for("scheduler tick complete", 2));
    ASSERT_TRUE(stop_tx_.try_send(rt::Signal{}));
    ASSERT_TRUE(ended_within(task, 2s));
    const auto entries = ring_->drain();
    ASSERT_GE(entries.size(), 2u);
    for (const auto& e : entries) {
      EXPECT_FALSE(e.flagged);
      EXPECT_EQ(e.category, c.category);
      EXPECT_EQ(e.outcome, c.outcome);
    }
    EXPECT_EQ(capturer_->count(), 0);
    log_.clear();
  }
}

TEST_F(SchedulerTest, AnalyzedTickRecordsOneEntryAndAFailedTickIsFollowedByTheNext) {
  store_config(config());
  store_key();
  capturer_->push(std::unexpected(helper::CaptureError::platform("busy")));
  llm_.enqueue(fake_llm::openai_reply(judgment_flagging({"gambling", "scams"})));
  llm_.set_handler([](const testing::RecordedRequest&) { return fake_llm::openai_reply(judgment_flagging({})); });
  auto task = start();
  ASSERT_TRUE(log_.wait_for("scheduler tick complete", 2));
  ASSERT_TRUE(stop_tx_.try_send(rt::Signal{}));
  ASSERT_TRUE(ended_within(task, 2s));

  const auto failed = log_.with_message("scheduler tick failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("error"), "capture: platform capture failure: busy");
  const auto complete = log_.with_message("scheduler tick complete");
  EXPECT_EQ(complete[0].field("outcome"), "Analyzed { alerts_generated: 2 }");
  EXPECT_EQ(complete[1].field("outcome"), "Analyzed { alerts_generated: 0 }");
  const auto entries = ring_->drain();
  ASSERT_GE(entries.size(), 2u);  // the failed tick recorded nothing
  EXPECT_TRUE(entries[0].flagged);
  EXPECT_EQ(entries[0].outcome, activity::ActivityOutcome::Captured);
  EXPECT_FALSE(entries[0].category);
  EXPECT_FALSE(entries[1].flagged);
  EXPECT_EQ(wake_signals(), 1u);
}

TEST_F(SchedulerTest, ATickCutOffByAnAbortEndsQuietly) {
  store_config(config());
  store_key();
  auto stuck = std::make_shared<CancelledAsFailureCapturer>();
  auto in = inputs();
  in.capturer = stuck;
  auto task = runtime_->spawn(scheduler_run(std::move(in), options_));
  ASSERT_TRUE(eventually([&] { return stuck->entered.load(); }));
  task.abort();
  ASSERT_TRUE(ended_within(task, 2s));
  EXPECT_TRUE(task.outcome()->cancelled()) << task.outcome()->describe();
  EXPECT_TRUE(log_.with_message("scheduler tick failed").empty());
}

// The back-off is the provider's retry-after up to the bound: a retry-after
// of 2^32-1 s would otherwise put the scheduler to sleep for 136 years.
TEST_F(SchedulerTest, RateLimitWaitsRetryAfterUpToTheBoundThenTheRegularDelay) {
  EXPECT_EQ(SchedulerOptions{}.max_rate_limit_backoff, 3600s);
  struct Case {
    const char* retry_after;
    seconds bound;
    seconds waited;
  };
  const Case cases[] = {{"120", 3600s, 120s}, {"4294967295", 7s, 7s}};
  store_config(config());  // 12:00 is inside 08:00-20:00: active cadence 60 s
  store_key();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry_after);
    options_.max_rate_limit_backoff = c.bound;
    llm_.enqueue(fake_llm::rate_limited(c.retry_after));
    llm_.set_handler([](const testing::RecordedRequest&) { return fake_llm::openai_reply(judgment_flagging({})); });
    auto [tx, rx] = rt::channel<rt::Signal>(4);
    stop_tx_ = std::move(tx);
    stop_rx_ = std::move(rx);
    log_.clear();
    const std::size_t requests_before = llm_.request_count();
    const std::size_t sleeps_before = time_->sleeps().size();
    const int captures_before = capturer_->count();
    auto task = start();
    ASSERT_TRUE(log_.wait_for("scheduler tick complete", 1));
    ASSERT_TRUE(stop_tx_.try_send(rt::Signal{}));
    ASSERT_TRUE(ended_within(task, 2s));

    const auto sleeps = time_->sleeps();
    ASSERT_GE(sleeps.size(), sleeps_before + 3);
    EXPECT_EQ(sleeps[sleeps_before], 60s);
    EXPECT_EQ(sleeps[sleeps_before + 1], c.waited);  // the back-off
    EXPECT_EQ(sleeps[sleeps_before + 2], 60s);       // then the regular delay before the next tick
    const auto warned = log_.with_message("LLM rate limited; scheduler will back off");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("retry_after_seconds"), std::to_string(c.waited.count()));
    // Only the tick after the back-off is reported complete.
    const auto complete = log_.with_message("scheduler tick complete");
    EXPECT_EQ(complete[0].field("outcome"), "Analyzed { alerts_generated: 0 }");
    EXPECT_EQ(llm_.request_count(), requests_before + 2);
    EXPECT_GE(capturer_->count(), captures_before + 2);
  }
}

TEST_F(SchedulerTest, ShutdownDuringBackoffEndsAtOnce) {
  options_.max_rate_limit_backoff = 36000s;
  store_config(config());
  store_key();
  llm_.enqueue(fake_llm::rate_limited("36000"));  // ten virtual hours, 36 s real
  auto task = start();
  ASSERT_TRUE(eventually([&] { return time_->sleeps().size() >= 2; }));
  ASSERT_TRUE(stop_tx_.try_send(rt::Signal{}));
  ASSERT_TRUE(ended_within(task, 2s));
  EXPECT_TRUE(task.outcome()->returned());
  EXPECT_EQ(time_->sleeps()[1], 36000s);
  EXPECT_EQ(log_.with_message("scheduler received shutdown during backoff").size(), 1u);
  EXPECT_EQ(log_.with_message("scheduler received shutdown signal").size(), 0u);
  EXPECT_EQ(log_.with_message("scheduler tick complete").size(), 0u);
}

TEST_F(SchedulerTest, ConfigAppliedCutsTheWaitShortWithoutATick) {
  auto cfg = config();
  cfg.cadence = {36000, 36000};
  store_config(cfg);
  store_key();
  auto task = start();
  ASSERT_TRUE(eventually([&] { return time_->sleeps().size() >= 1; }));
  cfg.cadence = {7200, 7200};
  store_config(cfg);
  // The wait on the notification may not be registered yet; notify until seen.
  ASSERT_TRUE(eventually([&] {
    applied_.notify_waiters();
    return !log_.with_message("scheduler woken by config apply; recomputing delay").empty();
  }));
  ASSERT_TRUE(eventually([&] { return time_->sleeps().size() >= 2; }));
  ASSERT_TRUE(stop_tx_.try_send(rt::Signal{}));
  ASSERT_TRUE(ended_within(task, 2s));
  EXPECT_EQ(time_->sleeps()[1], 7200s);
  EXPECT_EQ(capturer_->count(), 0);
  EXPECT_EQ(log_.with_message("scheduler received shutdown signal").size(), 1u);
}

// Cadence 0 on a paused policy, real clock and timers: the minimum wait keeps
// the task from spinning. This test runs for five real seconds.
TEST_F(SchedulerTest, PausedWithCadenceZeroUsesNoMeasurableCpu) {
  auto cfg = config();
  cfg.cadence = {0, 0};
  cfg.collection_enabled = false;
  store_config(cfg);
  store_key();
  options_.time = system_time_source();

  const auto cpu_seconds = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  const double cpu_before = cpu_seconds();
  auto task = start();
  std::this_thread::sleep_for(5s);
  const double used = cpu_seconds() - cpu_before;
  ASSERT_TRUE(stop_tx_.try_send(rt::Signal{}));
  ASSERT_TRUE(ended_within(task, 2s));

  EXPECT_LT(used, 0.25) << "CPU seconds over 5 s";
  const auto entries = ring_->drain();
  EXPECT_GE(entries.size(), 3u);  // it did tick, about once a second
  EXPECT_LE(entries.size(), 6u);
}

}  // namespace
}  // namespace vellmark::core::scheduler
