#pragma once
// Test support: talks to a helper socket the way a client would, with raw
// descriptors, so that a test sees exactly what the server sends and when it
// closes the connection.

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "endpoint/ipc.h"

namespace vellmark::helper::test {

// A connected descriptor whose reads give up after 20 s (a bound only a
// server that hangs reaches), or -1.
inline int connect_to(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Waits (for up to 30 s) until something accepts connections at `path`.
inline void wait_until_listening(const std::filesystem::path& path) {
  for (int i = 0; i < 3000; ++i) {
    if (const int fd = connect_to(path); fd >= 0) {
      ::close(fd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "nothing ever listened on " << path;
}

inline std::string frame_bytes(const std::string& payload) {
  auto header = endpoint::ipc::frame_header(payload.size()).value();
  return std::string(header.begin(), header.end()) + payload;
}

inline std::string request_bytes(const std::string& token, endpoint::ipc::IpcMessage message) {
  return frame_bytes(endpoint::ipc::to_json(endpoint::ipc::AuthenticatedRequest{token, std::move(message)}));
}

struct Exchange {
  std::string reply;
  bool ended = false;  // the server closed the connection
};

// Sends `bytes` (optionally closing our side after them) and reads until the
// server ends the connection or the read times out.
inline Exchange exchange(const std::filesystem::path& path, const std::string& bytes, bool close_after = false) {
  Exchange e;
  const int fd = connect_to(path);
  if (fd < 0) return e;
  [[maybe_unused]] ssize_t w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (close_after) ::shutdown(fd, SHUT_WR);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      e.reply.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    e.ended = n == 0;
    break;
  }
  ::close(fd);
  return e;
}

// The capture_frame the server sent (the 4-byte length, then the message).
inline endpoint::ipc::CaptureFrame reply_frame(const Exchange& e) {
  EXPECT_GE(e.reply.size(), 4u);
  auto m = endpoint::ipc::ipc_message_from_json(e.reply.size() < 4 ? std::string() : e.reply.substr(4));
  EXPECT_TRUE(m.has_value()) << e.reply.substr(0, 200);
  if (!m) return {};
  const auto* frame = std::get_if<endpoint::ipc::CaptureFrame>(&*m);
  EXPECT_NE(frame, nullptr);
  return frame != nullptr ? *frame : endpoint::ipc::CaptureFrame{};
}

// What a peer of another user (uid and gid 65534) got when it sent `bytes`
// to the socket at `path`, which it is let reach (the folders of the path up
// to `opened_from` are opened to others, the socket made 0666), so that only
// the server's peer check stands in its way. Needs root.
enum class StrangerOutcome { NoReply, GotReply, NoEnd, SetUpFailed };

inline StrangerOutcome send_as_stranger(const std::filesystem::path& path, const std::filesystem::path& opened_from,
                                        const std::string& bytes) {
  for (auto p = path.parent_path(); !p.empty(); p = p.parent_path()) {
    ::chmod(p.c_str(), 0755);
    if (p == opened_from || p == p.root_path()) break;
  }
  ::chmod(path.c_str(), 0666);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = connect_to(path);
    if (fd < 0) ::_exit(3);
    // The server may close before the request is even sent.
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) ::_exit(errno == EPIPE || errno == ECONNRESET ? 0 : 3);
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    // Closed without a reply: an orderly end, or a reset for the unread request.
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : n > 0 ? 1 : 2);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return StrangerOutcome::SetUpFailed;
  switch (WEXITSTATUS(status)) {
    case 0:
      return StrangerOutcome::NoReply;
    case 1:
      return StrangerOutcome::GotReply;
    case 2:
      return StrangerOutcome::NoEnd;
    default:
      return StrangerOutcome::SetUpFailed;
  }
}

}  // namespace vellmark::helper::test
