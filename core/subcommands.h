#pragma once
// The subcommands of vellmark-core that enrol this PC, run by the process
// entry on a single-threaded runtime.
//
//   run_enroll(args)   the whole enrollment: the code from the arguments (or
//                      VL_ENROLLMENT_CODE), enroll() (core/enrollment.h), the
//                      endpoint_id slot, the line
//                        "endpoint_id=<id> family_id=<family id>"
//                      the UUID check of the id, fetch_family_key_with_retry,
//                      and the line "family_key=received". Failures:
//                        "unknown enroll arg: <text>"
//                        "usage: vellmark-core enroll --code <code>"
//                        "enrollment code is empty"
//                        "VL_ENROLLMENT_CODE is not valid UTF-8: <fault>"
//                        "enrollment failed" (with the step as its cause)
//                        "persist endpoint id: <EndpointError>"
//                        "parse endpoint_id from enrollment response"
//                        and those of the fetch.
//   run_fetch_wrap()   the fetch alone for an enrolled PC: the stored
//                      endpoint id (its text unchanged) printed as
//                      "endpoint_id=<id>", the fetch, "family_key=received".
//                      Failures before any request:
//                        "load endpoint id: <EndpointError>"
//                        "no endpoint_id persisted — run `vellmark-core enroll` first"
//                        "parse endpoint_id from persisted store"
//   fetch_family_key_with_retry(base_url)
//                      up to `fetch_attempts` attempts of
//                      e2ee_ops::fetch_family_key_once, `retry_pause` apart.
//                      After an attempt that is not the last it writes to
//                      standard error, for 204
//                        "waiting for parent to wrap family key (attempt n/24)…"
//                      or for a failure
//                        "family-key fetch failed (attempt n/24): <chain>"
//                      and waits. A failure of the last attempt is returned
//                      under "fetch family key after enrollment"; a 204 to the
//                      last one, after its wait, gives
//                        "timed out waiting for parent to deliver family key —
//                         sign in to the parent PWA and re-run enrollment".
//
// The control plane's base URL is VL_CONTROL_PLANE when it is set and valid
// UTF-8, else the built-in one. Every line written is flushed at once, so a
// reader of the output sees the endpoint line while the fetch still runs.
// Every line goes out through endpoint/terminal: the ids of the endpoint
// line and the texts of a failure have their control characters escaped as
// a log line does ("\u{1b}", "\n", "\u{9b}"), since they come from the
// control plane.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/e2ee_ops.h"
#include "core/enrollment.h"
#include "endpoint/error_chain.h"

namespace vellmark::core::subcommands {

// Where the setup wizard puts the code, so that it is on no command line.
inline constexpr const char* kEnrollmentCodeVariable = "VL_ENROLLMENT_CODE";
inline constexpr int kFetchAttempts = 24;
inline constexpr std::chrono::milliseconds kFetchRetryPause{5000};

struct SubcommandOptions {
  int fetch_attempts = kFetchAttempts;
  std::chrono::milliseconds retry_pause = kFetchRetryPause;
  enrollment::EnrollOptions enroll = {};
  e2ee_ops::FetchOptions fetch = {};
  std::FILE* out = stdout;  // the endpoint and family_key lines
  std::FILE* err = stderr;  // the waiting and failure lines of the fetch
};

// The code from the arguments after "enroll". They are read in pairs, each
// "--code" and its value, the last pair winning; a trailing "--code" with no
// value leaves no code. Without a code from the arguments, the value of
// VL_ENROLLMENT_CODE. Fails with the texts above.
Result<std::string> enrollment_code(std::span<const std::string> args);

asio::awaitable<Result<void>> run_enroll(std::vector<std::string> args, SubcommandOptions options = {});
asio::awaitable<Result<void>> run_fetch_wrap(SubcommandOptions options = {});
asio::awaitable<Result<void>> fetch_family_key_with_retry(std::string base_url, SubcommandOptions options = {});

}  // namespace vellmark::core::subcommands
