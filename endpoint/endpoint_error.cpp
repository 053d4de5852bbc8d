/*
 * Turns errno values and the four wrapped error types into the endpoint error's display, debug and
 * chain forms. kind() reads the payload's variant index for the four wrapped types and the stored
 * Kind for a Text payload. display, debug and source each dispatch on the payload with std::visit,
 * taking the prefix and variant name from kind(). to_error stacks display() over source() as an
 * error chain, and debug_quoted escapes text for every debug form.
 */
#include "endpoint/endpoint_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

namespace vellmark::endpoint {
namespace {

// Only five errno values get a kind of their own: EACCES and EPERM both give PermissionDenied, and
// any other code, such as ENOSPC, falls to Other. WriteZero and UnexpectedEof never come from
// here, only through custom.
IoError::Kind kind_of_errno(int code) {
  switch (code) {
    case ENOENT:
      return IoError::Kind::NotFound;
    case EACCES:
    case EPERM:
      return IoError::Kind::PermissionDenied;
    case EEXIST:
      return IoError::Kind::AlreadyExists;
    case EINTR:
      return IoError::Kind::Interrupted;
    default:
      return IoError::Kind::Other;
  }
}

// Other breaks out of the switch, so the return after it serves both Other and any value outside
// the enum.
std::string_view kind_name(IoError::Kind kind) {
  switch (kind) {
    case IoError::Kind::NotFound:
      return "NotFound";
    case IoError::Kind::PermissionDenied:
      return "PermissionDenied";
    case IoError::Kind::AlreadyExists:
      return "AlreadyExists";
    case IoError::Kind::Interrupted:
      return "Interrupted";
    case IoError::Kind::WriteZero:
      return "WriteZero";
    case IoError::Kind::UnexpectedEof:
      return "UnexpectedEof";
    case IoError::Kind::Other:
      break;
  }
  return "Other";
}

// Config shares the trailing return in the same way, so an out-of-range Kind displays with the
// "config" prefix.
std::string_view prefix_of(EndpointError::Kind kind) {
  switch (kind) {
    case EndpointError::Kind::Io:
      return "io";
    case EndpointError::Kind::Db:
      return "db";
    case EndpointError::Kind::Migrate:
      return "migrate";
    case EndpointError::Kind::Serde:
      return "serde";
    case EndpointError::Kind::Keychain:
      return "keychain";
    case EndpointError::Kind::Ipc:
      return "ipc";
    case EndpointError::Kind::Config:
      break;
  }
  return "config";
}

std::string_view variant_name(EndpointError::Kind kind) {
  switch (kind) {
    case EndpointError::Kind::Io:
      return "Io";
    case EndpointError::Kind::Db:
      return "Db";
    case EndpointError::Kind::Migrate:
      return "Migrate";
    case EndpointError::Kind::Serde:
      return "Serde";
    case EndpointError::Kind::Keychain:
      return "Keychain";
    case EndpointError::Kind::Ipc:
      return "Ipc";
    case EndpointError::Kind::Config:
      break;
  }
  return "Config";
}

}  // namespace

// The kind and the message both derive from the one code, which is kept as os_code so that display
// and debug can show it.
IoError IoError::from_errno(int code) {
  return IoError{kind_of_errno(code), code, std::system_category().message(code)};
}

IoError IoError::custom(Kind kind, std::string message) {
  return IoError{kind, std::nullopt, std::move(message)};
}

std::string IoError::display() const {
  if (!os_code) return message;
  return fmt::format("{} (os error {})", message, *os_code);
}

std::string IoError::debug() const {
  if (!os_code) {
    return fmt::format("Custom {{ kind: {}, error: {} }}", kind_name(kind), debug_quoted(message));
  }
  return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *os_code, kind_name(kind),
                     debug_quoted(message));
}

std::string DbError::debug() const {
  if (!sqlite_code) return fmt::format("Database {{ message: {} }}", debug_quoted(message));
  return fmt::format("Database {{ code: {}, message: {} }}", *sqlite_code, debug_quoted(message));
}

std::string MigrateError::debug() const {
  return fmt::format("Migrate {{ message: {} }}", debug_quoted(message));
}

std::string SerdeError::debug() const {
  return fmt::format("Error({})", debug_quoted(message));
}

EndpointError EndpointError::io(IoError e) { return EndpointError(std::move(e)); }
EndpointError EndpointError::db(DbError e) { return EndpointError(std::move(e)); }
EndpointError EndpointError::migrate(MigrateError e) { return EndpointError(std::move(e)); }
EndpointError EndpointError::serde(SerdeError e) { return EndpointError(std::move(e)); }
EndpointError EndpointError::keychain(std::string text) {
  return EndpointError(Text{Kind::Keychain, std::move(text)});
}
EndpointError EndpointError::ipc(std::string text) {
  return EndpointError(Text{Kind::Ipc, std::move(text)});
}
EndpointError EndpointError::config(std::string text) {
  return EndpointError(Text{Kind::Config, std::move(text)});
}

// The cases follow the order of the Payload alternatives: indexes 0 to 3 are IoError, DbError,
// MigrateError and SerdeError, and reordering the variant without these cases would report wrong
// kinds. Index 4 is Text, whose stored kind tells Keychain, Ipc and Config apart.
EndpointError::Kind EndpointError::kind() const {
  switch (payload_.index()) {
    case 0:
      return Kind::Io;
    case 1:
      return Kind::Db;
    case 2:
      return Kind::Migrate;
    case 3:
      return Kind::Serde;
    default:
      return std::get<Text>(payload_).kind;
  }
}

// A Text payload shows its text as is, and the others use their own display; an ENOENT Io error
// reads "io: No such file or directory (os error 2)".
std::string EndpointError::display() const {
  const std::string payload = std::visit(
      [](const auto& p) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, Text>) {
          return p.text;
        } else {
          return p.display();
        }
      },
      payload_);
  return fmt::format("{}: {}", prefix_of(kind()), payload);
}

// Only Text is quoted here, since the wrapped types quote inside their own debug: config("bad id")
// gives Config("bad id").
std::string EndpointError::debug() const {
  const std::string payload = std::visit(
      [](const auto& p) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, Text>) {
          return debug_quoted(p.text);
        } else {
          return p.debug();
        }
      },
      payload_);
  return fmt::format("{}({})", variant_name(kind()), payload);
}

std::optional<std::string> EndpointError::source() const {
  return std::visit(
      [](const auto& p) -> std::optional<std::string> {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, Text>) {
          return std::nullopt;
        } else {
          return p.display();
        }
      },
      payload_);
}

std::string_view EndpointError::text() const {
  if (const auto* t = std::get_if<Text>(&payload_)) return t->text;
  return {};
}

// A wrapped error becomes two links, display() in front of the bare source text, so the source
// appears both inside the front message and as the cause. A text variant becomes one link.
Error EndpointError::to_error() const {
  if (auto cause = source()) return Error(std::move(*cause)).context(display());
  return Error(display());
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace vellmark::endpoint
