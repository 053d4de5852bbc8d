#pragma once
// The helper socket server of `vellmark-helper serve`: answers authenticated
// capture requests from the service, one request per connection.

#include <string>

#include <asio/awaitable.hpp>

#include "endpoint/error_chain.h"
#include "helper/capture.h"

namespace vellmark::helper {

struct PipeServerOptions {
  // The expected pipe-auth token; when empty, no request is answered.
  std::string pipe_auth_token;
  // Makes the capturer for each request.
  CapturerFactory make_capturer;
};

// Sets up the helper socket and serves it for ever on the caller's executor.
// Completes only when the set-up fails, with that error.
asio::awaitable<Error> serve_pipe(PipeServerOptions options);

}  // namespace vellmark::helper
