#include "endpoint/keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "crypto/random.h"
#include "endpoint/log/log.h"
#include "endpoint/paths.h"
#include "endpoint/text/utf8.h"
#include "endpoint/unique_fd.h"
#include "endpoint/whole_file.h"

namespace vellmark::endpoint::keys {
namespace {

constexpr const char* kDefaultStateDir = "/var/lib/vellmark/state";
constexpr log::Logger kLog{"vellmark_endpoint_lib::keys"};

using Fd = UniqueFd;

EndpointError last_io_error() { return EndpointError::io_errno(errno); }

std::filesystem::path temp_path(std::string_view slot) {
  return state_dir() / fmt::format("{}.bin.tmp", slot);
}

void warn_delete_failed(std::string_view message, std::string_view slot,
                        const EndpointError& e) {
  kLog.warn(message, {{"slot", slot}, {"e", e.debug()}});
}

// Opens the temporary file for writing without following a link and
// without truncating anything we do not own: a planted file owned by
// someone else, or with other names (hard links), is refused before a byte
// of it changes.
EndpointResult<Fd> open_temp(const std::filesystem::path& path) {
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  const int fd = file.get();
  if (fd < 0) return std::unexpected(last_io_error());
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::unexpected(last_io_error());
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
    return std::unexpected(EndpointError::io(IoError::custom(
        IoError::Kind::PermissionDenied,
        fmt::format("refusing to reuse {}: not a private regular file", path.string()))));
  }
  if (ftruncate(fd, 0) != 0 || fchmod(fd, 0600) != 0) return std::unexpected(last_io_error());
  return file;
}

EndpointResult<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_io_error());
    }
    if (n == 0) {
      return std::unexpected(EndpointError::io(
          IoError::custom(IoError::Kind::WriteZero, "failed to write whole buffer")));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Flushes the directory so that a rename in it survives a power cut.
EndpointResult<void> sync_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_io_error());
  Fd guard(fd);
  if (fsync(fd) != 0) return std::unexpected(last_io_error());
  return {};
}

// Decodes slot bytes as text; Config with the decoder's message otherwise.
EndpointResult<std::string> slot_text(std::span<const std::uint8_t> bytes) {
  if (auto ok = text::check_utf8(bytes); !ok) {
    return std::unexpected(EndpointError::config(ok.error().message()));
  }
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

std::filesystem::path state_dir() {
  const char* value = std::getenv("VL_STATE_DIR");
  if (value != nullptr && text::is_utf8(value)) return std::filesystem::path(value);
  return kDefaultStateDir;
}

std::filesystem::path slot_path(std::string_view slot) {
  return state_dir() / fmt::format("{}.bin", slot);
}

EndpointResult<std::optional<std::vector<std::uint8_t>>> read_slot(std::string_view slot) {
  const std::filesystem::path path = slot_path(slot);
  auto opened = whole_file::open_for_reading(path, whole_file::FinalLink::Refuse);
  if (!opened) {
    IoError e = std::move(opened.error());
    // Only the file-type check fails without an OS code: say which slot.
    if (!e.os_code) e.message = fmt::format("key slot {} ({}): {}", slot, path.string(), e.message);
    return std::unexpected(EndpointError::io(std::move(e)));
  }
  if (!*opened) return std::optional<std::vector<std::uint8_t>>();
  const int fd = (*opened)->fd.get();
  std::vector<std::uint8_t> bytes;
  if (const off_t size = (*opened)->status.st_size; size > 0) bytes.reserve(static_cast<std::size_t>(size));
  std::uint8_t chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      crypto::wipe(bytes);
      crypto::wipe(chunk);
      return std::unexpected(last_io_error());
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  crypto::wipe(chunk);
  return std::optional(std::move(bytes));
}

EndpointResult<void> write_slot(std::string_view slot, std::span<const std::uint8_t> bytes) {
  const std::filesystem::path dir = state_dir();
  struct stat st {};
  if (!dir.empty() && stat(dir.c_str(), &st) != 0) {
    if (auto made = paths::create_dir_all(dir, 0700); !made) {
      return std::unexpected(EndpointError::io(made.error()));
    }
  }
  const std::filesystem::path tmp = temp_path(slot);
  auto opened = open_temp(tmp);
  if (!opened) return std::unexpected(opened.error());
  // From here the temporary file is ours: a failure removes it, so no part
  // of the new secret stays behind.
  whole_file::TempFile guard(tmp);
  Fd& file = *opened;
  if (auto written = write_all(file.get(), bytes); !written) return written;
  if (fsync(file.get()) != 0) return std::unexpected(last_io_error());
  if (auto closed = file.close(); !closed) return std::unexpected(EndpointError::io_errno(closed.error()));
  if (std::rename(tmp.c_str(), slot_path(slot).c_str()) != 0) {
    return std::unexpected(last_io_error());
  }
  guard.renamed();
  return sync_dir(dir);
}

EndpointResult<void> write_slot(std::string_view slot, std::string_view text) {
  return write_slot(slot, std::span(reinterpret_cast<const std::uint8_t*>(text.data()),
                                    text.size()));
}

void delete_all() {
  for (std::string_view slot : kAllSlots) {
    if (::unlink(slot_path(slot).c_str()) != 0 && errno != ENOENT) {
      warn_delete_failed("delete_all: slot delete failed; continuing", slot, last_io_error());
    }
    // A write cut short by a crash can leave the whole secret in the
    // temporary file.
    if (::unlink(temp_path(slot).c_str()) != 0 && errno != ENOENT) {
      warn_delete_failed("delete_all: temporary slot file delete failed; continuing", slot,
                         last_io_error());
    }
  }
}

EndpointResult<crypto::x25519::Identity> load_or_create_x25519_identity() {
  auto stored = read_slot(kX25519Secret);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) {
    auto identity = crypto::x25519::Identity::generate();
    std::string text = identity.to_text();
    auto written = write_slot(kX25519Secret, text);
    crypto::wipe(text);
    if (!written) return std::unexpected(written.error());
    return identity;
  }
  std::vector<std::uint8_t>& bytes = **stored;
  auto text = slot_text(bytes);
  crypto::wipe(bytes);
  if (!text) return std::unexpected(text.error());
  auto identity = crypto::x25519::Identity::parse(*text);
  crypto::wipe(*text);
  if (!identity) return std::unexpected(EndpointError::config(identity.error().display()));
  return std::move(*identity);
}

EndpointResult<std::optional<std::string>> load_endpoint_id() {
  auto stored = read_slot(kEndpointId);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::optional<std::string>();
  auto text = slot_text(**stored);
  if (!text) return std::unexpected(text.error());
  return std::optional(std::move(*text));
}

}  // namespace vellmark::endpoint::keys
