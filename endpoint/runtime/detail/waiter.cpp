#include "endpoint/runtime/detail/waiter.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <unordered_map>

namespace vellmark::endpoint::runtime::detail {

// Every pending wait of one execution context, so that its shutdown can
// destroy the suspended coroutines: a frame waiting on a channel would
// otherwise keep itself alive through the channel it holds.
class WaiterRegistry : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit WaiterRegistry(asio::execution_context& context) : service(context) {}

  // False once the context is shutting down.
  bool add(Waiter* waiter) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    pending_.emplace(waiter, waiter->weak_from_this());
    return true;
  }

  void remove(Waiter* waiter) {
    std::lock_guard lock(mutex_);
    pending_.erase(waiter);
  }

  // A completion of `waiter` is under way, perhaps on a thread outside the
  // context (a blocking pool that outlives it): until end_delivery() the
  // context cannot finish shutting down, so the resumption can still be
  // posted and the executor copies it makes can still be released.
  void begin_delivery(Waiter* waiter) {
    std::lock_guard lock(mutex_);
    pending_.erase(waiter);
    ++delivering_;
  }

  void end_delivery() {
    std::lock_guard lock(mutex_);
    if (--delivering_ == 0) delivered_.notify_all();
  }

 private:
  void shutdown() override {
    for (;;) {
      std::shared_ptr<Waiter> waiter;
      {
        std::unique_lock lock(mutex_);
        shut_down_ = true;
        if (pending_.empty()) {
          delivered_.wait(lock, [this] { return delivering_ == 0; });
          return;
        }
        auto it = pending_.begin();
        waiter = it->second.lock();
        pending_.erase(it);
      }
      if (waiter) {
        // Destroying the handler may destroy frames that touch this registry.
        auto handler = waiter->abandon();
        waiter.reset();
        handler = nullptr;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable delivered_;
  bool shut_down_ = false;
  std::size_t delivering_ = 0;
  std::unordered_map<Waiter*, std::weak_ptr<Waiter>> pending_;
};

asio::execution_context::id WaiterRegistry::id;

struct Waiter::Bound {
  std::move_only_function<void(std::error_code)> handler;
  asio::any_io_executor executor;
  asio::cancellation_slot slot;
};

std::shared_ptr<Waiter> Waiter::create() { return std::shared_ptr<Waiter>(new Waiter()); }

Waiter::~Waiter() {
  if (registry_ != nullptr) registry_->remove(this);
}

template <typename Handler>
void Waiter::bind(Handler handler) {
  auto bound = std::make_unique<Bound>();
  bound->executor = asio::get_associated_executor(handler);
  bound->slot = asio::get_associated_cancellation_slot(handler);
  if (bound->slot.is_connected()) {
    bound->slot.assign([weak = weak_from_this()](asio::cancellation_type) {
      if (auto self = weak.lock()) self->complete(asio::error::operation_aborted);
    });
  }
  bound->handler = [h = std::move(handler)](std::error_code ec) mutable { std::move(h)(ec); };

  auto& registry = asio::use_service<WaiterRegistry>(asio::query(bound->executor, asio::execution::context));
  std::error_code ec;
  {
    std::lock_guard lock(mutex_);
    if (!early_ && registry.add(this)) {
      bound_ = std::move(bound);
      registry_ = &registry;
      return;
    }
    // Completed before it could be bound, or the context is shutting down.
    done_ = true;
    ec = early_ ? *early_ : asio::error::shut_down;
  }
  deliver(std::move(bound), ec);
}

void Waiter::deliver(std::unique_ptr<Bound> bound, std::error_code ec) {
  auto executor = bound->executor;
  asio::post(executor, [bound = std::move(bound), ec]() mutable {
    if (bound->slot.is_connected()) bound->slot.clear();
    auto handler = std::move(bound->handler);
    bound.reset();
    handler(ec);
  });
}

asio::awaitable<std::error_code> Waiter::wait(std::move_only_function<void()> arm) {
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  // The caller's shared_ptr keeps this waiter alive across the wait. The
  // initiation captures plain pointers only: g++ 12 may destroy a coroutine
  // argument twice, so it must own nothing.
  co_await asio::async_initiate<decltype(token), void(std::error_code)>(
      [self = this, arm = &arm](auto handler) {
        self->bind(std::move(handler));
        (*arm)();
      },
      token);
  co_return ec;
}

bool Waiter::complete(std::error_code ec) {
  std::unique_ptr<Bound> bound;
  WaiterRegistry* registry = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (done_) return false;
    done_ = true;
    if (!bound_) {
      early_ = ec;
      return true;
    }
    bound = std::move(bound_);
    // Still under the lock, so that a shutdown abandoning this waiter
    // afterwards waits for the delivery.
    registry = std::exchange(registry_, nullptr);
    registry->begin_delivery(this);
  }
  deliver(std::move(bound), ec);
  registry->end_delivery();
  return true;
}

std::move_only_function<void(std::error_code)> Waiter::abandon() {
  std::lock_guard lock(mutex_);
  done_ = true;
  registry_ = nullptr;
  if (!bound_) return {};
  auto handler = std::move(bound_->handler);
  bound_.reset();
  return handler;
}

}  // namespace vellmark::endpoint::runtime::detail
