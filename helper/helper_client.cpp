#include "helper/helper_client.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "crypto/base64.h"
#include "endpoint/ipc.h"
#include "endpoint/runtime/task.h"
#include "helper/child_reaper.h"

namespace vellmark::helper {
namespace {

namespace ipc = endpoint::ipc;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using Socket = asio::local::stream_protocol::socket;
using std::chrono::milliseconds;

class ProcessSpawner final : public HelperSpawner {
 public:
  std::expected<pid_t, SpawnError> spawn(const HelperLaunch& launch,
                                         asio::any_io_executor executor) override {
    auto pid = spawn_helper_in_console_session(launch);
    if (pid) reaper(executor).track(*pid);
    return pid;
  }

 private:
  ChildReaper& reaper(const asio::any_io_executor& executor) {
    std::lock_guard lock(mutex_);
    if (!reaper_) reaper_.emplace(executor);
    return *reaper_;
  }

  std::mutex mutex_;
  std::optional<ChildReaper> reaper_;
};

std::string pipe_token() {
  const char* token = std::getenv("VL_PIPE_AUTH_TOKEN");
  return token != nullptr ? std::string(token) : std::string();
}

asio::awaitable<void> pause(milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  std::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// One connect attempt, bounded; the error of the attempt on failure.
asio::awaitable<std::expected<Socket, std::error_code>> connect(const fs::path& path,
                                                                milliseconds bound) {
  const auto executor = co_await asio::this_coro::executor;
  Socket socket(executor);
  asio::steady_timer timer(executor, bound);
  std::error_code ec;
  auto outcome = co_await (
      socket.async_connect(asio::local::stream_protocol::endpoint(path.string()),
                           asio::redirect_error(asio::use_awaitable, ec)) ||
      timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return std::unexpected(make_error_code(std::errc::timed_out));
  if (ec) co_return std::unexpected(ec);
  co_return std::move(socket);
}

std::string io_text(const std::error_code& ec) {
  return endpoint::IoError::from_errno(ec.value()).display();
}

// Whether `pid` runs `executable` (also when that file was replaced since).
bool runs_executable(pid_t pid, const fs::path& executable) {
  std::error_code ec;
  std::string running = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  if (ec) return false;
  if (running.ends_with(" (deleted)")) running.resize(running.size() - 10);
  const fs::path expected = fs::weakly_canonical(executable, ec);
  return !ec && running == expected.string();
}

// Whether the process behind `pidfd` has exited: its pidfd reads as ready.
bool has_exited(int pidfd) {
  pollfd ready{pidfd, POLLIN, 0};
  return ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0;
}

// Ends a helper that refused this run's token, and waits (bounded) for it to
// go, so the next capture finds the socket dead and starts a fresh helper.
// The pidfd pins the process: the signal cannot reach a recycled pid.
asio::awaitable<void> end_stale_helper(pid_t pid, const fs::path& executable, milliseconds bound) {
  if (pid <= 0 || pid == ::getpid()) co_return;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) co_return;
  const auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor process(executor, pidfd);
  if (!runs_executable(pid, executable)) co_return;
  if (::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) != 0) co_return;
  asio::steady_timer timer(executor, bound);
  // The reactor's word that the descriptor is readable is taken only once
  // poll(2) agrees: a wait that ended early would let the next capture reach
  // the dying helper's socket, which resets the connection as it goes.
  while (!has_exited(pidfd)) {
    std::error_code waited;
    std::error_code ignored;
    const auto woke = co_await (process.async_wait(asio::posix::descriptor_base::wait_read,
                                                   asio::redirect_error(asio::use_awaitable, waited)) ||
                                timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored)));
    // The bound, whatever the helper does; a descriptor that cannot be
    // waited on ends the wait too rather than spinning until the bound.
    if (woke.index() == 1 || waited) co_return;
  }
}

// A failed frame's text, mapped back by its phrases.
CaptureError from_failed_frame(std::optional<std::string> error) {
  std::string text = error ? std::move(*error) : "helper reported failure with no error";
  if (text.find("no active user session") != std::string::npos) {
    return CaptureError::no_active_session();
  }
  if (text.find("permission not granted") != std::string::npos) {
    return CaptureError::permission_denied(std::move(text));
  }
  return CaptureError::platform(std::move(text));
}

CaptureResult from_frame(ipc::CaptureFrame frame) {
  if (!frame.success) return std::unexpected(from_failed_frame(std::move(frame.error)));
  namespace base64 = crypto::base64;
  std::vector<std::uint8_t> png(base64::decoded_size(frame.png_b64));
  auto decoded = base64::decode_into(frame.png_b64, png);
  if (!decoded) return std::unexpected(CaptureError::platform("base64 decode png: " + decoded.error().message()));
  png.resize(*decoded);
  return Screenshot{std::move(png), frame.width, frame.height, frame.captured_at_ms};
}

}  // namespace

std::shared_ptr<HelperSpawner> make_process_spawner() { return std::make_shared<ProcessSpawner>(); }

HelperCaptureClient::HelperCaptureClient(fs::path socket_path,
                                         std::shared_ptr<const SessionSource> sessions,
                                         std::shared_ptr<HelperSpawner> spawner,
                                         HelperClientOptions options)
    : socket_path_(std::move(socket_path)),
      sessions_(std::move(sessions)),
      spawner_(std::move(spawner)),
      options_(std::move(options)) {}

asio::awaitable<CaptureResult> HelperCaptureClient::capture() {
  asio::steady_timer timer(co_await asio::this_coro::executor, options_.capture_timeout);
  auto outcome = co_await (capture_unbounded() || timer.async_wait(asio::use_awaitable));
  if (auto* result = std::get_if<0>(&outcome)) {
    // The socket waits report a cancellation as a failure ("Operation
    // canceled"): an aborted capture ends as every cancelled wait does.
    if (!*result) co_await endpoint::runtime::throw_if_aborted();
    co_return std::move(*result);
  }
  co_return std::unexpected(CaptureError::platform(
      fmt::format("capture timed out after {} ms", options_.capture_timeout.count())));
}

asio::awaitable<CaptureResult> HelperCaptureClient::capture_unbounded() {
  // The console user decides the socket's path and who may answer on it.
  auto session = sessions_->active_session();
  if (!session) {
    if (session.error().reason == NoSession::Reason::NotX11) {
      co_return std::unexpected(CaptureError::permission_denied(session.error().detail));
    }
    co_return std::unexpected(CaptureError::no_active_session());
  }
  const uid_t uid = session->uid;
  auto path = helper_pipe_name(uid, SocketRole::Service, options_.folders);
  if (!path) co_return std::unexpected(CaptureError::platform("helper socket name invalid: " + path.error()));

  auto socket = co_await connect(*path, options_.connect_timeout);
  if (!socket) {
    // Nothing listens: start the helper, give it time to bind, try once more.
    const HelperLaunch launch{options_.helper_executable, *session, *path, pipe_token()};
    if (needs_owned_folder(*path, uid, options_.folders)) {
      if (auto folder = prepare_socket_folder(*path, uid, true); !folder) {
        co_return std::unexpected(
            CaptureError::platform("spawn helper into console session: " + folder.error()));
      }
    }
    auto started = spawner_->spawn(launch, co_await asio::this_coro::executor);
    if (!started) {
      if (started.error().kind == SpawnError::Kind::NoConsoleSession) {
        co_return std::unexpected(CaptureError::no_active_session());
      }
      co_return std::unexpected(
          CaptureError::platform("spawn helper into console session: " + started.error().display()));
    }
    co_await pause(options_.spawn_pause);
    path = helper_pipe_name(uid, SocketRole::Service, options_.folders);
    if (!path) co_return std::unexpected(CaptureError::platform("helper socket name invalid: " + path.error()));
    socket = co_await connect(*path, options_.connect_timeout);
    if (!socket) {
      co_return std::unexpected(
          CaptureError::platform("connect helper socket after spawn: " + io_text(socket.error())));
    }
  }

  // Only the console user's own helper (or root's) gets the token.
  const auto peer = peer_credentials(socket->native_handle());
  if (!peer || (peer->uid != uid && peer->uid != 0)) {
    co_return std::unexpected(CaptureError::platform(
        peer ? fmt::format("helper socket peer refused: uid {} is neither the console user nor root",
                           peer->uid)
             : std::string("helper socket peer refused: credentials unavailable")));
  }

  const ipc::AuthenticatedRequest request{pipe_token(),
                                          ipc::CaptureRequest{endpoint::uuid::generate_v4(), 0}};
  if (auto sent = co_await ipc::write_frame(*socket, request); !sent) {
    co_return std::unexpected(CaptureError::platform("send CaptureRequest: " + sent.error().display()));
  }
  auto reply = co_await ipc::read_frame<ipc::IpcMessage>(*socket, ipc::kMaxReplyPayload);
  if (!reply) {
    const auto* io = reply.error().io_error();
    if (io != nullptr && io->message == "unexpected end of file") {
      // Closed without a reply: a helper holding another run's token.
      socket->close();
      co_await end_stale_helper(peer->pid, options_.helper_executable, options_.stale_exit_timeout);
    }
    co_return std::unexpected(CaptureError::platform("read CaptureFrame: " + reply.error().display()));
  }
  auto* frame = std::get_if<ipc::CaptureFrame>(&*reply);
  if (frame == nullptr) co_return std::unexpected(CaptureError::platform("helper replied with unexpected variant"));
  co_return from_frame(std::move(*frame));
}

std::unique_ptr<HelperCaptureClient> make_helper_capture_client(fs::path socket_path) {
  return std::make_unique<HelperCaptureClient>(std::move(socket_path), make_logind_session_source(),
                                               make_process_spawner());
}

}  // namespace vellmark::helper
