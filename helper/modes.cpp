#include "helper/modes.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "crypto/random.h"
#include "endpoint/log/log.h"
#include "endpoint/runtime/runtime.h"
#include "endpoint/terminal.h"
#include "endpoint/uuid.h"
#include "helper/capture_worker.h"
#include "helper/pipe_server.h"
#include "helper/screenshot_files.h"
#include "helper/x11_capturer.h"

namespace vellmark::helper {
namespace {

constexpr std::string_view kInstallTccLine =
    "{\"type\":\"install_tcc_result\",\"granted\":true,\"note\":\"not applicable\"}\n";

constexpr endpoint::log::Logger kLog{"vellmark_helper"};

int fail(const Error& error) {
  endpoint::terminal::print_error(stderr, error);
  return 1;
}

CapturerFactory x11_capturer_factory() {
  return []() -> std::expected<std::unique_ptr<Capturer>, CaptureError> {
    auto capturer = X11Capturer::create();
    if (!capturer) return std::unexpected(capturer.error());
    return std::unique_ptr<Capturer>(std::move(*capturer));
  };
}

int run_serve(std::span<const std::string> args) {
  PipeServerOptions options;
  options.pipe_auth_token = serve_token(args);
  options.make_capturer = x11_capturer_factory();
  auto runtime = endpoint::runtime::Runtime::single_thread();
  if (!runtime) return fail(runtime.error());
  return fail((*runtime)->block_on(serve_pipe(std::move(options))));
}

int run_smoke_test() {
  auto runtime = endpoint::runtime::Runtime::single_thread();
  if (!runtime) return fail(runtime.error());
  const std::string uuid = endpoint::uuid::to_string(endpoint::uuid::generate_v4());
  auto written = (*runtime)->block_on(smoke_test(x11_capturer_factory(), uuid));
  if (!written) return fail(written.error());
  kLog.info("wrote png (smoke test)", {{"path", written->string()}});
  return 0;
}

}  // namespace

Mode select_mode(std::span<const std::string> args) {
  if (args.size() < 2) return Mode::SmokeTest;
  if (args[1] == "serve") return Mode::Serve;
  if (args[1] == "install-tcc") return Mode::InstallTcc;
  return Mode::SmokeTest;
}

std::optional<std::string> pipe_auth_argument(std::span<const std::string> args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--pipe-auth") return args[i + 1];
  }
  return std::nullopt;
}

std::string serve_token(std::span<const std::string> args) {
  if (auto token = pipe_auth_argument(args)) return std::move(*token);
  const char* from_env = std::getenv("VL_PIPE_AUTH_TOKEN");
  return from_env != nullptr ? std::string(from_env) : std::string();
}

asio::awaitable<Result<std::filesystem::path>> smoke_test(CapturerFactory make_capturer, std::string uuid,
                                                          std::chrono::milliseconds capture_timeout) {
  std::optional<Screenshot> shot;
  {
    CaptureWorker worker(std::move(make_capturer));
    auto captured = co_await worker.capture(capture_timeout);
    if (!captured) co_return std::unexpected(Error(captured.error().display()));
    shot = std::move(*captured);
  }
  std::error_code ec;
  const auto folder = std::filesystem::temp_directory_path(ec);
  if (ec) co_return std::unexpected(Error("temporary folder: " + ec.message()));
  const auto path = folder / ("vellmark-" + uuid + ".png");
  auto written = write_private_file(path, shot->png, ExistingFile::Refuse);
  crypto::wipe(shot->png);
  if (!written) co_return std::unexpected(Error("write " + path.string() + ": " + written.error().message()));
  co_return path;
}

int run_helper(std::span<const std::string> args) {
  if (!endpoint::log::init_from_env()) {
    fmt::print(stderr, "Unable to install global subscriber\n");
    return 1;
  }
  // A peer that goes away must not end the helper in the middle of a write.
  ::signal(SIGPIPE, SIG_IGN);
  switch (select_mode(args)) {
    case Mode::InstallTcc:
      fmt::print("{}", kInstallTccLine);
      std::fflush(stdout);
      return 0;
    case Mode::Serve:
      return run_serve(args);
    case Mode::SmokeTest:
      return run_smoke_test();
  }
  return run_smoke_test();
}

}  // namespace vellmark::helper
