#include "core/alert_queue.h"

namespace vellmark::core::alert {

endpoint::alerts_queue::QueueEntry queue_entry(const Alert& alert) {
  return {endpoint::uuid::to_string(alert.id), endpoint::rfc3339::unix_seconds(alert.timestamp),
          static_cast<std::int64_t>(alert.severity_bucket), alert_to_json(alert)};
}

asio::awaitable<endpoint::EndpointResult<void>> enqueue(endpoint::storage::Storage db,
                                                        Alert alert) {
  auto entry = queue_entry(alert);  // a named local: see the note in alerts_queue.cpp
  co_return co_await endpoint::alerts_queue::enqueue(std::move(db), std::move(entry));
}

asio::awaitable<endpoint::EndpointResult<std::vector<QueuedAlert>>> fetch_ready(
    endpoint::storage::Storage db, std::int64_t now, std::int64_t limit) {
  co_return co_await endpoint::alerts_queue::fetch_ready(std::move(db), now, limit,
                                                         decode_queued_alert);
}

}  // namespace vellmark::core::alert
