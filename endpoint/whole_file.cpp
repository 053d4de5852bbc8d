/*
 * Opens a path for reading without blocking on special files, then uses fstat on the opened
 * descriptor to require a regular file. TempFile's destructor removes its path unless renamed
 * cleared it.
 */
#include "endpoint/whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vellmark::endpoint::whole_file {

std::expected<std::optional<OpenFile>, IoError> open_for_reading(const std::filesystem::path& path, FinalLink link) {
  const int no_follow = link == FinalLink::Refuse ? O_NOFOLLOW : 0;
  OpenFile file{.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | no_follow))};
  const IoError not_regular = IoError::custom(IoError::Kind::Other, "not a regular file");
  if (file.fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    // ENXIO: a socket, or a device with nothing behind it.
    if (errno == ENXIO) return std::unexpected(not_regular);
    return std::unexpected(IoError::from_errno(errno));
  }
  if (::fstat(file.fd.get(), &file.status) != 0) return std::unexpected(IoError::from_errno(errno));
  // The check runs on the opened descriptor, so it describes the very file that will be read, even
  // if the path changes afterwards.
  if (!S_ISREG(file.status.st_mode)) return std::unexpected(not_regular);
  return file;
}

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace vellmark::endpoint::whole_file
