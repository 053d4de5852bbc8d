#include "core/activity.h"

#include <fmt/format.h>

namespace vellmark::core::activity {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

std::string to_text(const TickOutcome& outcome) {
  return std::visit(
      Overloaded{
          [](const tick::NoConfig&) -> std::string { return "NoConfig"; },
          [](const tick::NoByokKey&) -> std::string { return "NoByokKey"; },
          [](const tick::Analyzed& a) -> std::string {
            return fmt::format("Analyzed {{ alerts_generated: {} }}", a.alerts_generated);
          },
          [](const tick::RateLimited& r) -> std::string {
            return fmt::format("RateLimited {{ retry_after_seconds: {} }}", r.retry_after_seconds);
          },
          [](const tick::NoActiveSession&) -> std::string { return "NoActiveSession"; },
          [](const tick::Paused&) -> std::string { return "Paused"; },
          [](const tick::OffHours&) -> std::string { return "OffHours"; },
      },
      outcome);
}

void json_write(endpoint::json::Writer& w, ActivityOutcome outcome) { w.string(wire_name(outcome)); }

const char* wire_name(ActivityOutcome outcome) {
  switch (outcome) {
    case ActivityOutcome::Captured: return "captured";
    case ActivityOutcome::Paused: return "paused";
    case ActivityOutcome::OffHours: return "off_hours";
  }
  return "captured";
}

std::optional<ActivityEntry> entry_for(const TickOutcome& outcome, UtcTime at) {
  if (const auto* analyzed = std::get_if<tick::Analyzed>(&outcome)) {
    return ActivityEntry{at, analyzed->alerts_generated > 0, std::nullopt, ActivityOutcome::Captured};
  }
  if (std::holds_alternative<tick::Paused>(outcome)) {
    return ActivityEntry{at, false, "__paused", ActivityOutcome::Paused};
  }
  if (std::holds_alternative<tick::OffHours>(outcome)) {
    return ActivityEntry{at, false, "__off_hours", ActivityOutcome::OffHours};
  }
  return std::nullopt;
}

void ActivityRing::push_activity(ActivityEntry entry) {
  std::lock_guard lock(mutex_);
  while (entries_.size() >= kCapacity) entries_.pop_front();
  entries_.push_back(std::move(entry));
}

std::optional<UtcTime> ActivityRing::newest_at() const {
  std::lock_guard lock(mutex_);
  if (entries_.empty()) return std::nullopt;
  return entries_.back().at;
}

std::vector<ActivityEntry> ActivityRing::drain() {
  std::deque<ActivityEntry> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(entries_);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

}  // namespace vellmark::core::activity
