#include "helper/capture_worker.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vellmark::helper {
namespace {

using std::chrono::milliseconds;

// Made afresh for each use: a capture left to end on its own may still be
// copying it while the test program exits, when a global would be destroyed.
Screenshot shot() { return {{1, 2, 3}, 4, 5, 6}; }

// Stands in for a display that stops answering: each capture blocks the
// worker until the gate opens.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

class BlockingCapturer final : public Capturer {
 public:
  explicit BlockingCapturer(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  asio::awaitable<CaptureResult> capture() override {
    gate_->wait();
    co_return shot();
  }

 private:
  // Shared, since a capture left to end on its own may outlive the test's scope.
  std::shared_ptr<Gate> gate_;
};

class ThrowingCapturer final : public Capturer {
 public:
  asio::awaitable<CaptureResult> capture() override {
    throw std::runtime_error("display exploded");
    co_return shot();
  }
};

// Runs worker.capture(bound) on a context of the test's own, as the pipe
// server does on the helper's, and gives its result and how long it took.
struct Timed {
  CaptureResult result;
  std::chrono::steady_clock::duration took;
};
Timed capture_on_own_context(CaptureWorker& worker, milliseconds bound) {
  asio::io_context io(1);
  const auto start = std::chrono::steady_clock::now();
  auto future = asio::co_spawn(io, worker.capture(bound), asio::use_future);
  io.run();
  return Timed{future.get(), std::chrono::steady_clock::now() - start};
}

TEST(CaptureWorker, CaptureThatOverrunsItsBoundIsAFailureAndLaterCapturesWorkOnceTheDisplayAnswers) {
  const auto gate = std::make_shared<Gate>();
  std::atomic<int> made{0};
  CaptureWorker worker([&]() -> std::expected<std::unique_ptr<Capturer>, CaptureError> {
    ++made;
    return std::make_unique<BlockingCapturer>(gate);
  });
  const auto not_answering = CaptureError::platform("no screenshot within 50 ms: the display is not answering");

  // The first blocks the worker; the second waits behind it. Both callers
  // get their failure at their bound, not when the display answers.
  for (int i = 0; i < 2; ++i) {
    const Timed t = capture_on_own_context(worker, milliseconds(50));
    EXPECT_EQ(t.result, std::unexpected(not_answering));
    EXPECT_GE(t.took, milliseconds(50));
    EXPECT_LT(t.took, milliseconds(20000));  // only a hang takes this long
  }

  gate->open();
  const Timed after = capture_on_own_context(worker, milliseconds(5000));
  EXPECT_EQ(after.result, shot());
  // The second capture was given up before it started, so it never ran.
  EXPECT_EQ(made.load(), 2);
}

TEST(CaptureWorker, FailuresOfTheCapturerReachTheCaller) {
  struct Case {
    const char* name;
    CapturerFactory factory;
    CaptureResult expected;
  };
  const Case cases[] = {
      {"no capturer", [] { return std::unexpected(CaptureError::no_active_session()); },
       std::unexpected(CaptureError::no_active_session())},
      {"capture throws",
       []() -> std::expected<std::unique_ptr<Capturer>, CaptureError> { return std::make_unique<ThrowingCapturer>(); },
       std::unexpected(CaptureError::platform("display exploded"))},
      {"factory throws",
       []() -> std::expected<std::unique_ptr<Capturer>, CaptureError> { throw std::runtime_error("no memory"); },
       std::unexpected(CaptureError::platform("no memory"))},
  };
  for (const auto& c : cases) {
    CaptureWorker worker(c.factory);
    EXPECT_EQ(capture_on_own_context(worker, milliseconds(5000)).result, c.expected) << c.name;
  }
}

TEST(CaptureWorker, WorkerStuckOnAnAbandonedCaptureDoesNotHoldItsOwnerOnDestruction) {
  const auto gate = std::make_shared<Gate>();
  {
    CaptureWorker worker([gate]() -> std::expected<std::unique_ptr<Capturer>, CaptureError> {
      return std::make_unique<BlockingCapturer>(gate);
    });
    EXPECT_FALSE(capture_on_own_context(worker, milliseconds(20)).result.has_value());
  }  // returns at once although the capture still blocks
  gate->open();
}

}  // namespace
}  // namespace vellmark::helper
