#pragma once
// The scheduler: the service's capture -> judge -> alert cycle.
//
// One long-running task. It waits its delay (the policy's active or idle
// cadence, 30 s while no policy can be read), then runs one tick: read the
// policy and the BYOK key afresh, honour the pause switch and the weekly
// schedule, take a screenshot, have the parent's LLM provider judge it, and
// seal and queue one alert per flagged category, waking alert dispatch once
// (a wake never waits: when the channel is full a pass is pending anyway).
// After a rate limit it waits the provider's retry-after (at most
// max_rate_limit_backoff) before the regular delay. It stops on a message
// on (or the close of) its shutdown channel; a newly applied policy cuts a
// wait short. Nothing inside a tick ends the task: failures are logged and
// the next tick runs. An abort ends it at its next wait, a tick in progress
// included, without a word.
//
//   scheduler_run(SchedulerInputs{...})   the task body (spawn it)
//
// Log target "vellmark_core::scheduler". The BYOK key is never logged: the
// provider cuts it out of its error texts and of the judgment's texts.

#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/activity.h"
#include "core/policy_config.h"
#include "crypto/wiped_array.h"
#include "endpoint/error_chain.h"
#include "endpoint/llm/llm.h"
#include "endpoint/rfc3339.h"
#include "endpoint/runtime/channel.h"
#include "endpoint/runtime/notify.h"
#include "endpoint/storage.h"
#include "endpoint/uuid.h"
#include "helper/capture.h"

namespace vellmark::core::scheduler {

using activity::TickOutcome;
using endpoint::rfc3339::UtcTime;
using policy_config::PlaintextConfig;
using policy_config::TimeOfDay;
using policy_config::WeeklySchedule;

// A date and time on the PC's local wall clock.
using LocalTime = std::chrono::local_time<std::chrono::nanoseconds>;

// Where the scheduler reads the time and how it waits. Tests give their own
// so that days of waiting pass in milliseconds.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // The current UTC time.
  virtual UtcTime now_utc() const = 0;
  // The current local wall-clock time (the operating system's time zone).
  virtual LocalTime now_local() const = 0;
  // Suspends for `duration`. Throws operation_aborted when cancelled.
  virtual asio::awaitable<void> sleep(std::chrono::nanoseconds duration) const = 0;
};

// The system clock, the OS time zone (localtime_r) and the runtime's timers.
std::shared_ptr<const TimeSource> system_time_source();

// What the task is handed at spawn; it owns all of it.
struct SchedulerInputs {
  std::shared_ptr<helper::Capturer> capturer;          // one capture per tick that gets that far
  endpoint::storage::Storage state;                    // state.db: the stored policy
  endpoint::storage::Storage alerts;                   // alerts_pending.db: the queue
  endpoint::runtime::Sender<endpoint::runtime::Signal> alert_wake;  // one signal per tick that queued
  std::shared_ptr<activity::ActivityRing> activity;    // one entry per tick that yields one
  endpoint::runtime::Notify config_applied;            // cuts a wait short
  endpoint::runtime::Receiver<endpoint::runtime::Signal> shutdown;  // a message or the close ends the task
  crypto::WipedArray<32> family_key;                   // seals the alert bodies; wipes itself
  endpoint::uuid::Uuid endpoint_id;                    // endpoint_id of every alert
};

// The waits and clocks; the defaults are production's.
struct SchedulerOptions {
  // The wait while no policy can be read.
  std::chrono::seconds bootstrap_delay{30};
  // The shortest wait between ticks, so that a cadence of 0 cannot spin.
  std::chrono::seconds min_delay{1};
  // The longest back-off after a rate limit: a provider's retry-after may
  // ask for up to 2^32-1 s, and a scheduler asleep for years would still
  // look healthy.
  std::chrono::seconds max_rate_limit_backoff{3600};
  std::shared_ptr<const TimeSource> time = system_time_source();
  // Passed to build_provider (tests shorten the HTTP time-out here).
  endpoint::llm::ProviderOptions provider;
};

// The task body. Returns when shut down; never fails.
asio::awaitable<void> scheduler_run(SchedulerInputs inputs, SchedulerOptions options = {});

// The stored policy (key `last_config_plaintext`); nothing when none was
// stored. Fails with "read last config from state DB" or "decode stored
// plaintext config" around the cause.
asio::awaitable<Result<std::optional<PlaintextConfig>>> load_last_config(endpoint::storage::Storage state);

// "H:M" as a time of day (seconds zero): both sides of the first ':' unsigned
// decimal (one leading '+' allowed), hour < 24, minute < 60. Nothing for any
// other text ("24:00", "12:30:00", "1230", "").
std::optional<TimeOfDay> parse_hhmm(std::string_view text);

// The time of day of a local date-time (full precision).
TimeOfDay local_time_of_day(LocalTime t);

// Whether `now`, cut to the minute, lies in the active hours [start, end)
// given as two "H:M" texts (a text that does not parse counts as 00:00). A
// start after the end runs past midnight; a start equal to the end never
// holds.
bool in_active_hours(const std::pair<std::string, std::string>& active_hours, LocalTime now);

// Whether `now` lies in one of today's windows, or in the part after
// midnight of one of yesterday's windows that run past midnight (`to` at or
// before `from`; `from` equal to `to` covers 24 hours).
bool in_schedule(const WeeklySchedule& schedule, LocalTime now);

// The wait before the next tick: the policy's active cadence inside the
// active hours, else its idle cadence; the bootstrap delay when no policy is
// stored or it cannot be read (that is logged). Never below min_delay.
asio::awaitable<std::chrono::seconds> next_delay(const SchedulerInputs& inputs, const SchedulerOptions& options);

// One tick: its outcome, or the failure that ended it (texts as logged in
// "scheduler tick failed"). Alerts queued before a failure stay queued.
asio::awaitable<Result<TickOutcome>> run_tick(SchedulerInputs& inputs, const SchedulerOptions& options);

// The UTC time of a capture stamped `captured_at_ms` (milliseconds since
// the Unix epoch); `fallback` when that lies outside the representable range.
UtcTime capture_time(std::uint64_t captured_at_ms, UtcTime fallback);

}  // namespace vellmark::core::scheduler
