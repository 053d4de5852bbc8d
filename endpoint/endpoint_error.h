#pragma once
// EndpointError: the one error type of the endpoint library.
//
// Seven variants, in this order: Io, Db, Migrate, Serde, Keychain, Ipc,
// Config. Each displays as its lower-case name, ": " and its payload's text
// ("config: bad id"), nothing more. Io, Db, Migrate and Serde carry an
// underlying error, reported as source(); the three text variants carry only
// their text and have no source.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "endpoint/error_chain.h"

namespace vellmark::endpoint {

// An operating-system I/O failure: its kind, the errno where there is one,
// and its message.
struct IoError {
  enum class Kind {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    Interrupted,
    WriteZero,      // a write accepted no bytes
    UnexpectedEof,  // input ended before a whole value was read
    Other,
  };
  Kind kind = Kind::Other;
  std::optional<int> os_code;
  std::string message;  // strerror text, or the text of a failure without a code

  // From an errno value: kind mapped, message the system's text.
  static IoError from_errno(int code);
  // A failure with no OS code, e.g. {WriteZero, "failed to write whole buffer"}.
  static IoError custom(Kind kind, std::string message);

  // "No such file or directory (os error 2)", or the message alone.
  std::string display() const;
  // Os { code: 2, kind: NotFound, message: "No such file or directory" }
  // or Custom { kind: WriteZero, error: "failed to write whole buffer" }.
  std::string debug() const;

  friend bool operator==(const IoError&, const IoError&) = default;
};

// A failure of the SQL layer (opening, pooling or running a statement). The
// SQLite result code is kept when SQLite produced the failure.
struct DbError {
  std::string message;
  std::optional<int> sqlite_code;

  std::string display() const { return message; }
  std::string debug() const;
  friend bool operator==(const DbError&, const DbError&) = default;
};

// A failure of the schema migration step.
struct MigrateError {
  std::string message;

  std::string display() const { return message; }
  std::string debug() const;
  friend bool operator==(const MigrateError&, const MigrateError&) = default;
};

// A failure of the JSON reader or writer (its message names the place).
struct SerdeError {
  std::string message;

  std::string display() const { return message; }
  std::string debug() const;
  friend bool operator==(const SerdeError&, const SerdeError&) = default;
};

class EndpointError {
 public:
  enum class Kind { Io, Db, Migrate, Serde, Keychain, Ipc, Config };

  static EndpointError io(IoError e);
  static EndpointError io_errno(int code) { return io(IoError::from_errno(code)); }
  static EndpointError db(DbError e);
  static EndpointError migrate(MigrateError e);
  static EndpointError serde(SerdeError e);
  static EndpointError keychain(std::string text);
  static EndpointError ipc(std::string text);
  static EndpointError config(std::string text);

  Kind kind() const;

  // "io: ...", "db: ...", ..., "config: ...".
  std::string display() const;
  // The variant name and the payload's debug form: Config("text"),
  // Io(Os { code: 2, kind: NotFound, message: "..." }).
  std::string debug() const;
  // The underlying error's display text for Io, Db, Migrate and Serde;
  // nothing for the text variants.
  std::optional<std::string> source() const;

  // The underlying error, when this is that variant (else null).
  const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
  const DbError* db_error() const { return std::get_if<DbError>(&payload_); }
  const MigrateError* migrate_error() const { return std::get_if<MigrateError>(&payload_); }
  const SerdeError* serde_error() const { return std::get_if<SerdeError>(&payload_); }
  // The carried text of Keychain, Ipc and Config (empty for the others).
  std::string_view text() const;

  // As one link of an error chain: the display text, with the source (when
  // there is one) as its cause.
  Error to_error() const;

  friend bool operator==(const EndpointError&, const EndpointError&) = default;

 private:
  struct Text {
    Kind kind;
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  using Payload = std::variant<IoError, DbError, MigrateError, SerdeError, Text>;
  explicit EndpointError(Payload payload) : payload_(std::move(payload)) {}

  Payload payload_;
};

template <typename T>
using EndpointResult = std::expected<T, EndpointError>;

// A text in the quoted form of debug output: "a\"b\n" for a"b and a line end.
std::string debug_quoted(std::string_view text);

}  // namespace vellmark::endpoint
