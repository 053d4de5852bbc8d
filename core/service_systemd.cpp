#include "core/service_systemd.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "endpoint/log/log.h"
#include "endpoint/runtime/runtime.h"
#include "endpoint/unique_fd.h"

namespace vellmark::core::service_systemd {
namespace {

constexpr endpoint::log::Logger kLog{"vellmark_core::service_systemd"};

sigset_t stop_signal_mask() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

void set_stop_signals_blocked(bool blocked) {
  const sigset_t set = stop_signal_mask();
  pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

using Fd = endpoint::UniqueFd;

// The socket address for "/path" or "@abstract"; the length in `length`.
Result<sockaddr_un> notify_address(const std::string& address, socklen_t& length) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (address.size() < 2 || (address[0] != '/' && address[0] != '@')) {
    return std::unexpected(Error(fmt::format("notification socket {:?}: not an absolute path or '@' name", address)));
  }
  if (address.size() > sizeof addr.sun_path - (address[0] == '/' ? 1 : 0)) {
    return std::unexpected(Error(fmt::format("notification socket {:?}: name too long", address)));
  }
  std::memcpy(addr.sun_path, address.data(), address.size());
  if (address[0] == '@') addr.sun_path[0] = '\0';  // abstract: no terminating NUL counts
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() +
                                  (address[0] == '/' ? 1 : 0));
  return addr;
}

Error system_error(std::string context, int err) {
  return Error(std::strerror(err)).context(std::move(context));
}

// Reports a state; a failure becomes `context` with the send error as cause.
Result<void> report(const ServiceNotifier& notifier, std::string_view state, const char* context) {
  if (auto sent = notifier.send(state); !sent) return std::unexpected(std::move(sent.error()).context(context));
  return {};
}

// The steps between the start-pending report and the stopped report.
Result<void> run_service(const ServiceNotifier& notifier, endpoint::runtime::Runtime& runtime,
                         supervisor::SupervisorOptions options) {
  auto signals = StopSignalSet::install(runtime.executor());
  if (!signals) return std::unexpected(std::move(signals.error()).context("register stop signal handler"));
  if (auto running = report(notifier, kRunningState, "report Running"); !running) return running;
  return runtime.block_on(supervisor::run_supervisor((*signals)->wait(), std::move(options)));
}

}  // namespace

void hold_stop_signals() { set_stop_signals_blocked(true); }

void release_stop_signals() { set_stop_signals_blocked(false); }

struct StopSignalSet::Impl {
  explicit Impl(const asio::any_io_executor& executor) : set(executor) {}
  asio::signal_set set;
};

Result<std::unique_ptr<StopSignalSet>> StopSignalSet::install(const asio::any_io_executor& executor) {
  auto impl = std::make_unique<Impl>(executor);
  for (const int signal : {SIGTERM, SIGINT}) {
    asio::error_code ec;
    impl->set.add(signal, ec);
    if (ec) return std::unexpected(Error(fmt::format("signal {}: {}", signal, ec.message())));
  }
  // A signal held until now is delivered to this thread here, into the set.
  set_stop_signals_blocked(false);
  return std::make_unique<StopSignalSet>(std::move(impl));
}

StopSignalSet::StopSignalSet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StopSignalSet::~StopSignalSet() {
  set_stop_signals_blocked(true);
  asio::error_code ignored;
  impl_->set.clear(ignored);
}

asio::awaitable<void> StopSignalSet::wait() { co_await impl_->set.async_wait(asio::use_awaitable); }

std::optional<ServiceNotifier> ServiceNotifier::take_from_env() {
  const char* raw = std::getenv(kNotifySocketVariable);
  std::optional<ServiceNotifier> notifier;
  if (raw != nullptr && *raw != '\0') notifier.emplace(std::string(raw));
  ::unsetenv(kNotifySocketVariable);
  return notifier;
}

Result<void> ServiceNotifier::send(std::string_view state) const {
  socklen_t length = 0;
  auto addr = notify_address(address_, length);
  if (!addr) return std::unexpected(addr.error());
  const Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(system_error("notification socket", errno));
  ssize_t sent = 0;
  do {
    sent = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&*addr), length);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return std::unexpected(system_error(fmt::format("send to {}", address_), errno));
  return {};
}

bool service_main(const ServiceNotifier& notifier, supervisor::SupervisorOptions options) {
  Result<void> outcome = report(notifier, kStartPendingState, "report StartPending");
  std::unique_ptr<endpoint::runtime::Runtime> runtime;
  if (outcome) {
    auto built = endpoint::runtime::Runtime::multi_thread();
    if (built) {
      runtime = std::move(*built);
      outcome = run_service(notifier, *runtime, std::move(options));
    } else {
      outcome = std::unexpected(std::move(built.error()).context("building the runtime for the service failed"));
    }
  }
  const std::string stopped =
      outcome ? std::string(kStoppedState) : fmt::format("{}\n{}", kStoppedState, kFailedErrno);
  (void)notifier.send(stopped);  // nothing more can be reported when this fails
  if (runtime) runtime->stop();
  if (!outcome) {
    kLog.error("service main failed", {{"err", outcome.error().report()}});
    return false;
  }
  return true;
}

}  // namespace vellmark::core::service_systemd
