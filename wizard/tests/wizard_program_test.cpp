// vellmark-wizard as a program: the test answers each prompt only once it
// has been shown, so a prompt that is not flushed before the wizard reads
// fails the test. systemctl is the real one, which cannot start the service
// on a machine without systemd as PID 1 (or without the unit installed).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "endpoint/keys.h"
#include "testing/fake_control_plane.h"
#include "testing/fake_enrollment.h"
#include "testing/run_program.h"
#include "testing/terminal_text.h"
#include "testing/test_env.h"
#include "wizard/tests/dialogue.h"
#include "wizard/tests/stand_in.h"

namespace vellmark::wizard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_support;
using vellmark::testing::ProgramRun;
using vellmark::testing::RunningProgram;
using vellmark::testing::Stdin;

const fs::path kBuiltWizard = fs::path(VL_BINARY_DIR) / "wizard/vellmark-wizard";

class WizardProgram : public ::testing::Test {
 protected:
  // A copy of the wizard in a folder of its own, so that the test decides
  // what stands beside it.
  fs::path installed_wizard() {
    const fs::path folder = env.root() / "bin";
    fs::create_directories(folder);
    fs::copy_file(kBuiltWizard, folder / "vellmark-wizard");
    return folder / "vellmark-wizard";
  }

  // Waits for `prompt` (the whole output so far must end with it), then
  // types `answer`.
  static void answer(RunningProgram& wizard, std::string_view prompt, std::string_view typed) {
    ASSERT_TRUE(wizard.wait_for_output(prompt, 10s)) << wizard.out();
    ASSERT_TRUE(wizard.out().ends_with(prompt)) << wizard.out();
    ASSERT_TRUE(wizard.write_input(typed));
  }

  vellmark::testing::ScopedTestEnv env;
};

TEST_F(WizardProgram, PromptsAreShownBeforeEachReadAndTheCodeGoesInTheEnvironment) {
  const fs::path wizard_path = installed_wizard();
  const StandIn core(wizard_path.parent_path() / "vellmark-core", 0);
  RunningProgram wizard({wizard_path.string()}, Stdin::Pipe);
  answer(wizard, kAcceptPrompt, " ACCEPT \n");
  answer(wizard, kCodePrompt, "  AB 12  \n");
  answer(wizard, kPause, "\n");
  const ProgramRun run = wizard.wait();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, before_enrollment() + after_enrollment(kManualStart));
  EXPECT_EQ(core.args(), std::vector<std::string>{"enroll"});
  EXPECT_EQ(core.code(), "AB 12");
}

TEST_F(WizardProgram, EndOfInputAtTheTermsCancelsAfterThePause) {
  RunningProgram wizard({installed_wizard().string()}, Stdin::Pipe);
  ASSERT_TRUE(wizard.wait_for_output(kAcceptPrompt, 10s)) << wizard.out();
  wizard.close_input();
  const ProgramRun run = wizard.wait();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, opening() + std::string(kAcceptPrompt) + std::string(kCancelled) + std::string(kPause));
  EXPECT_EQ(run.err, "");
}

TEST_F(WizardProgram, RefusedTermsAndABlankCodeEndWithStatusOneAfterThePause) {
  const fs::path wizard_path = installed_wizard();
  const StandIn core(wizard_path.parent_path() / "vellmark-core", 0);
  const std::string cancelled = opening() + std::string(kAcceptPrompt) + std::string(kCancelled) + std::string(kPause);
  const struct {
    std::vector<std::string> answers;  // one for each prompt, the pause's last
    std::string out;
  } cases[] = {
      {{"accept.\n", "\n"}, cancelled},
      {{"I accept\n", "\n"}, cancelled},
      {{"accept\n", "   \n", "\n"}, up_to_code() + std::string(kNoCode) + std::string(kPause)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers[0]);
    RunningProgram wizard({wizard_path.string()}, Stdin::Pipe);
    const std::string_view prompts[] = {kAcceptPrompt, c.answers.size() == 3 ? kCodePrompt : kPause, kPause};
    for (std::size_t i = 0; i < c.answers.size(); ++i) answer(wizard, prompts[i], c.answers[i]);
    const ProgramRun run = wizard.wait();
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, c.out);
  }
  EXPECT_FALSE(core.ran());
}

TEST_F(WizardProgram, FailedEnrollmentShowsTheHintAndEndsWithStatusZero) {
  const fs::path wizard_path = installed_wizard();
  const StandIn core(wizard_path.parent_path() / "vellmark-core", 1);
  RunningProgram wizard({wizard_path.string()}, Stdin::Pipe);
  answer(wizard, kAcceptPrompt, "accept\n");
  answer(wizard, kCodePrompt, "AB-12\n");
  answer(wizard, kPause, "\n");
  const ProgramRun run = wizard.wait();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, before_enrollment() + after_enrollment_failed());
}

TEST_F(WizardProgram, MissingServiceProgramIsAFailureWithoutThePause) {
  const fs::path wizard_path = installed_wizard();
  RunningProgram wizard({wizard_path.string()}, Stdin::Pipe);
  answer(wizard, kAcceptPrompt, "accept\n");
  answer(wizard, kCodePrompt, "AB-12\n");
  const ProgramRun run = wizard.wait();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, before_enrollment());
  EXPECT_EQ(run.err, "Error: run " + (wizard_path.parent_path() / "vellmark-core").string() +
                         "\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

TEST_F(WizardProgram, EnrolsThroughTheServiceProgramBesideIt) {
  vellmark::testing::FakeControlPlane cp;
  vellmark::testing::FakeEnrollment fake(cp, {.hold_unwrapped = 10s});
  env.set("VL_CONTROL_PLANE", cp.base_url());
  env.set("NO_COLOR", "1");
  RunningProgram wizard({kBuiltWizard.string()}, Stdin::Pipe);
  answer(wizard, kAcceptPrompt, "accept\n");
  answer(wizard, kCodePrompt, " FAM-2024 \n");
  ASSERT_TRUE(wizard.wait_for_output("\nendpoint_id=", 10s)) << wizard.out();
  ASSERT_TRUE(fake.wait_for_enrollments(1, 1s));
  fake.wrap_family_key(std::vector<std::uint8_t>(32, 7));
  answer(wizard, kPause, "\n");
  const ProgramRun run = wizard.wait();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(fake.enrollments().at(0).enrollment_code, "FAM-2024");
  EXPECT_TRUE(run.out.starts_with(before_enrollment())) << run.out;
  EXPECT_TRUE(run.out.ends_with("family_key=received\n" + after_enrollment(kManualStart))) << run.out;
  EXPECT_EQ(endpoint::keys::read_slot(endpoint::keys::kFamilyKey).value(), std::vector<std::uint8_t>(32, 7));
}

// What the enrollment prints reaches the wizard's terminal with its
// controls escaped, also where it quotes the control plane's reply: a 200
// that is a JSON string holding ESC and the C1 controls CSI, OSC and NEL.
TEST_F(WizardProgram, AHostileEnrollmentReplyReachesTheTerminalEscaped) {
  vellmark::testing::FakeControlPlane cp;
  vellmark::testing::FakeEnrollment fake(cp, {});
  cp.enqueue(vellmark::testing::ControlPlaneRoute::Enroll,
             vellmark::testing::Reply::with(200, R"("\u001b]0;owned\u0007\u001b[2J\u009b2J\u009d0;t\u009c\u0085")",
                                            "application/json"));
  env.set("VL_CONTROL_PLANE", cp.base_url());
  env.set("NO_COLOR", "1");
  RunningProgram wizard({kBuiltWizard.string()}, Stdin::Pipe);
  answer(wizard, kAcceptPrompt, "accept\n");
  answer(wizard, kCodePrompt, "FAM-2024\n");
  answer(wizard, kPause, "\n");
  const ProgramRun run = wizard.wait();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, before_enrollment() + after_enrollment_failed());
  EXPECT_NE(run.err.find(R"(invalid type: string "\u{1b}]0;owned\u{7}\u{1b}[2J\u{9b}2J\u{9d}0;t\u{9c}\u{85}")"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(vellmark::testing::holds_terminal_control(run.out)) << run.out;
  EXPECT_FALSE(vellmark::testing::holds_terminal_control(run.err)) << run.err;
}

}  // namespace
}  // namespace vellmark::wizard
