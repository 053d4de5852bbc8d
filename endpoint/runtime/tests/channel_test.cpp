/*
 * Tests bounded channels. try_send reports Full and Closed as separate cases, messages from many
 * concurrent senders all arrive, and queued messages outlive the senders. A sender blocked on a
 * full channel resumes when room appears or fails when the receiver goes. A pending receive sees
 * the close only after the last sender copy is gone, and a receive cut off by a timeout takes
 * nothing.
 */
#include "endpoint/runtime/channel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "endpoint/runtime/select.h"
#include "endpoint/runtime/tests/fixture.h"

namespace vellmark::endpoint::runtime {
namespace {

using namespace test;

TEST(Channel, TrySendTellsFullFromClosed) {
  auto [tx, rx] = channel<Signal>(2);
  EXPECT_TRUE(tx.try_send(Signal{}));
  EXPECT_TRUE(tx.try_send(Signal{}));
  // With capacity 2 and the receiver alive, the third message finds the channel Full, not Closed.
  EXPECT_EQ(tx.try_send(Signal{}).error(), TrySendError::Full);
  EXPECT_FALSE(tx.is_closed());

  { auto gone = std::move(rx); }
  // Once the receiver is dropped, the same call reports Closed, and an async send fails the same
  // way.
  EXPECT_EQ(tx.try_send(Signal{}).error(), TrySendError::Closed);
  EXPECT_TRUE(tx.is_closed());

  auto rt = make_runtime();
  const auto sent = rt->block_on(tx.send(Signal{}));
  EXPECT_EQ(sent.error(), SendError::Closed);
}

// Many senders on many threads; the receiver sees every message, then the
// close, and only after the last sender copy is gone.
TEST(Channel, ReceiverSeesEverySentMessageThenClosed) {
  constexpr int kSenders = 6;
  constexpr int kEach = 200;
  auto rt = make_runtime();
  // Capacity 3 against 1200 messages forces the senders to block for room again and again.
  auto [tx, rx] = channel<int>(3);

  std::vector<TaskHandle> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(rt->spawn([](Sender<int> out, int base) -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        auto r = co_await out.send(base + i);
        if (!r) throw std::runtime_error("send failed");
      }
    }(tx, s * kEach)));
  }
  { auto last = std::move(tx); }  // only the tasks' copies remain

  // receive yields empty only once every sender copy is gone, which happens as each task finishes
  // and drops its copy, so the loop ends after the last message.
  const auto received = rt->block_on([](Receiver<int> in) -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    while (auto m = co_await in.receive()) got.push_back(*m);
    co_return got;
  }(std::move(rx)));

  ASSERT_EQ(received.size(), static_cast<std::size_t>(kSenders * kEach));
  // Sender s sends s*200 through s*200+199, for example 400..599 for s = 2. With the size already
  // checked, 1200 distinct marks prove there are no duplicates and no losses.
  std::vector<bool> seen(kSenders * kEach);
  for (int v : received) seen[v] = true;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kSenders * kEach);
  for (auto& h : senders) EXPECT_TRUE(rt->block_on(h.wait()).returned());
}

TEST(Channel, QueuedMessagesOutliveTheSenders) {
  auto [tx, rx] = channel<int>(4);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.is_closed());
  EXPECT_EQ(rx.try_receive().value(), 1);
  EXPECT_EQ(rx.try_receive().value(), 2);
  // Closed is reported only after both queued messages have been taken.
  EXPECT_EQ(rx.try_receive().error(), TryReceiveError::Closed);
  EXPECT_TRUE(rx.is_closed());
}

TEST(Channel, BlockedSendResumesOnRoomAndFailsWhenReceiverGoes) {
  auto rt = make_runtime();
  auto [tx, rx] = channel<int>(1);
  // Filling the one slot makes the spawned send wait for room.
  ASSERT_TRUE(tx.try_send(0));

  // Waits for room: the receive below makes it.
  auto first = rt->spawn([](Sender<int> out) -> asio::awaitable<void> {
    if (!co_await out.send(1)) throw std::runtime_error("closed");
  }(tx));
  EXPECT_EQ(rt->block_on(rx.receive()), 0);
  EXPECT_TRUE(rt->block_on(first.wait()).returned());

  // Waits for room that never comes: the receiver's end fails it.
  auto second = rt->spawn([](Sender<int> out) -> asio::awaitable<void> {
    if (co_await out.send(2)) throw std::runtime_error("sent into a dead channel");
  }(tx));
  // The pause gives the second task time to block on the full slot.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(second.is_finished());
  { auto gone = std::move(rx); }
  // Returned means the send reported failure after the receiver was dropped.
  EXPECT_TRUE(rt->block_on(second.wait()).returned());
}

TEST(Channel, PendingReceiveSeesCloseWhenLastSenderGoes) {
  auto rt = make_runtime();
  auto [tx, rx] = channel<Signal>(4);
  // The copy keeps the channel open after tx is dropped.
  auto copy = tx;
  auto receiver = rt->spawn([](Receiver<Signal> in) -> asio::awaitable<void> {
    if (co_await in.receive()) throw std::runtime_error("message from nowhere");
  }(std::move(rx)));
  { auto gone = std::move(tx); }
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(receiver.is_finished()) << "one sender copy is still alive";
  { auto gone = std::move(copy); }
  EXPECT_TRUE(rt->block_on(receiver.wait()).returned());
}

// A receive cut off by a timeout takes nothing: the message sent later is
// still there for the next receive.
TEST(Channel, CancelledReceiveTakesNothing) {
  auto rt = make_runtime();
  auto [tx, rx] = channel<int>(4);
  // Nothing is sent, so the receive is cut off after 10 ms.
  const auto timed_out = rt->block_on(with_timeout(rx.receive(), 10ms));
  EXPECT_FALSE(timed_out);
  ASSERT_TRUE(tx.try_send(7));
  // The 7 is still there, so the cancelled receive took nothing.
  EXPECT_EQ(rx.try_receive().value(), 7);
}

}  // namespace
}  // namespace vellmark::endpoint::runtime
