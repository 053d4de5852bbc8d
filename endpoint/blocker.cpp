#include "endpoint/blocker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>

#include "endpoint/json/writer.h"
#include "endpoint/text/utf8.h"
#include "endpoint/unique_fd.h"
#include "endpoint/whole_file.h"

namespace vellmark::endpoint::blocker {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDomainAddress = "0.0.0.0 ";

// The path in the variable `name`; nothing when it is unset. Set but empty or
// not UTF-8 is an error rather than the default, which is the machine's own
// file.
EndpointResult<std::optional<fs::path>> path_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  if (*value == '\0') return std::unexpected(EndpointError::config(fmt::format("{} is set but empty", name)));
  if (auto utf8 = text::check_utf8(value); !utf8) {
    return std::unexpected(
        EndpointError::config(fmt::format("{} is not valid UTF-8: {}", name, utf8.error().message())));
  }
  return fs::path(value);
}

// Io with the text "<what> <file>: <step>: <reason>" (the
// step left out when empty).
EndpointError io_failure(std::string_view what, const fs::path& file, std::string_view step, IoError e) {
  e.message = step.empty() ? fmt::format("{} {}: {}", what, file.string(), e.message)
                           : fmt::format("{} {}: {}: {}", what, file.string(), step, e.message);
  return EndpointError::io(std::move(e));
}

EndpointError io_failure(std::string_view what, const fs::path& file, std::string_view step, int code) {
  return io_failure(what, file, step, IoError::from_errno(code));
}

// A set of texts, hashed with open addressing in a table of at least twice
// as many slots as texts (a power of two), so that a lookup reads one or
// two slots and no list of nodes. A slot holds a text's hash and where it
// stands in the list, small enough that the table stays in the cache.
// Texts compare exactly, byte for byte. Refers to the list it was built
// from.
class TextSet {
 public:
  explicit TextSet(std::span<const std::string_view> texts) : texts_(texts) {
    if (texts.empty()) return;
    std::size_t size = 2;
    while (size < 2 * texts.size()) size *= 2;
    slots_.resize(size);
    for (std::size_t index = 0; index < texts.size(); ++index) {
      const std::size_t hash = std::hash<std::string_view>{}(texts[index]);
      Slot& slot = slots_[slot_of(texts[index], hash)];
      if (slot.entry == 0) slot = {hash, index + 1};
    }
  }

  bool contains(std::string_view text) const {
    return !slots_.empty() && slots_[slot_of(text, std::hash<std::string_view>{}(text))].entry != 0;
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    std::size_t entry = 0;  // index in texts_ plus one; 0 for an empty slot
  };

  // The slot that holds `text`, or the empty one where it would go.
  std::size_t slot_of(std::string_view text, std::size_t hash) const {
    for (std::size_t at = hash & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[at];
      if (slot.entry == 0 || (slot.hash == hash && texts_[slot.entry - 1] == text)) return at;
    }
  }

  std::span<const std::string_view> texts_;
  std::vector<Slot> slots_;
};

}  // namespace

EndpointResult<HostsFile> read_hosts(const fs::path& path) {
  constexpr std::string_view what = "read hosts file";
  auto opened = whole_file::open_for_reading(path, whole_file::FinalLink::Follow);
  if (!opened) return std::unexpected(io_failure(what, path, "", std::move(opened.error())));
  if (!*opened) return HostsFile{};
  const UniqueFd& fd = (*opened)->fd;
  const struct stat& st = (*opened)->status;
  HostsFile hosts{.text = {}, .mode = static_cast<mode_t>(st.st_mode & 07777), .owner = {{st.st_uid, st.st_gid}}};
  hosts.text.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_failure(what, path, "", errno));
    }
    if (n == 0) break;
    hosts.text.append(chunk, static_cast<std::size_t>(n));
  }
  if (auto utf8 = text::check_utf8(hosts.text); !utf8) {
    return std::unexpected(EndpointError::io(IoError::custom(
        IoError::Kind::Other,
        fmt::format("{} {}: stream did not contain valid UTF-8 ({})", what, path.string(), utf8.error().message()))));
  }
  return hosts;
}

namespace {

// Writes every byte; the errno of the failure otherwise.
std::expected<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return std::unexpected(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, int> sync_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return std::unexpected(errno);
  return {};
}

struct Replacement {
  std::string_view what;  // "write hosts file", for the error text
  mode_t mode = 0644;
  std::optional<std::pair<uid_t, gid_t>> owner;  // absent: the creator's
};

// Replaces `file` with `bytes` through its temporary file (see the header).
EndpointResult<void> replace_file(const fs::path& file, std::string_view bytes, const Replacement& how) {
  const fs::path temp = temp_path(file);
  const auto fail = [&](std::string_view step) { return std::unexpected(io_failure(how.what, file, step, errno)); };

  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return fail(fmt::format("remove {}", temp.string()));
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(fmt::format("create {}", temp.string()));
  whole_file::TempFile guard(temp);

  if (auto written = write_all(fd.get(), bytes); !written) {
    errno = written.error();
    return fail(fmt::format("write {}", temp.string()));
  }
  if (how.owner) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail("read the new file's owner");
    const bool same = st.st_uid == how.owner->first && st.st_gid == how.owner->second;
    if (!same && ::fchown(fd.get(), how.owner->first, how.owner->second) != 0) return fail("keep the file's owner");
  }
  // After fchown, which clears set-id bits.
  if (::fchmod(fd.get(), how.mode) != 0) return fail("keep the file's mode");
  if (::fsync(fd.get()) != 0) return fail(fmt::format("sync {}", temp.string()));
  if (auto closed = fd.close(); !closed) {
    errno = closed.error();
    return fail(fmt::format("close {}", temp.string()));
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) return fail(fmt::format("rename {} over it", temp.string()));
  guard.renamed();
  if (auto synced = sync_folder(file.parent_path()); !synced) {
    errno = synced.error();
    return fail("sync its folder");
  }
  return {};
}

// Creates `folder` and its missing parents, each made 0755 whatever the
// umask (a browser running as the user must read its policies). Existing
// folders are left as they are. The errno of the failure otherwise.
std::expected<void, int> make_policy_folders(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(ENOTDIR);
  }
  if (errno != ENOENT) return std::unexpected(errno);
  const fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    if (auto made = make_policy_folders(parent); !made) return made;
  }
  if (::mkdir(folder.c_str(), 0755) != 0) return std::unexpected(errno);
  if (::chmod(folder.c_str(), 0755) != 0) return std::unexpected(errno);
  return {};
}

EndpointResult<void> write_policy_file(const fs::path& file, std::string_view json) {
  constexpr std::string_view what = "write policy file";
  if (auto made = make_policy_folders(file.parent_path()); !made) {
    return std::unexpected(io_failure(what, file, fmt::format("create {}", file.parent_path().string()), made.error()));
  }
  return replace_file(file, json, Replacement{.what = what, .mode = 0644, .owner = std::nullopt});
}

}  // namespace

EndpointResult<void> replace_hosts(const fs::path& path, std::string_view text, const HostsFile& like) {
  return replace_file(path, text, Replacement{.what = "write hosts file", .mode = like.mode, .owner = like.owner});
}

EndpointResult<BlockerConfig> blocker_config_from_env() {
  auto hosts = path_from_env("VL_HOSTS_FILE");
  if (!hosts) return std::unexpected(std::move(hosts.error()));
  auto policy_root = path_from_env("VL_BROWSER_POLICY_ROOT");
  if (!policy_root) return std::unexpected(std::move(policy_root.error()));
  return BlockerConfig{.hosts_path = std::move(*hosts), .policy_root = std::move(*policy_root)};
}

fs::path hosts_path(const BlockerConfig& config) { return config.hosts_path.value_or(fs::path(kDefaultHostsPath)); }

std::array<fs::path, 3> policy_files(const BlockerConfig& config) {
  const fs::path root = config.policy_root.value_or(fs::path(kDefaultPolicyRoot));
  std::array<fs::path, 3> files;
  std::ranges::transform(kPolicyFolders, files.begin(),
                         [&root](std::string_view folder) { return root / folder / kPolicyFileName; });
  return files;
}

fs::path temp_path(const fs::path& file) { return fs::path(file).replace_extension("vl_tmp"); }

std::vector<std::string_view> hosts_domains(const BlockedEntries& entries) {
  // Hashed once per apply, so each domain costs one lookup however many
  // exceptions the policy holds.
  const TextSet exceptions(entries.exceptions);
  std::vector<std::string_view> domains;
  domains.reserve(entries.domains.size());
  for (std::string_view domain : entries.domains) {
    if (exceptions.contains(domain)) continue;
    if (!forms_one_hosts_line(domain)) continue;
    domains.push_back(domain);
  }
  return domains;
}

bool forms_one_hosts_line(std::string_view domain) {
  const auto code_points = text::decode_utf8(domain);
  if (!code_points || code_points->empty()) return false;
  return std::ranges::none_of(*code_points,
                              [](char32_t c) { return text::is_unicode_white_space(c) || text::is_control(c); });
}

std::string rebuild_hosts(std::string_view current, std::span<const std::string_view> domains) {
  std::string out;
  out.reserve(current.size() + kBeginMarker.size() + kEndMarker.size() + 2 + domains.size() * 32);
  bool inside = false;
  std::size_t pos = 0;
  while (pos < current.size()) {
    const std::size_t end = current.find('\n', pos);
    std::string_view line = current.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? current.size() : end + 1;
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    const std::string_view marker = text::trim_unicode_white_space(line);
    if (marker == kBeginMarker) {
      inside = true;
    } else if (marker == kEndMarker) {
      inside = false;
    } else if (!inside) {
      out.append(line);
      out.push_back('\n');
    }
  }
  out.append(kBeginMarker);
  out.push_back('\n');
  for (std::string_view domain : domains) {
    out.append(kDomainAddress);
    out.append(domain);
    out.push_back('\n');
  }
  out.append(kEndMarker);
  out.push_back('\n');
  return out;
}

std::string policy_json(std::span<const std::string_view> url_patterns) {
  json::Writer w(64);
  w.begin_object();
  w.key("URLBlocklist");
  w.begin_array();
  for (std::string_view pattern : url_patterns) w.string(pattern);
  w.end_array();
  w.end_object();
  return w.take();
}

EndpointResult<void> apply_blocklists(const BlockerConfig& config, const BlockedEntries& entries) {
  const fs::path hosts = hosts_path(config);
  auto current = read_hosts(hosts);
  if (!current) return std::unexpected(std::move(current.error()));
  if (auto replaced = replace_hosts(hosts, rebuild_hosts(current->text, hosts_domains(entries)), *current); !replaced) {
    return replaced;
  }

  const std::string json = policy_json(entries.url_patterns);
  for (const fs::path& file : policy_files(config)) {
    if (auto written = write_policy_file(file, json); !written) return written;
  }
  return {};
}

}  // namespace vellmark::endpoint::blocker
