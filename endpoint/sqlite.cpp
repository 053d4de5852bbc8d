/*
 * Wraps SQLite's C API in expected-returning calls and a pool of connections to one file.
 * Statement owns a prepared handle, records the first bind failure and reports it from step();
 * run() steps until done. Pool lends connections through Lease objects, which hand them back
 * through give_back when destroyed. acquire serves callers in ticket order under one mutex, and a
 * reaper thread started by open closes idle connections whose idle time or lifetime has run out.
 * open_ counts lent, idle and opening connections alike, so every path that closes a connection or
 * fails to open one lowers it and wakes waiters.
 */
#include "endpoint/sqlite.h"

#include <sqlite3.h>
#include <fmt/format.h>

#include <algorithm>

#include "endpoint/log/log.h"

namespace vellmark::endpoint::sqlite {
namespace {

DbError error_from(int rc, const char* message) {
  // Keeps the numeric code beside the text so callers can test it, as set_journal_modes does.
  return DbError{fmt::format("{} (sqlite error {})", message, rc), rc};
}

DbError error_from_code(int rc) { return error_from(rc, sqlite3_errstr(rc)); }

constexpr log::Logger kLog{"vellmark_endpoint_lib::storage"};

void warn_slow_acquire(const std::filesystem::path& file, std::chrono::milliseconds waited) {
  kLog.warn("slow wait for a database connection",
            {{"file", file.string()}, {"waited_ms", waited.count()}});
}

// Turning WAL on in a file that is still new takes its write lock. When
// another connection opens the same new file at that moment, both hold a
// read lock and SQLite answers one of them SQLITE_BUSY at once instead of
// calling its busy handler (waiting there could deadlock); that one tries
// again once the other is through, for as long as the busy time-out allows.
DbResult<void> set_journal_modes(sqlite3* db, std::chrono::milliseconds busy_timeout) {
  const auto deadline = std::chrono::steady_clock::now() + busy_timeout;
  for (;;) {
    auto set = exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
    // Connections use extended result codes, so the primary code is the low byte:
    // SQLITE_BUSY_SNAPSHOT (517) masks to 5, SQLITE_BUSY. A failure without a code counts as not
    // busy and is returned at once.
    const bool busy = !set && (set.error().sqlite_code.value_or(0) & 0xff) == SQLITE_BUSY;
    if (!busy || std::chrono::steady_clock::now() >= deadline) return set;
    // Sleeps on the calling thread, so opening a new file can hold its caller for up to
    // busy_timeout plus one step.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

DbError last_error(sqlite3* db) {
  return error_from(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

DbResult<void> exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // Prefers sqlite3_exec's own message over the generic text for the code; it is copied into the
  // DbError before being freed, and sqlite3_free accepts the null left when there is none.
  DbError e = error_from(sqlite3_extended_errcode(db), message ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  return std::unexpected(std::move(e));
}

// ---- Statement ----

DbResult<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The explicit length lets `sql` be a view with no terminating null; only the first statement is
  // compiled, because the tail pointer is not requested.
  const int rc =
      sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_finalize accepts a null handle, so this holds whether or not a statement was made.
    sqlite3_finalize(stmt);
    return std::unexpected(last_error(db));
  }
  return Statement(db, stmt);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), bind_rc_(other.bind_rc_) {}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::note_bind(int rc) {
  // Keeps only the first failure, so a chain of binds reports the earliest problem while later
  // binds still reach SQLite.
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
}

Statement& Statement::bind(int index, std::int64_t value) {
  note_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  note_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  note_bind(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

DbResult<bool> Statement::step() {
  // A failed bind stops the statement before it runs, so it never executes with a parameter unset.
  if (bind_rc_ != 0) return std::unexpected(error_from_code(bind_rc_));
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error(db_));
}

DbResult<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

std::int64_t Statement::column_int64(int index) const {
  return sqlite3_column_int64(stmt_, index);
}

std::string Statement::column_text(int index) const {
  // Reads the text before its byte count so the count measures the text form, after any conversion
  // from another storage type.
  const auto* text = sqlite3_column_text(stmt_, index);
  const int size = sqlite3_column_bytes(stmt_, index);
  // A NULL column yields an empty string, the same as stored empty text.
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::vector<std::uint8_t> Statement::column_blob(int index) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  // A zero-length blob also comes back as a null pointer and yields an empty vector.
  if (data == nullptr) return {};
  return std::vector<std::uint8_t>(data, data + size);
}

// ---- Pool ----

Pool::Connection::~Connection() { sqlite3_close_v2(db); }

Pool::Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> connection)
    : pool_(std::move(pool)), connection_(std::move(connection)) {}

Pool::Lease::Lease(Lease&& other) noexcept = default;

Pool::Lease::~Lease() {
  // A moved-from lease holds neither pointer and gives nothing back; the lease's shared_ptr keeps
  // the pool alive until the connection is returned.
  if (pool_ && connection_) pool_->give_back(std::move(connection_));
}

sqlite3* Pool::Lease::db() const { return connection_->db; }

Pool::Pool(std::filesystem::path file, PoolOptions options)
    : file_(std::move(file)), options_(options) {}

DbResult<std::shared_ptr<Pool>> Pool::open(std::filesystem::path file, PoolOptions options) {
  // Uses new because the constructor is private, which make_shared cannot reach.
  std::shared_ptr<Pool> pool(new Pool(std::move(file), options));
  auto first = pool->connect();
  if (!first) return std::unexpected(first.error());
  // The first connection counts toward max_connections like any other.
  pool->open_ = 1;
  pool->idle_.push_back(std::move(*first));
  // Passes a raw pointer so the thread does not keep the pool alive itself; the destructor stops
  // and joins it before the members are destroyed.
  pool->reaper_ = std::thread([raw = pool.get()] { raw->reap(); });
  return pool;
}

Pool::~Pool() {
  {
    std::lock_guard lock(mutex_);
    // Sets the flag under the mutex so the reaper cannot check stopping_ and then start waiting
    // after the notify has already gone out.
    stopping_ = true;
  }
  reaper_wake_.notify_all();
  if (reaper_.joinable()) reaper_.join();
}

DbResult<std::unique_ptr<Pool::Connection>> Pool::connect() const {
  auto c = std::make_unique<Connection>();
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  // On failure the handle may still be set and carry the error; when it is, the Connection's
  // destructor closes it on the early return.
  const int rc = sqlite3_open_v2(file_.c_str(), &c->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    if (c->db == nullptr) return std::unexpected(error_from_code(rc));
    return std::unexpected(last_error(c->db));
  }
  // Statements blocked by other connections' locks wait up to this long rather than fail at once.
  sqlite3_busy_timeout(c->db, static_cast<int>(options_.busy_timeout.count()));
  if (auto set = set_journal_modes(c->db, options_.busy_timeout); !set) {
    return std::unexpected(set.error());
  }
  c->created = c->idle_since = Clock::now();
  return c;
}

bool Pool::usable(const Connection& c, Clock::time_point now) const {
  // Checks age first so an expired connection is dropped without a round trip to the database.
  if (now - c.created >= options_.max_lifetime) return false;
  if (now - c.idle_since >= options_.idle_timeout) return false;
  return exec(c.db, "SELECT 1").has_value();
}

DbResult<Pool::Lease> Pool::acquire() {
  const auto start = Clock::now();
  const auto deadline = start + options_.acquire_timeout;
  std::unique_lock lock(mutex_);
  // Tickets record arrival order. A caller proceeds only when its ticket is at the front and a
  // connection is idle or a slot is free. With max_connections 4, all four lent and tickets 7 and
  // 8 waiting, a returned connection goes to 7 even if 8's thread wakes first.
  const std::uint64_t ticket = next_ticket_++;
  waiters_.push_back(ticket);
  auto my_turn = [&] {
    return waiters_.front() == ticket && (!idle_.empty() || open_ < options_.max_connections);
  };
  if (!available_.wait_until(lock, deadline, my_turn)) {
    // After a time-out the ticket may sit anywhere in the queue, so it is looked up and erased
    // rather than popped.
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), ticket));
    lock.unlock();
    available_.notify_all();  // the next in line may now be first
    return std::unexpected(DbError{"pool timed out while waiting for an open connection", {}});
  }
  waiters_.pop_front();
  std::unique_ptr<Connection> connection;
  if (!idle_.empty()) {
    // Takes the most recently used connection, which leaves older ones at the front to reach their
    // idle time-out.
    connection = std::move(idle_.back());
    idle_.pop_back();
  } else {
    ++open_;  // reserve the slot while the new connection opens
  }
  lock.unlock();
  // Wakes the others because the new front of the queue may now be able to proceed.
  available_.notify_all();

  // An idle connection that is too old or fails its check is replaced in
  // the same slot.
  if (connection && !usable(*connection, Clock::now())) connection.reset();
  if (!connection) {
    auto fresh = connect();
    if (!fresh) {
      {
        std::lock_guard relock(mutex_);
        // Releases the slot reserved above, or the slot of a discarded idle connection, so the
        // count stays lent + idle + opening.
        --open_;
      }
      available_.notify_all();
      return std::unexpected(fresh.error());
    }
    connection = std::move(*fresh);
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  // The measured wait includes waiting for a turn, any health check and any new connect.
  if (waited > options_.slow_acquire) warn_slow_acquire(file_, waited);
  return Lease(shared_from_this(), std::move(connection));
}

std::size_t Pool::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t Pool::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void Pool::give_back(std::unique_ptr<Connection> connection) {
  const auto now = Clock::now();
  // Retirement is decided outside the lock, since it needs only the connection's own time stamps.
  const bool retire = now - connection->created >= options_.max_lifetime;
  {
    std::lock_guard lock(mutex_);
    if (retire) {
      --open_;
    } else {
      connection->idle_since = now;
      idle_.push_back(std::move(connection));
    }
  }
  connection.reset();  // closes a retired connection outside the lock
  available_.notify_all();
  // Wakes the reaper so it can fold the returned connection's due time into its next sleep.
  reaper_wake_.notify_all();
}

// Closes idle connections whose idle time or lifetime has run out, sleeping
// until the next one is due.
void Pool::reap() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto now = Clock::now();
    std::vector<std::unique_ptr<Connection>> expired;
    auto next_due = Clock::time_point::max();
    for (auto it = idle_.begin(); it != idle_.end();) {
      // A connection is due at whichever comes first, its idle time-out or the end of its
      // lifetime.
      const auto due = std::min((*it)->idle_since + options_.idle_timeout,
                                (*it)->created + options_.max_lifetime);
      if (due <= now) {
        expired.push_back(std::move(*it));
        it = idle_.erase(it);
        // Closing an idle connection frees its slot for acquire.
        --open_;
      } else {
        next_due = std::min(next_due, due);
        ++it;
      }
    }
    if (!expired.empty()) {
      // Closes the expired connections with the mutex released so acquire is not held up, then
      // scans again because the list may have changed meanwhile.
      lock.unlock();
      expired.clear();
      available_.notify_all();
      lock.lock();
      continue;
    }
    if (next_due == Clock::time_point::max()) {
      // With no idle connections there is nothing to time, so it sleeps until give_back or the
      // destructor wakes it.
      reaper_wake_.wait(lock);
    } else {
      reaper_wake_.wait_until(lock, next_due);
    }
  }
  // Closes any idle connections still held at shutdown.
  idle_.clear();
}

}  // namespace vellmark::endpoint::sqlite
