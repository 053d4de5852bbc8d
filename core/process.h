#pragma once
// The process entry of vellmark-core: every start, whatever the run mode,
// goes through process_main. In order it
//   - holds the stop signals (see service_systemd.h) and ignores SIGPIPE;
//   - sets up logging: the filter from VL_LOG, standard output (colours
//     unless NO_COLOR is non-empty) and the daily file in the log folder
//     (VL_LOG_DIR, else /var/log/vellmark; left out when the folder cannot
//     be created);
//   - puts a fresh pipe token into its own environment as VL_PIPE_AUTH_TOKEN
//     and takes NOTIFY_SOCKET out of it;
//   - dispatches on the first argument, compared exactly:
//       "enroll", "fetch-wrap"  the enrollment subcommands (core/subcommands.h)
//                               on a single-threaded runtime, with the stop
//                               signals released (Ctrl-C ends them); the
//                               arguments after "enroll" go to run_enroll,
//                               those after "fetch-wrap" are ignored
//       anything else, or none  service mode when systemd started the
//                               process (NOTIFY_SOCKET), else console mode:
//                               the supervisor until SIGINT or SIGTERM
//   - stops the log writer last and returns the exit status.
//
// Exit status: 0 when the run mode succeeded; 1 when it failed, after
// "Error: " and the error's chain of causes on standard error (in service
// mode the failure is the ERROR event "service main failed" instead); 1 with
// a message on standard error for a fatal stop of the set-up (the day's log
// file cannot be opened, the log writer cannot start, the token cannot be
// set), before any run mode has started.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/error_chain.h"

namespace vellmark::core::process {

// The variable that carries the pipe token to the helper client.
inline constexpr const char* kPipeTokenVariable = "VL_PIPE_AUTH_TOKEN";

// The whole program; returns the exit status.
int process_main(int argc, char** argv);

// The run modes, chosen by the first argument and how the process started.
enum class RunMode { Enroll, FetchWrap, Service, Console };

// The run mode for `args` (the arguments after the program path).
RunMode select_run_mode(std::span<const std::string> args, bool started_by_service_manager);

// Draws 32 random bytes and sets their 64 lower-case hexadecimal characters
// as VL_PIPE_AUTH_TOKEN in this process's environment. Fails, naming the
// variable and the system error but never the token, when the random source
// or setenv fails.
Result<void> set_pipe_token();

// The arguments after the program path, each checked to be UTF-8. Fails
// with "command-line argument N is not valid UTF-8: " and the fault.
Result<std::vector<std::string>> utf8_arguments(int argc, char** argv);

}  // namespace vellmark::core::process
