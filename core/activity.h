#pragma once
// The result of one scheduler tick, and the ring of recent activity that the
// heartbeat reports.
//
// Only ticks a parent cares about become entries: an analysed screenshot, a
// paused tick and an off-hours tick. The ring keeps the newest 256; the
// scheduler pushes, the heartbeat drains and sends the entries in their wire
// form:
//
//   {"at":"2026-03-01T08:15:02.250Z","flagged":true,"category":null,"outcome":"captured"}
//
// (`category` null when the entry has none, `outcome` left out when it has
// none).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "endpoint/json/values.h"
#include "endpoint/rfc3339.h"

namespace vellmark::core::activity {

using UtcTime = endpoint::rfc3339::UtcTime;

namespace tick {
struct NoConfig {};
struct NoByokKey {};
struct Analyzed {
  std::uint64_t alerts_generated = 0;
};
struct RateLimited {
  std::uint32_t retry_after_seconds = 0;
};
struct NoActiveSession {};
struct Paused {};
struct OffHours {};
}  // namespace tick

using TickOutcome = std::variant<tick::NoConfig, tick::NoByokKey, tick::Analyzed, tick::RateLimited,
                                 tick::NoActiveSession, tick::Paused, tick::OffHours>;

// "NoConfig", "Analyzed { alerts_generated: 2 }", "RateLimited { retry_after_seconds: 120 }".
std::string to_text(const TickOutcome& outcome);

enum class ActivityOutcome : std::uint8_t { Captured = 0, Paused = 1, OffHours = 2 };

// "captured", "paused", "off_hours".
const char* wire_name(ActivityOutcome outcome);

struct ActivityEntry {
  UtcTime at;
  bool flagged = false;
  std::optional<std::string> category;
  std::optional<ActivityOutcome> outcome;

  friend bool operator==(const ActivityEntry&, const ActivityEntry&) = default;
};

// --- wire form -------------------------------------------------------------

void json_write(endpoint::json::Writer& w, ActivityOutcome outcome);

constexpr auto json_record(endpoint::json::Tag<ActivityEntry>) {
  namespace json = endpoint::json;
  return json::record("ActivityEntry", json::field("at", &ActivityEntry::at),
                      json::field("flagged", &ActivityEntry::flagged),
                      json::field("category", &ActivityEntry::category),
                      json::field("outcome", &ActivityEntry::outcome, json::kOmitWhenAbsent));
}

// The entry a tick's outcome yields, stamped `at`; none for outcomes that are
// not reported (no configuration, no key, rate limit, no session).
std::optional<ActivityEntry> entry_for(const TickOutcome& outcome, UtcTime at);

// Shared between the scheduler and the heartbeat; each call holds the lock
// only for its own copy, push or drain.
class ActivityRing {
 public:
  static constexpr std::size_t kCapacity = 256;

  // Appends the entry, dropping the oldest when the ring is full.
  void push_activity(ActivityEntry entry);
  // The time of the newest entry, none when the ring is empty.
  std::optional<UtcTime> newest_at() const;
  // Every entry, oldest first; the ring is left empty.
  std::vector<ActivityEntry> drain();

 private:
  mutable std::mutex mutex_;
  std::deque<ActivityEntry> entries_;
};

}  // namespace vellmark::core::activity
