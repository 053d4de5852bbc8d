#include "helper/screenshot_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "endpoint/unique_fd.h"

namespace vellmark::helper {
namespace {

std::error_code last_errno() { return {errno, std::generic_category()}; }

using endpoint::UniqueFd;

}  // namespace

std::expected<void, std::error_code> write_private_file(const std::filesystem::path& path,
                                                        std::span<const std::uint8_t> bytes,
                                                        ExistingFile existing) {
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  flags |= existing == ExistingFile::Replace ? O_TRUNC : O_EXCL;
  UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (fd.get() < 0) return std::unexpected(last_errno());
  // A replaced file keeps its old mode through O_TRUNC.
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(last_errno());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_errno());
    }
    done += static_cast<std::size_t>(n);
  }
  if (auto closed = fd.close(); !closed) return std::unexpected(std::error_code(closed.error(), std::generic_category()));
  return {};
}

std::filesystem::path debug_copy_dir() {
  const char* dir = std::getenv("VL_DEBUG_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/var/lib/vellmark/debug";
}

bool write_debug_copy(const std::filesystem::path& dir, std::span<const std::uint8_t> png,
                      std::uint64_t captured_ms) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return false;
  const auto path = dir / ("capture-" + std::to_string(captured_ms) + ".png");
  return write_private_file(path, png, ExistingFile::Replace).has_value();
}

}  // namespace vellmark::helper
