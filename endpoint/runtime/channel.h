#pragma once
// Bounded many-sender, one-receiver channels.
//
//   auto [tx, rx] = channel<Signal>(4);         // a signal channel of capacity 4
//   co_await tx.send(Signal{});                  // waits while full
//   tx.try_send(Signal{});                       // Full or Closed, never waits
//   std::optional<Signal> m = co_await rx.receive();  // nullopt: closed
//
// Senders can be copied. The receiver sees "closed" only after every sender
// is gone and every message sent before that has been received. Senders see
// "closed" once the receiver is gone; its unreceived messages are dropped
// then. A receive cancelled by an abort or a lost select takes no message.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "endpoint/runtime/detail/waiter.h"

namespace vellmark::endpoint::runtime {

// The message of a signal channel: it carries no data.
struct Signal {
  friend bool operator==(Signal, Signal) = default;
};

enum class SendError { Closed };              // the receiver is gone
enum class TrySendError { Full, Closed };     // no room now; the receiver is gone
enum class TryReceiveError { Empty, Closed }; // nothing now; every sender gone and drained

template <typename T>
class Sender;
template <typename T>
class Receiver;

// A channel holding at most `capacity` unreceived messages (at least 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

// A channel whose sends never wait.
template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return channel<T>(std::numeric_limits<std::size_t>::max());
}

namespace detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaiterPtr receiver_waiter;           // the receiver waiting for a message or the close
  std::vector<WaiterPtr> send_waiters; // senders waiting for room or the receiver's end

  bool readable() const { return !queue.empty() || senders == 0; }
  bool writable() const { return !receiver_alive || queue.size() < capacity; }

  static void wake(std::vector<WaiterPtr> waiters) {
    for (auto& w : waiters) w->complete();
  }
};

}  // namespace detail

template <typename T>
class Sender {
 public:
  // A sender of no channel: every send reports Closed.
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Waits for room, then queues `message`. Fails when the receiver is gone
  // (before or during the wait). Throws operation_aborted when cancelled;
  // the message is then not sent.
  asio::awaitable<std::expected<void, SendError>> send(T message) const {
    return send_on(state_, std::move(message));
  }

  // Queues `message` if there is room now.
  std::expected<void, TrySendError> try_send(T message) const { return try_push(state_, message); }

  // True once the receiver is gone.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  // Queues `message` (moved from only on success) if there is room now.
  static std::expected<void, TrySendError> try_push(const std::shared_ptr<detail::ChannelState<T>>& state,
                                                    T& message) {
    if (!state) return std::unexpected(TrySendError::Closed);
    detail::WaiterPtr receiver;
    {
      std::lock_guard lock(state->mutex);
      if (!state->receiver_alive) return std::unexpected(TrySendError::Closed);
      if (state->queue.size() >= state->capacity) return std::unexpected(TrySendError::Full);
      state->queue.push_back(std::move(message));
      receiver = std::move(state->receiver_waiter);
    }
    if (receiver) receiver->complete();
    return {};
  }

  static asio::awaitable<std::expected<void, SendError>> send_on(std::shared_ptr<detail::ChannelState<T>> state,
                                                                 T message) {
    for (;;) {
      const auto pushed = try_push(state, message);
      if (pushed) co_return std::expected<void, SendError>();
      if (pushed.error() == TrySendError::Closed) co_return std::unexpected(SendError::Closed);
      auto waiter = detail::Waiter::create();
      const auto ec = co_await waiter->wait([&] {
        std::lock_guard lock(state->mutex);
        if (state->writable()) {
          waiter->complete();
        } else {
          state->send_waiters.push_back(waiter);
        }
      });
      if (ec) {
        {
          std::lock_guard lock(state->mutex);
          std::erase(state->send_waiters, waiter);
        }
        throw std::system_error(ec);
      }
    }
  }

  void release() {
    if (!state_) return;
    detail::WaiterPtr receiver;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) receiver = std::move(state_->receiver_waiter);
    }
    if (receiver) receiver->complete();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  // A receiver of no channel: it is closed.
  Receiver() = default;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Waits for the next message; nullopt once every sender is gone and no
  // message is left. Throws operation_aborted when cancelled, taking nothing.
  asio::awaitable<std::optional<T>> receive() const { return receive_on(state_); }

  // The next message if one is queued now.
  std::expected<T, TryReceiveError> try_receive() const { return take(state_); }

  // Waits until a receive would not wait (a message is queued, or the channel
  // is closed), taking nothing.
  asio::awaitable<void> wait_ready() const { return wait_ready_on(state_); }

  // True once every sender is gone and every message has been received.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->queue.empty() && state_->senders == 0;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  static std::expected<T, TryReceiveError> take(const std::shared_ptr<detail::ChannelState<T>>& state) {
    if (!state) return std::unexpected(TryReceiveError::Closed);
    std::vector<detail::WaiterPtr> senders;
    std::optional<T> message;
    {
      std::lock_guard lock(state->mutex);
      if (state->queue.empty()) {
        return std::unexpected(state->senders == 0 ? TryReceiveError::Closed : TryReceiveError::Empty);
      }
      message.emplace(std::move(state->queue.front()));
      state->queue.pop_front();
      // Every waiting sender retries; one cancelled meanwhile loses no room.
      senders.swap(state->send_waiters);
    }
    detail::ChannelState<T>::wake(std::move(senders));
    return std::move(*message);
  }

  // Suspends until the channel is readable.
  static asio::awaitable<void> wait_ready_on(std::shared_ptr<detail::ChannelState<T>> state) {
    if (!state) co_return;
    auto waiter = detail::Waiter::create();
    const auto ec = co_await waiter->wait([&] {
      std::lock_guard lock(state->mutex);
      if (state->readable()) {
        waiter->complete();
      } else {
        state->receiver_waiter = waiter;
      }
    });
    if (ec) {
      {
        std::lock_guard lock(state->mutex);
        if (state->receiver_waiter == waiter) state->receiver_waiter.reset();
      }
      throw std::system_error(ec);
    }
  }

  static asio::awaitable<std::optional<T>> receive_on(std::shared_ptr<detail::ChannelState<T>> state) {
    for (;;) {
      auto message = take(state);
      if (message) co_return std::move(*message);
      if (message.error() == TryReceiveError::Closed) co_return std::nullopt;
      co_await wait_ready_on(state);
    }
  }

  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    std::vector<detail::WaiterPtr> senders;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
      senders.swap(state_->send_waiters);
    }
    detail::ChannelState<T>::wake(std::move(senders));
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vellmark::endpoint::runtime
