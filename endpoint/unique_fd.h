#pragma once
// UniqueFd: owns one POSIX file descriptor and closes it when it goes.
//
//   UniqueFd fd(::open(...));   a failed open (-1) owns nothing
//   fd.get()                    the descriptor, -1 when none
//   fd.close()                  closes now; the errno of a failed close,
//                               which can mean that written data was lost

#include <unistd.h>

#include <cerrno>
#include <expected>
#include <utility>

namespace vellmark::endpoint {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      discard();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { discard(); }

  int get() const noexcept { return fd_; }

  std::expected<void, int> close() noexcept {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return std::unexpected(errno);
    return {};
  }

 private:
  // Closing on the way out has no one to report a failure to.
  void discard() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_;
};

}  // namespace vellmark::endpoint
