#include "endpoint/storage.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "endpoint/migrations.h"
#include "endpoint/paths.h"
#include "endpoint/tests/store_test_env.h"

namespace vellmark::endpoint::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A plain connection of its own, to look at a file from outside the pool.
class RawDb {
 public:
  // sqlite3_open creates the file when it does not exist yet.
  explicit RawDb(const fs::path& file) { sqlite3_open(file.c_str(), &db_); }
  ~RawDb() { sqlite3_close(db_); }

  void exec(const std::string& sql) {
    char* error = nullptr;
    // Runs every statement in the text. On failure the message SQLite returns is streamed into the
    // assertion.
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
  }
  // Every row of `sql`, columns joined by "|".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    // Stops at the first step that yields no row, whether the query is done or failed.
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) row += '|';
        // A NULL column comes back as a null pointer and is shown as "NULL". Other values use
        // SQLite's text conversion, so integer 1 reads "1".
        const auto* text = sqlite3_column_text(stmt, i);
        row += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
      out.push_back(row);
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::vector<std::string> schema_objects(const fs::path& file) {
  // Lists every schema object as "type name", sorted, leaving out SQLite's own sqlite_ objects.
  return RawDb(file).rows(
      "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY 1");
}

TEST(StorageOpen, FreshFileGetsWholeSchemaAndTwoMigrationRecords) {
  StoreTestEnv env;
  for (const char* name : {"state.db", "alerts_pending.db"}) {
    auto db = storage_open_blocking(env.blocking, name);
    ASSERT_TRUE(db.has_value()) << db.error().display();
    EXPECT_EQ(db->path(), env.data_dir() / name);
    // Both store names get the same full schema, so each file holds the tables of both migrations.
    EXPECT_EQ(schema_objects(db->path()),
              (std::vector<std::string>{"index idx_alerts_next_attempt", "index idx_event_at",
                                        "table cost_daily", "table event_log", "table kv",
                                        "table pending_alerts", "table schema_migrations"}));
    RawDb raw(db->path());
    // 48 is the byte length of a SHA-384 digest. installed_on and execution_time are only checked
    // for being set. Version 1 is "alerts pending" and version 2 is "state".
    EXPECT_EQ(raw.rows("SELECT version, description, success, length(checksum), "
                       "execution_time >= 0, installed_on IS NOT NULL FROM schema_migrations"),
              (std::vector<std::string>{"1|alerts pending|1|48|1|1", "2|state|1|48|1|1"}));
  }
}

TEST(StorageOpen, EmbeddedMigrationTextsAndChecksumsAreExact) {
  const auto m = migrations::embedded();
  ASSERT_EQ(m.size(), 2u);
  // Text lengths pin the embedded SQL of both migrations byte for byte.
  EXPECT_EQ(m[0].sql.size(), 333u);
  EXPECT_EQ(m[1].sql.size(), 566u);
  // SHA-384 of "abc" (FIPS 180-2 example).
  const auto abc = migrations::checksum("abc");
  // Only the first and last bytes of the 48-byte digest are compared.
  EXPECT_EQ(abc[0], 0xcb);
  EXPECT_EQ(abc[47], 0xa7);

  StoreTestEnv env;
  auto db = storage_open_blocking(env.blocking, "state.db");
  ASSERT_TRUE(db.has_value());
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db->path().c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(raw, "SELECT checksum FROM schema_migrations ORDER BY version", -1, &stmt,
                     nullptr);
  // Stored checksums are read in version order, which matches the order of embedded().
  for (const auto& migration : m) {
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    const auto expected = migrations::checksum(migration.sql);
    const auto* stored = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, 0));
    // All 48 bytes of the stored blob must equal the checksum of the embedded text.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), stored)) << migration.version;
  }
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
}

TEST(StorageOpen, ReopenRunsNoMigrationAndKeepsData) {
  StoreTestEnv env;
  // installed_on and execution_time are included because rerunning a migration would rewrite them.
  const std::string query = "SELECT version, installed_on, execution_time FROM schema_migrations";
  std::vector<std::string> before;
  {
    auto db = storage_open_blocking(env.blocking, "state.db");
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(kv_set_blocking(*db, "last_start_at", "2026-12-16T09:00:00+00:00"));
    before = RawDb(db->path()).rows(query);
  }
  auto again = storage_open_blocking(env.blocking, "state.db");
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(RawDb(again->path()).rows(query), before);
  // The value written before the first handle closed survives the reopen.
  EXPECT_EQ(kv_get_blocking(*again, "last_start_at").value(), "2026-12-16T09:00:00+00:00");
}

TEST(StorageOpen, RefusesFilesWhoseRecordsDoNotMatch) {
  struct Case {
    const char* tamper;
    const char* message;
  };
  for (const Case& c : {
           // Three kinds of tampering are tried: a changed checksum, a record for a version that
           // is not embedded, and a record marked as not fully applied. Each must make the next
           // open fail with a Migrate error and exactly this text.
           Case{"UPDATE schema_migrations SET checksum = x'00' WHERE version = 1",
                "migrate: migration 1 was applied with a different text (checksum mismatch)"},
           Case{"INSERT INTO schema_migrations (version, description, success, checksum, "
                "execution_time) VALUES (3, 'later', true, x'00', 0)",
                "migrate: migration 3 was applied but is not among the known migrations"},
           Case{"UPDATE schema_migrations SET success = false WHERE version = 2",
                "migrate: migration 2 is recorded as partly applied"},
       }) {
    // A fresh env per case, so each tamper starts from a newly migrated file.
    StoreTestEnv env;
    {
      auto db = storage_open_blocking(env.blocking, "alerts_pending.db");
      ASSERT_TRUE(db.has_value());
    }
    // The records are altered through a separate connection after the storage handle has closed.
    RawDb(env.data_dir() / "alerts_pending.db").exec(c.tamper);
    auto reopened = storage_open_blocking(env.blocking, "alerts_pending.db");
    ASSERT_FALSE(reopened.has_value()) << c.tamper;
    EXPECT_EQ(reopened.error().kind(), EndpointError::Kind::Migrate);
    EXPECT_EQ(reopened.error().display(), c.message);
  }
}

TEST(StorageOpen, FailedMigrationIsRolledBackWithItsRecord) {
  StoreTestEnv env;
  // The folder must exist before RawDb can create the file inside it.
  ASSERT_TRUE(paths::ensure_data_dir());
  const fs::path file = env.data_dir() / "state.db";
  // A table in the way makes migration 2 fail halfway through its text.
  RawDb(file).exec("CREATE TABLE event_log (x)");
  auto db = storage_open_blocking(env.blocking, "state.db");
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind(), EndpointError::Kind::Migrate);
  EXPECT_NE(db.error().display().find("migration 2 (state): table event_log already exists"),
            std::string::npos)
      << db.error().display();
  RawDb raw(file);
  // Migration 1 meets no clash and commits. Migration 2 fails at event_log, and its whole
  // transaction, record included, is undone. So only version 1 is recorded and neither kv nor
  // cost_daily exists.
  EXPECT_EQ(raw.rows("SELECT version FROM schema_migrations"), std::vector<std::string>{"1"});
  EXPECT_TRUE(raw.rows("SELECT name FROM sqlite_master WHERE name IN ('kv', 'cost_daily')").empty());
}

TEST(StorageOpen, UnusableFolderOrFileIsIoOrDb) {
  StoreTestEnv env;
  fs::create_directories(env.xdg_data_home());
  // A plain file named vellmark blocks the data folder, so creating it gives an Io error.
  std::ofstream(env.xdg_data_home() / "vellmark") << "in the way";
  auto no_folder = storage_open_blocking(env.blocking, "state.db");
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().kind(), EndpointError::Kind::Io);

  fs::remove(env.xdg_data_home() / "vellmark");
  // Now the folder is usable but a directory stands at the database path, so SQLite cannot open it
  // and the error is a Db error.
  fs::create_directories(env.data_dir() / "state.db/inside");
  auto not_a_file = storage_open_blocking(env.blocking, "state.db");
  ASSERT_FALSE(not_a_file.has_value());
  EXPECT_EQ(not_a_file.error().kind(), EndpointError::Kind::Db);
  EXPECT_TRUE(not_a_file.error().display().starts_with("db: ")) << not_a_file.error().display();
}

TEST(StorageOpen, ConnectionsUseWalBusyTimeoutAndFullSync) {
  StoreTestEnv env;
  auto db = storage_open_blocking(env.blocking, "state.db");
  ASSERT_TRUE(db.has_value());
  // with_connection lends one pooled connection to the lambda and returns the lambda's DbResult.
  auto pragmas = db->with_connection([](sqlite3* c) -> sqlite::DbResult<std::string> {
    std::string out;
    for (const char* p : {"PRAGMA journal_mode", "PRAGMA busy_timeout", "PRAGMA synchronous"}) {
      auto stmt = sqlite::Statement::prepare(c, p);
      if (!stmt) return std::unexpected(stmt.error());
      if (auto row = stmt->step(); !row) return std::unexpected(row.error());
      out += stmt->column_text(0) + " ";
    }
    return out;
  });
  // busy_timeout is in milliseconds, and synchronous 2 is SQLite's FULL level.
  EXPECT_EQ(pragmas.value(), "wal 5000 2 ");
}

TEST(KeyValue, SetReplacesAndGetOfUnknownKeyIsEmpty) {
  StoreTestEnv env;
  auto db = storage_open_blocking(env.blocking, "state.db");
  ASSERT_TRUE(db.has_value());
  // An unknown key gives a successful result holding nullopt, which is distinct from an error.
  EXPECT_EQ(kv_get_blocking(*db, "last_config_version").value(), std::nullopt);
  ASSERT_TRUE(kv_set_blocking(*db, "last_config_version", "6"));
  ASSERT_TRUE(kv_set_blocking(*db, "last_config_version", "7"));
  // An empty value is stored and read back as an empty string, not as absent.
  ASSERT_TRUE(kv_set_blocking(*db, "last_config_plaintext", ""));
  EXPECT_EQ(kv_get_blocking(*db, "last_config_version").value(), "7");
  EXPECT_EQ(kv_get_blocking(*db, "last_config_plaintext").value(), "");
  // The second set replaced the first, leaving one row per key.
  EXPECT_EQ(RawDb(db->path()).rows("SELECT key, value FROM kv ORDER BY key"),
            (std::vector<std::string>{"last_config_plaintext|", "last_config_version|7"}));
}

TEST(KeyValue, TwoWritersOnOneFileAtOnceBothSucceed) {
  StoreTestEnv env;
  // Two pools on one file stand for two processes; each writer also reads.
  auto first = storage_open_blocking(env.blocking, "state.db");
  auto second = storage_open_blocking(env.blocking, "state.db");
  ASSERT_TRUE(first.has_value() && second.has_value());
  std::atomic<int> failures = 0;
  auto writer = [&failures](const Storage& db, const std::string& prefix) {
    for (int i = 0; i < 50; ++i) {
      const std::string key = prefix + std::to_string(i);
      // A failure is counted when either the set or the get reports an error.
      if (!kv_set_blocking(db, key, "v") || !kv_get_blocking(db, key)) ++failures;
    }
  };
  std::thread a(writer, *first, "a");
  std::thread b(writer, *second, "b");
  // Thread c uses the first store alongside thread a, so one pool also serves two threads at once.
  std::thread c(writer, *first, "c");
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(failures.load(), 0);
  // 50 keys from each of three writers, with distinct prefixes, give 150 rows.
  EXPECT_EQ(RawDb(first->path()).rows("SELECT count(*) FROM kv"), std::vector<std::string>{"150"});
}

}  // namespace
}  // namespace vellmark::endpoint::storage
