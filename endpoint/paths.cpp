#include "endpoint/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace vellmark::endpoint::paths {
namespace {

constexpr const char* kNoHome =
    "no home directory available; endpoint requires a home to store data";

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path p(value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> passwd_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> local_data_home() {
  if (auto xdg = absolute_env("XDG_DATA_HOME")) return xdg;
  auto home = absolute_env("HOME");
  if (!home) home = passwd_home();
  if (!home) return std::nullopt;
  return *home / ".local/share";
}

}  // namespace

std::filesystem::path data_dir() {
  const auto base = local_data_home();
  if (!base) {
    // A fatal stop, not a crash: the message and status 1, no core dump.
    // _Exit rather than exit: other threads may still be running, and the
    // static objects they use must not be torn down under them.
    std::fprintf(stderr, "%s\n", kNoHome);
    std::fflush(stderr);
    std::_Exit(1);
  }
  return *base / "vellmark" / "data";
}

std::expected<void, IoError> ensure_data_dir() { return create_dir_all(data_dir(), 0700); }

namespace {

// Creates the missing folders of `dir`, parents 0755, `dir` itself `mode`.
std::expected<void, IoError> make_missing(const std::filesystem::path& dir, unsigned mode) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(IoError::from_errno(EEXIST));
  }
  const auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto made = make_missing(parent, 0755); !made) return made;
  }
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

}  // namespace

std::expected<void, IoError> create_dir_all(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  struct stat st {};
  const bool existed = stat(dir.c_str(), &st) == 0;
  if (auto made = make_missing(dir, mode); !made) return made;
  // A spelling that ends in "/", "/." or "/.." names as its last component
  // no folder of its own: the one it names was made as a parent, 0755. The
  // mode goes on whichever folder the path names.
  if (!existed && chmod(dir.c_str(), mode) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace vellmark::endpoint::paths
