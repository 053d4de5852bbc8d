/*
 * Brings an SQLite database up to a list of numbered schema migrations, recording each one in
 * schema_migrations with its description, a SHA-384 checksum of its SQL and its run time. apply
 * creates that table if needed, then refuses to go on when any row is marked unsuccessful or names
 * a version missing from the list. It then walks the list in order: a version already recorded
 * must match its checksum, and any other version is run by run_one in its own transaction. apply
 * reads the records once up front, while run_one reads them again under its write lock.
 */
#include "endpoint/migrations.h"

#include <openssl/evp.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include "endpoint/sqlite.h"

namespace vellmark::endpoint::migrations {
namespace {

constexpr std::string_view kAlertsPending =
    "CREATE TABLE pending_alerts (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    timestamp INTEGER NOT NULL,\n"
    "    severity INTEGER NOT NULL,\n"
    "    payload TEXT NOT NULL,\n"
    "    attempts INTEGER NOT NULL DEFAULT 0,\n"
    "    next_attempt_at INTEGER NOT NULL,\n"
    "    created_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE INDEX idx_alerts_next_attempt ON pending_alerts (next_attempt_at);\n";

constexpr std::string_view kState =
    "CREATE TABLE kv (\n"
    "    key TEXT PRIMARY KEY,\n"
    "    value TEXT NOT NULL\n"
    ");\n"
    "\n"
    "CREATE TABLE cost_daily (\n"
    "    date TEXT PRIMARY KEY,\n"
    "    screenshots_processed INTEGER NOT NULL DEFAULT 0,\n"
    "    input_tokens INTEGER NOT NULL DEFAULT 0,\n"
    "    output_tokens INTEGER NOT NULL DEFAULT 0,\n"
    "    estimated_cost_usd REAL NOT NULL DEFAULT 0,\n"
    "    llm_provider TEXT\n"
    ");\n"
    "\n"
    "CREATE TABLE event_log (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    at INTEGER NOT NULL,\n"
    "    level TEXT NOT NULL,\n"
    "    module TEXT NOT NULL,\n"
    "    message TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX idx_event_at ON event_log (at DESC);\n";

// apply runs migrations in the order given, so version 1 runs before version 2. Editing a listed
// version's SQL changes its checksum, and apply then fails on every database that already recorded
// that version.
constexpr Migration kEmbedded[] = {
    {1, "alerts pending", kAlertsPending},
    {2, "state", kState},
};

// IF NOT EXISTS lets apply run this on every call, for new and existing files alike.
constexpr const char* kCreateTracking =
    "CREATE TABLE IF NOT EXISTS schema_migrations (\n"
    "    version BIGINT PRIMARY KEY,\n"
    "    description TEXT NOT NULL,\n"
    "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "    success BOOLEAN NOT NULL,\n"
    "    checksum BLOB NOT NULL,\n"
    "    execution_time BIGINT NOT NULL\n"
    ");";

using Recorded = std::map<std::int64_t, std::vector<std::uint8_t>>;

std::unexpected<MigrateError> fail(std::string message) {
  return std::unexpected(MigrateError{std::move(message)});
}

std::unexpected<MigrateError> fail(std::string_view step, const DbError& e) {
  return fail(fmt::format("{}: {}", step, e.message));
}

// The lowest version recorded as not successful, if any.
std::expected<std::optional<std::int64_t>, MigrateError> first_dirty(sqlite3* db) {
  // ORDER BY with LIMIT 1 yields the lowest unsuccessful version or no row; a step that finds no
  // row gives an empty optional.
  auto stmt = sqlite::Statement::prepare(
      db, "SELECT version FROM schema_migrations WHERE success = false ORDER BY version LIMIT 1");
  if (!stmt) return fail("read migration records", stmt.error());
  auto row = stmt->step();
  if (!row) return fail("read migration records", row.error());
  if (!*row) return std::optional<std::int64_t>();
  return std::optional(stmt->column_int64(0));
}

// Keyed by version, so iteration follows version order, and the primary key keeps each version
// unique.
std::expected<Recorded, MigrateError> recorded(sqlite3* db) {
  auto stmt = sqlite::Statement::prepare(
      db, "SELECT version, checksum FROM schema_migrations ORDER BY version");
  if (!stmt) return fail("read migration records", stmt.error());
  Recorded out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail("read migration records", row.error());
    if (!*row) return out;
    out[stmt->column_int64(0)] = stmt->column_blob(1);
  }
}

std::expected<void, MigrateError> check_checksum(const Migration& m,
                                                 const std::vector<std::uint8_t>& stored) {
  const auto expected = checksum(m.sql);
  // The four-iterator equal also compares lengths, so a stored blob of any size other than 48
  // bytes fails as well.
  if (!std::equal(stored.begin(), stored.end(), expected.begin(), expected.end())) {
    return fail(fmt::format("migration {} was applied with a different text (checksum mismatch)",
                            m.version));
  }
  return {};
}

// Runs one migration and its record in one transaction. The write lock is
// taken first, so that two processes opening a new file at once apply each
// migration once: the second sees the first's record and only checks it.
std::expected<void, MigrateError> run_one(sqlite3* db, const Migration& m) {
  const std::string context = fmt::format("migration {} ({})", m.version, m.description);
  // BEGIN IMMEDIATE takes the write lock at once rather than at the first write, so the read of
  // the records below already sees any row another process committed.
  if (auto begun = sqlite::exec(db, "BEGIN IMMEDIATE"); !begun) return fail(context, begun.error());
  // Rolls back and passes the error on; the rollback's own result is ignored, and the first
  // failure is the one reported.
  auto rollback = [&](std::unexpected<MigrateError> e) {
    (void)sqlite::exec(db, "ROLLBACK");
    return e;
  };
  auto now_recorded = recorded(db);
  if (!now_recorded) return rollback(std::unexpected(now_recorded.error()));
  // Another process applied this version first, so the transaction is dropped unused and only the
  // checksum is compared.
  if (auto it = now_recorded->find(m.version); it != now_recorded->end()) {
    (void)sqlite::exec(db, "ROLLBACK");
    return check_checksum(m, it->second);
  }

  const auto start = std::chrono::steady_clock::now();
  // Copied into a std::string because exec takes a NUL-terminated string, and a view need not end
  // in one.
  const std::string sql(m.sql);
  if (auto ran = sqlite::exec(db, sql.c_str()); !ran) return rollback(fail(context, ran.error()));
  // The row is written as successful with execution_time -1 inside the same transaction as the
  // SQL, so the schema change and its record commit or roll back together.
  auto insert = sqlite::Statement::prepare(
      db,
      "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
      "VALUES (?, ?, true, ?, -1)");
  if (!insert) return rollback(fail(context, insert.error()));
  const auto sum = checksum(m.sql);
  insert->bind(1, m.version).bind(2, m.description).bind_blob(3, sum);
  if (auto done = insert->run(); !done) return rollback(fail(context, done.error()));
  if (auto committed = sqlite::exec(db, "COMMIT"); !committed) {
    return rollback(fail(context, committed.error()));
  }
  // The elapsed time runs from before the SQL to after the commit, in nanoseconds.
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start);

  // The time is written after the commit. If this update fails, the migration stays applied and
  // recorded with execution_time -1, and the error is still returned.
  auto update = sqlite::Statement::prepare(
      db, "UPDATE schema_migrations SET execution_time = ? WHERE version = ?");
  if (!update) return fail(context, update.error());
  update->bind(1, static_cast<std::int64_t>(elapsed.count())).bind(2, m.version);
  if (auto done = update->run(); !done) return fail(context, done.error());
  return {};
}

}  // namespace

std::span<const Migration> embedded() { return kEmbedded; }

std::array<std::uint8_t, 48> checksum(std::string_view sql) {
  std::array<std::uint8_t, 48> out{};
  unsigned int size = 0;
  // EVP_Digest writes the 48-byte SHA-384 digest of the exact bytes, so any change to the text,
  // whitespace included, changes the checksum; size receives the length written.
  EVP_Digest(sql.data(), sql.size(), out.data(), &size, EVP_sha384(), nullptr);
  return out;
}

std::expected<void, MigrateError> apply(sqlite3* db, std::span<const Migration> migrations) {
  if (auto made = sqlite::exec(db, kCreateTracking); !made) {
    return fail("create migration table", made.error());
  }
  auto dirty = first_dirty(db);
  if (!dirty) return std::unexpected(dirty.error());
  // A row with success false stops everything; run_one itself only writes rows with success true.
  if (*dirty) {
    return fail(fmt::format("migration {} is recorded as partly applied", **dirty));
  }
  auto done = recorded(db);
  if (!done) return std::unexpected(done.error());
  // A recorded version absent from the list makes apply stop before running anything.
  for (const auto& [version, sum] : *done) {
    const bool known = std::any_of(migrations.begin(), migrations.end(),
                                   [v = version](const Migration& m) { return m.version == v; });
    if (!known) {
      return fail(fmt::format("migration {} was applied but is not among the known migrations",
                              version));
    }
  }
  for (const Migration& m : migrations) {
    // done was read before the loop; a version applied by another process since then is caught
    // inside run_one instead.
    if (auto it = done->find(m.version); it != done->end()) {
      if (auto same = check_checksum(m, it->second); !same) return same;
      continue;
    }
    if (auto ran = run_one(db, m); !ran) return ran;
  }
  return {};
}

}  // namespace vellmark::endpoint::migrations
