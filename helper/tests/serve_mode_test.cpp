// `vellmark-helper serve` itself, as the service starts it: one real helper
// process under Xvfb, shared by every test here, asked over its socket.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "crypto/base64.h"
#include "helper/spawn.h"
#include "helper/tests/png_decode.h"
#include "helper/tests/socket_exchange.h"
#include "testing/run_program.h"
#include "testing/shared_folder.h"
#include "testing/test_env.h"
#include "testing/xvfb_fixture.h"

namespace vellmark::helper {
namespace {

namespace ipc = endpoint::ipc;
using std::chrono::milliseconds;

const std::string kToken(64, 'a');
const ipc::Uuid kId = endpoint::uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e").value();
constexpr std::uint16_t kWidth = 64;
constexpr std::uint16_t kHeight = 48;

// BGRX pixels in which neighbours differ in every channel.
std::vector<std::uint32_t> pattern() {
  std::vector<std::uint32_t> pixels(std::size_t{kWidth} * kHeight);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      pixels[y * kWidth + x] = ((x * 9 + y) & 0xff) | (((x * 3 + y * 17) & 0xff) << 8) | (((y * 5 + 40) & 0xff) << 16);
    }
  }
  return pixels;
}

// Waits up to `bound` for `pid` to end and reaps it; false if it still runs.
bool reap(pid_t pid, milliseconds bound) {
  if (!testing::wait_for_exit(pid, bound)) return false;
  ::waitpid(pid, nullptr, 0);
  return true;
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class ServingHelper : public ::testing::Test {
 protected:
  struct Shared {
    testing::ScopedTestEnv env;
    // Holds the socket, so that a peer of another user can reach it
    // wherever TMPDIR lies.
    testing::SharedFolder folder;
    testing::XvfbDisplay display{[] {
      testing::XvfbOptions options;
      options.width = kWidth;
      options.height = kHeight;
      return options;
    }()};
    pid_t helper = -1;
  };

  static void SetUpTestSuite() {
    shared_ = std::make_unique<Shared>();
    shared_->display.draw(0, 0, kWidth, kHeight, pattern());
    const auto program = std::filesystem::path(VL_BINARY_DIR) / "helper/vellmark-helper";
    const ConsoleSession session{::getuid(), shared_->display.name(), std::nullopt};
    auto pid = spawn_helper_in_console_session(HelperLaunch{program, session, socket(), kToken});
    ASSERT_TRUE(pid.has_value()) << pid.error().display();
    shared_->helper = *pid;
    test::wait_until_listening(socket());
  }

  static void TearDownTestSuite() {
    const pid_t helper = shared_->helper;
    const pid_t server = shared_->display.pid();
    if (helper > 0) {
      ::kill(helper, SIGTERM);
      if (!reap(helper, milliseconds(30000))) {  // a sanitised exit can be slow under load
        ::kill(helper, SIGKILL);
        reap(helper, milliseconds(5000));
        ADD_FAILURE() << "the helper did not end on SIGTERM";
      }
      EXPECT_TRUE(gone(helper)) << "helper " << helper << " left behind";
    }
    shared_.reset();
    EXPECT_TRUE(gone(server)) << "Xvfb " << server << " left behind";
  }

  static std::filesystem::path socket() { return shared_->folder.path() / "run/helper.sock"; }

  static std::unique_ptr<Shared> shared_;
};

std::unique_ptr<ServingHelper::Shared> ServingHelper::shared_;

TEST_F(ServingHelper, RightTokenIsAnsweredWithTheScreenAsPng) {
  const auto before = static_cast<std::uint64_t>(
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto e = test::exchange(socket(), test::request_bytes(kToken, ipc::CaptureRequest{kId, 0}));
  EXPECT_TRUE(e.ended);
  const auto frame = test::reply_frame(e);
  ASSERT_TRUE(frame.success) << frame.error.value_or("");
  EXPECT_EQ(frame.correlation_id, kId);
  EXPECT_EQ(frame.width, kWidth);
  EXPECT_EQ(frame.height, kHeight);
  EXPECT_GE(frame.captured_at_ms, before);

  auto png = crypto::base64::decode(frame.png_b64);
  ASSERT_TRUE(png.has_value());
  auto decoded = test::decode_png(*png);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->width, kWidth);
  ASSERT_EQ(decoded->height, kHeight);
  const auto pixels = pattern();
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const std::uint8_t want[4] = {static_cast<std::uint8_t>(pixels[i] >> 16), static_cast<std::uint8_t>(pixels[i] >> 8),
                                  static_cast<std::uint8_t>(pixels[i]), 255};
    ASSERT_TRUE(std::equal(want, want + 4, &decoded->rgba[i * 4])) << "pixel " << i;
  }
}

TEST_F(ServingHelper, WrongTokenGetsNoReplyAndTheConnectionIsClosed) {
  const std::pair<const char*, std::string> tokens[] = {
      {"last character differs", kToken.substr(0, 63) + "b"},
      {"one character short", kToken.substr(0, 63)},
      {"one character more", kToken + "a"},
      {"empty", ""},
  };
  for (const auto& [name, token] : tokens) {
    const auto start = std::chrono::steady_clock::now();
    auto e = test::exchange(socket(), test::request_bytes(token, ipc::CaptureRequest{kId, 0}));
    EXPECT_TRUE(e.ended) << name;
    EXPECT_EQ(e.reply, "") << name;
    // Closed once the request is read; 10 s only if it hangs.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << name;
  }
  // The helper goes on serving.
  EXPECT_TRUE(test::reply_frame(test::exchange(socket(), test::request_bytes(kToken, ipc::CaptureRequest{kId, 0})))
                  .success);
}

TEST_F(ServingHelper, PeerThatIsNeitherRootNorTheHelpersUserGetsNoReply) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string bytes = test::request_bytes(kToken, ipc::CaptureRequest{kId, 0});
  EXPECT_EQ(test::send_as_stranger(socket(), shared_->folder.path(), bytes), test::StrangerOutcome::NoReply);
  // The helper goes on serving its own user.
  EXPECT_TRUE(test::reply_frame(test::exchange(socket(), bytes)).success);
}

}  // namespace
}  // namespace vellmark::helper
