#pragma once
// The helper socket server of `vellmark-helper serve`: answers authenticated
// capture requests from the service, one request per connection.
//
// Set-up: the socket path of helper_socket_path for this user; its folder is
// made (0700); the helper holds flock on "<socket>.lock" for as long as it
// serves, so a second helper on the same path fails at set-up; an existing
// path is unlinked only when it is a socket that refuses connections (a dead
// helper's); the socket is made 0600.
//
// Each connection: the peer must be root or this helper's own user
// (SO_PEERCRED); one request frame (at most 64 KiB, within request_timeout);
// the token must match (constant-time); the message must be a
// capture_request; then one capture and one capture_frame reply. A refused
// request gets no reply: the connection is closed.
//
// Captures run on one worker thread (helper/capture_worker.h), each within
// capture_timeout, so that a display that stops answering never stops the
// accept loop: such a request is answered with a failed capture_frame once
// the bound runs out, and captures work again when the display does.

#include <chrono>
#include <string>

#include <asio/awaitable.hpp>

#include "endpoint/error_chain.h"
#include "helper/capture.h"
#include "helper/socket_path.h"

namespace vellmark::helper {

struct PipeServerOptions {
  // The expected pipe-auth token; when empty, no request is answered.
  std::string pipe_auth_token;
  // Makes the capturer for each request.
  CapturerFactory make_capturer;
  // How long a client may take to send its request, and to take the reply.
  std::chrono::milliseconds request_timeout{5000};
  std::chrono::milliseconds reply_timeout{30000};
  // The longest a capture may take before the request is answered with a
  // failure (well inside the service's own bound of a capture, 30 s).
  std::chrono::milliseconds capture_timeout{10000};
  SocketFolders folders;
};

// Sets up the helper socket and serves it for ever on the caller's executor.
// Completes only when the set-up fails, with that error.
asio::awaitable<Error> serve_pipe(PipeServerOptions options);

// True when `given` equals `expected`, which must not be empty. Takes the
// same time wherever the texts differ; texts of different lengths are refused
// without comparing bytes.
bool token_matches(std::string_view expected, std::string_view given);

}  // namespace vellmark::helper
