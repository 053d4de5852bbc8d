// A real browser honours the policy the blocker writes: headless Chromium,
// in a private mount namespace where the test's policy root stands over
// /etc/chromium (so the machine's own folders are never touched), refuses a
// loopback page whose URL pattern is blocked and loads one that is not.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "endpoint/blocker.h"
#include "testing/fake_http_server.h"
#include "testing/run_program.h"
#include "testing/test_env.h"

namespace vellmark::endpoint::blocker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kUnshare = "/usr/bin/unshare";
// Where Debian's Chromium reads its managed policies; the bind over it needs
// it to exist, and it does once Chromium is installed.
constexpr const char* kChromiumEtc = "/etc/chromium";

// Why this machine cannot run the test; nothing when it can.
std::optional<std::string> why_not_runnable() {
  if (::access(kChromium, X_OK) != 0) return std::string(kChromium) + " is not installed (package chromium)";
  if (::access(kUnshare, X_OK) != 0) return std::string(kUnshare) + " is missing (package util-linux)";
  std::error_code ec;
  if (!fs::is_directory(kChromiumEtc, ec)) return std::string(kChromiumEtc) + " does not exist";
  const auto probe = testing::run_program({kUnshare, "--mount", "true"}, 10s);
  if (probe.exit_status != 0) return "no private mount namespace can be made here (needs root): " + probe.err;
  return std::nullopt;
}

// Runs headless Chromium on `url` and returns what it printed: the page's
// DOM on standard output, its errors on standard error. The policy root's
// etc/chromium is bound over /etc/chromium inside a mount and PID namespace
// of its own; every Chromium process ends with it.
testing::ProgramRun load_in_chromium(const testing::ScopedTestEnv& env, const std::string& url) {
  const fs::path policies = env.policy_root() / "etc/chromium";
  const fs::path profile = env.root() / "chromium-profile";
  return testing::run_program(
      {kUnshare, "--mount", "--pid", "--fork", "--kill-child", "--mount-proc", "/bin/sh", "-c",
       R"(mount --bind "$1" /etc/chromium && shift && exec "$@")", "sh", policies.string(), kChromium,
       "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--user-data-dir=" + profile.string(),
       "--dump-dom", url},
      60s);
}

bool requested(const testing::FakeHttpServer& server, std::string_view target) {
  for (const auto& request : server.requests()) {
    if (request.target == target) return true;
  }
  return false;
}

TEST(BlockerInChromium, ABlockedPatternIsRefusedAndOtherPagesLoad) {
  if (const auto reason = why_not_runnable()) GTEST_SKIP() << "Chromium policy test not run: " << *reason;

  testing::ScopedTestEnv env;
  env.set("HOME", (env.root() / "home").string());  // Chromium leaves its caches here
  testing::FakeHttpServer server;
  server.set_handler([](const testing::RecordedRequest& request) {
    if (request.target == "/allowed") return testing::Reply::with(200, "<p>allowed page</p>", "text/html");
    if (request.target == "/blocked") return testing::Reply::with(200, "<p>blocked page</p>", "text/html");
    return testing::Reply::with(404);
  });

  struct Entry {
    std::string url_pattern;
  };
  struct List {
    std::vector<std::variant<Entry>> entries;
  };
  struct Policy {
    std::vector<List> blocklists;
    std::vector<std::string> exceptions;
  };
  const Policy policy{{List{{Entry{server.url("/blocked")}}}}, {}};
  ASSERT_TRUE(apply_blocklists(blocker_config_from_env().value(), policy));

  const auto blocked = load_in_chromium(env, server.url("/blocked"));
  EXPECT_EQ(blocked.exit_status, 0) << blocked.err;
  EXPECT_EQ(blocked.out.find("blocked page"), std::string::npos) << blocked.out;
  EXPECT_NE(blocked.err.find("ERR_BLOCKED_BY_ADMINISTRATOR"), std::string::npos) << blocked.err;

  const auto allowed = load_in_chromium(env, server.url("/allowed"));
  EXPECT_EQ(allowed.exit_status, 0) << allowed.err;
  EXPECT_NE(allowed.out.find("allowed page"), std::string::npos) << allowed.out << allowed.err;

  EXPECT_TRUE(requested(server, "/allowed"));
  EXPECT_FALSE(requested(server, "/blocked")) << "the blocked page was fetched";
}

}  // namespace
}  // namespace vellmark::endpoint::blocker
