/*
 * Implements the pending-alerts queue as SQL statements on the store's connection. Each blocking
 * function prepares one statement, binds its values in order, and runs or steps it inside
 * db.with_connection. The awaitable forms copy their arguments into a named job and hand it to
 * runtime::run_blocking on the store's blocking pool, so the coroutine never calls SQLite on its
 * own thread. Undecodable rows are pushed out by set_aside_rejected_blocking, which logs each one
 * and returns no error.
 */
#include "endpoint/alerts_queue.h"

#include <fmt/format.h>

#include <limits>

#include "endpoint/log/log.h"

#include "endpoint/rfc3339.h"
#include "endpoint/runtime/blocking.h"

namespace vellmark::endpoint::alerts_queue {
namespace {

using sqlite::DbResult;
using sqlite::Statement;

// Assumes b is not negative. With a = max - 10 and b = 3600 the sum would overflow, so max is
// returned instead of a wrapped value in the past.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

constexpr log::Logger kLog{"vellmark_endpoint_lib::alerts_queue"};

void warn_set_aside(std::string_view id, std::string_view error, std::int64_t until) {
  kLog.warn("queued alert does not decode; set aside",
            {{"id", id}, {"error", error}, {"next_attempt_at", until}});
}

void error_set_aside_failed(std::string_view id, const EndpointError& e) {
  kLog.error("failed to set aside undecodable queued alert", {{"id", id}, {"error", e.debug()}});
}

}  // namespace

asio::awaitable<EndpointResult<void>> enqueue(storage::Storage db, QueueEntry entry) {
  // The time is read on the coroutine's thread before the job is queued, so next_attempt_at
  // reflects when enqueue was called, not when the pool ran the job.
  const std::int64_t now = rfc3339::unix_seconds(rfc3339::now());
  // Each job is a named local: g++ 12 destroys a lambda temporary inside a
  // co_await expression twice.
  auto job = [db, entry = std::move(entry), now] { return enqueue_blocking(db, entry, now); };
  co_return co_await runtime::run_blocking(db.blocking_pool(), std::move(job));
}

asio::awaitable<EndpointResult<void>> bump_attempt(storage::Storage db, std::string id,
                                                   std::int64_t next_attempt_at) {
  auto job = [db, id = std::move(id), next_attempt_at] {
    return bump_attempt_blocking(db, id, next_attempt_at);
  };
  co_return co_await runtime::run_blocking(db.blocking_pool(), std::move(job));
}

asio::awaitable<EndpointResult<void>> mark_delivered(storage::Storage db, std::string id) {
  auto job = [db, id = std::move(id)] { return mark_delivered_blocking(db, id); };
  co_return co_await runtime::run_blocking(db.blocking_pool(), std::move(job));
}

asio::awaitable<EndpointResult<std::vector<StoredRow>>> fetch_ready_rows(storage::Storage db,
                                                                         std::int64_t now,
                                                                         std::int64_t limit) {
  auto job = [db, now, limit] { return fetch_ready_rows_blocking(db, now, limit); };
  co_return co_await runtime::run_blocking(db.blocking_pool(), std::move(job));
}

asio::awaitable<void> set_aside_rejected(storage::Storage db, std::vector<Rejected> rows,
                                         std::int64_t now) {
  // Returns nothing, because failures to move a row are only logged inside the blocking form.
  auto job = [db, rows = std::move(rows), now] { set_aside_rejected_blocking(db, rows, now); };
  co_await runtime::run_blocking(db.blocking_pool(), std::move(job));
}

EndpointResult<void> enqueue_blocking(const storage::Storage& db, const QueueEntry& entry,
                                      std::int64_t now) {
  return db.with_connection([&](sqlite3* c) -> DbResult<void> {
    auto stmt = Statement::prepare(
        c,
        "INSERT INTO pending_alerts (id, timestamp, severity, payload, attempts, "
        "next_attempt_at, created_at) VALUES (?, ?, ?, ?, 0, ?, ?) ON CONFLICT(id) DO NOTHING");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, entry.id)
        .bind(2, entry.timestamp)
        .bind(3, entry.severity)
        .bind(4, entry.payload)
        .bind(5, now)
        .bind(6, now);
    return stmt->run();
  });
}

EndpointResult<std::vector<StoredRow>> fetch_ready_rows_blocking(const storage::Storage& db,
                                                                 std::int64_t now,
                                                                 std::int64_t limit) {
  return db.with_connection([&](sqlite3* c) -> DbResult<std::vector<StoredRow>> {
    auto stmt = Statement::prepare(
        c,
        "SELECT id, attempts, payload FROM pending_alerts WHERE next_attempt_at <= ? ORDER BY "
        "next_attempt_at ASC LIMIT ?");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, now).bind(2, limit);
    std::vector<StoredRow> rows;
    // step yields an error, false when the rows are exhausted, or true with a row ready, and an
    // error discards the rows read so far.
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return rows;
      // Column indexes follow the SELECT list: id, attempts, payload.
      rows.push_back({stmt->column_text(0), stmt->column_int64(1), stmt->column_text(2)});
    }
  });
}

EndpointResult<void> bump_attempt_blocking(const storage::Storage& db, std::string_view id,
                                           std::int64_t next_attempt_at) {
  return db.with_connection([&](sqlite3* c) -> DbResult<void> {
    auto stmt = Statement::prepare(
        c, "UPDATE pending_alerts SET attempts = attempts + 1, next_attempt_at = ? WHERE id = ?");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, next_attempt_at).bind(2, id);
    return stmt->run();
  });
}

EndpointResult<void> mark_delivered_blocking(const storage::Storage& db, std::string_view id) {
  return db.with_connection([&](sqlite3* c) -> DbResult<void> {
    auto stmt = Statement::prepare(c, "DELETE FROM pending_alerts WHERE id = ?");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, id);
    return stmt->run();
  });
}

EndpointResult<void> set_aside_blocking(const storage::Storage& db, std::string_view id,
                                        std::int64_t until) {
  return db.with_connection([&](sqlite3* c) -> DbResult<void> {
    auto stmt =
        Statement::prepare(c, "UPDATE pending_alerts SET next_attempt_at = ? WHERE id = ?");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, until).bind(2, id);
    return stmt->run();
  });
}

void set_aside_rejected_blocking(const storage::Storage& db, const std::vector<Rejected>& rows,
                                 std::int64_t now) {
  // Computed once, so all rows rejected in one batch share the same next_attempt_at.
  const std::int64_t until = saturating_add(now, kSetAsideSeconds);
  for (const Rejected& row : rows) {
    warn_set_aside(row.id, row.error, until);
    // A failed move is logged and the loop goes on, and that row stays due.
    if (auto moved = set_aside_blocking(db, row.id, until); !moved) {
      error_set_aside_failed(row.id, moved.error());
    }
  }
}

}  // namespace vellmark::endpoint::alerts_queue
