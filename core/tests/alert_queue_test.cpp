/*
 * Tests the pending-alert queue from end to end. An alert is turned into a queue row, stored
 * through the async enqueue, and then read back by fetch_ready next to a hand-written row whose
 * payload is not an alert. The runtime's block_on drives each async step to completion, so the
 * store has to be opened before enqueue and fetch_ready run against it.
 */
#include "core/alert_queue.h"

#include <gtest/gtest.h>

#include <chrono>

#include "endpoint/runtime/runtime.h"
#include "endpoint/tests/store_test_env.h"

namespace vellmark::core::alert {
namespace {

using namespace std::chrono_literals;

// Builds an Urgent alert with a fixed endpoint id, fixed content bytes and one delivery hint, so
// that only the id and the timestamp vary.
Alert alert_at(std::string_view id, UtcTime timestamp) {
  return Alert{endpoint::uuid::parse(id).value(),
               endpoint::uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e").value(),
               timestamp,
               SeverityBucket::Urgent,
               {2, 0, 255},
               {{"push", "parent-1", std::nullopt, "look"}}};
}

TEST(AlertQueue, QueuedAlertReadsBackEqualAndABrokenRowDoesNotStopIt) {
  endpoint::StoreTestEnv env;
  auto rt = endpoint::runtime::Runtime::multi_thread(2);
  ASSERT_TRUE(rt.has_value());
  auto& runtime = **rt;
  auto queue = runtime.block_on(endpoint::storage::storage_open(runtime.blocking_pool(),
                                                                "alerts_pending.db"));
  ASSERT_TRUE(queue.has_value()) << queue.error().display();

  // 1.5 s before the epoch second 1797422400: the column keeps whole seconds
  // towards the past.
  const UtcTime captured = UtcTime(std::chrono::sys_seconds(std::chrono::seconds(1'797'422'400))) - 1500ms;
  const Alert alert = alert_at("67e55044-10b1-426f-9247-bb680e5fe0c8", captured);
  // captured is 1'797'422'398.5 seconds, so keeping whole seconds towards the past stores
  // 1'797'422'398; the Urgent bucket is stored as severity 1.
  const auto entry = queue_entry(alert);
  EXPECT_EQ(entry.id, "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(entry.timestamp, 1'797'422'398);
  EXPECT_EQ(entry.severity, 1);
  EXPECT_EQ(entry.payload, alert_to_json(alert));

  ASSERT_TRUE(runtime.block_on(enqueue(*queue, alert)));
  // This row is already due at timestamp 0, but its payload has a number where an alert has a UUID
  // string, so fetch_ready has to pass over it without failing the whole read.
  ASSERT_TRUE(endpoint::alerts_queue::enqueue_blocking(
      *queue, {"00000000-0000-4000-8000-000000000000", 0, 1, "{\"id\":1}"}, 0));

  // Rows are asked for as due at the clock plus five seconds, with at most 32 rows returned.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() + 5;
  const auto due = runtime.block_on(fetch_ready(*queue, now, 32));
  ASSERT_TRUE(due.has_value()) << due.error().display();
  // Only the decodable alert comes back, with zero attempts.
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ((*due)[0].id, "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ((*due)[0].attempts, 0);
  // The alert still compares equal despite its half second, because the payload keeps the full
  // timestamp and only the timestamp column was rounded.
  EXPECT_EQ((*due)[0].alert, alert);
}

}  // namespace
}  // namespace vellmark::core::alert
