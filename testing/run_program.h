#pragma once
// run_program: runs a program to its end for a test and collects what it
// wrote, with a time limit.

#include <chrono>
#include <string>
#include <vector>

namespace vellmark::testing {

struct ProgramRun {
  int exit_status = -1;  // the exit status, or 128 + signal when killed
  std::string out;       // everything written to standard output
  std::string err;       // everything written to standard error
};

// Runs `argv` (argv[0] is the program's path) with this process's
// environment and standard input on /dev/null. A program still running after
// `timeout` is killed (status 128 + 9). Throws std::runtime_error when it
// cannot be started.
ProgramRun run_program(const std::vector<std::string>& argv,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace vellmark::testing
