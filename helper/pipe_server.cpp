#include "helper/pipe_server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "crypto/base64.h"
#include "crypto/random.h"
#include "endpoint/ipc.h"
#include "endpoint/log/log.h"
#include "endpoint/unique_fd.h"
#include "helper/capture_worker.h"

namespace vellmark::helper {
namespace {

namespace ipc = endpoint::ipc;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using Socket = asio::local::stream_protocol::socket;
using endpoint::EndpointError;
using endpoint::IoError;
using endpoint::UniqueFd;

// Pause after a failed accept, so a lasting failure (no descriptors left)
// does not spin.
constexpr std::chrono::milliseconds kAcceptRetryPause{50};

constexpr endpoint::log::Logger kLog{"vellmark_helper"};

Error errno_error(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, IoError::from_errno(err).display()));
}

// First-instance exclusivity: the lock is held for as long as the helper runs.
std::expected<UniqueFd, Error> lock_socket_path(const fs::path& socket) {
  const std::string lock_path = socket.string() + ".lock";
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return std::unexpected(errno_error("open " + lock_path, errno));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return std::unexpected(Error(fmt::format("helper socket {} is served by another helper", socket.string())));
    }
    return std::unexpected(errno_error("lock " + lock_path, errno));
  }
  return lock;
}

// Clears the way for bind: an existing path goes only when it is a socket
// that nobody listens on.
std::expected<void, Error> remove_dead_socket(const fs::path& socket) {
  struct stat st {};
  if (::lstat(socket.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(errno_error("stat " + socket.string(), errno));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return std::unexpected(Error(fmt::format("{} exists and is not a socket", socket.string())));
  }
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (probe.get() < 0) return std::unexpected(errno_error("socket", errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    return std::unexpected(Error(fmt::format("helper socket {} is served by another helper", socket.string())));
  }
  if (errno != ECONNREFUSED) return std::unexpected(errno_error("probe " + socket.string(), errno));
  if (::unlink(socket.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(errno_error("unlink " + socket.string(), errno));
  }
  return {};
}

bool peer_allowed(Socket& socket) {
  const auto peer = peer_credentials(socket.native_handle());
  return peer && (peer->uid == 0 || peer->uid == ::getuid());
}

EndpointError timed_out(std::string_view what) {
  return EndpointError::io(IoError::custom(IoError::Kind::Other, fmt::format("timed out {}", what)));
}

// Runs `op` bounded by `bound`; a timeout becomes an error "timed out <what>".
template <typename T>
asio::awaitable<endpoint::EndpointResult<T>> bounded(asio::awaitable<endpoint::EndpointResult<T>> op,
                                                     std::chrono::milliseconds bound, std::string_view what) {
  asio::steady_timer timer(co_await asio::this_coro::executor, bound);
  auto outcome = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return std::unexpected(timed_out(what));
  co_return std::move(std::get<0>(outcome));
}

// What every connection handler shares: the options, and the one worker that
// takes the screenshots off the accept loop's thread.
struct ServerState {
  explicit ServerState(PipeServerOptions o) : options(std::move(o)), captures(options.make_capturer) {}
  const PipeServerOptions options;
  CaptureWorker captures;
};

// Builds the reply and wipes the PNG of `result` (taken by reference: a
// temporary CaptureResult inside the coroutine frame trips g++ 12's
// -Wmaybe-uninitialized in release builds).
ipc::CaptureFrame reply_for(const ipc::Uuid& correlation_id, CaptureResult& result) {
  if (!result) return ipc::CaptureFrame{correlation_id, false, 0, 0, 0, "", result.error().display()};
  ipc::CaptureFrame frame{correlation_id, true, result->width, result->height, result->captured_at_ms, "",
                          std::nullopt};
  crypto::base64::encode_append(result->png, frame.png_b64);
  kLog.info("captured primary display for daemon", {{"correlation_id", endpoint::uuid::to_string(correlation_id)},
                                                    {"width", result->width},
                                                    {"height", result->height},
                                                    {"png_bytes", result->png.size()}});
  crypto::wipe(result->png);
  return frame;
}

asio::awaitable<endpoint::EndpointResult<void>> handle_one(Socket socket, ServerState& state) {
  const PipeServerOptions& options = state.options;
  if (!peer_allowed(socket)) {
    kLog.warn("peer is neither root nor this helper's user — closing connection");
    co_return endpoint::EndpointResult<void>{};
  }
  auto request = co_await bounded(ipc::read_frame<ipc::AuthenticatedRequest>(socket, ipc::kMaxRequestPayload),
                                  options.request_timeout, "waiting for the request");
  if (!request) co_return std::unexpected(request.error());
  const bool authenticated = token_matches(options.pipe_auth_token, request->auth_token);
  crypto::wipe(request->auth_token);
  if (!authenticated) {
    kLog.warn("pipe-auth token mismatch — closing connection");
    co_return endpoint::EndpointResult<void>{};
  }
  const auto* capture_request = std::get_if<ipc::CaptureRequest>(&request->message);
  if (capture_request == nullptr) {
    kLog.warn("received non-capture message on capture socket");
    co_return endpoint::EndpointResult<void>{};
  }

  // One capturer for this request only, on the capture worker's thread.
  CaptureResult result = co_await state.captures.capture(options.capture_timeout);
  ipc::IpcMessage reply = reply_for(capture_request->correlation_id, result);
  auto written = co_await bounded(ipc::write_frame(socket, reply), options.reply_timeout, "sending the reply");
  crypto::wipe(std::get<ipc::CaptureFrame>(reply).png_b64);
  co_return written;
}

}  // namespace

bool token_matches(std::string_view expected, std::string_view given) {
  if (expected.empty() || expected.size() != given.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    diff |= static_cast<unsigned char>(expected[i] ^ given[i]);
  }
  return diff == 0;
}

asio::awaitable<Error> serve_pipe(PipeServerOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  const uid_t uid = ::getuid();
  auto named = helper_pipe_name(uid, SocketRole::Helper, options.folders);
  if (!named) co_return Error("invalid named pipe path: " + named.error());
  const fs::path path = std::move(*named);
  if (auto folder = prepare_socket_folder(path, uid, needs_owned_folder(path, uid, options.folders)); !folder) {
    co_return Error(folder.error());
  }
  auto lock = lock_socket_path(path);
  if (!lock) co_return lock.error();
  if (auto cleared = remove_dead_socket(path); !cleared) co_return cleared.error();

  asio::local::stream_protocol::acceptor acceptor(executor);
  std::error_code ec;
  acceptor.open(asio::local::stream_protocol(), ec);
  if (!ec) acceptor.bind(asio::local::stream_protocol::endpoint(path.string()), ec);
  if (!ec && ::chmod(path.c_str(), 0600) != 0) ec = std::error_code(errno, std::system_category());
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return errno_error("bind " + path.string(), ec.value());
  kLog.info("helper socket bound", {{"path", path.string()}});

  const auto shared = std::make_shared<ServerState>(std::move(options));
  for (;;) {
    Socket socket(executor);
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      kLog.warn("accept failed; continuing", {{"error", IoError::from_errno(ec.value()).display()}});
      asio::steady_timer pause(executor, kAcceptRetryPause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    asio::co_spawn(
        executor,
        [](Socket s, std::shared_ptr<ServerState> state) -> asio::awaitable<void> {
          auto handled = co_await handle_one(std::move(s), *state);
          if (!handled) kLog.warn("handle_one failed", {{"error", handled.error().display()}});
        }(std::move(socket), shared),
        [](std::exception_ptr e) {
          if (!e) return;
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            kLog.warn("handle_one failed", {{"error", ex.what()}});
          }
        });
  }
}

}  // namespace vellmark::helper
