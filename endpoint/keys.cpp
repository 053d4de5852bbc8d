#include "endpoint/keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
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

// Io naming the slot and the file it failed on:
// "key slot <slot> (<path>): <reason>", the reason's kind and code kept.
EndpointError slot_error(std::string_view slot, const std::filesystem::path& path, IoError e) {
  e.message = fmt::format("key slot {} ({}): {}", slot, path.string(), e.message);
  return EndpointError::io(std::move(e));
}

EndpointError slot_error(std::string_view slot, const std::filesystem::path& path, int code) {
  return slot_error(slot, path, IoError::from_errno(code));
}

EndpointError too_large(std::string_view slot, const std::filesystem::path& path, std::uint64_t size) {
  return slot_error(slot, path,
                    IoError::custom(IoError::Kind::Other, fmt::format("{} bytes, more than the {} a slot may hold",
                                                                      size, kMaxSlotBytes)));
}

std::filesystem::path temp_path(std::string_view slot) {
  return state_dir() / fmt::format("{}.bin.tmp", slot);
}

void warn_delete_failed(std::string_view message, std::string_view slot,
                        const EndpointError& e) {
  kLog.warn(message, {{"slot", slot}, {"e", e.debug()}});
}

// Opens the temporary file for writing without waiting on it and without
// following a link: O_NONBLOCK, so a FIFO at its name fails at once instead
// of blocking open(2) until a reader comes (it has no effect on a regular
// file). Nothing we do not own is truncated: a planted FIFO, device or
// socket, a file owned by someone else, or one with other names (hard
// links), is refused before a byte of it changes.
std::expected<Fd, IoError> open_temp(const std::filesystem::path& path) {
  const IoError refused = IoError::custom(IoError::Kind::PermissionDenied, "not a private regular file");
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  const int fd = file.get();
  if (fd < 0) {
    // ENXIO: a FIFO without a reader, a socket, or a device with nothing behind it.
    if (errno == ENXIO) return std::unexpected(refused);
    return std::unexpected(IoError::from_errno(errno));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) return std::unexpected(refused);
  if (ftruncate(fd, 0) != 0 || fchmod(fd, 0600) != 0) return std::unexpected(IoError::from_errno(errno));
  return file;
}

std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError::custom(IoError::Kind::WriteZero, "failed to write whole buffer"));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Flushes the directory so that a rename in it survives a power cut.
std::expected<void, IoError> sync_dir(const std::filesystem::path& dir) {
  const Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || fsync(fd.get()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

// Reads the open slot file whole, refusing more than kMaxSlotBytes: its
// size as fstat gave it is checked first, and the read stops one byte past
// the bound in case the file grew since. What was read is wiped on failure.
EndpointResult<std::vector<std::uint8_t>> read_bounded(std::string_view slot, const std::filesystem::path& path,
                                                        const whole_file::OpenFile& file) {
  if (const off_t size = file.status.st_size; size > static_cast<off_t>(kMaxSlotBytes)) {
    return std::unexpected(too_large(slot, path, static_cast<std::uint64_t>(size)));
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.status.st_size) + 1);
  std::size_t filled = 0;
  const auto fail = [&](EndpointError e) {
    crypto::wipe(bytes);
    return std::unexpected(std::move(e));
  };
  for (;;) {
    if (filled == bytes.size()) {
      if (filled > kMaxSlotBytes) return fail(too_large(slot, path, filled));
      // Grown by hand, so that the old buffer is wiped before it is freed.
      std::vector<std::uint8_t> larger(std::min(2 * filled, kMaxSlotBytes + 1));
      std::copy(bytes.begin(), bytes.end(), larger.begin());
      crypto::wipe(bytes);
      bytes = std::move(larger);
    }
    const ssize_t n = ::read(file.fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(slot_error(slot, path, errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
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
  if (!opened) return std::unexpected(slot_error(slot, path, std::move(opened.error())));
  if (!*opened) return std::optional<std::vector<std::uint8_t>>();
  auto bytes = read_bounded(slot, path, **opened);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::optional(std::move(*bytes));
}

EndpointResult<void> write_slot(std::string_view slot, std::span<const std::uint8_t> bytes) {
  const std::filesystem::path dir = state_dir();
  const std::filesystem::path tmp = temp_path(slot);
  if (bytes.size() > kMaxSlotBytes) return std::unexpected(too_large(slot, slot_path(slot), bytes.size()));
  struct stat st {};
  if (!dir.empty() && stat(dir.c_str(), &st) != 0) {
    if (auto made = paths::create_dir_all(dir, 0700); !made) return std::unexpected(slot_error(slot, dir, made.error()));
  }
  auto opened = open_temp(tmp);
  if (!opened) return std::unexpected(slot_error(slot, tmp, std::move(opened.error())));
  // From here the temporary file is ours: a failure removes it, so no part
  // of the new secret stays behind.
  whole_file::TempFile guard(tmp);
  Fd& file = *opened;
  if (auto written = write_all(file.get(), bytes); !written) return std::unexpected(slot_error(slot, tmp, written.error()));
  if (fsync(file.get()) != 0) return std::unexpected(slot_error(slot, tmp, errno));
  if (auto closed = file.close(); !closed) return std::unexpected(slot_error(slot, tmp, closed.error()));
  const std::filesystem::path final_path = slot_path(slot);
  if (std::rename(tmp.c_str(), final_path.c_str()) != 0) return std::unexpected(slot_error(slot, final_path, errno));
  guard.renamed();
  if (auto synced = sync_dir(dir); !synced) return std::unexpected(slot_error(slot, dir, synced.error()));
  return {};
}

EndpointResult<void> write_slot(std::string_view slot, std::string_view text) {
  return write_slot(slot, std::span(reinterpret_cast<const std::uint8_t*>(text.data()),
                                    text.size()));
}

void delete_all() {
  for (std::string_view slot : kAllSlots) {
    if (::unlink(slot_path(slot).c_str()) != 0 && errno != ENOENT) {
      warn_delete_failed("delete_all: slot delete failed; continuing", slot, EndpointError::io_errno(errno));
    }
    // A write cut short by a crash can leave the whole secret in the
    // temporary file.
    if (::unlink(temp_path(slot).c_str()) != 0 && errno != ENOENT) {
      warn_delete_failed("delete_all: temporary slot file delete failed; continuing", slot,
                         EndpointError::io_errno(errno));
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
