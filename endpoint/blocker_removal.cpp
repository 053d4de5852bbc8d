#include "endpoint/blocker_removal.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace vellmark::endpoint::blocker {
namespace {

namespace fs = std::filesystem;

// The lines of a text as rebuild_hosts splits it: one per line feed, and one
// more for text after the last.
std::size_t line_count(std::string_view text) {
  const auto feeds = static_cast<std::size_t>(std::ranges::count(text, '\n'));
  return feeds + (!text.empty() && !text.ends_with('\n') ? 1 : 0);
}

// Deletes `file`; a missing one is no failure.
EndpointResult<void> remove_file(const fs::path& file) {
  if (::unlink(file.c_str()) == 0 || errno == ENOENT) return {};
  IoError e = IoError::from_errno(errno);
  e.message = fmt::format("remove policy file {}: {}", file.string(), e.message);
  return std::unexpected(EndpointError::io(std::move(e)));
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
  auto current = read_hosts(file);
  if (!current) return std::unexpected(std::move(current.error()));
  const auto kept = hosts_without_section(current->text);
  if (!kept) return {};
  return replace_hosts(file, *kept, *current);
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
