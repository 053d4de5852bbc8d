#include "helper/spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "helper/child_reaper.h"
#include "testing/shared_folder.h"
#include "testing/test_env.h"

namespace vellmark::helper {
namespace {

// This test program doubles as the started helper: run as "<self> serve", it
// writes what it was given (uid, arguments, environment, open descriptors and
// where stdin points) beside its socket path and exits.
[[maybe_unused]] const bool kRecordedAsHelper = [] {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  cmdline.close();
  if (all.find(std::string("\0serve\0", 7)) == std::string::npos) return false;
  const char* socket = std::getenv("VL_HELPER_SOCKET_PATH");
  if (socket == nullptr) return false;
  std::ostringstream out;
  out << "uid=" << ::getuid() << " gid=" << ::getgid() << " sid=" << (::getsid(0) == ::getpid()) << "\n";
  out << "args=" << all.substr(all.find('\0') + 1) << "\n";
  char target[256] = {};
  [[maybe_unused]] ssize_t n = ::readlink("/proc/self/fd/0", target, sizeof target - 1);
  out << "stdin=" << target << "\n";
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    out << "fds=";
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) out << e->d_name << ",";
    }
    ::closedir(d);
    out << "\n";
  }
  for (char** e = environ; *e != nullptr; ++e) out << "env " << *e << "\n";
  const std::string dir = std::filesystem::path(socket).parent_path();
  std::ofstream(dir + "/record.tmp") << out.str();
  std::filesystem::rename(dir + "/record.tmp", dir + "/record");
  ::_exit(0);
}();

std::filesystem::path self() { return std::filesystem::read_symlink("/proc/self/exe"); }

// Waits (up to 30 s: the child is this sanitised test program) for the
// started helper's record.
std::string record_in(const std::filesystem::path& dir) {
  for (int i = 0; i < 3000 && !std::filesystem::exists(dir / "record"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(dir / "record");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs the context until the reaper has collected every child (up to 30 s).
void reap_all(asio::io_context& io, ChildReaper& reaper) {
  for (int i = 0; i < 3000 && reaper.running() > 0; ++i) io.run_for(std::chrono::milliseconds(10));
  io.restart();
}

class SpawnTest : public ::testing::Test {
 protected:
  HelperLaunch launch(uid_t uid, const std::filesystem::path& dir) {
    return HelperLaunch{self(), ConsoleSession{uid, ":42", "/home/x/.Xauthority"}, dir / "helper.sock",
                        "tok123"};
  }
  testing::ScopedTestEnv env;
  asio::io_context io;
  ChildReaper reaper{io.get_executor()};
};

TEST_F(SpawnTest, HelperGetsOnlyItsOwnEnvironmentArgumentsAndStdio) {
  env.set("VL_LOG", "debug");
  env.set("VL_STATE_DIR", "/should/not/pass");
  env.set("SECRET_OF_THE_SERVICE", "x");
  const auto dir = env.root() / "run";
  auto pid = spawn_helper_in_console_session(launch(::getuid(), dir));
  ASSERT_TRUE(pid.has_value()) << pid.error().display();
  reaper.track(*pid);
  const std::string rec = record_in(dir);
  reap_all(io, reaper);
  EXPECT_EQ(reaper.running(), 0u);

  EXPECT_NE(rec.find("sid=1"), std::string::npos) << rec;
  EXPECT_NE(rec.find(std::string("args=serve\0\n", 12)), std::string::npos) << rec;
  EXPECT_NE(rec.find("stdin=/dev/null"), std::string::npos) << rec;
  EXPECT_NE(rec.find("fds=0,1,2,\n"), std::string::npos) << rec;
  for (const std::string& expected : std::vector<std::string>{"env DISPLAY=:42", "env XAUTHORITY=/home/x/.Xauthority", "env VL_LOG=debug",
        "env VL_PIPE_AUTH_TOKEN=tok123", "env PATH=/usr/local/bin:/usr/bin:/bin",
        "env VL_HELPER_SOCKET_PATH=" + (dir / "helper.sock").string(), "env HOME=", "env USER="}) {
    EXPECT_NE(rec.find(expected), std::string::npos) << expected << "\n" << rec;
  }
  EXPECT_EQ(rec.find("VL_STATE_DIR"), std::string::npos) << rec;
  EXPECT_EQ(rec.find("SECRET_OF_THE_SERVICE"), std::string::npos) << rec;
  // The token is in the environment only, never among the arguments.
  EXPECT_EQ(rec.substr(0, rec.find("env ")).find("tok123"), std::string::npos) << rec;
}

TEST_F(SpawnTest, RootDropsToTheSessionUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  // As nobody, the started process must reach both the program it runs and
  // its record folder: a checkout in a private home holds neither.
  const testing::SharedFolder shared;
  const auto dir = shared.path() / "nobody";
  std::filesystem::create_directory(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  HelperLaunch as_nobody = launch(65534, dir);
  as_nobody.executable = shared.program(self(), "helper");
  auto pid = spawn_helper_in_console_session(as_nobody);
  ASSERT_TRUE(pid.has_value()) << pid.error().display();
  reaper.track(*pid);
  const std::string rec = record_in(dir);
  reap_all(io, reaper);
  EXPECT_NE(rec.find("uid=65534 gid=65534"), std::string::npos) << rec;
}

TEST_F(SpawnTest, FailuresInTheChildAreReportedByStep) {
  auto l = launch(::getuid(), env.root());
  l.executable = env.root() / "missing-helper";
  auto missing = spawn_helper_in_console_session(l);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "execve: No such file or directory (os error 2)");

  auto unknown_user = spawn_helper_in_console_session(launch(4000000000u, env.root()));
  ASSERT_FALSE(unknown_user.has_value());
  EXPECT_TRUE(unknown_user.error().display().starts_with("getpwuid_r: ")) << unknown_user.error().display();
  // Nothing is left behind: the failed child was waited for.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace vellmark::helper
