#include "helper/child_reaper.h"

#include <sys/wait.h>

#include <csignal>
#include <mutex>
#include <set>

#include <asio/signal_set.hpp>

namespace vellmark::helper {

struct ChildReaper::State : std::enable_shared_from_this<State> {
  explicit State(asio::any_io_executor executor) : signals(executor, SIGCHLD) {}

  void arm() {
    signals.async_wait([self = shared_from_this()](const std::error_code& ec, int) {
      if (ec) return;  // cancelled: the reaper is gone
      self->sweep();
      self->arm();
    });
  }

  void sweep() {
    std::lock_guard lock(mutex);
    for (auto it = pids.begin(); it != pids.end();) {
      const pid_t r = ::waitpid(*it, nullptr, WNOHANG);
      // Reaped, or no longer ours to wait for (ECHILD): stop tracking.
      it = (r == *it || (r < 0 && errno == ECHILD)) ? pids.erase(it) : std::next(it);
    }
  }

  asio::signal_set signals;
  mutable std::mutex mutex;
  std::set<pid_t> pids;
};

ChildReaper::ChildReaper(asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {
  state_->arm();
}

ChildReaper::~ChildReaper() {
  std::error_code ignored;
  state_->signals.cancel(ignored);
}

void ChildReaper::track(pid_t pid) {
  {
    std::lock_guard lock(state_->mutex);
    state_->pids.insert(pid);
  }
  // Its SIGCHLD may have come before it was tracked.
  state_->sweep();
}

std::size_t ChildReaper::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->pids.size();
}

}  // namespace vellmark::helper
