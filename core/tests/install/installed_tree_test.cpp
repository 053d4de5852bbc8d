// The installed tree: `cmake --install` into a fresh prefix, then the
// installed service, started against an X display, starts the installed
// helper beside it and takes a capture through it; the installed wizard
// enrols through the installed service program; the unit starts the
// installed service.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/tests/whole_service.h"
#include "endpoint/keys.h"
#include "testing/fake_control_plane.h"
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

// Installs the build tree into `prefix`; false (with the failure reported)
// when the install fails or a program is missing.
bool install_into(const fs::path& prefix) {
  const auto install = testing::run_program({VL_CMAKE_COMMAND, "--install", VL_BINARY_DIR, "--prefix", prefix.string()});
  EXPECT_EQ(install.exit_status, 0) << install.out << install.err;
  // Programs of their own in one folder, not links into the build tree.
  for (const char* program : {"vellmark-core", "vellmark-helper", "vellmark-wizard"}) {
    EXPECT_TRUE(is_program(prefix / "bin" / program)) << program;
  }
  return install.exit_status == 0 && !::testing::Test::HasFailure();
}

TEST(InstalledTree, TheInstalledServiceCapturesThroughTheHelperInstalledBesideIt) {
  testing::ScopedTestEnv env;
  const fs::path prefix = env.root() / "prefix";
  ASSERT_TRUE(install_into(prefix));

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

TEST(InstalledTree, TheUnitStartsTheInstalledServiceAndTheWizardEnrolsThroughIt) {
  testing::ScopedTestEnv env;
  const fs::path prefix = env.root() / "prefix";
  ASSERT_TRUE(install_into(prefix));
  std::ifstream unit(prefix / "lib/systemd/system/vellmark-core.service");
  std::string line;
  std::vector<std::string> exec_starts;
  while (std::getline(unit, line)) {
    if (line.starts_with("ExecStart=")) exec_starts.push_back(line);
  }
  EXPECT_EQ(exec_starts, std::vector<std::string>{"ExecStart=" + (prefix / "bin/vellmark-core").string()});

  // The control plane refuses the code: the installed wizard has run the
  // installed enroll, which reached it with the code typed.
  testing::FakeControlPlane control_plane;
  control_plane.enqueue(testing::ControlPlaneRoute::Enroll, testing::Reply::with(403, "unknown code"));
  env.set("VL_CONTROL_PLANE", control_plane.base_url());
  testing::RunningProgram wizard({(prefix / "bin/vellmark-wizard").string()}, testing::Stdin::Pipe);
  ASSERT_TRUE(wizard.wait_for_output("anything else to abort: ", 10s)) << wizard.out();
  wizard.write_input("accept\n");
  ASSERT_TRUE(wizard.wait_for_output("Enrollment code: ", 10s)) << wizard.out();
  wizard.write_input("CODE-42\n");
  ASSERT_TRUE(wizard.wait_for_output("Press Enter to close this window.", 10s)) << wizard.out();
  wizard.write_input("\n");
  const auto run = wizard.wait();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(run.out.find("Enrollment failed. You can re-run this wizard"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("Error: enrollment failed"), std::string::npos) << run.err;
  const auto enrolls = control_plane.accepted(testing::ControlPlaneRoute::Enroll);
  ASSERT_EQ(enrolls.size(), 1u);
  EXPECT_NE(enrolls[0].body.find(R"("enrollment_code":"CODE-42")"), std::string::npos) << enrolls[0].body;
}

}  // namespace
}  // namespace vellmark::core
