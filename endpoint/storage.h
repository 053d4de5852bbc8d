#pragma once
// The state store: one SQLite file with its embedded schema, reached through
// a pool of connections. The service opens two files, "state.db" (key/value
// pairs) and "alerts_pending.db" (the pending-alerts queue); both carry the
// same schema.
//
// Every operation takes one pooled connection for one statement and gives it
// back. The awaitable forms run that work on the runtime's blocking pool and
// own everything they hand to it, so an aborted caller leaves nothing
// dangling. Nothing here logs except the pool's warning about a slow wait;
// callers report failures.

#include <asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "endpoint/endpoint_error.h"
#include "endpoint/sqlite.h"

namespace vellmark::endpoint::runtime {
class BlockingPool;
}

namespace vellmark::endpoint::storage {

// A shared handle on one file's connection pool; copies share the pool.
class Storage {
 public:
  // `blocking` runs the awaitable operations' work; it must outlive the
  // handle's use (the runtime's pool does).
  Storage(std::shared_ptr<sqlite::Pool> pool, runtime::BlockingPool& blocking)
      : pool_(std::move(pool)), blocking_(&blocking) {}

  const std::filesystem::path& path() const { return pool_->file(); }
  sqlite::Pool& pool() const { return *pool_; }
  runtime::BlockingPool& blocking_pool() const { return *blocking_; }

  // Runs `work(sqlite3*)` with one pooled connection on this thread; a
  // connection that cannot be had within the pool's wait becomes Db.
  // `work` returns sqlite::DbResult<T>; its failure becomes Db too.
  template <typename F>
  auto with_connection(F&& work) const -> EndpointResult<typename decltype(work(nullptr))::value_type>;

 private:
  std::shared_ptr<sqlite::Pool> pool_;
  runtime::BlockingPool* blocking_;
};

// --- Awaitable forms ---

// Opens data_dir()/file_name: creates the data folder (Io), builds the pool
// and opens its first connection, creating the file when missing (Db), and
// applies the embedded migrations (Migrate; the pool is closed again).
asio::awaitable<EndpointResult<Storage>> storage_open(runtime::BlockingPool& blocking,
                                                      std::string file_name,
                                                      sqlite::PoolOptions options = {});

// Stores `value` under `key`, replacing an earlier value; Db on failure.
asio::awaitable<EndpointResult<void>> kv_set(Storage db, std::string key, std::string value);

// The value under `key`; no value when the key was never written; Db on
// failure.
asio::awaitable<EndpointResult<std::optional<std::string>>> kv_get(Storage db, std::string key);

// --- Blocking forms: the same operations on the calling thread ---

EndpointResult<Storage> storage_open_blocking(runtime::BlockingPool& blocking,
                                              std::string_view file_name,
                                              sqlite::PoolOptions options = {});
EndpointResult<void> kv_set_blocking(const Storage& db, std::string_view key,
                                     std::string_view value);
EndpointResult<std::optional<std::string>> kv_get_blocking(const Storage& db,
                                                           std::string_view key);

// --- implementation of the template ---

template <typename F>
auto Storage::with_connection(F&& work) const
    -> EndpointResult<typename decltype(work(nullptr))::value_type> {
  auto lease = pool_->acquire();
  if (!lease) return std::unexpected(EndpointError::db(std::move(lease.error())));
  auto result = work(lease->db());
  if (!result) return std::unexpected(EndpointError::db(std::move(result.error())));
  if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace vellmark::endpoint::storage
