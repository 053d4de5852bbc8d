/*
 * Implements opening a store and its key/value operations. Each awaitable form moves its arguments
 * into a job lambda that calls the matching blocking form, and hands that job to run_blocking on
 * the store's blocking pool. The blocking forms borrow one pooled connection through
 * with_connection for a single statement.
 */
#include "endpoint/storage.h"

#include "endpoint/migrations.h"
#include "endpoint/paths.h"
#include "endpoint/runtime/blocking.h"

namespace vellmark::endpoint::storage {

asio::awaitable<EndpointResult<Storage>> storage_open(runtime::BlockingPool& blocking,
                                                      std::string file_name,
                                                      sqlite::PoolOptions options) {
  // Each job is a named local: g++ 12 destroys a lambda temporary inside a
  // co_await expression twice.
  auto job = [&blocking, file_name = std::move(file_name), options] {
    return storage_open_blocking(blocking, file_name, options);
  };
  co_return co_await runtime::run_blocking(blocking, std::move(job));
}

asio::awaitable<EndpointResult<void>> kv_set(Storage db, std::string key, std::string value) {
  // Copying `db` into the job shares its pool, so the pool outlives the awaiting coroutine if
  // needed.
  auto job = [db, key = std::move(key), value = std::move(value)] {
    return kv_set_blocking(db, key, value);
  };
  co_return co_await runtime::run_blocking(db.blocking_pool(), std::move(job));
}

asio::awaitable<EndpointResult<std::optional<std::string>>> kv_get(Storage db, std::string key) {
  auto job = [db, key = std::move(key)] { return kv_get_blocking(db, key); };
  co_return co_await runtime::run_blocking(db.blocking_pool(), std::move(job));
}

EndpointResult<Storage> storage_open_blocking(runtime::BlockingPool& blocking,
                                              std::string_view file_name,
                                              sqlite::PoolOptions options) {
  if (auto made = paths::ensure_data_dir(); !made) {
    return std::unexpected(EndpointError::io(made.error()));
  }
  auto pool = sqlite::Pool::open(paths::data_dir() / file_name, options);
  if (!pool) return std::unexpected(EndpointError::db(std::move(pool.error())));
  {
    // Scopes the lease so the migration connection returns to the pool before the handle is built;
    // on a migration failure the pool loses its last owner on return and closes.
    auto lease = (*pool)->acquire();
    if (!lease) return std::unexpected(EndpointError::db(std::move(lease.error())));
    if (auto migrated = migrations::apply(lease->db()); !migrated) {
      return std::unexpected(EndpointError::migrate(std::move(migrated.error())));
    }
  }
  return Storage(std::move(*pool), blocking);
}

EndpointResult<void> kv_set_blocking(const Storage& db, std::string_view key,
                                     std::string_view value) {
  return db.with_connection([&](sqlite3* c) -> sqlite::DbResult<void> {
    auto stmt = sqlite::Statement::prepare(
        c,
        "INSERT INTO kv (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = "
        "excluded.value");
    if (!stmt) return std::unexpected(stmt.error());
    // A bind failure surfaces from run() below, not here.
    stmt->bind(1, key).bind(2, value);
    return stmt->run();
  });
}

EndpointResult<std::optional<std::string>> kv_get_blocking(const Storage& db,
                                                           std::string_view key) {
  return db.with_connection([&](sqlite3* c) -> sqlite::DbResult<std::optional<std::string>> {
    auto stmt = sqlite::Statement::prepare(c, "SELECT value FROM kv WHERE key = ?");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, key);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // An empty result is a success with no value, kept apart from a database error.
    if (!*row) return std::optional<std::string>();
    // A NULL value would come back as an empty string rather than as no value.
    return std::optional(stmt->column_text(0));
  });
}

}  // namespace vellmark::endpoint::storage
