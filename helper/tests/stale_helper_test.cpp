#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "helper/child_reaper.h"
#include "helper/helper_client.h"
#include "helper/tests/socket_exchange.h"
#include "testing/test_env.h"
#include "testing/xvfb_fixture.h"

namespace vellmark::helper {
namespace {

using std::chrono::milliseconds;

// The pid behind the helper socket, or 0 when nothing answers there.
pid_t pid_serving(const std::filesystem::path& path) {
  const int fd = test::connect_to(path);
  if (fd < 0) return 0;
  const auto peer = peer_credentials(fd);
  ::close(fd);
  return peer ? peer->pid : 0;
}

TEST(RealHelper, HelperHoldingAnEarlierTokenIsReplacedWithinTwoCaptures) {
  testing::ScopedTestEnv env;
  testing::XvfbDisplay display;
  const std::filesystem::path helper = std::filesystem::path(VL_BINARY_DIR) / "helper/vellmark-helper";
  const ConsoleSession session{::getuid(), display.name(), std::nullopt};
  asio::io_context io;
  ChildReaper reaper(io.get_executor());

  auto old = spawn_helper_in_console_session(HelperLaunch{helper, session, env.socket_path(), "earlier-run"});
  ASSERT_TRUE(old.has_value()) << old.error().display();
  reaper.track(*old);
  // Up to 30 s for the sanitised helper to start serving.
  for (int i = 0; i < 3000 && pid_serving(env.socket_path()) == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(pid_serving(env.socket_path()), *old);

  env.set("VL_PIPE_AUTH_TOKEN", std::string(64, 'f'));
  HelperClientOptions options;
  options.helper_executable = helper;
  options.spawn_pause = milliseconds(1500);
  // The wait ends as soon as the old helper has exited; the long bound only
  // matters on a machine so loaded that the sanitised process takes seconds
  // to go (the second capture would then reach it while it is dying).
  options.stale_exit_timeout = milliseconds(10'000);
  HelperCaptureClient client(env.socket_path(), std::make_shared<FixedSessionSource>(session),
                             make_process_spawner(), options);
  auto capture = [&] {
    std::optional<CaptureResult> result;
    asio::co_spawn(io, client.capture(), [&](std::exception_ptr, CaptureResult r) { result = std::move(r); });
    io.restart();
    while (!result && io.run_one() > 0) {
    }
    return std::move(*result);
  };
  auto first = capture();
  ASSERT_FALSE(first.has_value());
  EXPECT_NE(first.error().display().find("read CaptureFrame: "), std::string::npos) << first.error().display();
  auto second = capture();
  ASSERT_TRUE(second.has_value()) << second.error().display() << "; after a first capture failing with \""
                                  << first.error().display() << "\", the earlier helper "
                                  << (::kill(*old, 0) == 0 ? "still exists" : "is gone");
  EXPECT_EQ(second->width, 320u);
  EXPECT_EQ(second->height, 200u);

  // Leave nothing behind: end the fresh helper and let both be reaped.
  const pid_t fresh = pid_serving(env.socket_path());
  ASSERT_GT(fresh, 0);
  EXPECT_NE(fresh, *old);
  ::kill(fresh, SIGTERM);
  for (int i = 0; i < 3000 && (reaper.running() > 0 || ::kill(fresh, 0) == 0); ++i) io.run_for(milliseconds(10));
  EXPECT_EQ(reaper.running(), 0u);
  EXPECT_NE(::kill(fresh, 0), 0);
}

}  // namespace
}  // namespace vellmark::helper
