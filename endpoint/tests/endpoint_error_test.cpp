/*
 * Checks EndpointError, the tagged error type of the endpoint. Its display() text is a lower-case
 * variant name, a colon, a blank and the payload. source() yields the wrapped error's own text
 * only for the io, db, migrate and serde variants. debug() names the variant in its own case and
 * quotes text with escapes. to_error() turns the error into one link of an Error chain, with the
 * source as its cause. The io variant is also checked to keep the system error's code and its
 * mapped kind.
 */
#include "endpoint/endpoint_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vellmark::endpoint {
namespace {

TEST(EndpointError, DisplaysLowerCaseNameColonBlankAndPayload) {
  struct Case {
    EndpointError error;
    std::string_view display;
    std::optional<std::string> source;
  };
  // Each row pairs a constructor with its display text and its expected source(). Only rows that
  // wrap another error (io, db, migrate, serde) have a source. An empty ipc payload still keeps
  // the colon and the blank, giving "ipc: ".
  const Case cases[] = {
      {EndpointError::io_errno(ENOENT), "io: No such file or directory (os error 2)",
       "No such file or directory (os error 2)"},
      {EndpointError::io(IoError::custom(IoError::Kind::WriteZero, "failed to write whole buffer")),
       "io: failed to write whole buffer", "failed to write whole buffer"},
      {EndpointError::db(DbError{"database is locked", 5}), "db: database is locked",
       "database is locked"},
      {EndpointError::migrate(MigrateError{"migration 1 was changed after it was applied"}),
       "migrate: migration 1 was changed after it was applied",
       "migration 1 was changed after it was applied"},
      {EndpointError::serde(SerdeError{"expected value at line 1 column 1"}),
       "serde: expected value at line 1 column 1", "expected value at line 1 column 1"},
      {EndpointError::keychain("locked"), "keychain: locked", std::nullopt},
      {EndpointError::ipc(""), "ipc: ", std::nullopt},
      {EndpointError::config("bad \"id\"\n"), "config: bad \"id\"\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    // Streaming c.display into the failure message names the failing row, since every row reports
    // from this same line.
    EXPECT_EQ(c.error.source(), c.source) << c.display;
  }
}

TEST(EndpointError, IoKeepsTheSystemErrorUnchanged) {
  const EndpointError e = EndpointError::io_errno(ENOENT);
  EXPECT_EQ(e.kind(), EndpointError::Kind::Io);
  ASSERT_NE(e.io_error(), nullptr);
  // The kind is mapped from the errno while os_code keeps the raw value: ENOENT gives NotFound and
  // EACCES gives PermissionDenied.
  EXPECT_EQ(e.io_error()->kind, IoError::Kind::NotFound);
  EXPECT_EQ(e.io_error()->os_code, ENOENT);
  EXPECT_EQ(EndpointError::io_errno(EACCES).io_error()->kind, IoError::Kind::PermissionDenied);
  // Variants that hold no IoError answer null here, not a default IoError.
  EXPECT_EQ(EndpointError::config("x").io_error(), nullptr);
}

TEST(EndpointError, DebugFormNamesVariantAndQuotesText) {
  EXPECT_EQ(EndpointError::config("bad \"id\"\n").debug(), R"(Config("bad \"id\"\n"))");
  EXPECT_EQ(EndpointError::ipc("").debug(), R"(Ipc(""))");
  // The system-error form prints the code, the kind and the system message; EISDIR is expected to
  // map to kind Other.
  EXPECT_EQ(EndpointError::io_errno(EISDIR).debug(),
            R"(Io(Os { code: 21, kind: Other, message: "Is a directory" }))");
  EXPECT_EQ(
      EndpointError::io(IoError::custom(IoError::Kind::UnexpectedEof, "early eof")).debug(),
      R"(Io(Custom { kind: UnexpectedEof, error: "early eof" }))");
  EXPECT_EQ(debug_quoted("a\\b\x01\t"), R"("a\\b\u{1}\t")");
}

TEST(EndpointError, BecomesOneChainLinkWithItsSourceAsCause) {
  // The chain lists the display text first and the source text second; config has no source, so
  // its chain holds a single link.
  EXPECT_EQ(EndpointError::io_errno(ENOENT).to_error().chain(),
            (std::vector<std::string>{"io: No such file or directory (os error 2)",
                                      "No such file or directory (os error 2)"}));
  EXPECT_EQ(EndpointError::config("bad").to_error().chain(),
            std::vector<std::string>{"config: bad"});
}

}  // namespace
}  // namespace vellmark::endpoint
