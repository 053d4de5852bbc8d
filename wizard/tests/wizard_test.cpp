// The wizard's dialogue in process, with stand-ins for vellmark-core and
// systemctl (the program itself is run in wizard_program_test.cpp).
#include "wizard/wizard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testing/test_env.h"
#include "wizard/child_process.h"
#include "wizard/tests/dialogue.h"
#include "wizard/tests/stand_in.h"

namespace vellmark::wizard {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using vellmark::testing::ScopedTestEnv;

// The dialogue with a core and a systemctl stand-in that end with the given
// statuses (none: the program is missing), in folders of its own.
struct DialogueRun {
  DialogueRun(std::optional<int> core_status, std::optional<int> systemctl_status)
      : core(env.root() / "bin/vellmark-core", core_status.value_or(0)),
        systemctl(env.root() / "bin/systemctl", systemctl_status.value_or(0)) {
    if (!core_status) fs::remove(core.program());
    if (!systemctl_status) fs::remove(systemctl.program());
  }

  // Runs the dialogue on `input`.
  DialogueRun& run(const std::string& input) {
    // The input is written to a file in the test's own folder and opened as the FILE* the Console
    // carries.
    const fs::path input_file = env.root() / "input";
    std::ofstream(input_file, std::ios::binary) << input;
    std::FILE* in = std::fopen(input_file.c_str(), "rb");
    char* buffer = nullptr;
    std::size_t size = 0;
    // open_memstream collects everything the dialogue writes; buffer and size are only settled
    // once the stream is flushed or closed, which is why the output is copied after fclose.
    std::FILE* out = ::open_memstream(&buffer, &size);
    const Programs programs{.core = [this] { return Result<fs::path>(core.program()); },
                            .systemctl = systemctl.program()};
    result = wizard_main({.in = in, .out = out}, programs);
    std::fclose(in);
    std::fclose(out);
    output.assign(buffer, size);
    std::free(buffer);
    return *this;
  }

  ScopedTestEnv env;
  StandIn core;
  StandIn systemctl;
  Result<int> result = 0;
  std::string output;
};

TEST(WizardDialogue, AnswersToTheTermsAndTheCode) {
  // A refusal shows the opening, the accept prompt, the cancel text and the pause, with no code
  // prompt in between.
  const std::string cancelled = opening() + std::string(kAcceptPrompt) + std::string(kCancelled) + std::string(kPause);
  // A missing code ends right after the code prompt with the abort text and the pause.
  const std::string no_code = up_to_code() + std::string(kNoCode) + std::string(kPause);
  const struct {
    std::string name;
    std::string input;
    int status;
    std::string output;
    std::optional<std::string> code;  // what the enrollment got; none: not run
  } cases[] = {
      {"accept with blanks", " ACCEPT \n  ab cd  \n\n", 0, before_enrollment() + after_enrollment(kRunning), "ab cd"},
      {"accept in mixed case", "Accept\nK-1\n", 0, before_enrollment() + after_enrollment(kRunning), "K-1"},
      {"accept with tab and CRLF", "\taccept\r\nK-2\r\n", 0, before_enrollment() + after_enrollment(kRunning), "K-2"},
      {"accept with a full stop", "accept.\n", 1, cancelled, std::nullopt},
      {"I accept", "I accept\n", 1, cancelled, std::nullopt},
      {"accepted", "accepted\n", 1, cancelled, std::nullopt},
      {"empty answer", "\n", 1, cancelled, std::nullopt},
      {"end of input at the terms", "", 1, cancelled, std::nullopt},
      {"blank code", "accept\n   \t \n", 1, no_code, std::nullopt},
      {"end of input at the code", "accept\n", 1, no_code, std::nullopt},
      {"no closing line", "accept\nK-3", 0, before_enrollment() + after_enrollment(kRunning), "K-3"},
  };
  // Worked cases: " ACCEPT " trims to six letters that match in any case, while "accept." has
  // seven characters and is refused with status 1; empty input reads as an empty line and is
  // refused the same way, and "K-3" with no line end is still taken as the code.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialogueRun run(0, 0);
    run.run(c.input);
    ASSERT_TRUE(run.result) << run.result.error().report();
    EXPECT_EQ(*run.result, c.status);
    EXPECT_EQ(run.output, c.output);
    // The core runs exactly when a code was accepted, with only the argument enroll; the code
    // reaches it through its environment.
    EXPECT_EQ(run.core.ran(), c.code.has_value());
    if (c.code) {
      EXPECT_EQ(run.core.args(), std::vector<std::string>{"enroll"});
      EXPECT_EQ(run.core.code(), *c.code);
    }
  }
}

TEST(WizardDialogue, EnrollmentAndServiceStartOutcomes) {
  const struct {
    std::string name;
    std::optional<int> core_status;
    std::optional<int> systemctl_status;
    std::string after;
    bool service_started;
  } cases[] = {
      {"both succeed", 0, 0, after_enrollment(kRunning), true},
      {"systemctl fails", 0, 1, after_enrollment(kManualStart), true},
      {"systemctl missing", 0, std::nullopt, after_enrollment(kManualStart), false},
      {"enrollment fails", 1, 0, after_enrollment_failed(), false},
  };
  // A failing or missing systemctl still ends with status 0 and the manual-start text, and only
  // the missing one leaves no run behind; a failed enrollment never reaches systemctl.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialogueRun run(c.core_status, c.systemctl_status);
    run.run("accept\nAB-12\n\n");
    ASSERT_TRUE(run.result) << run.result.error().report();
    EXPECT_EQ(*run.result, 0);
    EXPECT_EQ(run.output, before_enrollment() + c.after);
    EXPECT_EQ(run.systemctl.ran(), c.service_started);
    if (c.service_started) {
      // restart, so that a service already running takes the new identity.
      EXPECT_EQ(run.systemctl.args(), (std::vector<std::string>{"restart", "vellmark-core.service"}));
      // systemctl gets no enrollment code: the variable is taken out of its environment.
      EXPECT_EQ(run.systemctl.code(), "(unset)");
    }
  }
}

TEST(WizardDialogue, TheCodeReachesOnlyTheEnrollmentAndOnlyThroughItsEnvironment) {
  DialogueRun run(0, 0);
  // A code already in the wizard's environment must be replaced for the core by the trimmed answer
  // "fresh code", and removed for systemctl.
  run.env.set("VL_ENROLLMENT_CODE", "stale-code");
  run.run("accept\n  fresh code  \n\n");
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.core.args(), std::vector<std::string>{"enroll"});
  EXPECT_EQ(run.core.code(), "fresh code");
  EXPECT_EQ(run.systemctl.code(), "(unset)");
}

TEST(WizardDialogue, FailuresOfTheWizardItselfEndWithoutThePause) {
  {
    // With the core missing, the start failure carries the context "run <path>" above the system's
    // text, and the dialogue ends without the pause and without starting the service.
    DialogueRun run(std::nullopt, 0);
    run.run("accept\nAB-12\n\n");
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().chain(),
              (std::vector<std::string>{"run " + run.core.program().string(), "No such file or directory (os error 2)"}));
    EXPECT_EQ(run.output, before_enrollment());
    EXPECT_FALSE(run.systemctl.ran());
  }
  {
    DialogueRun run(0, 0);
    // The byte 0xff never occurs in UTF-8, so the first answer is rejected after the accept prompt
    // was written and before anything else.
    run.run("acc\xff\n");
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().one_line(), "stream did not contain valid UTF-8");
    EXPECT_EQ(run.output, opening() + std::string(kAcceptPrompt));
  }
  // A bare program name has an empty parent path, so no core can be placed beside it.
  EXPECT_EQ(core_beside("vellmark-wizard").error().one_line(), "no parent dir of wizard exe");
  EXPECT_EQ(core_beside("/opt/vellmark/bin/vellmark-wizard").value(), "/opt/vellmark/bin/vellmark-core");
}

TEST(WizardChild, StatusesEnvironmentAndStartFailures) {
  ScopedTestEnv env;
  const StandIn ends_3(env.root() / "three", 3);
  // Arguments pass unchanged, one with a space and an empty one included, and the exit status 3
  // comes back as the result.
  EXPECT_EQ(child_process::run(ends_3.program(), std::vector<std::string>{"a b", ""}, child_process::environment_with("X", "1")),
            3);
  EXPECT_EQ(ends_3.args(), (std::vector<std::string>{"a b", ""}));
  const fs::path killed = env.root() / "killed";
  std::ofstream(killed) << "#!/bin/sh\nkill -TERM $$\n";
  fs::permissions(killed, fs::perms::owner_all);
  // A child killed by SIGTERM (15) is reported as 128 + 15 = 143, the shell convention, rather
  // than as an error.
  EXPECT_EQ(child_process::run(killed, {}, child_process::environment_with("X", std::nullopt)), 128 + 15);
  const fs::path not_executable = env.root() / "plain";
  std::ofstream(not_executable) << "text\n";
  // A file without execute permission fails to start, and that failure is an error, not a status.
  EXPECT_EQ(child_process::run(not_executable, {}, {}).error().one_line(), "Permission denied (os error 13)");

  env.set("VL_KEEP", "1");
  env.set("VL_DROP", "old");
  // environment_with keeps the other variables, drops the existing binding of the named one and
  // appends the new binding last.
  const auto environment = child_process::environment_with("VL_DROP", "new");
  EXPECT_EQ(std::ranges::count(environment, "VL_KEEP=1"), 1);
  EXPECT_EQ(std::ranges::count(environment, "VL_DROP=old"), 0);
  EXPECT_EQ(environment.back(), "VL_DROP=new");
}

}  // namespace
}  // namespace vellmark::wizard
