#include "endpoint/blocker_removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "endpoint/text/utf8.h"
#include "endpoint/unique_fd.h"
#include "endpoint/whole_file.h"

namespace vellmark::endpoint::blocker {
namespace {

namespace fs = std::filesystem;

// The lines of a text as rebuild_hosts splits it: one per line feed, and one
// more for text after the last.
std::size_t line_count(std::string_view text) {
  const auto feeds = static_cast<std::size_t>(std::ranges::count(text, '\n'));
  return feeds + (!text.empty() && !text.ends_with('\n') ? 1 : 0);
}

EndpointError io_failure(std::string_view what, const fs::path& file, std::string_view step, IoError e) {
  e.message = step.empty() ? fmt::format("{} {}: {}", what, file.string(), e.message)
                           : fmt::format("{} {}: {}: {}", what, file.string(), step, e.message);
  return EndpointError::io(std::move(e));
}

EndpointResult<std::string> read_all(int fd, const fs::path& file, std::size_t size_hint) {
  std::string text;
  text.reserve(size_hint);
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_failure("read hosts file", file, "", IoError::from_errno(errno)));
    }
    if (n == 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

// Writes `bytes` to the temporary file of `file` and renames it over `file`,
// giving it `like`'s mode and owner. A temporary file that did not take the
// final name is removed.
EndpointResult<void> replace_hosts(const fs::path& file, std::string_view bytes, const struct stat& like) {
  const fs::path temp = temp_path(file);
  const auto fail = [&](std::string_view step, int code) {
    return std::unexpected(io_failure("write hosts file", file, step, IoError::from_errno(code)));
  };
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return fail(fmt::format("remove {}", temp.string()), errno);
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(fmt::format("create {}", temp.string()), errno);
  whole_file::TempFile guard(temp);

  for (std::string_view rest = bytes; !rest.empty();) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(fmt::format("write {}", temp.string()), n < 0 ? errno : EIO);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  struct stat created {};
  if (::fstat(fd.get(), &created) != 0) return fail("read the new file's owner", errno);
  const bool same_owner = created.st_uid == like.st_uid && created.st_gid == like.st_gid;
  if (!same_owner && ::fchown(fd.get(), like.st_uid, like.st_gid) != 0) return fail("keep the file's owner", errno);
  // After fchown, which clears set-id bits.
  if (::fchmod(fd.get(), like.st_mode & 07777) != 0) return fail("keep the file's mode", errno);
  if (::fsync(fd.get()) != 0) return fail(fmt::format("sync {}", temp.string()), errno);
  if (auto closed = fd.close(); !closed) return fail(fmt::format("close {}", temp.string()), closed.error());
  if (::rename(temp.c_str(), file.c_str()) != 0) return fail(fmt::format("rename {} over it", temp.string()), errno);
  guard.renamed();

  const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fsync(dir.get()) != 0) return fail("sync its folder", errno);
  return {};
}

// Deletes `file`; a missing one is no failure.
EndpointResult<void> remove_file(const fs::path& file) {
  if (::unlink(file.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(io_failure("remove policy file", file, "", IoError::from_errno(errno)));
}

}  // namespace

std::optional<std::string> hosts_without_section(std::string_view current) {
  std::string kept = rebuild_hosts(current, {});
  // What rebuild_hosts appends: a section of its own, here its two markers.
  kept.resize(kept.size() - (kBeginMarker.size() + kEndMarker.size() + 2));
  // It ends each line it keeps with one line feed and drops only marker
  // lines and the lines between them, so as many lines as before means that
  // the text held no marker.
  if (line_count(kept) == line_count(current)) return std::nullopt;
  return kept;
}

EndpointResult<void> remove_hosts_section(const BlockerConfig& config) {
  const fs::path file = hosts_path(config);
  auto opened = whole_file::open_for_reading(file, whole_file::FinalLink::Follow);
  if (!opened) return std::unexpected(io_failure("read hosts file", file, "", std::move(opened.error())));
  if (!*opened) return {};
  const struct stat status = (*opened)->status;
  auto text = read_all((*opened)->fd.get(), file, static_cast<std::size_t>(status.st_size));
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto utf8 = text::check_utf8(*text); !utf8) {
    const auto reason = fmt::format("stream did not contain valid UTF-8 ({})", utf8.error().message());
    return std::unexpected(io_failure("read hosts file", file, "", IoError::custom(IoError::Kind::Other, reason)));
  }
  const auto kept = hosts_without_section(*text);
  if (!kept) return {};
  return replace_hosts(file, *kept, status);
}

EndpointResult<void> remove_policy_files(const BlockerConfig& config) {
  EndpointResult<void> first_failure;
  for (const fs::path& file : policy_files(config)) {
    for (const fs::path& each : {file, temp_path(file)}) {
      if (auto removed = remove_file(each); !removed && first_failure) first_failure = std::move(removed);
    }
  }
  return first_failure;
}

}  // namespace vellmark::endpoint::blocker
