#pragma once
// Where the helper's Unix socket lives. The service and the helper resolve it
// the same way, for the user whose display is captured:
//   1. VL_HELPER_SOCKET_PATH when it holds an absolute path;
//   2. else the name (VL_HELPER_SOCKET_PATH, or "vellmark-helper.sock") in
//      that user's runtime folder /run/user/<uid> when it exists;
//   3. else in /run/vellmark/<uid>/, which the root service makes (0700,
//      owned by the user) before it starts the helper;
//   4. a helper started by hand without either folder uses /tmp/vellmark-<uid>/.
// The service always hands its resolved path to the helper it starts, so
// both ends agree even where the folders differ. Both ends also check who is
// at the other end of a connection (peer_credentials).

#include <sys/socket.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace vellmark::helper {

inline constexpr const char* kDefaultSocketName = "vellmark-helper.sock";

// The folders of the resolution; tests point them into their own tree.
struct SocketFolders {
  std::filesystem::path run_user = "/run/user";
  std::filesystem::path run_vellmark = "/run/vellmark";
  std::filesystem::path tmp = "/tmp";
};

enum class SocketRole {
  Service,  // steps 1-3: the service makes the /run/vellmark folder itself
  Helper,   // steps 1-4: the helper falls back to /tmp when started by hand
};

// The helper socket path for `uid`, read from the environment at each call.
std::filesystem::path helper_socket_path(uid_t uid, SocketRole role,
                                         const SocketFolders& folders = {});

// The socket path checked for use as a socket address: the error text names
// why it cannot be one (too long for sun_path, empty).
std::expected<std::filesystem::path, std::string> helper_pipe_name(
    uid_t uid, SocketRole role, const SocketFolders& folders = {});

// True when `path` fits a Unix socket address (with its terminating NUL).
bool fits_socket_address(const std::filesystem::path& path);

// Creates the socket's parent folder (mode 0700) if missing, owned by `uid`
// when this process is root. With `must_own` the folder must then be a real
// folder owned by `uid` with mode 0700 (a folder in /run/vellmark or /tmp,
// where someone else may have made it first). Returns the reason on failure.
std::expected<void, std::string> prepare_socket_folder(const std::filesystem::path& socket,
                                                       uid_t uid, bool must_own);

// Whether `socket` lies in a folder that must be checked before use: the
// /run/vellmark/<uid> or /tmp/vellmark-<uid> folder of the resolution.
bool needs_owned_folder(const std::filesystem::path& socket, uid_t uid,
                        const SocketFolders& folders = {});

// The process (pid, uid, gid) at the other end of the connected Unix socket
// `fd`, as the kernel recorded it at connect time; nothing when it cannot be
// read. Both ends check it before they trust the other.
std::optional<ucred> peer_credentials(int fd);

}  // namespace vellmark::helper
