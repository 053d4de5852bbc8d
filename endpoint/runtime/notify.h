#pragma once
// Notify: wakes the tasks waiting at the moment of the notification and
// stores nothing, so a notification with nobody waiting is lost and a later
// wait is not woken by it. Copies share one notification object.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace vellmark::endpoint::runtime {

class Notify {
 public:
  Notify();

  // Wakes every current waiter. Safe from any thread.
  void notify_waiters() const;

  // Suspends until the next notify_waiters(). Throws operation_aborted when
  // cancelled.
  asio::awaitable<void> wait() const;

  // How many tasks wait right now (for tests that must notify only once
  // every waiter is in place).
  std::size_t waiter_count() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vellmark::endpoint::runtime
