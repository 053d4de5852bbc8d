#pragma once
// run_program: runs a program to its end for a test and collects what it
// wrote, with a time limit. RunningProgram: the same for a program the test
// talks to while it runs (waits for its output, signals it, reads its pid).
// wait_for_exit: waits, bounded, for any child process to end.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vellmark::testing {

struct ProgramRun {
  int exit_status = -1;  // the exit status, or 128 + signal when killed
  std::string out;       // everything written to standard output
  std::string err;       // everything written to standard error
};

// Runs `argv` (argv[0] is the program's path) with this process's
// environment and standard input on /dev/null (RunningProgram can give it a
// pipe the test writes to instead). A program still running after
// `timeout` is killed (status 128 + 9). Throws std::runtime_error when it
// cannot be started.
ProgramRun run_program(const std::vector<std::string>& argv,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));

// True when `pid` has ended within `timeout` (it is not reaped); false also
// when the process cannot be watched.
bool wait_for_exit(pid_t pid, std::chrono::milliseconds timeout);

enum class Stdin { Null, Pipe };

class RunningProgram {
 public:
  // Starts `argv` as run_program does; its output is collected from then on
  // by a thread of its own. With Stdin::Pipe its standard input is a stream
  // socket fed by write_input. Throws std::runtime_error when it cannot start.
  explicit RunningProgram(const std::vector<std::string>& argv, Stdin stdin_mode = Stdin::Null);
  // Kills and reaps the program when wait() has not.
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  pid_t pid() const { return pid_; }

  // Sends `signal` to the program; nothing once wait() has reaped it.
  void signal(int signal);

  // Waits until standard output holds `text` (`count` times). False when
  // the program closed its output or `timeout` passed first.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout, std::size_t count = 1);
  // The same for standard error.
  bool wait_for_error_output(std::string_view text, std::chrono::milliseconds timeout);

  // Standard output so far.
  std::string out() const;
  // Standard error so far.
  std::string err() const;

  // Writes `text` to the program's standard input (Stdin::Pipe only); false
  // when the input is closed or the program no longer reads it.
  bool write_input(std::string_view text);
  // Closes the program's standard input: it reads the end of input next.
  void close_input();

  // Waits for the program's end, killing it when `timeout` passes first
  // (status 128 + 9), reaps it and returns everything it wrote.
  ProgramRun wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  void collect(int out_fd, int err_fd);
  // Waits until `stream` (one of run_'s, read under the lock) holds `text`
  // `count` times.
  bool wait_for(const std::string& stream, std::string_view text, std::chrono::milliseconds timeout,
                std::size_t count);

  pid_t pid_ = -1;
  int input_fd_ = -1;
  bool reaped_ = false;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  ProgramRun run_;
  bool output_closed_ = false;
  std::thread reader_;
};

}  // namespace vellmark::testing
