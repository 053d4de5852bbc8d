#include "core/process.h"

#include <signal.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/service_systemd.h"
#include "core/subcommands.h"
#include "core/supervisor.h"
#include "crypto/random.h"
#include "endpoint/log/daily_file.h"
#include "endpoint/log/log.h"
#include "endpoint/runtime/runtime.h"
#include "endpoint/terminal.h"
#include "endpoint/text/utf8.h"

namespace vellmark::core::process {
namespace {

namespace log = endpoint::log;
using service_systemd::ServiceNotifier;
using service_systemd::StopSignalSet;

constexpr int kFailureStatus = 1;

// Installs the process-wide log subscriber; returns the daily file sink when
// the log folder is usable, so that tear-down can stop its writer.
Result<std::shared_ptr<log::DailyFileSink>> set_up_logging() {
  std::shared_ptr<log::DailyFileSink> file;
  std::vector<std::shared_ptr<log::Sink>> extra;
  if (const auto folder = log::resolve_log_dir()) {
    auto opened = log::DailyFileSink::open(*folder);
    if (!opened) return std::unexpected(std::move(opened.error()));
    file = *opened;
    extra.push_back(file);
  }
  // A subscriber that is already installed stays; nothing to report.
  (void)log::init_from_env(std::move(extra));
  return file;
}

asio::awaitable<void> stop_at_once() { co_return; }

// The supervisor on a multi-threaded runtime until SIGINT or SIGTERM. When
// the signal handlers cannot be installed the stop completes at once.
Result<void> run_console() {
  auto built = endpoint::runtime::Runtime::multi_thread();
  if (!built) return std::unexpected(std::move(built.error()).context("building the runtime for the daemon failed"));
  endpoint::runtime::Runtime& runtime = **built;
  Result<void> result;
  {
    auto signals = StopSignalSet::install(runtime.executor());
    if (signals) {
      result = runtime.block_on(supervisor::run_supervisor((*signals)->wait()));
    } else {
      result = runtime.block_on(supervisor::run_supervisor(stop_at_once()));
    }
  }
  runtime.stop();
  return result;
}

// One enrollment subcommand on a single-threaded runtime.
Result<void> run_subcommand(asio::awaitable<Result<void>> subcommand, std::string_view name) {
  auto built = endpoint::runtime::Runtime::single_thread();
  if (!built) {
    return std::unexpected(
        std::move(built.error()).context(fmt::format("building the runtime for the {} subcommand failed", name)));
  }
  Result<void> result = (*built)->block_on(std::move(subcommand));
  (*built)->stop();
  return result;
}

void stop_log_writer(const std::shared_ptr<log::DailyFileSink>& file) {
  std::fflush(stdout);
  if (file) file->shutdown();
}

}  // namespace

RunMode select_run_mode(std::span<const std::string> args, bool started_by_service_manager) {
  if (!args.empty() && args[0] == "enroll") return RunMode::Enroll;
  if (!args.empty() && args[0] == "fetch-wrap") return RunMode::FetchWrap;
  return started_by_service_manager ? RunMode::Service : RunMode::Console;
}

Result<void> set_pipe_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (!crypto::fill_random(bytes)) {
    return std::unexpected(Error(fmt::format("set {}: random source failed", kPipeTokenVariable)));
  }
  std::string hex = crypto::to_hex(bytes);
  crypto::wipe(bytes);
  const int rc = ::setenv(kPipeTokenVariable, hex.c_str(), 1);
  const int err = errno;
  crypto::wipe(hex);
  if (rc != 0) return std::unexpected(Error(fmt::format("set {}: {}", kPipeTokenVariable, std::strerror(err))));
  return {};
}

Result<std::vector<std::string>> utf8_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string arg(argv[i]);
    if (auto checked = endpoint::text::check_utf8(arg); !checked) {
      return std::unexpected(
          Error(fmt::format("command-line argument {} is not valid UTF-8: {}", i, checked.error().message())));
    }
    args.push_back(std::move(arg));
  }
  return args;
}

int process_main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits both.
  service_systemd::hold_stop_signals();
  ::signal(SIGPIPE, SIG_IGN);

  auto logging = set_up_logging();
  if (!logging) {
    endpoint::terminal::print_line(stderr, logging.error().one_line());
    return kFailureStatus;
  }
  const std::shared_ptr<log::DailyFileSink> file = std::move(*logging);

  if (auto token = set_pipe_token(); !token) {
    stop_log_writer(file);
    endpoint::terminal::print_line(stderr, token.error().one_line());
    return kFailureStatus;
  }
  const std::optional<ServiceNotifier> notifier = ServiceNotifier::take_from_env();

  Result<void> result;
  bool reported = false;  // the failure was already logged by the run mode
  auto args = utf8_arguments(argc, argv);
  if (!args) {
    result = std::unexpected(std::move(args.error()));
  } else {
    switch (select_run_mode(*args, notifier.has_value())) {
      case RunMode::Enroll:
        service_systemd::release_stop_signals();
        result = run_subcommand(subcommands::run_enroll({args->begin() + 1, args->end()}), "enroll");
        break;
      case RunMode::FetchWrap:
        service_systemd::release_stop_signals();
        result = run_subcommand(subcommands::run_fetch_wrap(), "fetch-wrap");
        break;
      case RunMode::Service:
        if (!service_systemd::service_main(*notifier)) {
          result = std::unexpected(Error("service main failed"));
          reported = true;
        }
        break;
      case RunMode::Console:
        result = run_console();
        break;
    }
  }

  stop_log_writer(file);
  if (result) return 0;
  if (!reported) endpoint::terminal::print_error(stderr, result.error());
  return kFailureStatus;
}

}  // namespace vellmark::core::process
