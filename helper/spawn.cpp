#include "helper/spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "endpoint/unique_fd.h"

namespace vellmark::helper {
namespace {

using endpoint::UniqueFd;

// How long the parent waits for the child to reach exec (or report why not).
constexpr int kExecReportTimeoutMs = 5000;

struct Account {
  std::string name;
  std::string home;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

std::expected<Account, SpawnError> account_of(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) return std::unexpected(SpawnError::os("getpwuid_r", rc));
  if (found == nullptr) return std::unexpected(SpawnError::os("getpwuid_r", ENOENT));
  Account a{.name = pw.pw_name, .home = pw.pw_dir, .gid = pw.pw_gid, .groups = {}};
  int count = 16;
  a.groups.resize(count);
  while (::getgrouplist(a.name.c_str(), a.gid, a.groups.data(), &count) < 0) {
    a.groups.resize(static_cast<std::size_t>(count) + 16);
    count = static_cast<int>(a.groups.size());
  }
  a.groups.resize(static_cast<std::size_t>(count));
  return a;
}

// Index of each step the child can fail at; reported through the pipe.
constexpr std::array<const char*, 9> kChildSteps = {
    "sigprocmask", "sigaction", "setsid", "dup2", "close_range",
    "setgroups",   "setgid",    "setuid", "execve"};

struct ChildReport {
  int step;
  int error;
};

// Runs in the forked child: async-signal-safe calls only, never returns.
[[noreturn]] void exec_child(const char* path, char* const argv[], char* const envp[],
                             const char* home, int devnull, int report, bool drop, uid_t uid,
                             gid_t gid, const gid_t* groups, std::size_t ngroups) {
  auto fail = [&report](int step) {
    const ChildReport r{step, errno};
    [[maybe_unused]] ssize_t n = ::write(report, &r, sizeof r);
    ::_exit(127);
  };
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail(0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);  // some are invalid
  }
  if (::setsid() < 0) fail(2);
  for (int target = 0; target < 3; ++target) {
    if (::dup2(devnull, target) < 0) fail(3);
  }
  if (::dup2(report, 3) < 0) fail(3);
  report = 3;
  if (::fcntl(report, F_SETFD, FD_CLOEXEC) < 0) fail(3);
  if (::close_range(4, ~0U, 0) != 0) fail(4);
  if (drop) {
    if (::setgroups(ngroups, groups) != 0) fail(5);
    if (::setgid(gid) != 0 || ::getegid() != gid) fail(6);
    if (::setuid(uid) != 0 || ::geteuid() != uid) fail(7);
    if (::setuid(0) == 0) {  // root must be gone for good
      errno = EPERM;
      fail(7);
    }
  }
  if (::chdir(home) != 0 && ::chdir("/") != 0) {
    // Nowhere to stand is no reason not to run.
  }
  ::execve(path, argv, envp);
  fail(8);
  ::_exit(127);
}

}  // namespace

std::string SpawnError::display() const {
  if (kind == Kind::NoConsoleSession) return "no interactive console session";
  return fmt::format("{}: {} (os error {})", api, std::strerror(error), error);
}

std::vector<std::string> helper_environment(const HelperLaunch& launch, const std::string& user,
                                            const std::string& home) {
  std::vector<std::string> env = {
      "HOME=" + home,
      "USER=" + user,
      "LOGNAME=" + user,
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "DISPLAY=" + launch.session.display,
  };
  if (launch.session.xauthority) env.push_back("XAUTHORITY=" + *launch.session.xauthority);
  const std::string runtime_dir = "/run/user/" + std::to_string(launch.session.uid);
  if (struct stat st {}; ::stat(runtime_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    env.push_back("XDG_RUNTIME_DIR=" + runtime_dir);
  }
  env.push_back("VL_HELPER_SOCKET_PATH=" + launch.socket_path.string());
  if (!launch.token.empty()) env.push_back("VL_PIPE_AUTH_TOKEN=" + launch.token);
  for (const char* name : {"VL_LOG", "NO_COLOR", "VL_DEBUG_DIR"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

std::expected<pid_t, SpawnError> spawn_helper_in_console_session(const HelperLaunch& launch) {
  const uid_t uid = launch.session.uid;
  auto account = account_of(uid);
  if (!account) return std::unexpected(account.error());
  const bool drop = ::geteuid() == 0 && uid != 0;
  if (::geteuid() != 0 && uid != ::geteuid()) return std::unexpected(SpawnError::os("setuid", EPERM));

  // Everything the child touches is made here, before the fork.
  std::string path = launch.executable.string();
  std::string serve = "serve";
  std::array<char*, 3> argv = {path.data(), serve.data(), nullptr};
  std::vector<std::string> env = helper_environment(launch, account->name, account->home);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull.get() < 0) return std::unexpected(SpawnError::os("open /dev/null", errno));
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(SpawnError::os("pipe2", errno));
  UniqueFd report_read(pipe_fds[0]);
  UniqueFd report_write(pipe_fds[1]);
  // The child moves the report end to descriptor 3 and /dev/null onto stdio;
  // keep both sources above those numbers so no dup2 is a no-op.
  for (UniqueFd* f : {&devnull, &report_write}) {
    if (f->get() >= 4) continue;
    UniqueFd moved(::fcntl(f->get(), F_DUPFD_CLOEXEC, 4));
    if (moved.get() < 0) return std::unexpected(SpawnError::os("fcntl", errno));
    *f = std::move(moved);
  }

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(SpawnError::os("fork", errno));
  if (pid == 0) {
    exec_child(path.c_str(), argv.data(), envp.data(), account->home.c_str(), devnull.get(),
               report_write.get(), drop, uid, account->gid, account->groups.data(),
               account->groups.size());
  }
  (void)report_write.close();

  // The report pipe closes at exec (success) or carries the failed step.
  ChildReport report{};
  ssize_t got = -1;
  pollfd pfd{report_read.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&pfd, 1, kExecReportTimeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready > 0) {
    do {
      got = ::read(report_read.get(), &report, sizeof report);
    } while (got < 0 && errno == EINTR);
  }
  if (got == 0) return pid;
  if (got == static_cast<ssize_t>(sizeof report) && report.step >= 0 &&
      report.step < static_cast<int>(kChildSteps.size())) {
    ::waitpid(pid, nullptr, 0);  // it has _exit'ed or is about to
    return std::unexpected(SpawnError::os(kChildSteps[report.step], report.error));
  }
  // No word within the bound: do not leave a half-started child behind.
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::unexpected(SpawnError::os("execve", ready == 0 ? ETIMEDOUT : EIO));
}

std::filesystem::path default_helper_executable() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !self.has_parent_path()) return "vellmark-helper";
  return self.parent_path() / "vellmark-helper";
}

}  // namespace vellmark::helper
