#pragma once
// HelperCaptureClient: the service's Capturer. Each capture finds the console
// session, connects to that user's helper socket (starting the helper when
// nothing listens), sends one authenticated capture_request and turns the
// capture_frame reply into a Screenshot or a CaptureError.
//
// Failures, as CaptureError:
//   no console session                    NoActiveSession, nothing started
//   a Wayland session                     PermissionDenied
//   socket path unusable                  Platform "helper socket name invalid: ..."
//   the helper cannot be started          Platform "spawn helper into console session: ..."
//   still no socket after the pause       Platform "connect helper socket after spawn: ..."
//   the socket's owner is not the user    Platform "helper socket peer refused: ..."
//   request not sent / reply unreadable   Platform "send CaptureRequest: ..." /
//                                                  "read CaptureFrame: ..."
//   another variant in reply              Platform "helper replied with unexpected variant"
//   bad base64                            Platform "base64 decode png: ..."
//   a failed frame                        NoActiveSession / PermissionDenied / Platform
//                                         by the phrases of its error text
//   the whole capture over its bound      Platform "capture timed out after N ms"
// A capture whose task is aborted throws operation_aborted, as every
// cancelled wait does, rather than reporting the cut-off wait as a failure.
// A helper that passes the peer check but closes the connection without a
// reply holds another run's token: the client ends it (after checking that it
// runs the helper executable), so the next capture starts a fresh one.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>

#include <asio/any_io_executor.hpp>

#include "helper/capture.h"
#include "helper/console_session.h"
#include "helper/socket_path.h"
#include "helper/spawn.h"

namespace vellmark::helper {

// Starts helper processes; tests record the launches instead.
class HelperSpawner {
 public:
  virtual ~HelperSpawner() = default;
  // Starts the helper described by `launch`; `executor` runs whatever watches
  // the new process. Returns its pid.
  virtual std::expected<pid_t, SpawnError> spawn(const HelperLaunch& launch,
                                                 asio::any_io_executor executor) = 0;
};

// spawn_helper_in_console_session, with each child reaped on SIGCHLD.
std::shared_ptr<HelperSpawner> make_process_spawner();

struct HelperClientOptions {
  std::filesystem::path helper_executable = default_helper_executable();
  // The pause after starting a helper before connecting again.
  std::chrono::milliseconds spawn_pause{750};
  // Bound of one connect, including waits while the helper's backlog is full.
  std::chrono::milliseconds connect_timeout{5000};
  // Bound of the whole capture (the helper captures and encodes in that time).
  std::chrono::milliseconds capture_timeout{30000};
  // How long to wait for a stale helper to exit after it is told to.
  std::chrono::milliseconds stale_exit_timeout{2000};
  SocketFolders folders;
};

class HelperCaptureClient final : public Capturer {
 public:
  HelperCaptureClient(std::filesystem::path socket_path, std::shared_ptr<const SessionSource> sessions,
                      std::shared_ptr<HelperSpawner> spawner, HelperClientOptions options = {});

  // The path the client was built with (the supervisor's helper_socket_path);
  // each capture resolves the path for the session's user anew.
  const std::filesystem::path& socket_path() const { return socket_path_; }

  asio::awaitable<CaptureResult> capture() override;

 private:
  asio::awaitable<CaptureResult> capture_unbounded();

  std::filesystem::path socket_path_;
  std::shared_ptr<const SessionSource> sessions_;
  std::shared_ptr<HelperSpawner> spawner_;
  HelperClientOptions options_;
};

// The production client: logind's console session and real processes.
std::unique_ptr<HelperCaptureClient> make_helper_capture_client(std::filesystem::path socket_path);

}  // namespace vellmark::helper
