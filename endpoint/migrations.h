#pragma once
// The state store's schema: two migrations compiled in, applied in version
// order, and recorded in the table schema_migrations with the SHA-384 of
// each one's exact SQL text. A file whose records do not match the embedded
// migrations (a partly applied one, a changed text, an unknown version) is
// refused.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "endpoint/endpoint_error.h"

struct sqlite3;

namespace vellmark::endpoint::migrations {

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
};

// The embedded migrations, in ascending version order.
std::span<const Migration> embedded();

// SHA-384 of `sql`, as recorded in the checksum column.
std::array<std::uint8_t, 48> checksum(std::string_view sql);

// Creates the tracking table when missing, checks the recorded migrations
// against `migrations` and applies the missing ones, each with its record in
// one transaction. Failures name the migration, e.g. "migration 1 was
// applied with a different text (checksum mismatch)".
std::expected<void, MigrateError> apply(sqlite3* db,
                                        std::span<const Migration> migrations = embedded());

}  // namespace vellmark::endpoint::migrations
