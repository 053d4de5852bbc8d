#pragma once
// select: waits for the first of several branches, and with_timeout.
//
//   auto r = co_await select(recv(shutdown_rx), notify.wait(), sleep_for(delay));
//   switch (r.index()) { case 0: ... std::get<0>(r) is std::optional<Signal> (nullopt: closed)
//                        case 1: ... case 2: ... }
//
//   auto frame = co_await with_timeout(read_frame(socket), 5s);
//   if (!frame) ...  // frame.error() is TimedOut
//
// A branch is an awaitable (its result, std::monostate for void) or
// recv(receiver) (an optional message, nullopt once the channel is closed).
// All branches run concurrently on the caller's executor. When one or more
// are ready, the checks start at a randomly chosen branch and go round in
// order, so that no branch is preferred. The losing branches are cancelled
// and select returns only after each of them has ended, so a branch may
// refer to the caller's locals. A losing awaitable branch that had already
// completed loses its result; a losing recv() takes no message, so use
// recv() for channels rather than receive(). An exception of the winning
// branch is rethrown. Cancelling the caller cancels every branch.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/this_coro.hpp>

#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "endpoint/runtime/channel.h"
#include "endpoint/runtime/detail/waiter.h"
#include "endpoint/runtime/timer.h"

namespace vellmark::endpoint::runtime {

// A select branch that waits for a message (or the close) on `receiver`
// and takes it only when the branch wins.
template <typename T>
class Recv {
 public:
  using result_type = std::optional<T>;
  explicit Recv(const Receiver<T>& receiver) : receiver_(&receiver) {}

  asio::awaitable<void> ready() { return receiver_->wait_ready(); }
  result_type take() {
    auto message = receiver_->try_receive();
    if (message) return std::move(*message);
    return std::nullopt;
  }

 private:
  const Receiver<T>* receiver_;
};

template <typename T>
Recv<T> recv(const Receiver<T>& receiver) {
  return Recv<T>(receiver);
}

// The error of with_timeout when the limit passed first.
struct TimedOut {
  friend bool operator==(TimedOut, TimedOut) = default;
};

namespace detail {

// What the branches of one select share: their cancellation signals and
// which of them are ready. Every member runs on the caller's executor.
class SelectCore : public std::enable_shared_from_this<SelectCore> {
 public:
  explicit SelectCore(std::size_t branches);

  // Starts branch `index` as a child coroutine on `executor`.
  void spawn_child(const asio::any_io_executor& executor, std::size_t index, asio::awaitable<void> child);

  // Waits for a ready branch, picks the winner (the first ready one from a
  // random start, or from branch 0 when `biased`), cancels the others and
  // waits until every child has ended. Throws operation_aborted, after the
  // children have ended, when the caller is cancelled.
  asio::awaitable<std::size_t> run(bool biased);

  // The exception that ended branch `index`, if any.
  std::exception_ptr error(std::size_t index) const;

 private:
  void child_done(std::size_t index, std::exception_ptr error);
  std::size_t pick(bool biased) const;
  // Suspends until a child ends (or ended since the last wait).
  asio::awaitable<std::error_code> wait_for_child();

  struct Child {
    asio::cancellation_signal signal;
    bool running = true;
    bool cancelled = false;  // by this select, because it lost
    bool ready = false;
    std::exception_ptr error;
  };

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Child>> children_;
  std::size_t running_ = 0;
  std::size_t ready_ = 0;
  bool changed_ = false;  // a child ended since the parent last looked
  WaiterPtr parent_;
};

template <typename T>
class AwaitBranch {
 public:
  using result_type = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  explicit AwaitBranch(asio::awaitable<T> op) : op_(std::move(op)) {}

  asio::awaitable<void> ready() {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op_);
      value_.emplace();
    } else {
      value_.emplace(co_await std::move(op_));
    }
  }
  result_type take() { return std::move(*value_); }

 private:
  asio::awaitable<T> op_;
  std::optional<result_type> value_;
};

template <typename T>
AwaitBranch<T> to_branch(asio::awaitable<T> op) {
  return AwaitBranch<T>(std::move(op));
}
template <typename T>
Recv<T> to_branch(Recv<T> r) {
  return r;
}

template <typename Branch>
asio::awaitable<void> run_branch(Branch& branch) {
  co_await branch.ready();
}

template <typename... Branches>
asio::awaitable<std::variant<typename Branches::result_type...>> select_impl(bool biased, Branches... branches) {
  constexpr std::size_t kCount = sizeof...(Branches);
  using Result = std::variant<typename Branches::result_type...>;
  std::tuple<Branches&...> all(branches...);

  auto core = std::make_shared<SelectCore>(kCount);
  const auto executor = co_await asio::this_coro::executor;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (core->spawn_child(executor, I, run_branch(std::get<I>(all))), ...);
  }(std::make_index_sequence<kCount>{});

  const std::size_t winner = co_await core->run(biased);
  if (auto error = core->error(winner)) std::rethrow_exception(error);
  std::optional<Result> result;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((winner == I ? (void)result.emplace(std::in_place_index<I>, std::get<I>(all).take()) : void()), ...);
  }(std::make_index_sequence<kCount>{});
  co_return std::move(*result);
}

}  // namespace detail

// The result of the first ready branch, at its index in the variant.
template <typename... Branches>
auto select(Branches... branches)
    -> asio::awaitable<std::variant<typename decltype(detail::to_branch(std::move(branches)))::result_type...>> {
  return detail::select_impl(false, detail::to_branch(std::move(branches))...);
}

// The result of `op`, or TimedOut when `limit` passes first (`op` is then
// cancelled and has ended). When both are ready together, `op` wins.
template <typename T>
asio::awaitable<std::expected<T, TimedOut>> with_timeout(asio::awaitable<T> op, Clock::duration limit) {
  auto r = co_await detail::select_impl(true, detail::AwaitBranch<T>(std::move(op)),
                                        detail::AwaitBranch<void>(sleep_for(limit)));
  if (r.index() == 1) co_return std::unexpected(TimedOut{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, TimedOut>();
  } else {
    co_return std::move(std::get<0>(r));
  }
}

}  // namespace vellmark::endpoint::runtime
