// Resident memory of `vellmark-helper serve` while it waits for requests
// (goal: under 15 MB), before its first capture and again after one capture
// of a 1920x1080 screen (the frame's memory must not stay behind). Starts the
// helper under Xvfb with its socket in a temporary folder, waits for "helper
// socket bound" on its standard output, then reads VmRSS from
// /proc/<pid>/status; then asks it for one capture over its socket and reads
// VmRSS once the reply has come.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "endpoint/ipc.h"
#include "endpoint/uuid.h"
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

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Sends one authenticated capture request and reads the reply to its end;
// false when no reply came.
bool capture_once(const std::filesystem::path& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  namespace ipc = vellmark::endpoint::ipc;
  const std::string payload = ipc::to_json(
      ipc::AuthenticatedRequest{kToken, ipc::CaptureRequest{vellmark::endpoint::uuid::generate_v4(), 0}});
  const auto header = ipc::frame_header(payload.size()).value();
  std::string request(header.begin(), header.end());
  request += payload;
  timeval bound{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  std::size_t received = 0;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) received += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return received > 4;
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
  vellmark::testing::XvfbOptions screen;
  screen.width = 1920;
  screen.height = 1080;
  vellmark::testing::XvfbDisplay display(screen);
  const auto folder = std::filesystem::temp_directory_path() / ("vellmark-rss-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  setenv("DISPLAY", display.name().c_str(), 1);
  setenv("VL_HELPER_SOCKET_PATH", (folder / "helper.sock").c_str(), 1);
  setenv("VL_PIPE_AUTH_TOKEN", kToken, 1);
  setenv("NO_COLOR", "1", 1);

  long rss = -1;
  long rss_after_capture = -1;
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
    if (wait_for_line(out[0], "helper socket bound", std::chrono::seconds(10))) {
      rss = resident_kib(pid);
      if (capture_once(folder / "helper.sock")) rss_after_capture = resident_kib(pid);
    }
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
  state.counters["rss_after_capture_kib"] = static_cast<double>(rss_after_capture);
  std::printf("vellmark-helper serve, idle: VmRSS %ld KiB = %.1f MB (goal: under 15 MB)\n", rss,
              static_cast<double>(rss) / 1024.0);
  if (rss_after_capture < 0) {
    std::printf("vellmark-helper serve, after one capture: no reply to the capture request\n");
  } else {
    std::printf("vellmark-helper serve, idle after one 1920x1080 capture: VmRSS %ld KiB = %.1f MB\n",
                rss_after_capture, static_cast<double>(rss_after_capture) / 1024.0);
  }
}

BENCHMARK(helper_idle_rss)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
