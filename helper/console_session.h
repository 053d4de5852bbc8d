#pragma once
// The interactive console session whose display the helper captures, and the
// sources that find it. The service takes its source by constructor, so tests
// never look at this machine's seats.

#include <sys/types.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace vellmark::helper {

// The user logged on at the console and how to reach their X display.
struct ConsoleSession {
  uid_t uid = 0;
  std::string display;                    // DISPLAY, never empty
  std::optional<std::string> xauthority;  // XAUTHORITY when the session has one
};

// Why no session can be captured.
struct NoSession {
  enum class Reason {
    None,       // nobody at the console, or a session without a display
    NotX11,     // a graphical session that X11 capture cannot reach (Wayland)
  };
  Reason reason = Reason::None;
  std::string detail;  // for NotX11: what the session is
};

class SessionSource {
 public:
  virtual ~SessionSource() = default;
  // The active console session, looked up anew at every call.
  virtual std::expected<ConsoleSession, NoSession> active_session() const = 0;
};

// The service's own DISPLAY (and XAUTHORITY) with the service's own user
// when DISPLAY is set and not empty: a service started by hand from a
// session. Otherwise logind's active session on seat0, counted only when its
// class is "user" and its type "x11" (a Wayland session gives NotX11);
// DISPLAY and XAUTHORITY come from the session leader's environment (the
// display also from logind). Neither: no session.
std::unique_ptr<SessionSource> make_logind_session_source();

// A session fixed at construction (tests, and a helper started by hand).
class FixedSessionSource final : public SessionSource {
 public:
  explicit FixedSessionSource(std::expected<ConsoleSession, NoSession> session)
      : session_(std::move(session)) {}
  std::expected<ConsoleSession, NoSession> active_session() const override { return session_; }

 private:
  std::expected<ConsoleSession, NoSession> session_;
};

// Reads `name` from a NUL-separated environment block such as
// /proc/<pid>/environ.
std::optional<std::string> find_in_environ_block(std::string_view block, std::string_view name);

}  // namespace vellmark::helper
