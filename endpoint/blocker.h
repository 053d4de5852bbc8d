#pragma once
// The blocker's writer: the family's blocked domains go into a marked
// section of the hosts file, each mapped to 0.0.0.0, and its blocked URL
// patterns into the managed URL-blocklist policy of Chrome, Edge and
// Chromium.
//
//   apply_blocklists(config, policy)   rewrites the hosts section, then the
//                                      three policy files; Io on failure
//
// The hosts file keeps every line outside our section as it is (a CR before
// a LF dropped); every earlier section, an unterminated one (to the end of
// the file) and stray end markers go, and the new section is appended:
//
//   # BEGIN vellmark-block
//   0.0.0.0 <domain>          one line per blocked domain, in policy order
//   # END vellmark-block
//
// Each policy file <root>/<folder>/vellmark.json holds exactly
// {"URLBlocklist":[<every pattern, in policy order>]}, so a pattern the
// parent removes stops being blocked.
//
// Every file is replaced whole: written to a temporary file beside it (its
// name with the extension replaced by "vl_tmp"), synced, renamed over it and
// the folder synced, so a reader sees the old file or the new one, never a
// part. Whatever stands at a temporary name (a file left by a crash, a
// planted link) is removed first and the file is created afresh without
// following links. The hosts file keeps its mode and owner (0644 and ours
// when new); policy files are 0644 in 0755 folders.
//
// Synchronous file I/O: call it from the blocking pool.

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "endpoint/endpoint_error.h"

namespace vellmark::endpoint::blocker {

inline constexpr std::string_view kBeginMarker = "# BEGIN vellmark-block";
inline constexpr std::string_view kEndMarker = "# END vellmark-block";
inline constexpr std::string_view kDefaultHostsPath = "/etc/hosts";
inline constexpr std::string_view kDefaultPolicyRoot = "/";
inline constexpr std::string_view kPolicyFileName = "vellmark.json";
// The managed-policy folders under the policy root, in the order written:
// Chrome, Edge, Chromium.
inline constexpr std::array<std::string_view, 3> kPolicyFolders = {
    "etc/opt/chrome/policies/managed", "etc/opt/edge/policies/managed", "etc/chromium/policies/managed"};

// Where the blocker writes; an absent field takes its default.
struct BlockerConfig {
  std::optional<std::filesystem::path> hosts_path;   // default /etc/hosts
  std::optional<std::filesystem::path> policy_root;  // default /
};

// The service's configuration: VL_HOSTS_FILE and VL_BROWSER_POLICY_ROOT,
// an unset one taking its default. Config when either is set but empty
// ("VL_HOSTS_FILE is set but empty") or not UTF-8 ("VL_HOSTS_FILE is not
// valid UTF-8: <fault>"): a broken setting never falls back to the
// machine's own hosts file and policy folders.
EndpointResult<BlockerConfig> blocker_config_from_env();

// The hosts file, the policy files (in the order written) and the temporary
// name of a file ("hosts" -> "hosts.vl_tmp", "vellmark.json" -> "vellmark.vl_tmp").
std::filesystem::path hosts_path(const BlockerConfig& config);
std::array<std::filesystem::path, 3> policy_files(const BlockerConfig& config);
std::filesystem::path temp_path(const std::filesystem::path& file);

// A policy's entries in policy order: every entry of every list, list by
// list. Views into the policy they were taken from.
struct BlockedEntries {
  std::vector<std::string_view> domains;       // before exceptions
  std::vector<std::string_view> url_patterns;  // exceptions never apply to these
  std::vector<std::string_view> exceptions;
};

// The entries of a policy record shaped like PlaintextConfig: `blocklists`,
// each with `entries` that are variants holding `domain` or `url_pattern`,
// and the `exceptions` texts.
template <typename Policy>
BlockedEntries blocked_entries(const Policy& policy);

// The domains of the hosts section: duplicates kept, minus every domain
// equal (exactly) to an exception, and minus every domain that cannot form
// one hosts line (see forms_one_hosts_line).
std::vector<std::string_view> hosts_domains(const BlockedEntries& entries);

// False for an empty text, text that is not UTF-8, and text holding white
// space or a control character (a line end, a NUL or a CR would break the
// file or add a line of its own).
bool forms_one_hosts_line(std::string_view domain);

// The new hosts text from the current one (see the top of this file).
std::string rebuild_hosts(std::string_view current, std::span<const std::string_view> domains);

// A policy file's text: {"URLBlocklist":[...]}.
std::string policy_json(std::span<const std::string_view> url_patterns);

// The hosts file's text and what its replacement keeps of it.
struct HostsFile {
  std::string text;  // empty when the file is missing
  mode_t mode = 0644;
  std::optional<std::pair<uid_t, gid_t>> owner;  // absent when new: ours
};

// Reads the hosts file; Io when it is unreadable (not missing), not UTF-8
// or not a regular file.
EndpointResult<HostsFile> read_hosts(const std::filesystem::path& path);

// Replaces the hosts file with `text` (see the top of this file), keeping
// the mode and owner of `like`, the file as read.
EndpointResult<void> replace_hosts(const std::filesystem::path& path, std::string_view text, const HostsFile& like);

// Rewrites the hosts file (a missing one counts as empty), then each policy
// file. Fails with Io, its text naming the file, the step and the system's
// reason: the hosts file unreadable (not missing), not UTF-8 or not a regular
// file: nothing is written; the hosts file not replaced: the policies are not
// touched; a policy file not written: those after it are not touched.
EndpointResult<void> apply_blocklists(const BlockerConfig& config, const BlockedEntries& entries);

template <typename Policy>
  requires(!std::is_same_v<Policy, BlockedEntries>)
EndpointResult<void> apply_blocklists(const BlockerConfig& config, const Policy& policy) {
  return apply_blocklists(config, blocked_entries(policy));
}

// --- implementation of the template ---

template <typename Policy>
BlockedEntries blocked_entries(const Policy& policy) {
  BlockedEntries out;
  for (const auto& list : policy.blocklists) {
    for (const auto& entry : list.entries) {
      std::visit(
          [&out](const auto& e) {
            if constexpr (requires { e.domain; }) {
              out.domains.emplace_back(e.domain);
            } else {
              out.url_patterns.emplace_back(e.url_pattern);
            }
          },
          entry);
    }
  }
  for (const auto& exception : policy.exceptions) out.exceptions.emplace_back(exception);
  return out;
}

}  // namespace vellmark::endpoint::blocker
