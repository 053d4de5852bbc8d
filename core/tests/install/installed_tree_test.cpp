// The installed tree: `cmake --install` into a fresh prefix, then the
// installed service, started against an X display, starts the installed
// helper beside it and takes a capture through it.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/tests/whole_service.h"
#include "endpoint/keys.h"
#include "testing/fake_http_server.h"
#include "testing/run_program.h"
#include "testing/test_env.h"
#include "testing/xvfb_fixture.h"

namespace vellmark::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool is_program(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

TEST(InstalledTree, TheInstalledServiceCapturesThroughTheHelperInstalledBesideIt) {
  testing::ScopedTestEnv env;
  const fs::path prefix = env.root() / "prefix";
  const auto install = testing::run_program({VL_CMAKE_COMMAND, "--install", VL_BINARY_DIR, "--prefix", prefix.string()});
  ASSERT_EQ(install.exit_status, 0) << install.out << install.err;
  // Programs of their own, not links into the build tree.
  ASSERT_TRUE(is_program(prefix / "bin/vellmark-core"));
  ASSERT_TRUE(is_program(prefix / "bin/vellmark-helper"));

  testing::XvfbDisplay display;
  testing::FakeHttpServer llm;
  llm.set_handler(test::gambling_judgment);
  env.set("DISPLAY", display.name());
  env.set("NO_COLOR", "1");
  test::EnrolledPc pc(env);
  ASSERT_TRUE(endpoint::keys::write_slot(endpoint::keys::kByokApiKey, "sk-installed-tree"));
  test::store_capturing_policy(llm.url("/v1"));

  testing::RunningProgram service({(prefix / "bin/vellmark-core").string()});
  const bool judged = llm.wait_for_requests(1, 30s);
  const pid_t helper = test::helper_serving(env.socket_path());
  std::error_code ec;
  const fs::path helper_program = helper > 0 ? fs::read_symlink("/proc/" + std::to_string(helper) + "/exe", ec) : "";
  service.signal(SIGINT);
  const auto run = service.wait(10s);
  if (helper > 0) ::kill(helper, SIGTERM);  // it belongs to the session, not the service

  ASSERT_TRUE(judged) << run.out << run.err;
  EXPECT_NE(llm.requests().at(0).body.find("data:image/png;base64,iVBORw0KGgo"), std::string::npos);
  EXPECT_EQ(helper_program, prefix / "bin/vellmark-helper");
  EXPECT_EQ(run.out.find("spawn helper into console session"), std::string::npos) << run.out;
  EXPECT_EQ(run.exit_status, 0) << run.err;
}

}  // namespace
}  // namespace vellmark::core
