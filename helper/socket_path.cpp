#include "helper/socket_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace vellmark::helper {
namespace {

namespace fs = std::filesystem;

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string errno_text(std::string_view what, const fs::path& p, int err) {
  return fmt::format("{} {}: {}", what, p.string(), std::strerror(err));
}

}  // namespace

fs::path helper_socket_path(uid_t uid, SocketRole role, const SocketFolders& folders) {
  std::string name = kDefaultSocketName;
  if (const char* v = std::getenv("VL_HELPER_SOCKET_PATH"); v != nullptr && *v != '\0') {
    if (v[0] == '/') return fs::path(v);
    name = v;
  }
  const std::string uid_text = std::to_string(uid);
  if (const fs::path run_user = folders.run_user / uid_text; is_folder(run_user)) {
    return run_user / name;
  }
  const fs::path run_vellmark = folders.run_vellmark / uid_text;
  if (role == SocketRole::Service || is_folder(run_vellmark)) return run_vellmark / name;
  return folders.tmp / ("vellmark-" + uid_text) / name;
}

std::expected<fs::path, std::string> helper_pipe_name(uid_t uid, SocketRole role,
                                                      const SocketFolders& folders) {
  fs::path path = helper_socket_path(uid, role, folders);
  if (!fits_socket_address(path)) {
    return std::unexpected(fmt::format("path of {} bytes does not fit a socket address ({} at most)",
                                       path.native().size(), sizeof(sockaddr_un::sun_path) - 1));
  }
  return path;
}

bool fits_socket_address(const fs::path& path) {
  const auto& text = path.native();
  return !text.empty() && text.size() < sizeof(sockaddr_un::sun_path) &&
         text.find('\0') == std::string::npos;
}

std::expected<void, std::string> prepare_socket_folder(const fs::path& socket, uid_t uid,
                                                       bool must_own) {
  const fs::path folder = socket.parent_path();
  if (folder.empty()) return {};
  std::error_code ignored;
  fs::create_directories(folder.parent_path(), ignored);
  if (::mkdir(folder.c_str(), 0700) == 0) {
    if (::geteuid() == 0 && uid != 0 && ::chown(folder.c_str(), uid, static_cast<gid_t>(-1)) != 0) {
      return std::unexpected(errno_text("chown", folder, errno));
    }
  } else if (errno != EEXIST && !must_own) {
    return {};  // the bind that follows reports the real failure
  }
  if (!must_own) return {};
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(errno_text("stat", folder, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 07777) != 0700) {
    return std::unexpected(fmt::format(
        "socket folder {} must be a folder owned by uid {} with mode 0700", folder.string(), uid));
  }
  return {};
}

bool needs_owned_folder(const fs::path& socket, uid_t uid, const SocketFolders& folders) {
  const fs::path folder = socket.parent_path();
  const std::string uid_text = std::to_string(uid);
  return folder == folders.run_vellmark / uid_text || folder == folders.tmp / ("vellmark-" + uid_text);
}

std::optional<ucred> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred;
}

}  // namespace vellmark::helper
