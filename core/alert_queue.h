#pragma once
// The alert record in the pending-alerts queue: an Alert is stored as its
// JSON text with its id, time and severity in their own columns, and read
// back through decode_queued_alert. A row that no longer decodes is logged
// and set aside by the longest retry back-off, so it never stops delivery
// of the others (see endpoint/alerts_queue.h).

#include <asio/awaitable.hpp>

#include <cstdint>
#include <vector>

#include "core/alert.h"
#include "endpoint/alerts_queue.h"

namespace vellmark::core::alert {

// One due alert: the row id as stored, its failed attempts so far and the
// decoded Alert.
using QueuedAlert = endpoint::alerts_queue::Queued<Alert>;

// The queue row of `alert`: the id as 36 lower-case characters, the
// timestamp in whole Unix seconds, the severity number and the JSON text.
endpoint::alerts_queue::QueueEntry queue_entry(const Alert& alert);

// Stores the alert, due at once; an id already queued changes nothing and
// is no error. Db on failure.
asio::awaitable<endpoint::EndpointResult<void>> enqueue(endpoint::storage::Storage db,
                                                        Alert alert);

// The alerts due at `now` (Unix seconds), oldest next attempt first, at
// most `limit`. Db when the rows cannot be read.
asio::awaitable<endpoint::EndpointResult<std::vector<QueuedAlert>>> fetch_ready(
    endpoint::storage::Storage db, std::int64_t now, std::int64_t limit);

}  // namespace vellmark::core::alert
