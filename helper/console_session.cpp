#include "helper/console_session.h"

#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace vellmark::helper {
namespace {

// Owns a string that sd-login allocated with malloc.
struct SdText {
  char* p = nullptr;
  ~SdText() { std::free(p); }
  std::string str() const { return p ? std::string(p) : std::string(); }
};

std::optional<std::string> read_environ_of(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return std::nullopt;
  std::string block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return find_in_environ_block(block, name);
}

// logind keeps each session's leader in its state file (LEADER=<pid>).
pid_t session_leader(const std::string& session) {
  std::ifstream in("/run/systemd/sessions/" + session);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("LEADER=")) return static_cast<pid_t>(std::atoi(line.c_str() + 7));
  }
  return 0;
}

// logind writes the state of seat0, which always exists, while it runs; the
// bare folder can outlive it (an image that was built on a running system).
bool logind_running() { return ::access("/run/systemd/seats/seat0", F_OK) == 0; }

std::expected<ConsoleSession, NoSession> from_own_display() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return std::unexpected(NoSession{});
  ConsoleSession s{.uid = ::getuid(), .display = display, .xauthority = std::nullopt};
  if (const char* xa = std::getenv("XAUTHORITY"); xa != nullptr && *xa != '\0') s.xauthority = xa;
  return s;
}

std::expected<ConsoleSession, NoSession> from_logind() {
  SdText session;
  uid_t uid = 0;
  if (sd_seat_get_active("seat0", &session.p, &uid) < 0 || session.p == nullptr) {
    return std::unexpected(NoSession{});
  }
  SdText cls, type;
  if (sd_session_get_class(session.p, &cls.p) < 0 || cls.str() != "user") {
    return std::unexpected(NoSession{});
  }
  if (sd_session_get_type(session.p, &type.p) < 0) return std::unexpected(NoSession{});
  if (type.str() == "wayland") {
    return std::unexpected(NoSession{NoSession::Reason::NotX11, "the console session runs Wayland"});
  }
  if (type.str() != "x11") return std::unexpected(NoSession{});

  ConsoleSession s{.uid = uid, .display = {}, .xauthority = std::nullopt};
  if (const pid_t leader = session_leader(session.str()); leader > 0) {
    if (auto d = read_environ_of(leader, "DISPLAY")) s.display = *d;
    s.xauthority = read_environ_of(leader, "XAUTHORITY");
  }
  if (s.display.empty()) {
    SdText display;
    if (sd_session_get_display(session.p, &display.p) >= 0) s.display = display.str();
  }
  if (s.display.empty()) return std::unexpected(NoSession{});
  if (s.xauthority && s.xauthority->empty()) s.xauthority.reset();
  return s;
}

class LogindSessionSource final : public SessionSource {
 public:
  std::expected<ConsoleSession, NoSession> active_session() const override {
    // A service started by hand in a session that names its display (the
    // system run on one machine, a test) captures that display; the
    // installed unit sets no DISPLAY, so it always asks logind.
    if (const char* display = std::getenv("DISPLAY"); display != nullptr && *display != '\0') {
      return from_own_display();
    }
    return logind_running() ? from_logind() : std::unexpected(NoSession{});
  }
};

}  // namespace

std::unique_ptr<SessionSource> make_logind_session_source() {
  return std::make_unique<LogindSessionSource>();
}

std::optional<std::string> find_in_environ_block(std::string_view block, std::string_view name) {
  while (!block.empty()) {
    const auto end = block.find('\0');
    const std::string_view entry = block.substr(0, end);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace vellmark::helper
