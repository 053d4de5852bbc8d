// Enrollment and the family-key fetch, in process, against the test control
// plane on 127.0.0.1 (the program itself is run in enroll_program_test.cpp).
#include "core/enrollment.h"
#include "core/subcommands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "endpoint/keys.h"
#include "endpoint/runtime/runtime.h"
#include "testing/fake_control_plane.h"
#include "testing/fake_enrollment.h"
#include "testing/log_capture.h"
#include "testing/run_program.h"
#include "testing/terminal_text.h"
#include "testing/test_env.h"

namespace vellmark::core {
namespace {

namespace fs = std::filesystem;
namespace keys = endpoint::keys;
using namespace std::chrono_literals;
using subcommands::SubcommandOptions;
using testing::ControlPlaneRoute;
using testing::Reply;

// Fixed UUID-shaped id that enrolled_by_hand stores and registers with the control plane;
// fetch-wrap must print it back on its endpoint line.
constexpr std::string_view kEndpointId = "0b7c1a43-2f3e-4d5a-9b6c-7d8e9fa0b1c2";
// The whole error message expected when all 24 fetch attempts get 204. It is compared as the only
// link of the error chain, so no context link is added above it.
constexpr std::string_view kTimedOut =
    "timed out waiting for parent to deliver family key \u2014 sign in to the parent PWA and re-run enrollment";

// A stream that collects what is written to it.
class CapturedStream {
 public:
  // open_memstream writes the buffer address and size into buffer_ and size_. Those two are
  // declared before file_, so their default initializers run first and cannot overwrite what the
  // stream stored.
  CapturedStream() : file_(::open_memstream(&buffer_, &size_)) {}
  // The stream owns the buffer until it is closed, so fclose must come before free; the close also
  // flushes the final contents.
  ~CapturedStream() {
    std::fclose(file_);
    std::free(buffer_);
  }
  // A copy would close the same FILE and free the same buffer a second time.
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;

  // Handed to options.out or options.err. The CapturedStream must outlive every call that writes
  // through this pointer.
  std::FILE* file() const { return file_; }
  // Flushing updates buffer_ and size_ to cover everything written so far. The text is cumulative,
  // so a second call also returns the first call's lines. size_ excludes the terminating NUL that
  // the stream keeps.
  std::string text() {
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

// Builds a fresh single-thread runtime for each call and blocks until the coroutine finishes. If
// the runtime cannot be built, it throws, which fails the calling test.
template <typename T>
T run(asio::awaitable<T> operation) {
  auto runtime = endpoint::runtime::Runtime::single_thread();
  if (!runtime) throw std::runtime_error(runtime.error().one_line());
  return (*runtime)->block_on(std::move(operation));
}

// Collapses a read error and an absent slot into nullopt. Tests asserting that a slot was not
// written therefore pass in either case.
std::optional<std::string> slot_text(std::string_view slot) {
  auto bytes = keys::read_slot(slot);
  if (!bytes || !*bytes) return std::nullopt;
  return std::string((*bytes)->begin(), (*bytes)->end());
}

// The default of 32 bytes is the valid family-key length; a size of 31 is used to provoke the
// unwrap length error.
std::vector<std::uint8_t> family_key_bytes(std::uint8_t fill, std::size_t size = 32) {
  return std::vector<std::uint8_t>(size, fill);
}

// A directory at the slot's path makes writing the slot fail with "Is a directory", and reading it
// fail with "not a regular file".
void block_slot(std::string_view slot) { fs::create_directories(keys::slot_path(slot)); }

// `text` with "<slot>" replaced by the file path of `slot` in the current
// state directory, and "<name>" by its name.
std::string with_slot_path(std::string text, std::string_view slot) {
  // Only the first occurrence of each placeholder is replaced; 6 is the length of both "<slot>"
  // and "<name>". The path depends on the current state directory, so the call must happen inside
  // the environment whose slot was blocked.
  if (const auto at = text.find("<slot>"); at != std::string::npos) text.replace(at, 6, keys::slot_path(slot).string());
  if (const auto at = text.find("<name>"); at != std::string::npos) text.replace(at, 6, slot);
  return text;
}

// Each test gets its own environment, fake control plane and fake enrollment. options is shared by
// every call within one test, so a changed attempt count or time-out carries over to later calls.
class EnrollmentTest : public ::testing::Test {
 protected:
  // A 1 ms pause keeps the 24-attempt fetch cases fast. Routing out and err to memory streams lets
  // printed lines be compared byte for byte.
  EnrollmentTest() {
    env.set("VL_CONTROL_PLANE", cp.base_url());
    env.set("HOSTNAME", "kids-laptop");
    options.retry_pause = 1ms;
    options.out = out.file();
    options.err = err.file();
  }

  // The code is passed as a --code pair, so run_enroll parses it exactly as it would from the
  // command line.
  Result<void> enroll(std::string code = "ABCD-1234") {
    return run(subcommands::run_enroll({"--code", std::move(code)}, options));
  }

  // An enrollment whose family key the parent wraps once the control plane
  // has taken the enrollment (the family-key route holds its answer until
  // then).
  Result<void> enroll_and_wrap(const std::vector<std::uint8_t>& family_key, std::string code = "ABCD-1234") {
    // Counting earlier enrollments lets a second call in the same test wait for one more
    // enrollment, not the first one again.
    const std::size_t before = fake.enrollments().size();
    // enroll must run on another thread because it blocks on the family-key fetch, which the fake
    // holds until wrap_family_key. The references captured stay valid because done.get() is
    // reached before returning.
    auto done = std::async(std::launch::async, [&] { return enroll(code); });
    // The loop polls in 20 ms steps. If enroll fails before the control plane takes the
    // enrollment, the future becomes ready and nothing is wrapped. Otherwise the key is wrapped
    // exactly once.
    while (done.wait_for(0ms) != std::future_status::ready) {
      if (fake.wait_for_enrollments(before + 1, 20ms)) {
        fake.wrap_family_key(family_key);
        break;
      }
    }
    // Returns enroll's Result, or rethrows an exception raised inside run on the worker thread.
    return done.get();
  }

  // The slots of an enrolled endpoint written directly, with the control
  // plane knowing its key; the X25519 identity is made by the first fetch.
  void enrolled_by_hand() {
    // A fresh key is made on each call. The CA PEM only fills the certificate slot. add_endpoint
    // registers the public key so that fetches signed with it are accepted and refused_count stays
    // zero.
    const auto key = crypto::ed25519::SigningKey::generate();
    ASSERT_TRUE(keys::write_slot(keys::kCertPem, fake.ca_pem()));
    std::string pem = crypto::ed25519::signing_key_to_pkcs8_pem(key);
    ASSERT_TRUE(keys::write_slot(keys::kCertPrivate, pem));
    ASSERT_TRUE(keys::write_slot(keys::kEndpointId, kEndpointId));
    cp.add_endpoint(std::string(kEndpointId), key.public_key());
  }

  // Loads, or on first use creates, the X25519 identity that fetch later unwraps with, and
  // age-encrypts to its recipient. A 31-byte plaintext therefore decrypts fine and fails only the
  // length check.
  std::vector<std::uint8_t> wrapped_for_this_pc(const std::vector<std::uint8_t>& plaintext) {
    auto identity = keys::load_or_create_x25519_identity();
    EXPECT_TRUE(identity);
    return testing::age_encrypt(identity->recipient(), plaintext);
  }

  // Calls the retry loop directly with an explicit base URL rather than VL_CONTROL_PLANE, so tests
  // can pass trailing slashes.
  Result<void> fetch(std::string base_url) {
    return run(subcommands::fetch_family_key_with_retry(std::move(base_url), options));
  }

  testing::ScopedTestEnv env;
  testing::FakeControlPlane cp;
  // Replies queued on `cp` come first; the fake holds a family-key request
  // for an unwrapped key rather than answering 204 at once.
  testing::FakeEnrollment fake{cp, {.hold_unwrapped = 10s}};
  // Collects everything the subcommands print on their output stream during the whole test.
  CapturedStream out;
  CapturedStream err;
  // Test bodies adjust retry, attempt-count and time-out settings here before calling enroll or
  // fetch.
  SubcommandOptions options;
};

// --- the enrollment code ------------------------------------------------

TEST(EnrollmentCode, ArgumentsInPairsAndTheVariableWhenTheyLeaveNone) {
  // The cases show several rules. The last --code pair wins. A dangling --code is a usage error,
  // yet it falls back to VL_ENROLLMENT_CODE when that is set. An explicit empty code is rejected
  // even when the variable is set. The code is kept untrimmed.
  const std::string usage = "usage: vellmark-core enroll --code <code>";
  const std::string empty = "enrollment code is empty";
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> variable;
    std::string code_or_error;
    bool ok;
  } cases[] = {
      {{}, std::nullopt, usage, false},
      {{"--code"}, std::nullopt, usage, false},
      {{"--code", ""}, std::nullopt, empty, false},
      {{"--code=x"}, std::nullopt, "unknown enroll arg: --code=x", false},
      {{"--code", "A", "--code", "B"}, std::nullopt, "B", true},
      {{"--code", "A", "extra"}, std::nullopt, "unknown enroll arg: extra", false},
      {{"--code", "A", "--code"}, std::nullopt, usage, false},
      {{"--code", " A b "}, std::nullopt, " A b ", true},
      {{}, "ENV-CODE", "ENV-CODE", true},
      {{}, "", empty, false},
      {{"--code", "A"}, "ENV-CODE", "A", true},
      {{"--code", "A", "--code"}, "ENV-CODE", "ENV-CODE", true},
      {{"--code", ""}, "ENV-CODE", empty, false},
      {{"extra"}, "ENV-CODE", "unknown enroll arg: extra", false},
      {{}, "\xff", "VL_ENROLLMENT_CODE is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0", false},
  };
  // One environment serves all cases; each case sets or unsets the variable explicitly, so no case
  // depends on the previous one.
  testing::ScopedTestEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("args {} variable {}", fmt::join(c.args, " "), c.variable.value_or("(unset)")));
    env.set(subcommands::kEnrollmentCodeVariable, c.variable);
    const auto code = subcommands::enrollment_code(c.args);
    ASSERT_EQ(code.has_value(), c.ok);
    // Compares either the code or the one-line form of the error, depending on whether the case
    // expects success.
    EXPECT_EQ(c.ok ? *code : code.error().one_line(), c.code_or_error);
  }
}

// --- device name and fingerprint ----------------------------------------

std::string b3sum_hex(const fs::path& folder, std::string_view text) {
  // Writes the text in binary mode with no trailing newline, overwriting the same file on each
  // call. b3sum prints the 32-byte hash as 64 hex characters before a newline, and the substring
  // keeps those 64.
  const fs::path file = folder / "name";
  std::ofstream(file, std::ios::binary) << text;
  const auto run = testing::run_program({"/usr/bin/b3sum", "--no-names", file.string()});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  return run.out.substr(0, 64);
}

// Strips the newline hostname prints, for the case where both variables are unset and the system's
// name is expected.
std::string host_name_by_the_tool() {
  const auto run = testing::run_program({"/bin/hostname"});
  std::string name = run.out;
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  return name;
}

// The cases show the order of lookup. A non-empty, valid UTF-8 HOSTNAME wins. An empty HOSTNAME or
// COMPUTERNAME yields "unknown-host" without further lookup. A non-UTF-8 HOSTNAME is skipped in
// favour of COMPUTERNAME. With both unset, the system host name is used, and names are never
// trimmed.
TEST(DeviceName, EnvironmentFirstThenTheSystemsNameWithTheFingerprintOfB3sum) {
  const struct {
    std::optional<std::string> hostname;
    std::optional<std::string> computername;
    std::string expected;  // empty: the system's host name
  } cases[] = {
      {"kids-laptop", "OTHER", "kids-laptop"},
      {"", "OTHER", "unknown-host"},
      {std::nullopt, "WIN-BOX", "WIN-BOX"},
      {"\xff", "WIN-BOX", "WIN-BOX"},
      {std::nullopt, "", "unknown-host"},
      {std::nullopt, std::nullopt, ""},
      {" padded\u00e9 ", std::nullopt, " padded\u00e9 "},
  };
  testing::ScopedTestEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hostname.value_or("(unset)") + " / " + c.computername.value_or("(unset)"));
    env.set("HOSTNAME", c.hostname);
    env.set("COMPUTERNAME", c.computername);
    const std::string name = enrollment::device_name();
    EXPECT_EQ(name, c.expected.empty() ? host_name_by_the_tool() : c.expected);
    const std::string fingerprint = enrollment::device_fingerprint(name);
    // 32 hex characters are the first 16 bytes of the BLAKE3 hash of the name's exact bytes.
    EXPECT_EQ(fingerprint.size(), 32u);
    EXPECT_EQ(fingerprint, b3sum_hex(env.root(), name).substr(0, 32));
  }
}

// --- the enrollment exchange --------------------------------------------

TEST_F(EnrollmentTest, StoresTheSlotsPrintsTheEndpointLineAndFetchesTheKey) {
  // Captures log events at info level so the single "enrolled" event and its fields can be
  // checked.
  testing::LogCapture log("info");
  // Written beforehand so the test can show that enrolling, twice, leaves unrelated slots alone.
  ASSERT_TRUE(keys::write_slot(keys::kByokApiKey, "sk-parent"));
  const auto first = enroll_and_wrap(family_key_bytes(0x11));
  ASSERT_TRUE(first) << first.error().report();
  const auto enrolled = fake.enrollments().at(0);

  // Exactly two lines are printed, the endpoint line and then the family-key line; log lines never
  // go to this stream.
  EXPECT_EQ(out.text(), fmt::format("endpoint_id={} family_id=family-7f3a\nfamily_key=received\n", enrolled.endpoint_id));
  EXPECT_EQ(slot_text(keys::kEndpointId), enrolled.endpoint_id);
  EXPECT_EQ(slot_text(keys::kCertPem), enrolled.cert_pem);
  EXPECT_EQ(keys::read_slot(keys::kFamilyKey).value(), family_key_bytes(0x11));
  const auto key = crypto::ed25519::signing_key_from_pkcs8_pem(slot_text(keys::kCertPrivate).value());
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->public_key(), enrolled.endpoint_key);
  EXPECT_EQ(enrolled.csr_common_name, "vellmark-endpoint");
  EXPECT_EQ(enrolled.device_fingerprint, enrollment::device_fingerprint("kids-laptop"));
  // The identity already exists by now, so this loads the one that enrollment sent as x25519_pub.
  EXPECT_EQ(enrolled.x25519_pub, keys::load_or_create_x25519_identity()->recipient());

  const auto events = log.with_message("enrolled");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "vellmark_core::enrollment");
  EXPECT_EQ(events[0].field("endpoint_id"), enrolled.endpoint_id);
  EXPECT_EQ(events[0].field("family_id"), "family-7f3a");

  // A second enrollment keeps the identity and replaces the rest.
  const auto identity_text = slot_text(keys::kX25519Secret);
  const auto private_text = slot_text(keys::kCertPrivate);
  const auto second = enroll_and_wrap(family_key_bytes(0x22), "EFGH-5678");
  ASSERT_TRUE(second) << second.error().report();
  const auto again = fake.enrollments().at(1);
  EXPECT_EQ(again.enrollment_code, "EFGH-5678");
  EXPECT_EQ(again.x25519_pub, enrolled.x25519_pub);
  EXPECT_EQ(slot_text(keys::kX25519Secret), identity_text);
  EXPECT_NE(again.endpoint_id, enrolled.endpoint_id);
  EXPECT_EQ(slot_text(keys::kEndpointId), again.endpoint_id);
  EXPECT_EQ(slot_text(keys::kCertPem), again.cert_pem);
  EXPECT_NE(slot_text(keys::kCertPrivate), private_text);
  EXPECT_EQ(keys::read_slot(keys::kFamilyKey).value(), family_key_bytes(0x22));
  EXPECT_EQ(slot_text(keys::kByokApiKey), "sk-parent");
  // No request of either enrollment or fetch was refused by the control plane.
  EXPECT_EQ(cp.refused_count(), 0u);
}

// A separate control plane replies with an id that is not a UUID. The id is printed and stored
// before parsing, and the parse failure stops the flow before any family-key request.
TEST_F(EnrollmentTest, EndpointIdThatIsNoUuidIsStoredAndPrintedBeforeItFails) {
  testing::FakeControlPlane other;
  testing::FakeEnrollment odd(other, {.endpoint_id = "not-a-uuid"});
  env.set("VL_CONTROL_PLANE", other.base_url());
  const auto result = enroll();
  ASSERT_FALSE(result);
  // "not-a-uuid" has 10 characters, hence "invalid length 10" as the second link.
  EXPECT_EQ(result.error().chain(),
            (std::vector<std::string>{"parse endpoint_id from enrollment response", "invalid length 10"}))
      << result.error().report();
  EXPECT_EQ(out.text(), "endpoint_id=not-a-uuid family_id=family-7f3a\n");
  EXPECT_EQ(slot_text(keys::kEndpointId), "not-a-uuid");
  EXPECT_TRUE(slot_text(keys::kCertPem));
  EXPECT_TRUE(slot_text(keys::kCertPrivate));
  EXPECT_TRUE(other.accepted(ControlPlaneRoute::FamilyKey).empty());
}

// The ids carry C0 controls, CR, LF, DEL and two-byte UTF-8 C1 controls.
TEST_F(EnrollmentTest, ControlCharactersOfTheRepliedIdsReachTheTerminalEscaped) {
  testing::LogCapture log("info");
  // Would retitle and clear the terminal, then fake the success line, with
  // C0 and with C1 controls (CSI, OSC, ST, NEL).
  const std::string hostile_id =
      "\x1b]0;owned\x07\x1b[2J\rfamily_key=received\n\x7f"
      "\xc2\x9d" "0;c1\xc2\x9c\xc2\x9b" "2J\xc2\x85";
  const std::string hostile_family = "fam\x1b[8m\t\xc2\x9b" "8m";
  testing::FakeControlPlane other;
  testing::FakeEnrollment odd(other, {.endpoint_id = hostile_id, .family_id = hostile_family});
  env.set("VL_CONTROL_PLANE", other.base_url());
  const auto result = enroll();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "parse endpoint_id from enrollment response");
  EXPECT_EQ(out.text(),
            "endpoint_id=\\u{1b}]0;owned\\u{7}\\u{1b}[2J\\rfamily_key=received\\n\\u{7f}"
            "\\u{9d}0;c1\\u{9c}\\u{9b}2J\\u{85} "
            "family_id=fam\\u{1b}[8m\\t\\u{9b}8m\n");
  EXPECT_EQ(slot_text(keys::kEndpointId), hostile_id);  // stored as received
  // The log line says the same, escaped the same way.
  const auto events = log.with_message("enrolled");
  ASSERT_EQ(events.size(), 1u);
  // The log line quotes the id and uses the same escapes as the printed line.
  EXPECT_NE(events[0].line.find("endpoint_id=\"\\u{1b}]0;owned"), std::string::npos) << events[0].line;
  EXPECT_NE(events[0].line.find("\\u{9d}0;c1\\u{9c}\\u{9b}2J\\u{85}\""), std::string::npos) << events[0].line;
  EXPECT_FALSE(testing::holds_terminal_control(events[0].line)) << events[0].line;
  EXPECT_FALSE(testing::holds_terminal_control(out.text())) << out.text();
}

TEST_F(EnrollmentTest, RepliesThatAreNoEnrollmentFailWithTheirStepAndStoreNoCertificate) {
  // 65 × 1024 = 66560 bytes, 1024 more than the 65536-byte body limit.
  const std::string too_large(65 * 1024, ' ');
  const struct {
    std::string name;
    Reply reply;
    // Each expected link is matched as a prefix of the actual link at the same position; extra
    // actual links are allowed.
    std::vector<std::string> chain;  // the first links; the last may be a prefix
  } cases[] = {
      {"server error", Reply::with(500),
       {"enrollment failed", "control plane returned error status", "HTTP status 500 Internal Server Error"}},
      {"code refused", Reply::with(403, "bad code"),
       {"enrollment failed", "control plane returned error status", "HTTP status 403 Forbidden"}},
      {"not JSON", Reply::with(200, "<html>"), {"enrollment failed", "decode EnrollmentResponse", "expected value"}},
      {"missing field", Reply::with(200, R"({"endpoint_id":"x","cert_pem":"c","ca_pem":"a"})"),
       {"enrollment failed", "decode EnrollmentResponse", "missing field `family_id`"}},
      {"duplicate field",
       Reply::with(200, R"({"endpoint_id":"x","endpoint_id":"y","cert_pem":"c","ca_pem":"a","family_id":"f"})"),
       {"enrollment failed", "decode EnrollmentResponse", "duplicate field `endpoint_id`"}},
      {"too large", Reply::with(200, too_large),
       {"enrollment failed", "decode EnrollmentResponse", "response body exceeds the limit of 65536 bytes"}},
      {"body cut short", [] {
         // Sends only the first 10 bytes of the body and then closes, so decoding sees truncated
         // JSON.
         Reply r = Reply::with(200, R"({"endpoint_id":"0b7c1a43-2f3e-4d5a-9b6c-7d8e9fa0b1c2"})");
         r.body_bytes_then_close = 10;
         return r;
       }(),
       {"enrollment failed", "decode EnrollmentResponse"}},
      {"connection closed", Reply::close_without_answer(), {"enrollment failed", "POST /v1/endpoint/enroll"}},
      {"never answers", Reply::never_answer(), {"enrollment failed", "POST /v1/endpoint/enroll", "request timed out"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the reply that never comes meets the time-out; the others are
    // given a bound that a loaded machine cannot reach.
    options.enroll.timeout = c.reply.kind == Reply::Kind::NeverAnswer ? 300ms : 30s;
    cp.enqueue(ControlPlaneRoute::Enroll, c.reply);
    // The 20 s bound catches a case that hangs instead of failing.
    const auto started = std::chrono::steady_clock::now();
    const auto result = enroll();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    ASSERT_FALSE(result);
    const auto& chain = result.error().chain();
    ASSERT_GE(chain.size(), c.chain.size()) << result.error().report();
    for (std::size_t i = 0; i < c.chain.size(); ++i) {
      EXPECT_EQ(chain[i].rfind(c.chain[i], 0), 0u) << result.error().report();
    }
    // The certificate and endpoint id are never stored, and nothing is printed. The X25519
    // identity exists because it is created before the request; the environment is shared across
    // cases, so later cases find it already present.
    EXPECT_FALSE(slot_text(keys::kCertPem));
    EXPECT_FALSE(slot_text(keys::kEndpointId));
    EXPECT_TRUE(slot_text(keys::kX25519Secret));
    EXPECT_EQ(out.text(), "");
  }
}

// Each case blocks one slot and expects every slot before it in the order x25519_secret, cert_pem,
// cert_private, endpoint_id, family_key to be written, and none after it. Only a blocked family
// key leaves the endpoint line printed.
TEST_F(EnrollmentTest, SlotsAreWrittenInTheirOrderAndAFailedWriteStopsTheRest) {
  const std::string is_a_directory = "io: key slot <name> (<slot>): Is a directory (os error 21)";
  const struct {
    std::string_view blocked;
    std::vector<std::string> chain;
    std::vector<std::string_view> written;
    bool endpoint_line;
  } cases[] = {
      {keys::kX25519Secret,
       {"enrollment failed", "load or create X25519 keypair", "io: key slot x25519_secret (<slot>): not a regular file"},
       {},
       false},
      {keys::kCertPem, {"enrollment failed", "persist signed client cert", is_a_directory}, {keys::kX25519Secret}, false},
      {keys::kCertPrivate,
       {"enrollment failed", "persist signed client cert", is_a_directory},
       {keys::kX25519Secret, keys::kCertPem},
       false},
      {keys::kEndpointId,
       {"persist endpoint id: " + is_a_directory},
       {keys::kX25519Secret, keys::kCertPem, keys::kCertPrivate},
       false},
      {keys::kFamilyKey,
       {"fetch family key after enrollment", "persist family key", is_a_directory},
       {keys::kX25519Secret, keys::kCertPem, keys::kCertPrivate, keys::kEndpointId},
       true},
  };
  // One attempt makes the blocked family-key case end after its first failed write, not after 24.
  options.fetch_attempts = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocked);
    // A fresh environment per case, so a directory blocking one slot does not leak into the next
    // case.
    testing::ScopedTestEnv own;
    own.set("VL_CONTROL_PLANE", cp.base_url());
    block_slot(c.blocked);
    CapturedStream own_out;
    // A per-case stream, since the fixture's out would accumulate earlier cases' lines.
    options.out = own_out.file();
    const auto result = enroll_and_wrap(family_key_bytes(0x33));
    ASSERT_FALSE(result);
    const auto& chain = result.error().chain();
    ASSERT_GE(chain.size(), c.chain.size()) << result.error().report();
    EXPECT_TRUE(std::equal(c.chain.begin(), c.chain.end(), chain.begin(),
                           [&](const std::string& want, const std::string& got) {
                             // The expected text is expanded with the path in this case's
                             // environment before comparing links exactly.
                             return with_slot_path(want, c.blocked) == got;
                           }))
        << result.error().report();
    // The blocked slot is skipped because a directory sits at its path. Every other slot,
    // including ones enrollment never writes, must be present only if listed.
    for (const auto slot : keys::kAllSlots) {
      const bool expected = std::ranges::find(c.written, slot) != c.written.end();
      if (slot != c.blocked) {
        EXPECT_EQ(slot_text(slot).has_value(), expected) << slot;
      }
    }
    EXPECT_EQ(own_out.text().starts_with("endpoint_id="), c.endpoint_line);
  }
}

// The enrollment URL is the base joined unchanged, so a trailing slash yields
// "//v1/endpoint/enroll" and enrollment fails. The family-key URL drops all trailing slashes, so
// "///" still yields a single leading slash.
TEST_F(EnrollmentTest, BaseUrlIsUsedUnchangedForTheEnrollmentAndWithoutItsSlashForTheKey) {
  env.set("VL_CONTROL_PLANE", cp.base_url() + "/");
  const auto result = enroll();
  ASSERT_FALSE(result);
  const auto requests = cp.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].http.target, "//v1/endpoint/enroll");

  enrolled_by_hand();
  options.fetch_attempts = 1;
  // A 204 ends the single allowed attempt; the fetch result is ignored, since only the request
  // target is checked.
  cp.enqueue(ControlPlaneRoute::FamilyKey, Reply::with(204));
  (void)fetch(cp.base_url() + "///");
  const auto fetches = cp.accepted(ControlPlaneRoute::FamilyKey);
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].target, "/v1/endpoint/family-key");
}

// --- the family-key fetch -----------------------------------------------

TEST_F(EnrollmentTest, FetchAttemptsTheirLinesAndTheirEnd) {
  enrolled_by_hand();
  const auto good = family_key_bytes(0x44);
  const auto wrapped = wrapped_for_this_pc(good);
  // A correctly wrapped 31-byte key passes age decryption and fails only the 32-byte length check.
  const auto short_wrap = wrapped_for_this_pc(family_key_bytes(0x44, 31));
  const std::string wrapped_text(wrapped.begin(), wrapped.end());
  const std::string short_text(short_wrap.begin(), short_wrap.end());
  const auto failed_line = [](int n, std::string_view chain) {
    return fmt::format("family-key fetch failed (attempt {}/24): {}\n", n, chain);
  };
  const auto waiting_line = [](int n) {
    return fmt::format("waiting for parent to wrap family key (attempt {}/24)\u2026\n", n);
  };
  const std::string server_error = "family-key GET returned error status\n\nCaused by:\n    HTTP status 500 Internal Server Error";

  std::string every_wait;
  // A waiting line for each of the 24 attempts.
  for (int n = 1; n <= 24; ++n) every_wait += waiting_line(n);
  std::string failures;
  // Only 23 failure lines are printed; the 24th failure is returned as the error instead of being
  // written.
  for (int n = 1; n <= 23; ++n) failures += failed_line(n, server_error);

  const struct {
    std::string name;
    std::vector<Reply> replies;
    std::string err;
    std::optional<std::vector<std::string>> error;  // none: the key is stored
  } cases[] = {
      {"received at once", {Reply::with(200, wrapped_text)}, "", std::nullopt},
      {"waiting, then received", {Reply::with(204), Reply::with(200, wrapped_text)}, waiting_line(1), std::nullopt},
      {"31 bytes, then received",
       {Reply::with(200, short_text), Reply::with(200, wrapped_text)},
       failed_line(1, "unwrap family key: invalid key length: expected 32, got 31"),
       std::nullopt},
      {"not an age file, then received",
       {Reply::with(200, "garbage"), Reply::with(200, wrapped_text)},
       failed_line(1, "unwrap family key: age decryption failed: "),
       std::nullopt},
      {"never wrapped", std::vector<Reply>(24, Reply::with(204)), every_wait,
       std::vector<std::string>{std::string(kTimedOut)}},
      {"always failing",
       std::vector<Reply>(24, Reply::with(500)),
       failures,
       std::vector<std::string>{"fetch family key after enrollment", "family-key GET returned error status",
                                "HTTP status 500 Internal Server Error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "old" is restored before each case so a failed fetch can be shown to leave the stored family
    // key untouched.
    ASSERT_TRUE(keys::write_slot(keys::kFamilyKey, "old"));
    for (const auto& reply : c.replies) cp.enqueue(ControlPlaneRoute::FamilyKey, reply);
    CapturedStream own_err;
    options.err = own_err.file();
    const auto result = fetch(cp.base_url());
    const std::string written = own_err.text();
    // The age failure's detail after ": " is not fixed, so that line is compared as a prefix
    // without its newline.
    if (c.err.ends_with(": \n")) {
      EXPECT_EQ(written.rfind(c.err.substr(0, c.err.size() - 1), 0), 0u) << written;
    } else {
      EXPECT_EQ(written, c.err);
    }
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().chain(), *c.error);
      EXPECT_EQ(slot_text(keys::kFamilyKey), "old");
    } else {
      ASSERT_TRUE(result) << result.error().report();
      EXPECT_EQ(keys::read_slot(keys::kFamilyKey).value(), good);
    }
  }
  EXPECT_EQ(cp.refused_count(), 0u);
}

TEST_F(EnrollmentTest, FetchOfAControlPlaneThatNeverAnswersIsCutOffByTheBounds) {
  enrolled_by_hand();
  // Two attempts with a 200 ms request time-out: the first failure is printed with its cause
  // chain, and the second is returned.
  options.fetch_attempts = 2;
  options.fetch.request_timeout = 200ms;
  cp.enqueue(ControlPlaneRoute::FamilyKey, Reply::never_answer());
  cp.enqueue(ControlPlaneRoute::FamilyKey, Reply::never_answer());
  const auto started = std::chrono::steady_clock::now();
  const auto result = fetch(cp.base_url());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  ASSERT_FALSE(result);
  const auto& chain = result.error().chain();
  ASSERT_EQ(chain.size(), 3u) << result.error().report();
  EXPECT_EQ(chain[0], "fetch family key after enrollment");
  EXPECT_EQ(chain[1], "GET /v1/endpoint/family-key");
  EXPECT_EQ(chain[2].rfind("request timed out", 0), 0u);
  EXPECT_EQ(err.text().rfind("family-key fetch failed (attempt 1/2): GET /v1/endpoint/family-key\n\nCaused by:\n"
                             "    request timed out",
                             0),
            0u);

  // A wrapped key larger than any family key's wrap is not read whole (with
  // a time-out that a loaded machine cannot mistake for the bound).
  options.fetch_attempts = 1;
  options.fetch.request_timeout = 30s;
  // A 66560-byte body over the 65536-byte limit fails reading, with no unwrap attempted.
  cp.enqueue(ControlPlaneRoute::FamilyKey, Reply::with(200, std::string(65 * 1024, 'x')));
  const auto large = fetch(cp.base_url());
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().chain(),
            (std::vector<std::string>{"fetch family key after enrollment", "read family-key body",
                                      "response body exceeds the limit of 65536 bytes"}));
}

// Each case breaks the stored endpoint id in one way. fetch-wrap must fail before sending any
// request, and print nothing.
TEST_F(EnrollmentTest, FetchWrapNeedsAStoredUuidAndMakesNoRequestWithoutOne) {
  const struct {
    std::function<void()> arrange;
    std::string error;  // "<slot>" stands for the slot's path
  } cases[] = {
      {[] {}, "no endpoint_id persisted \u2014 run `vellmark-core enroll` first"},
      {[] { ASSERT_TRUE(keys::write_slot(keys::kEndpointId, "nope")); }, "parse endpoint_id from persisted store"},
      {[] { block_slot(keys::kEndpointId); }, "load endpoint id: io: key slot endpoint_id (<slot>): not a regular file"},
      {[] { ASSERT_TRUE(keys::write_slot(keys::kEndpointId, "\xff")); },
       "load endpoint id: config: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // A fresh environment per case, so each arrange step starts from an empty state directory.
    testing::ScopedTestEnv own;
    own.set("VL_CONTROL_PLANE", cp.base_url());
    c.arrange();
    const auto result = run(subcommands::run_fetch_wrap(options));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), with_slot_path(c.error, keys::kEndpointId));
  }
  EXPECT_TRUE(cp.requests().empty());
  EXPECT_EQ(out.text(), "");

  // Back in the fixture's environment: one 204, then the wrapped key. The output has the endpoint
  // line without family_id, and a single waiting line.
  enrolled_by_hand();
  cp.enqueue(ControlPlaneRoute::FamilyKey, Reply::with(204));
  const auto wrapped = wrapped_for_this_pc(family_key_bytes(0x55));
  cp.enqueue(ControlPlaneRoute::FamilyKey, Reply::with(200, std::string(wrapped.begin(), wrapped.end())));
  const auto result = run(subcommands::run_fetch_wrap(options));
  ASSERT_TRUE(result) << result.error().report();
  EXPECT_EQ(out.text(), fmt::format("endpoint_id={}\nfamily_key=received\n", kEndpointId));
  EXPECT_EQ(err.text(), "waiting for parent to wrap family key (attempt 1/24)\u2026\n");
  EXPECT_EQ(keys::read_slot(keys::kFamilyKey).value(), family_key_bytes(0x55));
}

}  // namespace
}  // namespace vellmark::core
