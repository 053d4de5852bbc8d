#include "core/activity.h"

#include <gtest/gtest.h>

#include <thread>

namespace vellmark::core::activity {
namespace {

UtcTime at_second(int s) { return UtcTime(std::chrono::seconds(s)); }

TEST(TickOutcome, TextForms) {
  EXPECT_EQ(to_text(tick::NoConfig{}), "NoConfig");
  EXPECT_EQ(to_text(tick::NoByokKey{}), "NoByokKey");
  EXPECT_EQ(to_text(tick::Analyzed{2}), "Analyzed { alerts_generated: 2 }");
  EXPECT_EQ(to_text(tick::RateLimited{120}), "RateLimited { retry_after_seconds: 120 }");
  EXPECT_EQ(to_text(tick::NoActiveSession{}), "NoActiveSession");
  EXPECT_EQ(to_text(tick::Paused{}), "Paused");
  EXPECT_EQ(to_text(tick::OffHours{}), "OffHours");
}

TEST(ActivityEntry, OnlyReportedOutcomesYieldEntries) {
  const auto t = at_second(7);
  EXPECT_EQ(entry_for(tick::Analyzed{0}, t),
            (ActivityEntry{t, false, std::nullopt, ActivityOutcome::Captured}));
  // Three alerts make one flagged entry, not three.
  EXPECT_EQ(entry_for(tick::Analyzed{3}, t),
            (ActivityEntry{t, true, std::nullopt, ActivityOutcome::Captured}));
  EXPECT_EQ(entry_for(tick::Paused{}, t), (ActivityEntry{t, false, "__paused", ActivityOutcome::Paused}));
  EXPECT_EQ(entry_for(tick::OffHours{}, t),
            (ActivityEntry{t, false, "__off_hours", ActivityOutcome::OffHours}));
  for (const TickOutcome& none : {TickOutcome{tick::NoConfig{}}, TickOutcome{tick::NoByokKey{}},
                                  TickOutcome{tick::RateLimited{5}},
                                  TickOutcome{tick::NoActiveSession{}}}) {
    EXPECT_FALSE(entry_for(none, t)) << to_text(none);
  }
  EXPECT_STREQ(wire_name(ActivityOutcome::OffHours), "off_hours");
}

TEST(ActivityRing, KeepsTheNewest256InOrderAndDrainsEmpty) {
  ActivityRing ring;
  EXPECT_FALSE(ring.newest_at());
  for (int i = 0; i < 300; ++i) ring.push_activity({at_second(i), false, std::nullopt, std::nullopt});
  EXPECT_EQ(ring.newest_at(), at_second(299));
  const auto drained = ring.drain();
  ASSERT_EQ(drained.size(), 256u);
  EXPECT_EQ(drained.front().at, at_second(44));
  EXPECT_EQ(drained.back().at, at_second(299));
  EXPECT_TRUE(ring.drain().empty());
  EXPECT_FALSE(ring.newest_at());
}

TEST(ActivityRing, ConcurrentPushAndDrainLoseNothing) {
  ActivityRing ring;
  constexpr int kPushes = 200;  // below the capacity, so nothing is dropped
  std::size_t drained = 0;
  std::thread pusher([&] {
    for (int i = 0; i < kPushes; ++i) ring.push_activity({at_second(i), true, std::nullopt, std::nullopt});
  });
  for (int i = 0; i < 50; ++i) drained += ring.drain().size();
  pusher.join();
  drained += ring.drain().size();
  EXPECT_EQ(drained, static_cast<std::size_t>(kPushes));
}

}  // namespace
}  // namespace vellmark::core::activity
