/*
 * SelectCore coordinates one select. The constructor makes one Child per branch, and spawn_child
 * starts each branch with its own cancellation signal, reporting its end through child_done. run
 * waits through wait_for_child until some child is ready, picks the winner and cancels the rest.
 * It then waits until running_ reaches zero. All shared state sits under mutex_, and parent_ holds
 * at most one pending Waiter of the parent.
 */
#include "endpoint/runtime/select.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>

#include <random>
#include <system_error>

namespace vellmark::endpoint::runtime::detail {

SelectCore::SelectCore(std::size_t branches) {
  children_.reserve(branches);
  for (std::size_t i = 0; i < branches; ++i) children_.push_back(std::make_unique<Child>());
  running_ = branches;
}

void SelectCore::spawn_child(const asio::any_io_executor& executor, std::size_t index, asio::awaitable<void> child) {
  asio::co_spawn(executor, std::move(child),
                 asio::bind_cancellation_slot(children_[index]->signal.slot(),
                                              [self = shared_from_this(), index](std::exception_ptr error) {
                                                self->child_done(index, error);
                                              }));
}

void SelectCore::child_done(std::size_t index, std::exception_ptr error) {
  WaiterPtr parent;
  {
    std::lock_guard lock(mutex_);
    Child& child = *children_[index];
    child.running = false;
    --running_;
    // A child this select cancelled never becomes ready, but changed_ is still set so the join
    // loop wakes.
    if (!child.cancelled) {
      child.ready = true;
      child.error = error;
      ++ready_;
    }
    changed_ = true;
    // Taking parent_ under the lock means only one child_done completes a given waiter.
    parent = std::move(parent_);
  }
  if (parent) parent->complete();
}

std::size_t SelectCore::pick(bool biased) const {
  thread_local std::minstd_rand rng{std::random_device{}()};
  const std::size_t n = children_.size();
  // For example, with n = 3 and rng() % 3 == 2, the checks go 2, 0, 1. The n result means none is
  // ready.
  const std::size_t start = biased ? 0 : static_cast<std::size_t>(rng() % n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (start + k) % n;
    if (children_[i]->ready) return i;
  }
  return n;
}

asio::awaitable<std::error_code> SelectCore::wait_for_child() {
  auto waiter = Waiter::create();
  auto self = shared_from_this();
  const auto ec = co_await waiter->wait([&] {
    std::lock_guard lock(self->mutex_);
    // changed_ catches a child that ended between run's ready_ check and this arm step; without it
    // that wake-up would be lost.
    if (std::exchange(self->changed_, false)) {
      waiter->complete();
    } else {
      self->parent_ = waiter;
    }
  });
  {
    std::lock_guard lock(mutex_);
    // After cancellation parent_ may still hold this waiter; it is cleared only if no child took
    // it.
    if (parent_ == waiter) parent_.reset();
  }
  co_return ec;
}

asio::awaitable<std::size_t> SelectCore::run(bool biased) {
  // Cancellation reaches this select through the waits below only: the
  // joins after it must still be awaited, so they must not throw.
  const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  // The caller's setting is kept to be restored before returning.
  co_await asio::this_coro::throw_if_cancelled(false);

  std::error_code cancelled;
  std::size_t winner = children_.size();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (ready_ > 0) {
        winner = pick(biased);
        break;
      }
    }
    const auto ec = co_await wait_for_child();
    if (ec) {
      // The winner stays children_.size(), so every running child is cancelled below.
      cancelled = ec;
      break;
    }
  }

  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < children_.size(); ++i) {
      if (i != winner && children_[i]->running) children_[i]->cancelled = true;
    }
  }
  for (std::size_t i = 0; i < children_.size(); ++i) {
    // Signals are emitted after the lock is released, since emit calls the slot's handler
    // directly.
    if (children_[i]->cancelled) children_[i]->signal.emit(asio::cancellation_type::terminal);
  }
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (running_ == 0) break;
    }
    // A cancellation seen while joining is kept, so it is thrown once every child has ended.
    if (const auto ec = co_await wait_for_child()) cancelled = ec;
  }

  co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
  if (cancelled) throw std::system_error(cancelled);
  co_return winner;
}

std::exception_ptr SelectCore::error(std::size_t index) const {
  std::lock_guard lock(mutex_);
  return children_[index]->error;
}

}  // namespace vellmark::endpoint::runtime::detail
