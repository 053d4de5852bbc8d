// Resident memory of `vellmark-helper serve` while it waits for requests
// (goal: under 15 MB). Starts the helper under Xvfb with its socket in a
// temporary folder, waits for "helper socket bound" on its standard output,
// then reads VmRSS from /proc/<pid>/status.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/xvfb_fixture.h"

namespace {

// Reads the child's output until `marker` appears, at most `timeout`.
bool wait_for_line(int fd, const std::string& marker, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string seen;
  while (seen.find(marker) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

void helper_idle_rss(benchmark::State& state) {
  vellmark::testing::XvfbDisplay display;
  const auto folder = std::filesystem::temp_directory_path() / ("vellmark-rss-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  setenv("DISPLAY", display.name().c_str(), 1);
  setenv("VL_HELPER_SOCKET_PATH", (folder / "helper.sock").c_str(), 1);
  setenv("VL_PIPE_AUTH_TOKEN", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", 1);
  setenv("NO_COLOR", "1", 1);

  long rss = -1;
  for (auto _ : state) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) break;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::execl(VL_HELPER_PROGRAM, VL_HELPER_PROGRAM, "serve", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    if (wait_for_line(out[0], "helper socket bound", std::chrono::seconds(10))) rss = resident_kib(pid);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
  }
  std::filesystem::remove_all(folder);
  if (rss < 0) {
    state.SkipWithError("the helper did not report \"helper socket bound\" (is its socket server built?)");
    return;
  }
  state.counters["rss_kib"] = static_cast<double>(rss);
  std::printf("vellmark-helper serve, idle: VmRSS %ld KiB = %.1f MB (goal: under 15 MB)\n", rss,
              static_cast<double>(rss) / 1024.0);
}

BENCHMARK(helper_idle_rss)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
