#include "helper/helper_client.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <optional>

#include "endpoint/ipc.h"
#include "endpoint/runtime/task.h"
#include "testing/test_env.h"

namespace vellmark::helper {
namespace {

namespace ipc = endpoint::ipc;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;
using std::chrono::milliseconds;

const ConsoleSession kSession{0, ":99", std::nullopt};
const std::string kToken(64, 'c');

// What the fake helper does with one connection after reading the request.
using Script = std::function<asio::awaitable<void>(Socket&)>;

Script reply_with(ipc::IpcMessage message) {
  return [message](Socket& s) -> asio::awaitable<void> { co_await ipc::write_frame(s, message); };
}
Script close_without_reply() {
  return [](Socket&) -> asio::awaitable<void> { co_return; };
}
Script never_answer() {
  return [](Socket& s) -> asio::awaitable<void> {
    asio::steady_timer t(s.get_executor(), std::chrono::hours(1));
    std::error_code ignored;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  };
}

ipc::CaptureFrame frame(bool success, std::string png_b64, std::optional<std::string> error) {
  // A correlation id of its own: the client does not check it.
  return ipc::CaptureFrame{endpoint::uuid::generate_v4(), success, success ? 1920u : 0u,
                           success ? 1080u : 0u, success ? 1700000000123u : 0u,
                           std::move(png_b64), std::move(error)};
}

// A helper stand-in on a real Unix socket, served on the test's context.
class FakeHelper {
 public:
  FakeHelper(asio::io_context& io, const std::filesystem::path& path) : acceptor_(io) {
    std::filesystem::remove(path);
    acceptor_.open();
    acceptor_.bind(asio::local::stream_protocol::endpoint(path.string()));
    acceptor_.listen();
  }

  // Serves the next connection with `script`.
  void serve_once(Script script) {
    asio::co_spawn(acceptor_.get_executor(), serve(std::move(script)), asio::detached);
  }

  const std::optional<ipc::AuthenticatedRequest>& received() const { return received_; }

 private:
  asio::awaitable<void> serve(Script script) {
    Socket s = co_await acceptor_.async_accept(asio::use_awaitable);
    auto request = co_await ipc::read_frame<ipc::AuthenticatedRequest>(s, ipc::kMaxRequestPayload);
    if (request) received_ = *request;
    co_await script(s);
  }

  Acceptor acceptor_;
  std::optional<ipc::AuthenticatedRequest> received_;
};

// Records every launch; optionally brings a fake helper up as it "starts".
class RecordingSpawner final : public HelperSpawner {
 public:
  std::expected<pid_t, SpawnError> spawn(const HelperLaunch& launch, asio::any_io_executor) override {
    launches.push_back(launch);
    if (failure) return std::unexpected(*failure);
    if (on_spawn) on_spawn(launch);
    return 4242;
  }
  std::vector<HelperLaunch> launches;
  std::optional<SpawnError> failure;
  std::function<void(const HelperLaunch&)> on_spawn;
};

class HelperClientTest : public ::testing::Test {
 protected:
  HelperClientTest() { env.set("VL_PIPE_AUTH_TOKEN", kToken); }

  HelperCaptureClient client(std::expected<ConsoleSession, NoSession> session = kSession,
                             HelperClientOptions options = fast_options()) {
    return HelperCaptureClient(env.socket_path(), std::make_shared<FixedSessionSource>(session),
                               spawner, std::move(options));
  }

  static HelperClientOptions fast_options() {
    HelperClientOptions o;
    o.spawn_pause = milliseconds(20);
    o.connect_timeout = milliseconds(500);
    o.capture_timeout = milliseconds(2000);
    o.helper_executable = "/nonexistent/vellmark-helper";
    return o;
  }

  // Runs one capture; the fake helper's pending work stays suspended after it.
  CaptureResult capture(HelperCaptureClient& c) {
    std::optional<CaptureResult> result;
    asio::co_spawn(io, c.capture(), [&](std::exception_ptr e, CaptureResult r) {
      if (e) std::rethrow_exception(e);
      result = std::move(r);
      io.stop();
    });
    io.restart();
    io.run();
    return std::move(*result);
  }

  testing::ScopedTestEnv env;
  asio::io_context io;
  std::shared_ptr<RecordingSpawner> spawner = std::make_shared<RecordingSpawner>();
};

TEST_F(HelperClientTest, ListeningHelperAnswersWithoutAnySpawn) {
  FakeHelper helper(io, env.socket_path());
  helper.serve_once(reply_with(frame(true, "iVBORw0KGgo=", std::nullopt)));
  auto c = client();
  auto shot = capture(c);
  ASSERT_TRUE(shot.has_value()) << shot.error().display();
  EXPECT_EQ(shot->png, (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));
  EXPECT_EQ(shot->width, 1920u);
  EXPECT_EQ(shot->height, 1080u);
  EXPECT_EQ(shot->captured_at_ms, 1700000000123u);
  EXPECT_TRUE(spawner->launches.empty());

  ASSERT_TRUE(helper.received().has_value());
  EXPECT_EQ(helper.received()->auth_token, kToken);
  const auto& request = std::get<ipc::CaptureRequest>(helper.received()->message);
  EXPECT_EQ(request.config_version, 0u);
}

TEST_F(HelperClientTest, RepliesMapToScreenshotsAndErrors) {
  struct Case {
    const char* name;
    Script script;
    std::optional<CaptureError::Kind> kind;  // nullopt: a Screenshot
    std::string display;                     // the error's display, or ""
  };
  const Case cases[] = {
      {"empty png", reply_with(frame(true, "", std::nullopt)), std::nullopt, ""},
      {"bad base64", reply_with(frame(true, "QR==", std::nullopt)), CaptureError::Kind::Platform,
       "platform capture failure: base64 decode png: "},
      {"other variant", reply_with(ipc::CaptureResult{}), CaptureError::Kind::Platform,
       "platform capture failure: helper replied with unexpected variant"},
      {"no session", reply_with(frame(false, "", "no active user session")),
       CaptureError::Kind::NoActiveSession, "no active user session"},
      {"permission", reply_with(frame(false, "", "screen capture permission not granted: x")),
       CaptureError::Kind::PermissionDenied,
       "screen capture permission not granted: screen capture permission not granted: x"},
      {"platform", reply_with(frame(false, "", "platform capture failure: xcb")),
       CaptureError::Kind::Platform, "platform capture failure: platform capture failure: xcb"},
      {"no text", reply_with(frame(false, "", std::nullopt)), CaptureError::Kind::Platform,
       "platform capture failure: helper reported failure with no error"},
      {"closed", close_without_reply(), CaptureError::Kind::Platform,
       "platform capture failure: read CaptureFrame: io: unexpected end of file"},
  };
  for (const auto& c : cases) {
    FakeHelper helper(io, env.socket_path());
    helper.serve_once(c.script);
    auto cl = client();
    auto r = capture(cl);
    if (!c.kind) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
      EXPECT_TRUE(r->png.empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), *c.kind) << c.name;
    EXPECT_TRUE(r.error().display().starts_with(c.display)) << c.name << ": " << r.error().display();
  }
  EXPECT_TRUE(spawner->launches.empty());
}

TEST_F(HelperClientTest, HelperThatNeverAnswersIsBounded) {
  FakeHelper helper(io, env.socket_path());
  helper.serve_once(never_answer());
  auto options = fast_options();
  options.capture_timeout = milliseconds(150);
  auto c = client(kSession, options);
  const auto start = std::chrono::steady_clock::now();
  auto r = capture(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "platform capture failure: capture timed out after 150 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // not the default 30 s
}

// The task's abort while the helper still works ends the capture with the
// cancellation, not with a failure for the caller to report.
TEST_F(HelperClientTest, AbortedCaptureEndsWithTheCancellation) {
  FakeHelper helper(io, env.socket_path());
  helper.serve_once(never_answer());
  auto c = client();
  asio::cancellation_signal abort;
  std::optional<std::exception_ptr> ended;
  std::optional<CaptureResult> result;
  asio::co_spawn(io, c.capture(),
                 asio::bind_cancellation_slot(abort.slot(), [&](std::exception_ptr e, CaptureResult r) {
                   ended = e;
                   result = std::move(r);
                 }));
  // Aborted once the helper holds the request: the client waits for the reply.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!helper.received() && std::chrono::steady_clock::now() < deadline) io.run_one_for(milliseconds(10));
  ASSERT_TRUE(helper.received());
  abort.emit(asio::cancellation_type::terminal);
  while (!ended && std::chrono::steady_clock::now() < deadline) io.run_one_for(milliseconds(10));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(endpoint::runtime::is_cancellation(*ended))
      << (result && !*result ? result->error().display() : std::string("no failure"));
}

TEST_F(HelperClientTest, StartsTheHelperWhenNothingListensAndConnectsAgain) {
  std::optional<FakeHelper> helper;
  spawner->on_spawn = [&](const HelperLaunch& launch) {
    helper.emplace(io, launch.socket_path);
    helper->serve_once(reply_with(frame(true, "QQ==", std::nullopt)));
  };
  auto options = fast_options();
  options.spawn_pause = milliseconds(120);
  auto c = client(kSession, options);
  const auto start = std::chrono::steady_clock::now();
  auto r = capture(c);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(120));
  ASSERT_EQ(spawner->launches.size(), 1u);
  const auto& launch = spawner->launches[0];
  EXPECT_EQ(launch.executable, "/nonexistent/vellmark-helper");
  EXPECT_EQ(launch.socket_path, env.socket_path());
  EXPECT_EQ(launch.token, kToken);
  EXPECT_EQ(launch.session.display, ":99");
}

TEST_F(HelperClientTest, HelperSlowToBindFailsOnceThenIsUsedWithoutAnotherStart) {
  auto c = client();
  auto first = capture(c);
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().display().starts_with(
      "platform capture failure: connect helper socket after spawn: "))
      << first.error().display();
  EXPECT_EQ(spawner->launches.size(), 1u);

  FakeHelper helper(io, env.socket_path());  // the helper is up by the next tick
  helper.serve_once(reply_with(frame(true, "QQ==", std::nullopt)));
  EXPECT_TRUE(capture(c).has_value());
  EXPECT_EQ(spawner->launches.size(), 1u);
}

TEST_F(HelperClientTest, FailuresBeforeAnyExchange) {
  struct Case {
    const char* name;
    std::expected<ConsoleSession, NoSession> session;
    std::optional<SpawnError> spawn_failure;
    std::optional<std::string> socket_env;
    std::string display;
    std::size_t launches;
  };
  const Case cases[] = {
      {"nobody at the console", std::unexpected(NoSession{}), std::nullopt, std::nullopt,
       "no active user session", 0},
      {"wayland", std::unexpected(NoSession{NoSession::Reason::NotX11, "the console session runs Wayland"}),
       std::nullopt, std::nullopt,
       "screen capture permission not granted: the console session runs Wayland", 0},
      {"spawn fails", kSession, SpawnError::os("fork", EAGAIN), std::nullopt,
       "platform capture failure: spawn helper into console session: fork: Resource temporarily "
       "unavailable (os error 11)",
       1},
      {"path too long", kSession, std::nullopt, "/" + std::string(120, 'x'),
       "platform capture failure: helper socket name invalid: ", 0},
  };
  for (const auto& c : cases) {
    spawner->launches.clear();
    spawner->failure = c.spawn_failure;
    if (c.socket_env) env.set("VL_HELPER_SOCKET_PATH", *c.socket_env);
    auto options = fast_options();
    options.spawn_pause = std::chrono::seconds(10);  // a pause would show as a timeout
    auto cl = client(c.session, options);
    auto r = capture(cl);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().display().starts_with(c.display)) << c.name << ": " << r.error().display();
    EXPECT_EQ(spawner->launches.size(), c.launches) << c.name;
    env.set("VL_HELPER_SOCKET_PATH", env.socket_path().string());
  }
}

}  // namespace
}  // namespace vellmark::helper
