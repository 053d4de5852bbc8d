#include "core/net/byok_sync.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "crypto/ed25519.h"
#include "endpoint/keys.h"
#include "endpoint/runtime/runtime.h"
#include "endpoint/runtime/timer.h"
#include "testing/enrolled_endpoint.h"
#include "testing/error_chain_match.h"
#include "testing/fake_control_plane.h"
#include "testing/log_capture.h"
#include "testing/test_env.h"

namespace vellmark::core::net::byok_sync {
namespace {

namespace fs = std::filesystem;
namespace keys = endpoint::keys;
namespace rt = endpoint::runtime;
using namespace std::chrono_literals;
using testing::test_family_key;
using endpoint::log::Level;
using testing::ControlPlaneRoute;
using testing::Reply;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kEndpointId = "0b7c1a43-2f3e-4d5a-9b6c-7d8e9fa0b1c2";
constexpr std::string_view kOldKey = "sk-old-7f3e9b21c4";
constexpr std::string_view kNewKey = "sk-parent-1c9d7e55a2b8";

std::optional<std::string> slot_text() {
  auto slot = keys::read_slot(keys::kByokApiKey);
  EXPECT_TRUE(slot);
  if (!slot || !*slot) return std::nullopt;
  return std::string((*slot)->begin(), (*slot)->end());
}

// An enrolled PC and a control plane that seals under the family key.
class ByokSyncTest : public ::testing::Test {
 protected:
  ByokSyncTest() {
    testing::enroll_endpoint(cp_, signing_key_, kEndpointId);
    cp_.set_family_key(test_family_key());
  }
  ~ByokSyncTest() override { runtime_->stop(); }

  ByokSyncInputs make_inputs() {
    auto client = api::build_api_client(runtime_->executor(), cp_.base_url());
    if (!client) throw std::runtime_error(client.error().one_line());
    return ByokSyncInputs{.client = std::move(*client), .family_key = test_family_key()};
  }

  Result<bool> tick() {
    const ByokSyncInputs inputs = make_inputs();
    return runtime_->block_on(byok_sync_tick(inputs));
  }

  testing::ScopedTestEnv env_;
  testing::LogCapture log_{"trace"};
  std::unique_ptr<rt::Runtime> runtime_ = std::move(*rt::Runtime::multi_thread(2));
  crypto::ed25519::SigningKey signing_key_ = crypto::ed25519::SigningKey::generate();
  testing::FakeControlPlane cp_;
};

TEST_F(ByokSyncTest, StoresTheOpenedKeyByteForByte) {
  const auto key = test_family_key();
  for (const std::string_view plaintext : {kNewKey, std::string_view("sk-with-newline\n"), std::string_view("")}) {
    SCOPED_TRACE(plaintext);
    cp_.enqueue(ControlPlaneRoute::Byok, testing::sealed_byok_reply(key, plaintext));
    const auto stored = tick();
    ASSERT_TRUE(stored) << stored.error().report();
    EXPECT_TRUE(*stored);
    EXPECT_EQ(slot_text(), plaintext);
  }
  const auto asked = cp_.accepted(ControlPlaneRoute::Byok);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].target, "/v1/endpoint/byok");
  EXPECT_TRUE(asked[0].body.empty());
  EXPECT_EQ(cp_.refused_count(), 0u);
}

// 204 and every failure leave the stored key as it was.
TEST_F(ByokSyncTest, NoKeyYetOrAFailureKeepsThePreviousKey) {
  const auto key = test_family_key();
  Reply cut = testing::sealed_byok_reply(key, kNewKey);
  cut.body_bytes_then_close = 10;
  const struct {
    std::string name;
    std::function<void()> arrange;
    Reply reply;
    std::vector<std::string> chain;  // empty: no key yet; a link ending in "*" is a prefix
  } cases[] = {
      {"204", [] {}, Reply::with(204), {}},
      {"404", [] {}, Reply::with(404), {"BYOK GET returned error status", "HTTP status 404 Not Found"}},
      {"500", [] {}, Reply::with(500), {"BYOK GET returned error status", "HTTP status 500 Internal Server Error"}},
      {"connection reset", [] {}, Reply::reset(), {"GET /v1/endpoint/byok", "*"}},
      {"body cut short", [] {}, cut, {"read BYOK body", "*"}},
      {"sealed for the configuration", [] {}, testing::sealed_byok_reply(key, kNewKey, "family-config:v1"),
       {"decrypt BYOK ciphertext: age decryption failed: aead::Error"}},
      {"empty body", [] {}, Reply::with(200),
       {"decrypt BYOK ciphertext: age decryption failed: envelope too short: 0 < 29"}},
      {"plaintext not UTF-8", [] {}, testing::sealed_byok_reply(key, std::string(kNewKey) + "\xff"),
       {"BYOK plaintext is not valid UTF-8", "invalid utf-8 sequence of 1 bytes from index 22"}},
      {"slot cannot be written",
       [] { fs::create_directories(keys::state_dir() / "byok_api_key.bin.tmp"); },
       testing::sealed_byok_reply(key, kNewKey), {"persist BYOK key: io: *"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(keys::write_slot(keys::kByokApiKey, kOldKey));
    c.arrange();
    cp_.enqueue(ControlPlaneRoute::Byok, c.reply);

    const auto result = tick();

    if (c.chain.empty()) {
      ASSERT_TRUE(result) << result.error().report();
      EXPECT_FALSE(*result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(testing::chain_matches(result.error(), c.chain));
    }
    EXPECT_EQ(slot_text(), kOldKey);
  }
}

// Answers BYOK requests from a script; once the script is used up, with
// 404. Records when each request arrived, and after how many requests the
// task took its retry pause. Gone, it leaves the route to its default, with
// a request that the aborted task left in flight answered by then.
class TimedByokRoute {
 public:
  // A pause taken: the requests answered before it, and its length.
  using Pause = std::pair<std::size_t, std::chrono::milliseconds>;

  TimedByokRoute(testing::FakeControlPlane& cp, std::vector<Reply> script) : cp_(cp), script_(std::move(script)) {
    cp_.set_handler(ControlPlaneRoute::Byok, [this](const testing::RecordedRequest&) {
      std::lock_guard lock(mutex_);
      arrivals_.push_back(Clock::now());
      if (next_ < script_.size()) return script_[next_++];
      return Reply::with(404);
    });
  }
  ~TimedByokRoute() { cp_.set_handler(ControlPlaneRoute::Byok, nullptr); }
  TimedByokRoute(const TimedByokRoute&) = delete;
  TimedByokRoute& operator=(const TimedByokRoute&) = delete;

  // The options' pause: noted with the count of requests answered so far,
  // then slept. The request is recorded before its reply goes out, so the
  // count names the pass that failed.
  ByokSyncOptions pausing(ByokSyncOptions options) {
    options.sleep_retry_pause = [this](std::chrono::milliseconds pause) -> asio::awaitable<void> {
      {
        std::lock_guard lock(mutex_);
        pauses_.push_back({arrivals_.size(), pause});
      }
      co_await rt::sleep_for(pause);
    };
    return options;
  }

  std::size_t requests() const {
    std::lock_guard lock(mutex_);
    return arrivals_.size();
  }
  std::vector<Clock::duration> gaps() const {
    std::lock_guard lock(mutex_);
    std::vector<Clock::duration> out;
    for (std::size_t i = 1; i < arrivals_.size(); ++i) out.push_back(arrivals_[i] - arrivals_[i - 1]);
    return out;
  }
  std::vector<Pause> pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  testing::FakeControlPlane& cp_;
  mutable std::mutex mutex_;
  std::vector<Reply> script_;
  std::size_t next_ = 0;
  std::vector<Clock::time_point> arrivals_;
  std::vector<Pause> pauses_;
};

// Four failures in a row: the pause is taken after each of the first three,
// and the next pass follows it at once (the period of an hour would hold it
// back); after the fourth the task waits for the period. The task is aborted
// once the fourth failure is logged: a pause it took after that failure
// would have been noted before its next wait.
TEST_F(ByokSyncTest, TheFirstThreeFailuresInARowAreRetriedAfterThePause) {
  TimedByokRoute route(cp_, {Reply::with(404), Reply::with(500), Reply::with(502), Reply::with(404)});
  const auto options = route.pausing({.period = 1h, .retry_pause = 10ms});
  auto task = runtime_->spawn(byok_sync_run(make_inputs(), options));

  ASSERT_TRUE(log_.wait_for("BYOK sync tick failed", 4, 30s));
  task.abort();
  (void)runtime_->block_on(task.wait());

  EXPECT_EQ(route.pauses(), (std::vector<TimedByokRoute::Pause>{{1, 10ms}, {2, 10ms}, {3, 10ms}}));
  EXPECT_EQ(route.requests(), 4u);
  const auto warned = log_.with_message("BYOK sync tick failed");
  ASSERT_EQ(warned.size(), 4u);
  EXPECT_EQ(warned[0].level, Level::Warn);
  EXPECT_EQ(warned[0].field("error"), "BYOK GET returned error status\n\nCaused by:\n    HTTP status 404 Not Found");
}

// A stored key resets the count: after three failures and the key, the
// next failure is retried after the pause again. The pass after the key
// waits for the period.
TEST_F(ByokSyncTest, AStoredKeyStartsTheCountOfFailuresAgain) {
  TimedByokRoute route(cp_, {Reply::with(404), Reply::with(500), Reply::with(502),
                             testing::sealed_byok_reply(test_family_key(), kNewKey), Reply::with(503)});
  const auto options = route.pausing({.period = 2s, .retry_pause = 1ms});
  auto task = runtime_->spawn(byok_sync_run(make_inputs(), options));

  ASSERT_TRUE(log_.wait_for("BYOK sync tick failed", 4, 30s));
  task.abort();
  (void)runtime_->block_on(task.wait());

  // Later failures may have been retried too before the abort took hold.
  auto pauses = route.pauses();
  ASSERT_GE(pauses.size(), 3u);
  pauses.resize(4);
  EXPECT_EQ(pauses, (std::vector<TimedByokRoute::Pause>{{1, 1ms}, {2, 1ms}, {3, 1ms}, {5, 1ms}}));
  const auto gaps = route.gaps();
  ASSERT_GE(gaps.size(), 4u);
  // The pass after the key comes a period after it; half of it leaves room
  // for the one request taking longer than the other.
  EXPECT_GE(gaps[3], options.period / 2);
  EXPECT_EQ(slot_text(), kNewKey);
  EXPECT_EQ(log_.with_message("BYOK ciphertext fetched and stored").size(), 1u);
}

TEST_F(ByokSyncTest, NoKeyYetIsLoggedAtDebugAndResetsTheCount) {
  TimedByokRoute route(cp_, {Reply::with(500), Reply::with(204), Reply::with(204)});
  auto task = runtime_->spawn(byok_sync_run(make_inputs(), ByokSyncOptions{.period = 20ms, .retry_pause = 1ms}));
  ASSERT_TRUE(log_.wait_for("BYOK ciphertext not yet uploaded by parent; skipping tick", 2));
  task.abort();
  (void)runtime_->block_on(task.wait());
  const auto skipped = log_.with_message("BYOK ciphertext not yet uploaded by parent; skipping tick");
  EXPECT_EQ(skipped[0].level, Level::Debug);
  EXPECT_FALSE(slot_text());
}

// The key shows in no log line, field or error text at any level, whether
// it is stored or refused.
TEST_F(ByokSyncTest, TheKeyAppearsInNoLogLineAtAnyLevel) {
  const auto key = test_family_key();
  TimedByokRoute route(cp_, {testing::sealed_byok_reply(key, std::string(kNewKey) + "\xfe\xff"),
                             testing::sealed_byok_reply(key, kNewKey), Reply::with(500)});
  auto task = runtime_->spawn(byok_sync_run(make_inputs(), ByokSyncOptions{.period = 5ms, .retry_pause = 1ms}));
  ASSERT_TRUE(log_.wait_for("BYOK sync tick failed", 2));
  task.abort();
  (void)runtime_->block_on(task.wait());

  EXPECT_EQ(slot_text(), kNewKey);
  ASSERT_EQ(log_.with_message("BYOK ciphertext fetched and stored").size(), 1u);
  const auto records = log_.records();
  ASSERT_FALSE(records.empty());
  for (const auto& r : records) {
    EXPECT_EQ(r.line.find(kNewKey), std::string::npos) << r.line;
    for (const auto& [name, value] : r.fields) EXPECT_EQ(value.find(kNewKey), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace vellmark::core::net::byok_sync
