#pragma once
// A small layer over SQLite's C API: statements with bound parameters, and a
// pool of connections to one database file.
//
// Every connection uses WAL, busy_timeout (5000 ms by default) and
// synchronous=FULL, so concurrent writers wait for each other instead of
// failing, and a committed row survives a power cut.
//
// The pool hands out at most `max_connections` connections, first come first
// served; a caller waits at most `acquire_timeout` for one. Idle connections
// are closed after `idle_timeout`, every connection is retired after
// `max_lifetime`, and an idle connection is checked before it is handed out.
// All failures are DbError values.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "endpoint/endpoint_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vellmark::endpoint::sqlite {

template <typename T>
using DbResult = std::expected<T, DbError>;

// The connection's last error as a DbError ("database is locked (sqlite
// error 5)").
DbError last_error(sqlite3* db);

// Runs one or more SQL statements that take no parameters and return no rows.
DbResult<void> exec(sqlite3* db, const char* sql);

// One prepared statement; finalised when destroyed.
class Statement {
 public:
  // Prepares `sql` (a single statement) on `db`.
  static DbResult<Statement> prepare(sqlite3* db, std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Binds parameter `index` (from 1). Text and blobs are copied by SQLite.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view text);
  Statement& bind_blob(int index, std::span<const std::uint8_t> bytes);

  // Runs to the next row: true when a row is available, false when done.
  // A bind failure noted earlier is reported here.
  DbResult<bool> step();
  // Runs a statement that yields no rows to its end.
  DbResult<void> run();

  std::int64_t column_int64(int index) const;
  std::string column_text(int index) const;
  std::vector<std::uint8_t> column_blob(int index) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void note_bind(int rc);

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  int bind_rc_ = 0;  // first failed bind, 0 when none
};

struct PoolOptions {
  std::size_t max_connections = 4;
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(600);
  std::chrono::milliseconds max_lifetime = std::chrono::seconds(1800);
  // A wait for a connection longer than this is logged as a warning.
  std::chrono::milliseconds slow_acquire = std::chrono::seconds(2);
  std::chrono::milliseconds busy_timeout = std::chrono::milliseconds(5000);
};

class Pool : public std::enable_shared_from_this<Pool> {
  struct Connection;

 public:
  // A connection lent by the pool; it goes back when the lease ends.
  class Lease {
   public:
    Lease(Lease&&) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    sqlite3* db() const;

   private:
    friend class Pool;
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> connection);
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> connection_;
  };

  // Creates the pool for `file` (created when missing) and opens its first
  // connection, so that an unusable file fails here.
  static DbResult<std::shared_ptr<Pool>> open(std::filesystem::path file, PoolOptions options);

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // Waits (first come, first served) at most acquire_timeout for a
  // connection; fails with "pool timed out while waiting for an open
  // connection" or the error of opening a new one.
  DbResult<Lease> acquire();

  const std::filesystem::path& file() const { return file_; }
  // Connections open now, lent or idle, and callers waiting for one (for
  // tests and diagnostics).
  std::size_t open_connections() const;
  std::size_t waiting() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Connection {
    sqlite3* db = nullptr;
    Clock::time_point created;
    Clock::time_point idle_since;
    ~Connection();
  };

  Pool(std::filesystem::path file, PoolOptions options);
  DbResult<std::unique_ptr<Connection>> connect() const;
  bool usable(const Connection& c, Clock::time_point now) const;
  void give_back(std::unique_ptr<Connection> connection);
  void reap();

  const std::filesystem::path file_;
  const PoolOptions options_;

  mutable std::mutex mutex_;
  std::condition_variable available_;  // a connection or a slot was freed
  std::condition_variable reaper_wake_;
  std::deque<std::unique_ptr<Connection>> idle_;  // most recently used at the back
  std::deque<std::uint64_t> waiters_;             // tickets in arrival order
  std::uint64_t next_ticket_ = 0;
  std::size_t open_ = 0;  // lent + idle + being opened
  bool stopping_ = false;
  std::thread reaper_;
};

}  // namespace vellmark::endpoint::sqlite
