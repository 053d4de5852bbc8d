#include "helper/pipe_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "endpoint/ipc.h"
#include "helper/x11_capturer.h"
#include "helper/tests/socket_exchange.h"
#include "testing/shared_folder.h"
#include "testing/test_env.h"
#include "testing/xvfb_fixture.h"

namespace vellmark::helper {
namespace {

namespace ipc = endpoint::ipc;
using std::chrono::milliseconds;

const std::string kToken(64, 'd');
const ipc::Uuid kId = endpoint::uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8").value();

class FixedCapturer final : public Capturer {
 public:
  explicit FixedCapturer(CaptureResult r) : result_(std::move(r)) {}
  asio::awaitable<CaptureResult> capture() override { co_return result_; }

 private:
  CaptureResult result_;
};

CapturerFactory capturer_giving(CaptureResult r) {
  return [r]() -> std::expected<std::unique_ptr<Capturer>, CaptureError> {
    return std::make_unique<FixedCapturer>(r);
  };
}

// serve_pipe on its own single-threaded context, as in the helper.
class RunningServer {
 public:
  explicit RunningServer(PipeServerOptions options) {
    auto run = [](RunningServer* self, PipeServerOptions o) -> asio::awaitable<void> {
      Error e = co_await serve_pipe(std::move(o));
      std::lock_guard lock(self->mutex_);
      self->ended_ = std::move(e);
      self->cv_.notify_all();
    };
    asio::co_spawn(io_, run(this, std::move(options)), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RunningServer() {
    io_.stop();
    thread_.join();
  }
  // The error serve_pipe returned with (set-up failed), when it did so
  // within `bound`.
  std::optional<Error> ended(milliseconds bound = milliseconds(5000)) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, bound, [this] { return ended_.has_value(); });
    return ended_;
  }

 private:
  asio::io_context io_{1};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Error> ended_;
  std::thread thread_;
};

using test::exchange;
using test::frame_bytes;
using test::reply_frame;
using test::wait_until_listening;

std::string request(const std::string& token, ipc::IpcMessage m = ipc::CaptureRequest{kId, 0}) {
  return test::request_bytes(token, std::move(m));
}

class PipeServerTest : public ::testing::Test {
 protected:
  PipeServerOptions options(std::string token = kToken,
                            CaptureResult result = Screenshot{{1, 2, 3}, 4, 5, 6}) {
    PipeServerOptions o;
    o.pipe_auth_token = std::move(token);
    o.make_capturer = capturer_giving(std::move(result));
    o.request_timeout = milliseconds(200);
    return o;
  }
  testing::ScopedTestEnv env;
};

TEST_F(PipeServerTest, RightTokenGetsExactlyOneFrameThenTheEnd) {
  RunningServer server(options());
  wait_until_listening(env.socket_path());
  auto e = exchange(env.socket_path(), request(kToken));
  ASSERT_TRUE(e.ended);
  const auto frame = reply_frame(e);
  EXPECT_EQ(frame_bytes(ipc::to_json(ipc::IpcMessage(frame))), e.reply);  // nothing after it
  EXPECT_EQ(frame, (ipc::CaptureFrame{kId, true, 4, 5, 6, "AQID", std::nullopt}));
  struct stat st {};
  ASSERT_EQ(::stat(env.socket_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PipeServerTest, FailedCaptureIsAnsweredWithItsText) {
  RunningServer server(options(kToken, std::unexpected(CaptureError::no_active_session())));
  wait_until_listening(env.socket_path());
  EXPECT_EQ(reply_frame(exchange(env.socket_path(), request(kToken))),
            (ipc::CaptureFrame{kId, false, 0, 0, 0, "", "no active user session"}));
}

TEST_F(PipeServerTest, RefusedRequestsGetNoReplyAndTheServerGoesOn) {
  struct Case {
    const char* name;
    std::string bytes;
    bool close_after;
  };
  const Case cases[] = {
      {"last character differs", request(kToken.substr(0, 63) + "e"), false},
      {"one character short", request(kToken.substr(0, 63)), false},
      {"empty token", request(""), false},
      {"authenticated health message", request(kToken, ipc::HelperHealth{1, 2, 3}), false},
      {"authenticated hosts message", request(kToken, ipc::WriteHosts{kId, "/etc/hosts", "x"}), false},
      {"not a request", frame_bytes(R"({"auth_token":"x","message":{"type":"nope"}})"), false},
      {"two bytes then close", std::string("\0\0", 2), true},
      {"length far above the cap", std::string("\xff\xff\xff\xff", 4), false},
      {"silent client", "", false},
  };
  RunningServer server(options());
  wait_until_listening(env.socket_path());
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto e = exchange(env.socket_path(), c.bytes, c.close_after);
    EXPECT_TRUE(e.ended) << c.name;
    EXPECT_EQ(e.reply, "") << c.name;
    // Closed at once, or at the 200 ms request bound; 10 s only if it hangs.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
  }
  EXPECT_EQ(reply_frame(exchange(env.socket_path(), request(kToken))).png_b64, "AQID");
}

TEST_F(PipeServerTest, HelperWithoutTokenAnswersNothing) {
  RunningServer server(options(""));
  wait_until_listening(env.socket_path());
  for (const std::string& token : {std::string(), kToken}) {
    auto e = exchange(env.socket_path(), request(token));
    EXPECT_TRUE(e.ended);
    EXPECT_EQ(e.reply, "");
  }
}

TEST_F(PipeServerTest, OneServerPerPathAndOnlyDeadSocketsAreReplaced) {
  {
    // A dead helper's socket: bound, then its owner went away.
    asio::io_context io;
    asio::local::stream_protocol::acceptor dead(io);
    dead.open();
    dead.bind(asio::local::stream_protocol::endpoint(env.socket_path().string()));
  }
  RunningServer first(options());
  wait_until_listening(env.socket_path());
  EXPECT_FALSE(first.ended(milliseconds(50)).has_value());

  RunningServer second(options());
  auto refused = second.ended();
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->message().find("is served by another helper"), std::string::npos) << refused->message();
  EXPECT_EQ(reply_frame(exchange(env.socket_path(), request(kToken))).png_b64, "AQID");
}

TEST_F(PipeServerTest, SomethingElseAtThePathIsLeftAlone) {
  std::ofstream(env.socket_path()) << "not a socket";
  RunningServer server(options());
  auto refused = server.ended();
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->message().find("exists and is not a socket"), std::string::npos);
  std::ifstream in(env.socket_path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a socket");
}

TEST_F(PipeServerTest, SocketPathTooLongForAnAddressFailsTheSetUp) {
  env.set("VL_HELPER_SOCKET_PATH", (env.root() / std::string(120, 's')).string());
  RunningServer server(options());
  auto refused = server.ended();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->message().rfind("invalid named pipe path: path of ", 0), 0u) << refused->message();
  EXPECT_NE(refused->message().find("does not fit a socket address"), std::string::npos) << refused->message();
}

TEST_F(PipeServerTest, PeerThatIsNeitherRootNorTheHelpersUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Under a folder the stranger can reach, wherever TMPDIR lies.
  const testing::SharedFolder shared;
  const auto socket = shared.path() / "run/helper.sock";
  env.set("VL_HELPER_SOCKET_PATH", socket.string());
  RunningServer server(options());
  wait_until_listening(socket);
  EXPECT_EQ(test::send_as_stranger(socket, shared.path(), request(kToken)), test::StrangerOutcome::NoReply);
}

// X11Capturer, counting the captures that have ended (made or not), so
// that a test can wait until none is left running on the worker.
class EndedCaptures {
 public:
  CapturerFactory x11_capturers() {
    return [this]() -> std::expected<std::unique_ptr<Capturer>, CaptureError> {
      auto capturer = X11Capturer::create();
      if (!capturer) {
        ended();
        return std::unexpected(capturer.error());
      }
      return std::make_unique<Counted>(std::move(*capturer), *this);
    };
  }

  // Waits, up to `timeout`, until `count` captures have ended.
  bool wait_for(std::size_t count, milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ended_ >= count; });
  }

 private:
  class Counted final : public Capturer {
   public:
    Counted(std::unique_ptr<X11Capturer> inner, EndedCaptures& count) : inner_(std::move(inner)), count_(count) {}
    asio::awaitable<CaptureResult> capture() override {
      CaptureResult result = co_await inner_->capture();
      count_.ended();
      co_return result;
    }

   private:
    std::unique_ptr<X11Capturer> inner_;
    EndedCaptures& count_;
  };

  void ended() {
    std::lock_guard lock(mutex_);
    ++ended_;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t ended_ = 0;
};

TEST_F(PipeServerTest, FrozenDisplayGetsAFailureReplyInTimeAndCapturesWorkAgainOnceItRuns) {
  // Long enough for any capture of a running server, however loaded the
  // machine; short enough that the frozen requests are answered soon.
  constexpr milliseconds kCaptureBound(2000);
  testing::XvfbDisplay display;
  env.set("DISPLAY", display.name());
  EndedCaptures captures;
  PipeServerOptions o = options();
  o.make_capturer = captures.x11_capturers();
  o.capture_timeout = kCaptureBound;
  RunningServer server(std::move(o));
  wait_until_listening(env.socket_path());
  ASSERT_TRUE(reply_frame(exchange(env.socket_path(), request(kToken))).success);

  testing::FrozenServer frozen(display);
  // Every request is answered at the bound, the second one too, while the
  // server stays stopped: the first capture's wait on it holds neither the
  // accept loop nor the replies.
  for (int i = 0; i < 2; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto frame = reply_frame(exchange(env.socket_path(), request(kToken)));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, kCaptureBound);
    EXPECT_EQ(frame, (ipc::CaptureFrame{kId, false, 0, 0, 0, "",
                                        "platform capture failure: no screenshot within 2000 ms: the display is "
                                        "not answering"}));
  }

  // Once the server runs, the capture left waiting on it ends (the second
  // one was given up before it started), and the next capture works.
  frozen.thaw();
  ASSERT_TRUE(captures.wait_for(2, milliseconds(30000)));
  const auto frame = reply_frame(exchange(env.socket_path(), request(kToken)));
  EXPECT_TRUE(frame.success) << frame.error.value_or("");
}

TEST(TokenMatch, ComparesWholeTextsOnly) {
  EXPECT_TRUE(token_matches("abc", "abc"));
  EXPECT_FALSE(token_matches("abc", "abd"));
  EXPECT_FALSE(token_matches("abc", "ab"));
  EXPECT_FALSE(token_matches("abc", "abcd"));
  EXPECT_FALSE(token_matches("", ""));
}

}  // namespace
}  // namespace vellmark::helper
