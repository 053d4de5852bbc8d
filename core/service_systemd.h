#pragma once
// Running under systemd: the service manager's notification socket, the stop
// signals, and service_main, the service-mode run of the supervisor.
//
// systemd starts the unit with Type=notify and NOTIFY_SOCKET in the
// environment; the service reports "starting", "ready" and "stopping" as
// datagrams on that socket. Stop (and system shutdown) arrive as SIGTERM, a
// Ctrl-C in a console as SIGINT; both end the supervisor's wait.
//
// Stop signals are held (blocked) from the first line of the program on, so
// that every thread it starts inherits the hold: a stop asked for before
// the runtime exists stays pending until the runtime's signal set takes it,
// and is then seen as soon as the supervisor starts waiting.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/supervisor.h"
#include "endpoint/error_chain.h"

namespace vellmark::core::service_systemd {

// The variable through which systemd names its notification socket.
inline constexpr const char* kNotifySocketVariable = "NOTIFY_SOCKET";

// Blocks SIGTERM and SIGINT in the calling thread; threads it starts later
// inherit the block. Call before any other thread exists.
void hold_stop_signals();

// Ends the hold in the calling thread: a held signal takes its default
// action now (a subcommand ends at Ctrl-C like any command-line tool).
void release_stop_signals();

// The first SIGTERM or SIGINT, delivered on a runtime's executor.
class StopSignalSet {
 public:
  // Installs handlers for SIGTERM and SIGINT on `executor` and then releases
  // the hold in the calling thread, so a signal that arrived earlier is
  // taken now and kept for wait(). Fails with the system error when a
  // handler cannot be installed (the hold then stays).
  static Result<std::unique_ptr<StopSignalSet>> install(const asio::any_io_executor& executor);

  // Holds the signals again in the calling thread and removes the handlers,
  // so a late signal neither ends the process nor is lost mid-way: it stays
  // pending until the process ends. Destroy before the runtime's executor.
  ~StopSignalSet();
  StopSignalSet(const StopSignalSet&) = delete;
  StopSignalSet& operator=(const StopSignalSet&) = delete;

  // Completes at the first stop signal, including one that arrived before it
  // was awaited. Throws operation_aborted when cancelled. The set must
  // outlive the returned operation.
  asio::awaitable<void> wait();

  struct Impl;
  explicit StopSignalSet(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// systemd's notification socket ("/path", or "@name" for an abstract one).
class ServiceNotifier {
 public:
  // Reads NOTIFY_SOCKET and removes it from the environment, so no child
  // inherits it. Nothing when it is unset or empty: the process was not
  // started by systemd. Call before any other thread reads the environment.
  static std::optional<ServiceNotifier> take_from_env();

  explicit ServiceNotifier(std::string address) : address_(std::move(address)) {}

  const std::string& address() const { return address_; }

  // Sends one notification datagram, such as "READY=1". Fails with a text
  // naming the address and the system error.
  Result<void> send(std::string_view state) const;

 private:
  std::string address_;
};

// The notification texts of the service's three reported states.
inline constexpr std::string_view kStartPendingState = "STATUS=starting\nEXTEND_TIMEOUT_USEC=30000000";
inline constexpr std::string_view kRunningState = "READY=1\nSTATUS=running";
inline constexpr std::string_view kStoppedState = "STOPPING=1\nSTATUS=stopped";
// Added to the stopped report when the service ended with an error (EIO).
inline constexpr std::string_view kFailedErrno = "ERRNO=5";

// The service run: reports start pending, builds the multi-threaded runtime,
// installs the stop signals, reports running, runs the supervisor until it
// returns (SIGTERM or SIGINT is its external stop), reports stopped and shuts
// the runtime down. When a step or the supervisor failed, the stopped report
// carries ERRNO= and the failure is logged as ERROR "service main failed"
// with `err` holding its chain of causes. Returns false in that case (the
// process then ends with a non-zero status, so systemd's restart applies).
[[nodiscard]] bool service_main(const ServiceNotifier& notifier,
                                supervisor::SupervisorOptions options = {});

}  // namespace vellmark::core::service_systemd
