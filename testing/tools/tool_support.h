#pragma once
// What the local stand-in programs (judge, control plane, desktop) share:
// their option parsing, the wait for Ctrl-C, the ready file and the journal.

#include <pthread.h>
#include <signal.h>

#include <cerrno>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vellmark::testing::tools {

// "--name value" pairs; throws std::invalid_argument for anything else, or
// an option not in `known`.
inline std::map<std::string, std::string> parse_options(int argc, char** argv,
                                                        std::initializer_list<std::string_view> known) {
  std::map<std::string, std::string> options;
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    bool listed = false;
    for (const auto k : known) listed = listed || name == k;
    if (!listed) throw std::invalid_argument("unknown option " + name);
    if (i + 1 >= argc) throw std::invalid_argument(name + " needs a value");
    options[name.substr(2)] = argv[i + 1];
  }
  return options;
}

inline std::optional<std::string> option(const std::map<std::string, std::string>& options, const std::string& name) {
  const auto found = options.find(name);
  if (found == options.end()) return std::nullopt;
  return found->second;
}

// Blocks SIGINT and SIGTERM in this thread and every thread started after
// it, so that wait_for_stop alone takes them. Call first in main. A shell
// starts background programs with SIGINT ignored, and an ignored signal
// never reaches sigwait: both get their default disposition back first.
inline sigset_t hold_stop_signals() {
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Waits for SIGINT or SIGTERM; true when one came, false when `timeout`
// (when given) passed first.
inline bool wait_for_stop(const sigset_t& set, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  for (;;) {
    int taken = 0;
    if (!timeout) {
      if (sigwait(&set, &taken) == 0) return true;
      continue;
    }
    const timespec wait{static_cast<std::time_t>(timeout->count() / 1000),
                        static_cast<long>(timeout->count() % 1000) * 1'000'000};
    if (sigtimedwait(&set, nullptr, &wait) >= 0) return true;
    if (errno == EAGAIN) return false;
  }
}

// Writes `text` to the ready file (a FIFO or a plain file) when one was
// asked for.
inline void write_ready_file(const std::optional<std::string>& path, const std::string& text) {
  if (!path) return;
  std::ofstream out(*path, std::ios::binary);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write the ready file " + *path);
}

// `line` on standard output, after the local time ("12:00:05 ").
inline void print_event(std::string_view line) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  fmt::print("{:02}:{:02}:{:02} {}\n", local.tm_hour, local.tm_min, local.tm_sec, line);
  std::fflush(stdout);
}

// Appends JSON lines to a file, each flushed at once; does nothing without one.
class Journal {
 public:
  explicit Journal(const std::optional<std::string>& path) {
    if (!path) return;
    out_.open(*path, std::ios::binary | std::ios::app);
    if (!out_) throw std::runtime_error("cannot open the journal " + *path);
  }
  void write(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (out_.is_open()) out_ << line << '\n' << std::flush;
  }

 private:
  std::mutex mutex_;
  std::ofstream out_;
};

}  // namespace vellmark::testing::tools
