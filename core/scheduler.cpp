#include "core/scheduler.h"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <ctime>
#include <exception>
#include <limits>
#include <set>
#include <span>
#include <tuple>
#include <variant>
#include <vector>

#include "core/alert.h"
#include "core/alert_queue.h"
#include "crypto/random.h"
#include "endpoint/keys.h"
#include "endpoint/log/log.h"
#include "endpoint/prompt.h"
#include "endpoint/runtime/select.h"
#include "endpoint/runtime/task.h"
#include "endpoint/runtime/timer.h"
#include "endpoint/text/utf8.h"

namespace vellmark::core::scheduler {

namespace {

namespace runtime = endpoint::runtime;
namespace storage = endpoint::storage;
namespace llm = endpoint::llm;
namespace tick = activity::tick;
using namespace std::chrono_literals;

constexpr endpoint::log::Logger kLog{"vellmark_core::scheduler"};
constexpr std::string_view kConfigKey = "last_config_plaintext";

class SystemTimeSource final : public TimeSource {
 public:
  UtcTime now_utc() const override { return endpoint::rfc3339::now(); }

  LocalTime now_local() const override {
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    std::chrono::seconds offset{0};
    if (localtime_r(&seconds, &local) != nullptr) offset = std::chrono::seconds(local.tm_gmtoff);
    return LocalTime((now + offset).time_since_epoch());
  }

  asio::awaitable<void> sleep(std::chrono::nanoseconds duration) const override {
    co_await runtime::sleep_for(duration);
  }
};

// Ordering of times of day, leap seconds (nanosecond >= 1 s) included.
auto as_tuple(const TimeOfDay& t) { return std::tie(t.hour, t.minute, t.second, t.nanosecond); }
bool before(const TimeOfDay& a, const TimeOfDay& b) { return as_tuple(a) < as_tuple(b); }
bool at_or_after(const TimeOfDay& a, const TimeOfDay& b) { return !before(a, b); }

// Unsigned decimal digits with at most one leading '+', fitting 32 bits.
std::optional<std::uint32_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

const std::vector<policy_config::TimeWindow>& windows_of(const WeeklySchedule& s, std::chrono::weekday day) {
  switch (day.c_encoding()) {
    case 0: return s.sunday;
    case 1: return s.monday;
    case 2: return s.tuesday;
    case 3: return s.wednesday;
    case 4: return s.thursday;
    case 5: return s.friday;
    default: return s.saturday;
  }
}

// The BYOK key, cleansed when it goes.
struct SecretText {
  std::string text;
  SecretText() = default;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { crypto::wipe(text); }
};

// The key slot `byok_api_key`: nothing when absent; an error when it cannot
// be read or is not UTF-8.
Result<bool> read_byok_key(SecretText& out) {
  auto slot = endpoint::keys::read_slot(endpoint::keys::kByokApiKey);
  if (!slot) return std::unexpected(Error("load BYOK key: " + slot.error().display()));
  if (!*slot) return false;
  std::vector<std::uint8_t>& bytes = **slot;
  if (auto utf8 = endpoint::text::check_utf8(std::span<const std::uint8_t>(bytes)); !utf8) {
    crypto::wipe(bytes);
    return std::unexpected(
        Error("load BYOK key: " + endpoint::EndpointError::config(utf8.error().message()).display()));
  }
  out.text.assign(bytes.begin(), bytes.end());
  crypto::wipe(bytes);
  return true;
}

// Asks alert dispatch for a pass, never waiting: a full channel already
// holds a wake that guarantees one, so captures go on while delivery is
// slow.
void wake_alert_dispatch(const runtime::Sender<runtime::Signal>& alert_wake) {
  const auto sent = alert_wake.try_send(runtime::Signal{});
  if (sent) return;
  if (sent.error() == runtime::TrySendError::Full) {
    kLog.debug("alert_wake full; a delivery pass is already pending");
    return;
  }
  kLog.warn("alert_wake send failed; dispatcher gone?", {{"error", "channel closed"}});
}

// The back-off after a rate limit: the provider's retry-after, at most the
// bound (a negative bound counts as 0).
std::uint32_t backoff_seconds(std::uint32_t retry_after_s, std::chrono::seconds bound) {
  const auto limit = std::clamp<std::chrono::seconds::rep>(bound.count(), 0, std::numeric_limits<std::uint32_t>::max());
  return static_cast<std::uint32_t>(std::min<std::chrono::seconds::rep>(retry_after_s, limit));
}

// One alert for one flagged category, sealed and queued.
asio::awaitable<Result<void>> queue_alert(const SchedulerInputs& inputs, const PlaintextConfig& config,
                                          const llm::FlaggedCategory& item, UtcTime captured_at,
                                          const std::string& summary) {
  const endpoint::uuid::Uuid id = endpoint::uuid::generate_v4();
  const alert::AlertBody body{captured_at, item.id, alert::category_label(config.taxonomy.categories, item.id),
                              item.reason, summary};
  auto sealed = alert::seal_alert_body(crypto::envelope::FamilyKey(inputs.family_key), id, body);
  if (!sealed) co_return std::unexpected(Error(sealed.error().display()).context("encrypt alert body"));

  alert::Alert record{id, inputs.endpoint_id, captured_at, alert::SeverityBucket::Urgent, std::move(*sealed), {}};
  if (auto queued = co_await alert::enqueue(inputs.alerts, std::move(record)); !queued) {
    co_return std::unexpected(queued.error().to_error().context("enqueue alert"));
  }
  const std::string alert_id = endpoint::uuid::to_string(id);
  kLog.info("alert generated", {{"alert_id", alert_id}, {"category", item.id}, {"reason", item.reason}});
  co_return Result<void>();
}

// The tick after the capture: judge the screenshot and queue its alerts.
asio::awaitable<Result<TickOutcome>> analyze_and_alert(const SchedulerInputs& inputs, const SchedulerOptions& options,
                                                       const PlaintextConfig& config, std::string_view api_key,
                                                       const helper::Screenshot& shot) {
  const UtcTime captured_at = capture_time(shot.captured_at_ms, options.time->now_utc());

  const auto& categories = config.taxonomy.categories;
  std::vector<std::string> ids;
  ids.reserve(categories.size());
  for (const auto& c : categories) ids.push_back(c.id);
  const std::string user_text = endpoint::prompt::build_user_text(categories);
  const nlohmann::json schema = endpoint::prompt::response_schema(ids);

  const auto executor = co_await asio::this_coro::executor;
  auto provider = llm::build_provider(config.byok, api_key, executor, options.provider);
  if (!provider) co_return std::unexpected(std::move(provider.error()).context("build LLM client"));

  const llm::AnalysisRequest request{schema, shot.png, endpoint::prompt::SYSTEM_PROMPT, user_text};
  auto judged = co_await (*provider)->analyze(request);
  if (!judged) {
    if (judged.error().kind == llm::LlmError::Kind::RateLimited) {
      const std::uint32_t seconds = backoff_seconds(judged.error().retry_after_s, options.max_rate_limit_backoff);
      kLog.warn("LLM rate limited; scheduler will back off", {{"retry_after_seconds", seconds}});
      co_return tick::RateLimited{seconds};
    }
    co_return std::unexpected(Error("LLM analyze: " + judged.error().display()));
  }
  kLog.debug("LLM inference complete", {{"input_tokens", judged->input_tokens},
                                        {"output_tokens", judged->output_tokens},
                                        {"latency_ms", judged->latency_ms}});

  const std::set<std::string, std::less<>> id_set(ids.begin(), ids.end());
  const auto flagged = llm::flagged_category_filter(judged->judgment, id_set);
  const std::string summary = llm::screen_summary(judged->judgment);

  std::uint64_t queued = 0;
  for (const auto& item : flagged) {
    auto one = co_await queue_alert(inputs, config, item, captured_at, summary);
    if (!one) co_return std::unexpected(std::move(one.error()));
    ++queued;
  }
  if (queued > 0) wake_alert_dispatch(inputs.alert_wake);
  co_return tick::Analyzed{queued};
}

Result<std::optional<PlaintextConfig>> decode_stored_config(endpoint::EndpointResult<std::optional<std::string>> stored) {
  if (!stored) return std::unexpected(stored.error().to_error().context("read last config from state DB"));
  if (!*stored) return std::optional<PlaintextConfig>();
  auto config = policy_config::plaintext_config_from_json(**stored);
  if (!config) return std::unexpected(Error(config.error().message()).context("decode stored plaintext config"));
  return std::optional<PlaintextConfig>(std::move(*config));
}

// Runs one tick; an exception (other than the task's cancellation) counts
// as a failed tick, so the loop goes on.
asio::awaitable<Result<TickOutcome>> guarded_tick(SchedulerInputs& inputs, const SchedulerOptions& options) {
  std::exception_ptr error;
  try {
    co_return co_await run_tick(inputs, options);
  } catch (...) {
    error = std::current_exception();
  }
  if (runtime::is_cancellation(error)) std::rethrow_exception(error);
  co_return std::unexpected(Error("scheduler tick raised an exception: " + runtime::exception_message(error)));
}

}  // namespace

std::shared_ptr<const TimeSource> system_time_source() {
  static const auto source = std::make_shared<const SystemTimeSource>();
  return source;
}

asio::awaitable<void> scheduler_run(SchedulerInputs inputs, SchedulerOptions options) {
  for (;;) {
    const std::chrono::seconds delay = co_await next_delay(inputs, options);
    const auto woke = co_await runtime::select(options.time->sleep(delay), inputs.config_applied.wait(),
                                               runtime::recv(inputs.shutdown));
    if (woke.index() == 1) {
      kLog.info("scheduler woken by config apply; recomputing delay");
      continue;
    }
    if (woke.index() == 2) {
      kLog.info("scheduler received shutdown signal");
      co_return;
    }

    const Result<TickOutcome> result = co_await guarded_tick(inputs, options);
    if (!result) {
      // A wait cut off by the task's abort may come back as a failure value
      // ("Operation canceled"): the service is stopping, nothing failed.
      co_await runtime::throw_if_aborted();
      kLog.warn("scheduler tick failed", {{"error", result.error().one_line()}});
      continue;
    }
    if (auto entry = activity::entry_for(*result, options.time->now_utc())) {
      inputs.activity->push_activity(std::move(*entry));
    }
    if (const auto* limited = std::get_if<tick::RateLimited>(&*result)) {
      const auto backoff = co_await runtime::select(
          options.time->sleep(std::chrono::seconds(limited->retry_after_seconds)), runtime::recv(inputs.shutdown));
      if (backoff.index() == 1) {
        kLog.info("scheduler received shutdown during backoff");
        co_return;
      }
      continue;
    }
    if (kLog.enabled(endpoint::log::Level::Debug)) {
      kLog.debug("scheduler tick complete", {{"outcome", activity::to_text(*result)}});
    }
  }
}

asio::awaitable<Result<std::optional<PlaintextConfig>>> load_last_config(storage::Storage state) {
  std::string key(kConfigKey);
  auto stored = co_await storage::kv_get(std::move(state), std::move(key));
  co_return decode_stored_config(std::move(stored));
}

std::optional<TimeOfDay> parse_hhmm(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto hour = parse_unsigned(text.substr(0, colon));
  const auto minute = parse_unsigned(text.substr(colon + 1));
  if (!hour || !minute || *hour >= 24 || *minute >= 60) return std::nullopt;
  return TimeOfDay{*hour, *minute, 0, 0};
}

TimeOfDay local_time_of_day(LocalTime t) {
  const auto midnight = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::hh_mm_ss<std::chrono::nanoseconds> parts(t - midnight);
  return TimeOfDay{static_cast<std::uint32_t>(parts.hours().count()),
                   static_cast<std::uint32_t>(parts.minutes().count()),
                   static_cast<std::uint32_t>(parts.seconds().count()),
                   static_cast<std::uint32_t>(parts.subseconds().count())};
}

bool in_active_hours(const std::pair<std::string, std::string>& active_hours, LocalTime now) {
  const TimeOfDay start = parse_hhmm(active_hours.first).value_or(TimeOfDay{});
  const TimeOfDay end = parse_hhmm(active_hours.second).value_or(TimeOfDay{});
  TimeOfDay minute = local_time_of_day(now);
  minute.second = 0;
  minute.nanosecond = 0;
  if (before(start, end)) return at_or_after(minute, start) && before(minute, end);
  if (before(end, start)) return at_or_after(minute, start) || before(minute, end);
  return false;
}

bool in_schedule(const WeeklySchedule& schedule, LocalTime now) {
  const std::chrono::weekday today{std::chrono::floor<std::chrono::days>(now)};
  const std::chrono::weekday yesterday = today - std::chrono::days(1);
  const TimeOfDay time = local_time_of_day(now);
  for (const auto& w : windows_of(schedule, today)) {
    if (before(w.from, w.to)) {
      if (at_or_after(time, w.from) && before(time, w.to)) return true;
    } else if (at_or_after(time, w.from)) {
      return true;
    }
  }
  for (const auto& w : windows_of(schedule, yesterday)) {
    if (!before(w.from, w.to) && before(time, w.to)) return true;
  }
  return false;
}

asio::awaitable<std::chrono::seconds> next_delay(const SchedulerInputs& inputs, const SchedulerOptions& options) {
  std::chrono::seconds delay = options.bootstrap_delay;
  auto config = co_await load_last_config(inputs.state);
  if (!config) {
    kLog.warn("read config for cadence failed; using bootstrap tick", {{"error", config.error().one_line()}});
  } else if (*config) {
    const auto& cadence = (*config)->cadence;
    const bool active = in_active_hours((*config)->active_hours, options.time->now_local());
    delay = std::chrono::seconds(active ? cadence.active_seconds : cadence.idle_seconds);
  }
  co_return std::max(delay, options.min_delay);
}

asio::awaitable<Result<TickOutcome>> run_tick(SchedulerInputs& inputs, const SchedulerOptions& options) {
  auto loaded = co_await load_last_config(inputs.state);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!*loaded) co_return tick::NoConfig{};
  const PlaintextConfig& config = **loaded;

  SecretText api_key;
  auto have_key = read_byok_key(api_key);
  if (!have_key) co_return std::unexpected(std::move(have_key.error()));
  if (!*have_key) co_return tick::NoByokKey{};

  if (!config.collection_enabled) co_return tick::Paused{};
  if (!config.schedule.empty() && !in_schedule(config.schedule, options.time->now_local())) {
    co_return tick::OffHours{};
  }

  auto shot = co_await inputs.capturer->capture();
  if (!shot) {
    if (shot.error().kind() == helper::CaptureError::Kind::NoActiveSession) co_return tick::NoActiveSession{};
    co_return std::unexpected(Error("capture: " + shot.error().display()));
  }
  co_return co_await analyze_and_alert(inputs, options, config, api_key.text, *shot);
}

UtcTime capture_time(std::uint64_t captured_at_ms, UtcTime fallback) {
  constexpr std::uint64_t kLargestMs =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000);
  if (captured_at_ms > kLargestMs) return fallback;
  return UtcTime(std::chrono::milliseconds(static_cast<std::int64_t>(captured_at_ms)));
}

}  // namespace vellmark::core::scheduler
