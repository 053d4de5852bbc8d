/*
 * Notify keeps a shared list of pending one-shot waiters under a mutex. wait() adds a fresh Waiter
 * from inside its arm step, and notify_waiters() takes the whole list and completes each waiter.
 */
#include "endpoint/runtime/notify.h"

#include <mutex>
#include <system_error>
#include <vector>

#include "endpoint/runtime/detail/waiter.h"

namespace vellmark::endpoint::runtime {

struct Notify::State {
  std::mutex mutex;
  std::vector<detail::WaiterPtr> waiters;
};

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify_waiters() const {
  std::vector<detail::WaiterPtr> waiters;
  {
    std::lock_guard lock(state_->mutex);
    // Swapping the list out under the lock lets complete() run outside it; a wait armed after the
    // swap goes into the new list and needs a later notification.
    waiters.swap(state_->waiters);
  }
  for (auto& w : waiters) w->complete();
}

std::size_t Notify::waiter_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

asio::awaitable<void> Notify::wait() const {
  // The frame holds its own reference to the state rather than relying on the Notify object.
  auto state = state_;
  auto waiter = detail::Waiter::create();
  const auto ec = co_await waiter->wait([&] {
    std::lock_guard lock(state->mutex);
    state->waiters.push_back(waiter);
  });
  if (ec) {
    {
      std::lock_guard lock(state->mutex);
      // A cancelled waiter may still be listed; erasing it keeps waiter_count() exact, and it does
      // nothing if a notification already took the list.
      std::erase(state->waiters, waiter);
    }
    throw std::system_error(ec);
  }
}

}  // namespace vellmark::endpoint::runtime
