#pragma once
// Starting the helper as the console user: one fork, setsid and exec, with
// everything the child needs (passwd entry, groups, environment, arguments)
// prepared before the fork, so the child makes only async-signal-safe calls.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "helper/console_session.h"

namespace vellmark::helper {

// Why starting the helper failed.
struct SpawnError {
  enum class Kind {
    NoConsoleSession,  // "no interactive console session"
    Os,                // "<api>: <strerror> (os error <errno>)"
  };
  Kind kind = Kind::NoConsoleSession;
  const char* api = "";  // the failed call, for Os
  int error = 0;         // its errno, for Os

  static SpawnError os(const char* api, int error) { return {Kind::Os, api, error}; }
  std::string display() const;
};

// What the helper is started with.
struct HelperLaunch {
  std::filesystem::path executable;
  ConsoleSession session;
  std::filesystem::path socket_path;  // handed over in VL_HELPER_SOCKET_PATH
  std::string token;                  // VL_PIPE_AUTH_TOKEN; empty: not set
};

// The environment the helper gets: HOME, USER, LOGNAME, PATH, DISPLAY,
// XAUTHORITY, XDG_RUNTIME_DIR, VL_HELPER_SOCKET_PATH, VL_PIPE_AUTH_TOKEN, and
// VL_LOG, NO_COLOR, VL_DEBUG_DIR when this process has them. Nothing else of
// this process's environment is passed on.
std::vector<std::string> helper_environment(const HelperLaunch& launch, const std::string& user,
                                            const std::string& home);

// Starts `<executable> serve` as the session's user in a new session, stdio on
// /dev/null and no other descriptor inherited. Groups, gid and uid are dropped
// (each checked) only when this process is root and the user is another; a
// non-root process cannot start the helper for another user (Os "setuid",
// EPERM). Returns the child's pid once it has exec'd; a failure of any step in
// the child is reported as that step's Os error. The caller reaps the child
// (ChildReaper).
std::expected<pid_t, SpawnError> spawn_helper_in_console_session(const HelperLaunch& launch);

// The helper beside the running executable ("vellmark-helper" in the folder
// of /proc/self/exe), or the bare name when that folder is unknown.
std::filesystem::path default_helper_executable();

}  // namespace vellmark::helper
