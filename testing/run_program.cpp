/*
 * Forks and execs a program with its stdout and stderr on close-on-exec pipes, which a reader
 * thread drains into `run_` under `mutex_`. The thread notifies `changed_` for each chunk and once
 * both pipes close. Output waiters and `wait()` block on that condition variable. `wait()` then
 * waits on a pidfd for the process itself, kills it at the deadline, and reaps it with `waitpid`.
 * `run_program` and the destructor both go through `wait()`.
 */
#include "testing/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vellmark::testing {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("run_program: " + what + ": " + std::strerror(errno));
}

}  // namespace

bool wait_for_exit(pid_t pid, std::chrono::milliseconds timeout) {
  // A pidfd becomes readable when the process ends, which lets this watch processes that are not
  // children.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  pollfd exited{pidfd, POLLIN, 0};
  // A negative timeout is clamped to 0, because `poll` treats a negative value as waiting forever.
  const bool ended = ::poll(&exited, 1, static_cast<int>(std::max<long>(timeout.count(), 0))) > 0;
  ::close(pidfd);
  return ended;
}

ProgramRun run_program(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  return RunningProgram(argv).wait(timeout);
}

RunningProgram::RunningProgram(const std::vector<std::string>& argv, Stdin stdin_mode) {
  // The argument strings are copied so that `execv` gets non-const `char*` pointers into storage
  // that outlives the fork.
  std::vector<std::string> args = argv;
  std::vector<char*> c_args;
  for (auto& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  // With close-on-exec, only the descriptors duplicated onto 0–2 (`dup2` clears the flag) survive
  // into the exec'd program.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) fail("pipe2");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    fail("pipe2");
  }
  // A socket pair rather than a pipe, so that a write after the program
  // stopped reading fails with EPIPE instead of raising SIGPIPE here.
  int in_pipe[2] = {-1, -1};
  if (stdin_mode == Stdin::Pipe && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pipe) != 0) {
    for (const int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    fail("pipe2");
  }
  pid_ = ::fork();
  if (pid_ < 0) fail("fork");
  if (pid_ == 0) {
    const int input = stdin_mode == Stdin::Pipe ? in_pipe[0] : ::open("/dev/null", O_RDONLY);
    // `_exit(127)` avoids running the copied parent's exit handlers in the child, and 127 becomes
    // the run's status when exec or redirection fails.
    if (input < 0 || ::dup2(input, 0) < 0 || ::dup2(out_pipe[1], 1) < 0 || ::dup2(err_pipe[1], 2) < 0) {
      ::_exit(127);
    }
    ::execv(c_args[0], c_args.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (stdin_mode == Stdin::Pipe) {
    ::close(in_pipe[0]);
    input_fd_ = in_pipe[1];
  }
  // The parent has already closed the write ends, so the reader sees end of file once the child
  // and its descendants close theirs.
  reader_ = std::thread([this, out = out_pipe[0], err = err_pipe[0]] { collect(out, err); });
}

RunningProgram::~RunningProgram() {
  // Closing the input first lets a program that reads stdin see end of input. `wait(0)` then kills
  // it if its output is still open, and reaps it.
  close_input();
  if (!reaped_) wait(std::chrono::milliseconds(0));
}

bool RunningProgram::write_input(std::string_view text) {
  while (!text.empty()) {
    if (input_fd_ < 0) return false;
    // `MSG_NOSIGNAL` turns a write to a program that has stopped reading into an EPIPE failure,
    // and partial sends loop until all text is sent.
    const ssize_t n = ::send(input_fd_, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RunningProgram::close_input() {
  if (input_fd_ >= 0) ::close(input_fd_);
  input_fd_ = -1;
}

void RunningProgram::collect(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_pipes = 2;
  while (open_pipes > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR also lead to a read, whose 0 or error result closes that pipe.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        std::lock_guard lock(mutex_);
        (i == 0 ? run_.out : run_.err).append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  std::lock_guard lock(mutex_);
  // Set only after both pipes are done, so waiters woken by this see the complete output.
  output_closed_ = true;
  changed_.notify_all();
}

void RunningProgram::signal(int signal) {
  // Once reaped, the pid may be reused, so no signal is sent.
  if (!reaped_) ::kill(pid_, signal);
}

bool RunningProgram::wait_for(const std::string& stream, std::string_view text, std::chrono::milliseconds timeout,
                              std::size_t count) {
  const auto enough = [&] {
    std::size_t seen = 0;
    // Advancing by one counts overlapping matches: "aa" in "aaa" counts twice. Counting stops at
    // `count`.
    for (auto at = stream.find(text); at != std::string::npos && seen < count; at = stream.find(text, at + 1)) {
      ++seen;
    }
    return seen >= count;
  };
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return output_closed_ || enough(); });
  // Rechecked after the wait, so an output close or timeout without enough matches returns false.
  return enough();
}

bool RunningProgram::wait_for_output(std::string_view text, std::chrono::milliseconds timeout, std::size_t count) {
  return wait_for(run_.out, text, timeout, count);
}

bool RunningProgram::wait_for_error_output(std::string_view text, std::chrono::milliseconds timeout) {
  return wait_for(run_.err, text, timeout, 1);
}

std::string RunningProgram::out() const {
  std::lock_guard lock(mutex_);
  return run_.out;
}

std::string RunningProgram::err() const {
  std::lock_guard lock(mutex_);
  return run_.err;
}

ProgramRun RunningProgram::wait(std::chrono::milliseconds timeout) {
  if (reaped_) return run_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool killed = false;
  {
    std::unique_lock lock(mutex_);
    // The same deadline bounds both this wait and the exit wait below.
    if (!changed_.wait_until(lock, deadline, [&] { return output_closed_; })) {
      ::kill(pid_, SIGKILL);
      killed = true;
    }
  }
  reader_.join();
  if (!killed) {
    // The output is closed; the program may still be running.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // `ceil` keeps a sub-millisecond remainder from becoming 0. A negative remainder is clamped by
    // `wait_for_exit`.
    if (!wait_for_exit(pid_, left)) {
      ::kill(pid_, SIGKILL);
      killed = true;
    }
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (killed || WIFSIGNALED(status)) {
    // When this code has sent a kill, the status takes the 128 + signal form even if the program
    // had already exited. For example, a program ended by SIGTERM gives 143, and a timeout kill
    // gives 137.
    run_.exit_status = 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL);
  } else {
    run_.exit_status = WEXITSTATUS(status);
  }
  return run_;
}

}  // namespace vellmark::testing
