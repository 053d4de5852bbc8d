// `vellmark-core enroll` and `fetch-wrap` as programs, against the test
// control plane on 127.0.0.1, with the formats checked by independent tools
// (openssl, age-keygen, b3sum).
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crypto/ed25519.h"
#include "endpoint/keys.h"
#include "testing/fake_control_plane.h"
#include "testing/fake_enrollment.h"
#include "testing/run_program.h"
#include "testing/terminal_text.h"
#include "testing/test_env.h"

namespace vellmark::core {
namespace {

namespace fs = std::filesystem;
namespace keys = endpoint::keys;
using namespace std::chrono_literals;
using testing::ProgramRun;
using testing::RunningProgram;

const std::string kCore = (fs::path(VL_BINARY_DIR) / "core/vellmark-core").string();

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines of `out` that are not log lines (those start with a time stamp).
std::vector<std::string> program_lines(const std::string& out) {
  std::vector<std::string> lines;
  for (auto& line : lines_of(out)) {
    if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) lines.push_back(std::move(line));
  }
  return lines;
}

std::string slot_text(std::string_view slot) {
  auto bytes = keys::read_slot(slot);
  if (!bytes || !*bytes) return {};
  return std::string((*bytes)->begin(), (*bytes)->end());
}

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A tool's standard output for `argv`, expecting status 0.
std::string tool(const std::vector<std::string>& argv) {
  const ProgramRun run = testing::run_program(argv);
  EXPECT_EQ(run.exit_status, 0) << argv[0] << ": " << run.err;
  return run.out;
}

class EnrollProgram : public ::testing::Test {
 protected:
  EnrollProgram() {
    env.set("VL_CONTROL_PLANE", cp.base_url());
    env.set("HOSTNAME", "kids-laptop");
    env.set("NO_COLOR", "1");
  }

  // `vellmark-core enroll --code <code>`; the parent wraps `family_key` once
  // the program has printed its endpoint line, which it must flush at once
  // (the control plane holds the fetch until the wrap, so no retry is seen).
  ProgramRun enroll(const std::string& code, const std::vector<std::uint8_t>& family_key) {
    RunningProgram program({kCore, "enroll", "--code", code});
    EXPECT_TRUE(program.wait_for_output("\nendpoint_id=", 10s)) << program.out();
    if (fake.wait_for_enrollments(++enrollments, 1s)) fake.wrap_family_key(family_key);
    return program.wait(20s);
  }

  testing::ScopedTestEnv env;
  testing::FakeControlPlane cp;
  testing::FakeEnrollment fake{cp, {.hold_unwrapped = 10s}};
  std::size_t enrollments = 0;
};

TEST_F(EnrollProgram, WholeEnrollmentThenTheServiceStartsEnrolled) {
  const std::vector<std::uint8_t> family_key(32, 0x5a);
  const ProgramRun run = enroll("ABCD-1234", family_key);
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  const testing::Enrollment e = fake.enrollments().at(0);
  EXPECT_EQ(program_lines(run.out),
            (std::vector<std::string>{fmt::format("endpoint_id={} family_id=family-7f3a", e.endpoint_id),
                                      "family_key=received"}))
      << run.out;
  EXPECT_NE(run.out.find(fmt::format(" INFO vellmark_core::enrollment: enrolled endpoint_id=\"{}\" family_id=\"family-7f3a\"",
                                     e.endpoint_id)),
            std::string::npos)
      << run.out;

  // The request: its keys in order and its values.
  EXPECT_EQ(e.body_keys, (std::vector<std::string>{"enrollment_code", "csr_pem", "platform", "agent_version",
                                                   "device_fingerprint", "x25519_pub"}));
  EXPECT_EQ(e.enrollment_code, "ABCD-1234");
  EXPECT_EQ(e.platform, "linux-x86_64");
  EXPECT_EQ(e.agent_version, "0.0.57");
  const fs::path name = env.root() / "device-name";
  std::ofstream(name) << "kids-laptop";
  EXPECT_EQ(e.device_fingerprint, tool({"/usr/bin/b3sum", "--no-names", name.string()}).substr(0, 32));

  // The CSR as openssl sees it, and the stored identity as age-keygen does.
  const fs::path csr = env.root() / "csr.pem";
  std::ofstream(csr) << e.csr_pem;
  const ProgramRun verified = testing::run_program({"/usr/bin/openssl", "req", "-verify", "-noout", "-in", csr.string()});
  EXPECT_EQ(verified.exit_status, 0) << verified.err;
  EXPECT_EQ(trimmed(tool({"/usr/bin/openssl", "req", "-noout", "-subject", "-in", csr.string()})),
            "subject=CN = vellmark-endpoint");
  EXPECT_EQ(trimmed(tool({"/usr/bin/age-keygen", "-y", keys::slot_path(keys::kX25519Secret).string()})),
            e.x25519_pub);

  // The slots, private to root.
  EXPECT_EQ(mode_of(keys::state_dir()), fs::perms::owner_all);
  for (const auto slot : {keys::kX25519Secret, keys::kCertPem, keys::kCertPrivate, keys::kEndpointId, keys::kFamilyKey}) {
    EXPECT_EQ(mode_of(keys::slot_path(slot)), fs::perms::owner_read | fs::perms::owner_write) << slot;
  }
  EXPECT_EQ(slot_text(keys::kCertPem), e.cert_pem);
  EXPECT_EQ(slot_text(keys::kEndpointId), e.endpoint_id);
  EXPECT_EQ(slot_text(keys::kFamilyKey), std::string(family_key.begin(), family_key.end()));
  const auto key = crypto::ed25519::signing_key_from_pkcs8_pem(slot_text(keys::kCertPrivate));
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->public_key(), e.endpoint_key);
  EXPECT_EQ(cp.accepted(testing::ControlPlaneRoute::FamilyKey).size(), 1u);
  EXPECT_EQ(cp.refused_count(), 0u);

  // With the family key in place the service runs, not in scaffold mode.
  RunningProgram service({kCore});
  ASSERT_TRUE(service.wait_for_output("supervisor running; awaiting shutdown signal", 10s)) << service.out();
  service.signal(SIGINT);
  const ProgramRun stopped = service.wait();
  EXPECT_EQ(stopped.exit_status, 0) << stopped.err;
  EXPECT_EQ(stopped.out.find("scaffold mode"), std::string::npos);
}

TEST_F(EnrollProgram, SecondEnrollmentKeepsTheIdentityAndReplacesTheRest) {
  ASSERT_TRUE(keys::write_slot(keys::kByokApiKey, "sk-parent"));
  ASSERT_EQ(enroll("ABCD-1234", std::vector<std::uint8_t>(32, 1)).exit_status, 0);
  const std::string identity = slot_text(keys::kX25519Secret);
  const std::string private_key = slot_text(keys::kCertPrivate);

  const ProgramRun again = enroll("EFGH-5678", std::vector<std::uint8_t>(32, 2));
  ASSERT_EQ(again.exit_status, 0) << again.err;
  const auto taken = fake.enrollments();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[1].enrollment_code, "EFGH-5678");
  EXPECT_EQ(taken[1].x25519_pub, taken[0].x25519_pub);
  EXPECT_EQ(slot_text(keys::kX25519Secret), identity);
  EXPECT_NE(taken[1].endpoint_id, taken[0].endpoint_id);
  EXPECT_EQ(slot_text(keys::kEndpointId), taken[1].endpoint_id);
  EXPECT_EQ(slot_text(keys::kCertPem), taken[1].cert_pem);
  EXPECT_NE(slot_text(keys::kCertPrivate), private_key);
  EXPECT_EQ(slot_text(keys::kFamilyKey), std::string(32, '\2'));
  EXPECT_EQ(slot_text(keys::kByokApiKey), "sk-parent");

  // fetch-wrap fetches anew for the stored endpoint.
  fake.wrap_family_key(std::vector<std::uint8_t>(32, 3));
  const ProgramRun fetched = testing::run_program({kCore, "fetch-wrap", "ignored"});
  EXPECT_EQ(fetched.exit_status, 0) << fetched.err;
  EXPECT_EQ(program_lines(fetched.out),
            (std::vector<std::string>{"endpoint_id=" + taken[1].endpoint_id, "family_key=received"}));
  EXPECT_EQ(slot_text(keys::kFamilyKey), std::string(32, '\3'));
}

TEST_F(EnrollProgram, CodeFromTheEnvironmentAndAFailureEndsWithStatusOne) {
  env.set("VL_ENROLLMENT_CODE", "ENV-CODE");
  RunningProgram program({kCore, "enroll"});
  ASSERT_TRUE(program.wait_for_output("\nendpoint_id=", 10s)) << program.out();
  ASSERT_TRUE(fake.wait_for_enrollments(1, 1s));
  fake.wrap_family_key(std::vector<std::uint8_t>(32, 4));
  EXPECT_EQ(program.wait().exit_status, 0);
  EXPECT_EQ(fake.enrollments().at(0).enrollment_code, "ENV-CODE");

  cp.enqueue(testing::ControlPlaneRoute::Enroll, testing::Reply::with(500));
  const ProgramRun failed = testing::run_program({kCore, "enroll"});
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_EQ(failed.err,
            "Error: enrollment failed\n\nCaused by:\n    0: control plane returned error status\n"
            "    1: HTTP status 500 Internal Server Error\n");
  EXPECT_EQ(program_lines(failed.out), std::vector<std::string>{});
}

// A 200 enrollment reply that is a JSON string, or an array of strings,
// holding ESC and the C1 controls CSI, OSC, ST and NEL: enrollment fails
// with status 1, and nothing it prints sends the terminal a command.
TEST_F(EnrollProgram, ControlsInARepliedStringReachTheTerminalEscaped) {
  const std::string hostile = R"(\u001b]0;owned\u0007\u001b[2J\u009b2J\u009d0;t\u009c\u0085)";
  const std::string shown = R"(\u{1b}]0;owned\u{7}\u{1b}[2J\u{9b}2J\u{9d}0;t\u{9c}\u{85})";
  const struct {
    std::string name, body, error;
  } cases[] = {
      {"a string", "\"" + hostile + "\"",
       "invalid type: string \"" + shown + "\", expected struct EnrollmentResponse"},
      {"an array of strings", "[\"" + hostile + "\",\"" + hostile + "\",\"" + hostile + "\",\"" + hostile + "\"]",
       "parse endpoint_id from enrollment response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cp.enqueue(testing::ControlPlaneRoute::Enroll, testing::Reply::with(200, c.body, "application/json"));
    const ProgramRun run = testing::run_program({kCore, "enroll", "--code", "ABCD-1234"});
    EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    EXPECT_FALSE(testing::holds_terminal_control(run.out)) << run.out;
    EXPECT_FALSE(testing::holds_terminal_control(run.err)) << run.err;
  }
}

// A FIFO planted at the temporary name of any slot that enrollment writes
// fails the write at once with an error naming that slot; before, open(2)
// waited for a reader for ever. Enrollment then ends with status 1; the
// family key's write is one step of a fetch attempt, so that attempt fails
// and the next one comes after the usual pause.
TEST(EnrollProgramSlots, FifoAtATemporarySlotFileFailsTheWriteAtOnceNamingTheSlot) {
  const std::string_view slots[] = {keys::kX25519Secret, keys::kCertPem, keys::kCertPrivate, keys::kEndpointId,
                                     keys::kFamilyKey};
  for (const std::string_view slot : slots) {
    SCOPED_TRACE(slot);
    testing::ScopedTestEnv env;
    testing::FakeControlPlane cp;
    std::optional<testing::FakeEnrollment> fake;
    fake.emplace(cp, testing::FakeEnrollment::Options{.on_enrolled = [&](const testing::Enrollment& e) {
                   fake->wrap_family_key(std::vector<std::uint8_t>(32, 9), e.endpoint_id);
                 }});
    env.set("VL_CONTROL_PLANE", cp.base_url());
    env.set("NO_COLOR", "1");
    fs::create_directories(keys::state_dir());
    const fs::path tmp = keys::state_dir() / (std::string(slot) + ".bin.tmp");
    ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
    const std::string named = "key slot " + std::string(slot) + " (" + tmp.string() + "): not a private regular file";
    RunningProgram program({kCore, "enroll", "--code", "ABCD-1234"});
    if (slot == keys::kFamilyKey) {
      EXPECT_TRUE(program.wait_for_error_output("family-key fetch failed (attempt 1/24): persist family key", 30s))
          << program.err();
      EXPECT_NE(program.err().find(named), std::string::npos) << program.err();
      program.signal(SIGTERM);
      program.wait();
    } else {
      // A program that waits on the FIFO is killed at the bound (status 137).
      const ProgramRun run = program.wait(30s);
      EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
      EXPECT_NE(run.err.find(named), std::string::npos) << run.err;
    }
    EXPECT_TRUE(fs::is_fifo(tmp));
  }
}

}  // namespace
}  // namespace vellmark::core
