#pragma once
// The pending-alerts queue in alerts_pending.db: one row per alert waiting
// for delivery, due from its next_attempt_at (Unix seconds).
//
// The queue stores each alert's JSON text as given; decoding it back is the
// alert record's business, so fetch_ready takes the decoder. A row whose
// payload does not decode is not allowed to stop the others: it is logged,
// kept, and set aside by the longest retry back-off (kSetAsideSeconds), and
// the rows that decode are returned.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/endpoint_error.h"
#include "endpoint/storage.h"

namespace vellmark::endpoint::alerts_queue {

// How far an undecodable row is pushed out: the longest retry back-off.
inline constexpr std::int64_t kSetAsideSeconds = 3600;

// One alert to store, already written as JSON.
struct QueueEntry {
  std::string id;          // the alert id, 36 lower-case hyphenated characters
  std::int64_t timestamp;  // the alert's time in Unix seconds
  std::int64_t severity;   // 0 routine, 1 urgent
  std::string payload;     // the whole alert as JSON text
};

// A due row as stored.
struct StoredRow {
  std::string id;
  std::int64_t attempts = 0;
  std::string payload;
};

// A due row with its decoded record.
template <typename Record>
struct Queued {
  std::string id;
  std::int64_t attempts = 0;
  Record alert;
};

// A row that did not decode and was set aside.
struct Rejected {
  std::string id;
  std::string error;  // the decoder's error, displayed
};

// --- Awaitable forms (the work runs on the store's blocking pool) ---

// Stores the entry with attempts 0 and next_attempt_at = created_at = the
// current time; an id already queued changes nothing and is no error. Db on
// failure.
asio::awaitable<EndpointResult<void>> enqueue(storage::Storage db, QueueEntry entry);

// The due rows decoded by `decode` (payload text -> EndpointResult<Record>),
// oldest next_attempt_at first, at most `limit`, in row order. Rows that do
// not decode are left out, logged and set aside (see above). Db when the
// rows cannot be read.
template <typename Decode>
auto fetch_ready(storage::Storage db, std::int64_t now, std::int64_t limit, Decode decode)
    -> asio::awaitable<EndpointResult<std::vector<Queued<
        typename std::invoke_result_t<Decode&, std::string_view>::value_type>>>>;

// attempts + 1 and a new next_attempt_at for row `id`. Db on failure.
asio::awaitable<EndpointResult<void>> bump_attempt(storage::Storage db, std::string id,
                                                   std::int64_t next_attempt_at);

// Deletes row `id`; an id not queued is no error. Db on failure.
asio::awaitable<EndpointResult<void>> mark_delivered(storage::Storage db, std::string id);

// The due rows as stored (the first step of fetch_ready).
asio::awaitable<EndpointResult<std::vector<StoredRow>>> fetch_ready_rows(storage::Storage db,
                                                                         std::int64_t now,
                                                                         std::int64_t limit);

// set_aside_rejected_blocking (below) on the blocking pool.
asio::awaitable<void> set_aside_rejected(storage::Storage db, std::vector<Rejected> rows,
                                         std::int64_t now);

// --- Blocking forms: the same operations on the calling thread ---

// Stores the entry with attempts 0 and next_attempt_at = created_at = `now`;
// an id already queued changes nothing and is no error. Db on failure.
EndpointResult<void> enqueue_blocking(const storage::Storage& db, const QueueEntry& entry,
                                      std::int64_t now);

// The rows due at `now` (next_attempt_at <= now), oldest next_attempt_at
// first, at most `limit`. Db on failure.
EndpointResult<std::vector<StoredRow>> fetch_ready_rows_blocking(const storage::Storage& db,
                                                                 std::int64_t now,
                                                                 std::int64_t limit);

// attempts + 1 and a new next_attempt_at for row `id`. Db on failure.
EndpointResult<void> bump_attempt_blocking(const storage::Storage& db, std::string_view id,
                                           std::int64_t next_attempt_at);

// Deletes row `id`; an id not queued is no error. Db on failure.
EndpointResult<void> mark_delivered_blocking(const storage::Storage& db, std::string_view id);

// Moves row `id` to next_attempt_at = `until` without counting an attempt.
// Db on failure.
EndpointResult<void> set_aside_blocking(const storage::Storage& db, std::string_view id,
                                        std::int64_t until);

// Logs each rejected row and sets it aside until now + kSetAsideSeconds; a
// row that cannot be moved is logged too (it stays due and is skipped again).
void set_aside_rejected_blocking(const storage::Storage& db, const std::vector<Rejected>& rows,
                                 std::int64_t now);

// The due rows decoded by `decode` (payload text -> EndpointResult<Record>),
// in row order. Rows that do not decode are left out and set aside (see
// above). Db when the rows cannot be read.
template <typename Decode>
auto fetch_ready_blocking(const storage::Storage& db, std::int64_t now, std::int64_t limit,
                          Decode&& decode);

// Decodes `rows` in order: the records that decode, and the rows that do not
// in `rejected`.
template <typename Decode>
auto decode_rows(std::vector<StoredRow> rows, Decode& decode, std::vector<Rejected>& rejected);

// --- implementation of the templates ---

template <typename Decode>
auto fetch_ready(storage::Storage db, std::int64_t now, std::int64_t limit, Decode decode)
    -> asio::awaitable<EndpointResult<std::vector<Queued<
        typename std::invoke_result_t<Decode&, std::string_view>::value_type>>>> {
  auto rows = co_await fetch_ready_rows(db, now, limit);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::vector<Rejected> rejected;
  auto decoded = decode_rows(std::move(*rows), decode, rejected);
  if (!rejected.empty()) co_await set_aside_rejected(db, std::move(rejected), now);
  co_return decoded;
}

template <typename Decode>
using DecodedRecord =
    typename std::invoke_result_t<Decode&, std::string_view>::value_type;

template <typename Decode>
auto decode_rows(std::vector<StoredRow> rows, Decode& decode, std::vector<Rejected>& rejected) {
  std::vector<Queued<DecodedRecord<Decode>>> out;
  out.reserve(rows.size());
  for (StoredRow& row : rows) {
    auto record = decode(std::string_view(row.payload));
    if (record) {
      out.push_back({std::move(row.id), row.attempts, std::move(*record)});
    } else {
      rejected.push_back({std::move(row.id), record.error().display()});
    }
  }
  return out;
}

template <typename Decode>
auto fetch_ready_blocking(const storage::Storage& db, std::int64_t now, std::int64_t limit,
                          Decode&& decode) {
  using Result = EndpointResult<std::vector<Queued<DecodedRecord<Decode>>>>;
  auto rows = fetch_ready_rows_blocking(db, now, limit);
  if (!rows) return Result(std::unexpected(std::move(rows.error())));
  std::vector<Rejected> rejected;
  auto decoded = decode_rows(std::move(*rows), decode, rejected);
  if (!rejected.empty()) set_aside_rejected_blocking(db, rejected, now);
  return Result(std::move(decoded));
}

}  // namespace vellmark::endpoint::alerts_queue
