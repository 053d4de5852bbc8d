// vellmark-core as a program: run modes, logging, the pipe token and the
// systemd notifications, checked by running the real binary.
#include "core/process.h"
#include "core/service_systemd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/alert.h"
#include "core/tests/whole_service.h"
#include "endpoint/alerts_queue.h"
#include "endpoint/keys.h"
#include "endpoint/log/daily_file.h"
#include "endpoint/rfc3339.h"
#include "endpoint/runtime/blocking.h"
#include "endpoint/storage.h"
#include "endpoint/uuid.h"
#include "testing/envelope_oracle.h"
#include "testing/run_program.h"
#include "testing/test_env.h"
#include "testing/xvfb_fixture.h"

namespace vellmark::core {
namespace {

namespace fs = std::filesystem;
namespace keys = endpoint::keys;
using namespace std::chrono_literals;
using testing::ProgramRun;
using testing::RunningProgram;
using testing::ScopedTestEnv;

const std::string kCore = (fs::path(VL_BINARY_DIR) / "core/vellmark-core").string();
using test::EnrolledPc;
constexpr std::string_view kEndpointId = test::kEnrolledEndpointId;
constexpr std::string_view kStarting = "vellmark-core starting";
constexpr std::string_view kShortKeyError =
    "Error: load family key: config: invalid key length: expected 32, got 16\n";

std::vector<std::string> core_argv(std::vector<std::string> args = {}) {
  args.insert(args.begin(), kCore);
  return args;
}

ProgramRun run_core(std::vector<std::string> args = {}) { return testing::run_program(core_argv(std::move(args))); }

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

fs::path todays_log(const ScopedTestEnv& env) {
  return env.log_dir() / endpoint::log::daily_file_name(std::chrono::system_clock::now());
}

void write_family_key(std::size_t length) {
  ASSERT_TRUE(keys::write_slot(keys::kFamilyKey, std::vector<std::uint8_t>(length, 0x42)));
}

std::size_t count_of(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// The VL_PIPE_AUTH_TOKEN values in the writable mappings of `pid` no larger
// than `max_bytes` (glibc's heap whatever its size).
std::set<std::string> pipe_tokens_in_mappings(pid_t pid, std::uintptr_t max_bytes) {
  std::set<std::string> tokens;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return tokens;
  constexpr std::string_view kName = "VL_PIPE_AUTH_TOKEN=";
  const auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  std::string line;
  while (std::getline(maps, line)) {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3) continue;
    if (perms[0] != 'r' || perms[1] != 'w' || (end - start > max_bytes && !line.ends_with("[heap]"))) continue;
    std::string bytes(end - start, '\0');
    const ssize_t n = ::pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(start));
    if (n <= 0) continue;
    bytes.resize(static_cast<std::size_t>(n));
    for (auto at = bytes.find(kName); at != std::string::npos; at = bytes.find(kName, at + 1)) {
      const std::string_view value = std::string_view(bytes).substr(at + kName.size(), 65);
      if (value.size() == 65 && std::all_of(value.begin(), value.end() - 1, is_hex) && value.back() == '\0') {
        tokens.insert(std::string(value.substr(0, 64)));
      }
    }
  }
  ::close(mem);
  return tokens;
}

// Every VL_PIPE_AUTH_TOKEN value in the running program's memory. setenv
// keeps "NAME=value" on the heap and /proc/<pid>/environ shows only the
// environment the program was started with, so the memory is searched:
// small mappings first (the sanitizers keep small allocations there), larger
// ones only when those hold nothing, as reading the sanitizers' shadow
// mappings takes seconds.
std::set<std::string> pipe_tokens_in_memory(pid_t pid) {
  for (const std::uintptr_t max_bytes : {256u << 10, 4u << 20, 64u << 20}) {
    auto tokens = pipe_tokens_in_mappings(pid, max_bytes);
    if (!tokens.empty()) return tokens;
  }
  return {};
}

// A datagram socket standing in for systemd's notification socket:
// "/path" or "@name" (abstract).
class NotifySocket {
 public:
  explicit NotifySocket(std::string address) : address_(std::move(address)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, address_.data(), address_.size());
    if (address_[0] == '@') addr.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0) ADD_FAILURE() << std::strerror(errno);
  }
  ~NotifySocket() { ::close(fd_); }

  const std::string& address() const { return address_; }

  // The next datagram, or nothing after `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

  // Every datagram until one holds STOPPING=1 (included) or `timeout` passes.
  std::vector<std::string> receive_until_stopping(std::chrono::milliseconds timeout) {
    std::vector<std::string> got;
    while (auto message = receive(timeout)) {
      got.push_back(*message);
      if (message->find("STOPPING=1") != std::string::npos) break;
    }
    return got;
  }

 private:
  std::string address_;
  int fd_ = -1;
};

// When the program logged the first line holding `text` (the line's
// leading RFC 3339 stamp).
std::optional<endpoint::rfc3339::UtcTime> logged_at(const std::string& out, std::string_view text) {
  const auto at = out.find(text);
  if (at == std::string::npos) return std::nullopt;
  const auto newline = out.rfind('\n', at);
  const auto start = newline == std::string::npos ? 0 : newline + 1;
  auto stamp = endpoint::rfc3339::parse(std::string_view(out).substr(start, out.find(' ', start) - start));
  if (!stamp) return std::nullopt;
  return *stamp;
}

std::string abstract_name() { return "@vellmark-test-notify-" + std::to_string(::getpid()); }

// --- the entry, in console mode -----------------------------------------

TEST(CoreProcess, ScaffoldRunTicksThenExitsAndEveryStartHasItsOwnToken) {
  ScopedTestEnv env;
  env.set("NO_COLOR", "1");
  { std::ofstream(todays_log(env)) << "an earlier run\n"; }

  const auto started = std::chrono::steady_clock::now();
  // Each is stopped once it ticks, until its memory is read: on a loaded
  // machine starting the second, or the reading, can take longer than the
  // first one's run has left.
  auto start_and_stop_at_first_tick = [] {
    auto program = std::make_unique<RunningProgram>(core_argv());
    const bool ticked = program->wait_for_output("tick tick=0", 30s);
    program->signal(SIGSTOP);
    EXPECT_TRUE(ticked) << program->out() << program->err();
    return program;
  };
  const auto first_run = start_and_stop_at_first_tick();
  const auto second_run = start_and_stop_at_first_tick();
  RunningProgram& first = *first_run;
  RunningProgram& second = *second_run;
  const std::set<std::string> tokens[] = {pipe_tokens_in_memory(first.pid()), pipe_tokens_in_memory(second.pid())};
  for (RunningProgram* program : {&first, &second}) program->signal(SIGCONT);
  const ProgramRun runs[] = {first.wait(), second.wait()};
  const auto took = std::chrono::steady_clock::now() - started;

  ASSERT_EQ(tokens[0].size(), 1u);
  ASSERT_EQ(tokens[1].size(), 1u);
  EXPECT_NE(*tokens[0].begin(), *tokens[1].begin());
  for (const ProgramRun& run : runs) {
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const auto t0 = run.out.find("tick tick=0");
    const auto t1 = run.out.find("tick tick=1");
    const auto t2 = run.out.find("tick tick=2");
    ASSERT_NE(t2, std::string::npos) << run.out;
    EXPECT_LT(t0, t1);
    EXPECT_LT(t1, t2);
    // One second apart, as the program itself timed them (a loaded machine
    // starts the programs slowly, which does not count here). The stop
    // above may stretch one of the two gaps, never both.
    const std::optional<endpoint::rfc3339::UtcTime> stamps[] = {
        logged_at(run.out, "tick tick=0"), logged_at(run.out, "tick tick=1"), logged_at(run.out, "tick tick=2")};
    ASSERT_TRUE(stamps[0] && stamps[1] && stamps[2]) << run.out;
    const auto first_gap = *stamps[1] - *stamps[0];
    const auto second_gap = *stamps[2] - *stamps[1];
    EXPECT_GE(first_gap, 900ms);
    EXPECT_GE(second_gap, 900ms);
    EXPECT_LT(std::min(first_gap, second_gap), 4s);
  }
  EXPECT_GE(took, 2900ms);

  // Both runs appended to the day's file, which kept the earlier line.
  const std::string log = read_text(todays_log(env));
  EXPECT_EQ(log.rfind("an earlier run\n", 0), 0u) << log;
  EXPECT_EQ(count_of(log, "tick tick="), 6u) << log;
  EXPECT_EQ(count_of(log, "\x1b["), 0u);
  for (const auto& token : {*tokens[0].begin(), *tokens[1].begin()}) {
    for (const ProgramRun& run : runs) {
      EXPECT_EQ(run.out.find(token), std::string::npos);
      EXPECT_EQ(run.err.find(token), std::string::npos);
    }
    EXPECT_EQ(log.find(token), std::string::npos);
  }
}

TEST(CoreProcess, OnlyTheExactSubcommandNamesLeaveTheSupervisorPath) {
  const struct {
    std::vector<std::string> args;
    std::string err;  // the whole standard error
    bool supervisor_ran;
  } cases[] = {
      {{}, std::string(kShortKeyError), true},
      {{"ENROLL"}, std::string(kShortKeyError), true},
      {{"--help"}, std::string(kShortKeyError), true},
      {{"enroll"}, "Error: usage: vellmark-core enroll --code <code>\n", false},
      {{"enroll", "--code=ABCD-1234"}, "Error: unknown enroll arg: --code=ABCD-1234\n", false},
      {{"fetch-wrap", "x", "y"}, "Error: no endpoint_id persisted \u2014 run `vellmark-core enroll` first\n", false},
      {{"\xff"},
       "Error: command-line argument 1 is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0\n",
       false},
      {{"--help", "ok\xc3"},
       "Error: command-line argument 2 is not valid UTF-8: incomplete utf-8 byte sequence from index 2\n", false},
  };
  ScopedTestEnv env;
  write_family_key(16);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
    const ProgramRun run = run_core(c.args);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out.find(kStarting) != std::string::npos, c.supervisor_ran) << run.out;
  }
}

TEST(CoreProcess, SupervisorStartFailuresEndWithStatusOneAndTheirCauses) {
  ScopedTestEnv env;
  write_family_key(32);
  const ProgramRun run = run_core();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err.rfind("Error: spawn background tasks\n\nCaused by:\n    ", 0), 0u) << run.err;
  EXPECT_TRUE(fs::exists(env.data_dir() / "alerts_pending.db"));
}

TEST(CoreProcess, LogFilterAndColourFollowTheEnvironment) {
  const struct {
    std::optional<std::string> filter;    // VL_LOG
    std::optional<std::string> no_color;  // NO_COLOR
    bool info_shown;
    bool coloured;
  } cases[] = {
      {std::nullopt, std::nullopt, true, true},
      {"error", std::nullopt, false, true},
      {"vellmark_core=error", std::nullopt, false, true},
      // One bad directive makes the whole filter "info".
      {"error,vellmark_core=loud", std::nullopt, true, true},
      // Set but empty: no directives, nothing passes.
      {"", std::nullopt, false, true},
      {std::nullopt, "", true, true},
      {std::nullopt, "1", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "VL_LOG=" << c.filter.value_or("(unset)")
                                    << " NO_COLOR=" << c.no_color.value_or("(unset)"));
    ScopedTestEnv env;
    write_family_key(16);
    env.set("VL_LOG", c.filter);
    env.set("NO_COLOR", c.no_color);
    const ProgramRun run = run_core();
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out.find(kStarting) != std::string::npos, c.info_shown) << run.out;
    if (c.info_shown) {
      EXPECT_EQ(run.out.find("\x1b[") != std::string::npos, c.coloured) << run.out;
    }
    const std::string log = read_text(todays_log(env));
    EXPECT_EQ(log.find(kStarting) != std::string::npos, c.info_shown) << log;
    EXPECT_EQ(log.find("\x1b["), std::string::npos);
  }
}

TEST(CoreProcess, UnusableLogFolderMeansStandardOutputOnly) {
  ScopedTestEnv env;
  write_family_key(16);
  { std::ofstream(env.root() / "plain-file") << "not a folder\n"; }
  env.set("VL_LOG_DIR", (env.root() / "plain-file").string());
  ProgramRun run = run_core();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, kShortKeyError);
  EXPECT_NE(run.out.find(kStarting), std::string::npos);

  env.set("VL_LOG_DIR", (env.root() / "plain-file/logs").string());
  run = run_core();
  EXPECT_EQ(run.err, kShortKeyError);
  EXPECT_NE(run.out.find(kStarting), std::string::npos);
}

TEST(CoreProcess, DayFileThatCannotBeOpenedIsAFatalStopBeforeAnyRunMode) {
  ScopedTestEnv env;
  write_family_key(16);
  fs::create_directories(todays_log(env));  // a folder where the file belongs
  const ProgramRun run = run_core();
  EXPECT_NE(run.exit_status, 0);
  EXPECT_EQ(run.err.rfind("initialising the rolling log file failed: ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("Is a directory"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find(kStarting), std::string::npos);
}

// --- service mode under a notification socket ---------------------------

TEST(CoreService, FailedSupervisorIsReportedAndEndsTheProcessWithAnError) {
  for (const bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract address" : "path");
    ScopedTestEnv env;
    write_family_key(16);
    const std::string address = abstract ? abstract_name() : (env.root() / "notify.sock").string();
    NotifySocket notify(address);
    env.set("NOTIFY_SOCKET", address);
    env.set("NO_COLOR", "1");
    const ProgramRun run = run_core();
    const std::vector<std::string> got = notify.receive_until_stopping(5s);

    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[0].find("STATUS="), std::string::npos) << got[0];
    EXPECT_NE(got[0].find("EXTEND_TIMEOUT_USEC=30000000"), std::string::npos) << got[0];
    EXPECT_NE(got[1].find("READY=1"), std::string::npos) << got[1];
    EXPECT_NE(got[2].find("STOPPING=1"), std::string::npos) << got[2];
    EXPECT_NE(got[2].find("ERRNO="), std::string::npos) << got[2];

    EXPECT_NE(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    const std::string event =
        "ERROR vellmark_core::service_systemd: service main failed "
        "err=\"load family key: config: invalid key length: expected 32, got 16\"";
    EXPECT_EQ(count_of(run.out, event), 1u) << run.out;
    EXPECT_EQ(count_of(read_text(todays_log(env)), event), 1u);
  }
}

TEST(CoreService, StopAskedForDuringStartUpStopsTheSupervisor) {
  ScopedTestEnv env;
  env.set("NO_COLOR", "1");
  const EnrolledPc pc(env);
  NotifySocket notify((env.root() / "notify.sock").string());
  env.set("NOTIFY_SOCKET", notify.address());

  RunningProgram program(core_argv());
  // The first report comes before the runtime and its signal handlers exist.
  const auto first = notify.receive(10s);
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->find("EXTEND_TIMEOUT_USEC="), std::string::npos);
  program.signal(SIGTERM);
  const std::vector<std::string> rest = notify.receive_until_stopping(10s);
  const ProgramRun run = program.wait(10s);

  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_NE(rest[0].find("READY=1"), std::string::npos);
  EXPECT_NE(rest[1].find("STOPPING=1"), std::string::npos);
  EXPECT_EQ(rest[1].find("ERRNO="), std::string::npos);
  EXPECT_NE(run.out.find("external shutdown requested (Ctrl-C or SCM Stop)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("supervisor exiting"), std::string::npos) << run.out;
}

TEST(CoreProcess, ConsoleRunStopsAtCtrlC) {
  ScopedTestEnv env;
  env.set("NO_COLOR", "1");
  const EnrolledPc pc(env);

  RunningProgram program(core_argv());
  ASSERT_TRUE(program.wait_for_output("supervisor running; awaiting shutdown signal", 10s)) << program.out();
  const auto signalled = std::chrono::steady_clock::now();
  program.signal(SIGINT);
  ASSERT_TRUE(program.wait_for_output("supervisor exiting", 10s)) << program.out();
  // Timed to the supervisor's end: ThreadSanitizer builds linger a second at exit.
  const auto stopped = std::chrono::steady_clock::now();
  const ProgramRun run = program.wait(10s);
  // The stop waits for no task: 5 s, however loaded the machine, only if a
  // wait held it (an HTTP time-out is 15 s, a period longer).
  EXPECT_LT(stopped - signalled, 5s);
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("external shutdown requested (Ctrl-C or SCM Stop)"), std::string::npos) << run.out;
}

std::vector<endpoint::alerts_queue::StoredRow> queued_rows(endpoint::runtime::BlockingPool& pool) {
  auto alerts = endpoint::storage::storage_open_blocking(pool, "alerts_pending.db");
  EXPECT_TRUE(alerts.has_value()) << alerts.error().display();
  if (!alerts) return {};
  auto rows = endpoint::alerts_queue::fetch_ready_rows_blocking(*alerts, std::numeric_limits<std::int64_t>::max(), 1000);
  EXPECT_TRUE(rows.has_value()) << rows.error().display();
  return rows.value_or(std::vector<endpoint::alerts_queue::StoredRow>{});
}

// The whole service on one desktop: a stored policy and BYOK key, the real
// helper on an Xvfb display, an LLM provider that flags the first two
// captures, and the control plane: the alerts of real captures reach it,
// sealed for the parent, and the queue empties.
TEST(CoreProcess, ConsoleRunDeliversAlertsFromRealCapturesAndStopsAtCtrlC) {
  ScopedTestEnv env;
  testing::XvfbDisplay display;
  testing::FakeHttpServer llm;
  std::atomic<int> judged = 0;
  llm.set_handler([&](const testing::RecordedRequest&) { return test::judgment(judged++ < 2); });
  env.set("DISPLAY", display.name());
  env.set("NO_COLOR", "1");
  EnrolledPc pc(env);
  env.set("VL_LOG", "debug");  // no secret may show at any level
  constexpr std::string_view kByokKey = "sk-byok-end-to-end-5d1f0c9a";
  ASSERT_TRUE(keys::write_slot(keys::kByokApiKey, kByokKey));
  test::store_capturing_policy(llm.url("/v1"));
  endpoint::runtime::BlockingPool pool;

  RunningProgram program(core_argv());
  const bool delivered = program.wait_for_output("alert delivered", 30s, 2);
  // Two alerts delivered; the captures after them flag nothing.
  const bool later = delivered && [&] {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (judged.load() < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return judged.load() >= 4;
  }();
  const std::set<std::string> tokens = pipe_tokens_in_memory(program.pid());
  const auto signalled = std::chrono::steady_clock::now();
  program.signal(SIGINT);
  const bool exited = program.wait_for_output("supervisor exiting", 10s);
  const auto stop_took = std::chrono::steady_clock::now() - signalled;
  const ProgramRun run = program.wait(10s);
  // The helper outlives the service (it belongs to the console session).
  if (const pid_t helper = test::helper_serving(env.socket_path()); helper > 0) ::kill(helper, SIGTERM);

  ASSERT_TRUE(delivered) << run.out << run.err;
  EXPECT_TRUE(later);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(exited);
  EXPECT_LT(stop_took, 5s);  // to the supervisor's end (see ConsoleRunStopsAtCtrlC)
  EXPECT_NE(run.out.find("external shutdown requested (Ctrl-C or SCM Stop)"), std::string::npos) << run.out;

  // The provider was asked with the BYOK key and a PNG of the display.
  const auto asked = llm.requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].header("Authorization"), "Bearer " + std::string(kByokKey));
  EXPECT_NE(asked[0].body.find("data:image/png;base64,iVBORw0KGgo"), std::string::npos);

  // What the control plane received opens with the family key and the id.
  const std::vector<std::uint8_t> family_key(32, 0x42);
  const auto received = pc.control_plane.alerts();
  ASSERT_EQ(received.size(), 2u);
  for (const auto& alert : received) {
    const auto body = nlohmann::json::parse(alert.body);
    EXPECT_EQ(body["endpoint_id"], kEndpointId);
    EXPECT_EQ(alert.idempotency_key, body["id"]);
    const auto opened = testing::open_alert_body_independently(family_key, alert.body);
    ASSERT_TRUE(opened) << alert.body;
    EXPECT_EQ(nlohmann::json::parse(*opened)["reason"], "a casino lobby");
  }
  EXPECT_TRUE(queued_rows(pool).empty());

  ASSERT_EQ(tokens.size(), 1u);
  const std::string log = read_text(todays_log(env));
  EXPECT_NE(log.find("alert generated"), std::string::npos);
  for (const std::string_view secret : {std::string_view(*tokens.begin()), kByokKey}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(run.out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(run.err.find(secret), std::string::npos) << secret;
  }
}

// A service killed in the middle of a delivery pass loses no alert: after the
// restart every one arrives at least once, a repeat under the same key.
TEST(CoreProcess, KillInTheMiddleOfAPassThenARestartDeliversEveryAlert) {
  ScopedTestEnv env;
  env.set("NO_COLOR", "1");
  EnrolledPc pc(env);
  endpoint::runtime::BlockingPool pool;
  std::set<std::string> ids;
  {
    auto alerts = endpoint::storage::storage_open_blocking(pool, "alerts_pending.db");
    ASSERT_TRUE(alerts.has_value()) << alerts.error().display();
    const auto now = endpoint::rfc3339::now();
    for (int i = 0; i < 12; ++i) {
      const alert::Alert queued{endpoint::uuid::generate_v4(), *endpoint::uuid::parse(kEndpointId), now,
                                alert::SeverityBucket::Urgent, {2, 1, 2, 3}, {}};
      ASSERT_TRUE(endpoint::alerts_queue::enqueue_blocking(*alerts, alert::queue_entry(queued),
                                                           endpoint::rfc3339::unix_seconds(now) - 60 + i));
      ids.insert(endpoint::uuid::to_string(queued.id));
    }
  }
  std::atomic<bool> slow = true;
  pc.control_plane.set_handler(testing::ControlPlaneRoute::Alert, [&](const testing::RecordedRequest&) {
    testing::Reply accepted = testing::Reply::with(201);
    if (slow) accepted.delay_before_head = 150ms;
    return accepted;
  });

  {
    RunningProgram first(core_argv());
    ASSERT_TRUE(pc.control_plane.wait_for_accepted(testing::ControlPlaneRoute::Alert, 4, 20s)) << first.out();
    first.signal(SIGKILL);
    EXPECT_EQ(first.wait(10s).exit_status, 128 + SIGKILL);
  }
  const std::size_t remaining = queued_rows(pool).size();
  EXPECT_GT(remaining, 0u);
  EXPECT_LT(remaining, ids.size());

  slow = false;
  RunningProgram second(core_argv());
  ASSERT_TRUE(second.wait_for_output("alert delivered", 20s, remaining)) << second.out();
  second.signal(SIGINT);
  const ProgramRun run = second.wait(10s);
  EXPECT_EQ(run.exit_status, 0) << run.err;

  std::map<std::string, std::set<std::string>> bodies_by_key;
  for (const auto& alert : pc.control_plane.alerts()) {
    ASSERT_TRUE(alert.idempotency_key);
    bodies_by_key[*alert.idempotency_key].insert(alert.body);
    EXPECT_EQ(nlohmann::json::parse(alert.body)["id"], *alert.idempotency_key);
  }
  std::set<std::string> delivered;
  for (const auto& [key, bodies] : bodies_by_key) {
    delivered.insert(key);
    EXPECT_EQ(bodies.size(), 1u) << key;  // a repeat is the same alert
  }
  EXPECT_EQ(delivered, ids);
  EXPECT_TRUE(queued_rows(pool).empty());
}

// The control plane ends the service: a revocation erases every key slot
// first; either way the stop is an orderly one.
TEST(CoreProcess, RevocationOrAShutdownActionStopsTheServiceWithExitZero) {
  for (const bool revoked : {true, false}) {
    SCOPED_TRACE(revoked ? "410 Gone" : "shutdown action");
    ScopedTestEnv env;
    env.set("NO_COLOR", "1");
    EnrolledPc pc(env);
    ASSERT_TRUE(keys::write_slot(keys::kByokApiKey, "sk-parent"));
    pc.control_plane.enqueue(testing::ControlPlaneRoute::Heartbeat,
                             revoked ? testing::Reply::with(410) : testing::heartbeat_reply(1, {"shutdown"}));

    const ProgramRun run = run_core();

    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("shutdown requested by control plane"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("supervisor exiting"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("heartbeat tick failed"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("endpoint has been revoked (410 Gone)") != std::string::npos, revoked) << run.out;
    std::size_t slots = 0;
    for (const auto slot : keys::kAllSlots) slots += fs::exists(keys::slot_path(slot));
    EXPECT_EQ(slots, revoked ? 0u : 5u);  // enrollment wrote all but the X25519 identity
  }
}

// --- the pieces, in this process ----------------------------------------

TEST(StopSignals, SignalThatArrivedBeforeTheSetExistedIsKept) {
  sigset_t saved;
  pthread_sigmask(SIG_SETMASK, nullptr, &saved);
  service_systemd::hold_stop_signals();
  ASSERT_EQ(::raise(SIGTERM), 0);  // pending on this thread, held

  asio::io_context io;
  {
    auto signals = service_systemd::StopSignalSet::install(io.get_executor());
    ASSERT_TRUE(signals.has_value()) << signals.error().one_line();
    bool stopped = false;
    asio::co_spawn(io, (*signals)->wait(), [&](std::exception_ptr error) { stopped = !error; });
    io.run_for(2s);
    EXPECT_TRUE(stopped);
  }
  // Gone again: a late signal is held rather than ending the process.
  sigset_t now;
  pthread_sigmask(SIG_SETMASK, nullptr, &now);
  EXPECT_EQ(sigismember(&now, SIGTERM), 1);
  EXPECT_EQ(sigismember(&now, SIGINT), 1);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

TEST(ServiceNotifier, AddressIsTakenOnceAndLeavesTheEnvironment) {
  ScopedTestEnv env;
  EXPECT_FALSE(service_systemd::ServiceNotifier::take_from_env().has_value());
  env.set("NOTIFY_SOCKET", "");
  EXPECT_FALSE(service_systemd::ServiceNotifier::take_from_env().has_value());

  NotifySocket notify(abstract_name());
  env.set("NOTIFY_SOCKET", notify.address());
  const auto notifier = service_systemd::ServiceNotifier::take_from_env();
  ASSERT_TRUE(notifier.has_value());
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
  ASSERT_TRUE(notifier->send("READY=1"));
  EXPECT_EQ(notify.receive(1s), "READY=1");

  EXPECT_FALSE(service_systemd::ServiceNotifier("relative/path").send("READY=1"));
  EXPECT_FALSE(service_systemd::ServiceNotifier("/" + std::string(200, 'x')).send("READY=1"));
}

}  // namespace
}  // namespace vellmark::core
