#pragma once
// The run modes of `vellmark-helper` and the choice between them.
//
//   serve        the helper socket server (how the service starts the helper)
//   install-tcc  prints one fixed JSON line: there is no capture permission
//                to grant on this platform
//   anything else, or nothing: a one-shot smoke test that captures the
//                primary display once and writes the PNG to the temporary folder

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "endpoint/error_chain.h"
#include "helper/capture.h"

namespace vellmark::helper {

enum class Mode { Serve, InstallTcc, SmokeTest };

// The mode named by the first argument; `args` holds the program path first.
Mode select_mode(std::span<const std::string> args);

// The element after the first "--pipe-auth" anywhere in `args` (the program
// path included), taken whole; nothing when "--pipe-auth" is absent or last.
std::optional<std::string> pipe_auth_argument(std::span<const std::string> args);

// The token `serve` expects: pipe_auth_argument, else VL_PIPE_AUTH_TOKEN,
// else empty (then no request is answered). The service passes it in the
// environment, so that it never shows on a command line.
std::string serve_token(std::span<const std::string> args);

// Captures once with a capturer from `make_capturer` (on a capture worker,
// within `capture_timeout`) and writes the PNG to
// "<temporary folder>/vellmark-<uuid>.png", owner-only, never replacing an
// existing file or following a link. Returns the file's path; fails with the
// CaptureError's display text or the I/O error.
asio::awaitable<Result<std::filesystem::path>> smoke_test(
    CapturerFactory make_capturer, std::string uuid,
    std::chrono::milliseconds capture_timeout = std::chrono::milliseconds(10000));

// The whole program: dispatches on `args` and returns the exit status (0 on
// success, 1 after writing "Error: " and the error to standard error).
// `serve` runs until its server fails.
int run_helper(std::span<const std::string> args);

}  // namespace vellmark::helper
