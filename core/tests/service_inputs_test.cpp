// The service as a program, started with local inputs it cannot use: each
// start ends at once with status 1 and an error that names the input,
// rather than hanging or quietly taking the machine's own files instead.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "endpoint/keys.h"
#include "testing/run_program.h"
#include "testing/test_env.h"

namespace vellmark::core {
namespace {

namespace fs = std::filesystem;
namespace keys = endpoint::keys;
using namespace std::chrono_literals;

const std::string kCore = (fs::path(VL_BINARY_DIR) / "core/vellmark-core").string();

TEST(ServiceInputs, UnusableInputEndsTheStartWithAnErrorNamingIt) {
  const struct {
    std::string name;
    std::function<void(testing::ScopedTestEnv&)> arrange;
    std::function<std::string()> error;  // the whole of standard error
  } cases[] = {
      // open(2) of a FIFO would wait for a writer, out of reach of SIGTERM.
      {"FIFO at the family key slot",
       [](auto&) {
         fs::create_directories(keys::state_dir());
         ASSERT_EQ(::mkfifo(keys::slot_path(keys::kFamilyKey).c_str(), 0600), 0);
       },
       [] {
         return "Error: load family key: io: key slot family_key (" + keys::slot_path(keys::kFamilyKey).string() +
                "): not a regular file\n";
       }},
      // Sparse, so it takes no disk; read whole it took more memory than
      // the machine has.
      {"64 GiB family key slot",
       [](auto&) {
         fs::create_directories(keys::state_dir());
         std::ofstream(keys::slot_path(keys::kFamilyKey)).close();
         fs::resize_file(keys::slot_path(keys::kFamilyKey), std::uint64_t{64} << 30);
       },
       [] {
         return "Error: load family key: io: key slot family_key (" + keys::slot_path(keys::kFamilyKey).string() +
                "): 68719476736 bytes, more than the 65536 a slot may hold\n";
       }},
      // The path comes from the environment: its controls (ESC, CSI) reach
      // the terminal escaped.
      {"FIFO at the family key slot of a state folder named with controls",
       [](auto& env) {
         env.set("VL_STATE_DIR", (env.root() / "state\x1b[2J\xc2\x9b" "2J").string());
         fs::create_directories(keys::state_dir());
         ASSERT_EQ(::mkfifo(keys::slot_path(keys::kFamilyKey).c_str(), 0600), 0);
       },
       [] {
         return "Error: load family key: io: key slot family_key (" + (keys::state_dir().parent_path() / "").string() +
                "state\\u{1b}[2J\\u{9b}2J/family_key.bin): not a regular file\n";
       }},
      // Not enrolled, so even the old fall-back to /etc/hosts wrote nothing.
      {"VL_HOSTS_FILE empty", [](auto& env) { env.set("VL_HOSTS_FILE", ""); },
       [] { return std::string("Error: read blocker settings: config: VL_HOSTS_FILE is set but empty\n"); }},
      {"VL_BROWSER_POLICY_ROOT not UTF-8", [](auto& env) { env.set("VL_BROWSER_POLICY_ROOT", "/p\xc3"); },
       [] {
         return std::string(
             "Error: read blocker settings: config: VL_BROWSER_POLICY_ROOT is not valid UTF-8: incomplete utf-8 byte "
             "sequence from index 2\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedTestEnv env;
    c.arrange(env);
    // A start that hangs is killed at the bound (status 137).
    const testing::ProgramRun run = testing::run_program({kCore}, 30s);
    EXPECT_EQ(run.exit_status, 1) << run.out;
    EXPECT_EQ(run.err, c.error());
  }
}

}  // namespace
}  // namespace vellmark::core
