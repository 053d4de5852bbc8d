#pragma once
// The setup wizard: the console dialogue that finishes an installation.
//
//   wizard_main   the banner and the terms; "accept" (any ASCII case, white
//                 space around it ignored) or the wizard stops with status 1;
//                 the enrollment code (trimmed; nothing left stops it with
//                 status 1); then `vellmark-core enroll` as a child, with the
//                 code in its environment as VL_ENROLLMENT_CODE (never on a
//                 command line, which every local user can read), and, when
//                 that succeeded, `systemctl restart vellmark-core.service`
//                 (a service already running must take the new identity).
//                 Every path that finishes the dialogue ends with the closing
//                 pause and status 0, also when the enrollment or the service
//                 start failed (the texts say what to do). Fails, without the
//                 pause, when the console cannot be written or read (a line
//                 that is not UTF-8: "stream did not contain valid UTF-8"),
//                 when the service program cannot be found ("resolve wizard
//                 exe path", "no parent dir of wizard exe") and when it cannot
//                 be started ("run <path>", with the system's error).
//   pause_for_enter  "\nPress Enter to close this window.\n", then one line
//                 read; returns whatever happens.
//
// Standard output is flushed before every read and before each child starts,
// so a prompt is seen before the wizard waits and the child's output follows
// the wizard's. Children share the wizard's standard input, output and error
// and its environment (less VL_ENROLLMENT_CODE, which only the enrollment
// gets), and are waited for.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string_view>

#include "endpoint/error_chain.h"

namespace vellmark::wizard {

inline constexpr std::string_view kCoreProgramName = "vellmark-core";
inline constexpr std::string_view kServiceUnit = "vellmark-core.service";
// Where `vellmark-core enroll` takes the code from when no --code is given.
inline constexpr std::string_view kEnrollmentCodeVariable = "VL_ENROLLMENT_CODE";
inline constexpr int kFinished = 0;
inline constexpr int kAborted = 1;

// The systemctl the wizard runs (a fixed path, set when the program is built).
std::filesystem::path default_systemctl_path();

// `vellmark-core` in the folder of this program's executable (links resolved).
Result<std::filesystem::path> core_beside_this_program();
// `vellmark-core` in the folder of `executable`; "no parent dir of wizard
// exe" when the path has no folder.
Result<std::filesystem::path> core_beside(const std::filesystem::path& executable);

struct Console {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
};

struct Programs {
  // Finds the service program when the dialogue needs it.
  std::function<Result<std::filesystem::path>()> core = core_beside_this_program;
  std::filesystem::path systemctl = default_systemctl_path();
};

// The whole dialogue (see above); returns the exit status.
Result<int> wizard_main(const Console& console = {}, const Programs& programs = {});

void pause_for_enter(const Console& console = {});

}  // namespace vellmark::wizard
