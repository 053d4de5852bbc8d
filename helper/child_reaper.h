#pragma once
// ChildReaper: collects the exit status of the helper processes the service
// started, on SIGCHLD, so none is left a zombie. Only the pids it was given
// are waited for; other children of the process are left to their owners.

#include <sys/types.h>

#include <memory>

#include <asio/any_io_executor.hpp>

namespace vellmark::helper {

class ChildReaper {
 public:
  // Listens for SIGCHLD on `executor` until destroyed.
  explicit ChildReaper(asio::any_io_executor executor);
  ~ChildReaper();
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // Starts watching `pid` (a child of this process); one that has already
  // exited is reaped at once.
  void track(pid_t pid);

  // How many tracked children have not been reaped yet.
  std::size_t running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vellmark::helper
