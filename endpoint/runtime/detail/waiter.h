#pragma once
// Waiter: the one suspension primitive the channels, notify, select and the
// blocking pool are built on. A coroutine suspends on a waiter; whoever holds
// the waiter completes it, from any thread, and the coroutine resumes on its
// own executor. Cancelling the coroutine completes the wait with
// operation_aborted. A wait still pending when its execution context shuts
// down is abandoned there (its coroutine frame destroyed unresumed), so a
// task blocked for ever does not leak.

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

namespace vellmark::endpoint::runtime::detail {

class WaiterRegistry;

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  static std::shared_ptr<Waiter> create();
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Suspends the calling coroutine until complete() or its cancellation
  // (then the result is operation_aborted). `arm` runs once the waiter can be
  // completed and before the coroutine gives up its thread: it checks the
  // awaited condition under the owner's lock and either completes the waiter
  // at once or stores it. A waiter is used for one wait only.
  asio::awaitable<std::error_code> wait(std::move_only_function<void()> arm);

  // Resumes the waiting coroutine with `ec` (always later, never inside this
  // call). Returns false when the wait was already completed or abandoned.
  // The context's shutdown waits for a completion under way, so a thread
  // outside the context may call this while the context is being destroyed.
  bool complete(std::error_code ec = {});

 private:
  friend class WaiterRegistry;
  struct Bound;
  Waiter() = default;

  template <typename Handler>
  void bind(Handler handler);
  // Resumes the bound coroutine with `ec` through its executor.
  static void deliver(std::unique_ptr<Bound> bound, std::error_code ec);
  // Marks the wait abandoned and hands back its handler (to be destroyed
  // outside every lock).
  std::move_only_function<void(std::error_code)> abandon();

  std::mutex mutex_;
  std::unique_ptr<Bound> bound_;
  bool done_ = false;
  std::optional<std::error_code> early_;  // a completion that came before the handler was bound
  WaiterRegistry* registry_ = nullptr;
};

using WaiterPtr = std::shared_ptr<Waiter>;

}  // namespace vellmark::endpoint::runtime::detail
