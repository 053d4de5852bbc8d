#pragma once
// Takes away what the blocker enforces, for when the program itself is
// removed: the marked section of the hosts file and the three policy files.
//
//   hosts_without_section(text)   the hosts text without our section;
//                                 nothing when it holds no marker line
//   remove_hosts_section(config)  rewrites the hosts file without it
//   remove_policy_files(config)   deletes each policy file
//
// The section is found by rebuild_hosts itself, so what goes is exactly what
// apply_blocklists replaces (every section, one without its end marker to
// the end of the file, stray end markers) and every other line is kept, in
// order, as apply_blocklists keeps it. The hosts file is replaced the way
// apply_blocklists replaces it: through its temporary file beside it,
// keeping its mode and owner. A hosts file without a marker line, or none,
// is left as it is.
//
// Synchronous file I/O, for a short-lived program.

#include <optional>
#include <string>
#include <string_view>

#include "endpoint/blocker.h"
#include "endpoint/endpoint_error.h"

namespace vellmark::endpoint::blocker {

std::optional<std::string> hosts_without_section(std::string_view current);

// Io, its text naming the file, the step and the system's reason, when the
// hosts file is unreadable (not missing), not UTF-8, not a regular file or
// cannot be replaced; the file is then unchanged.
EndpointResult<void> remove_hosts_section(const BlockerConfig& config);

// Deletes vellmark.json, and a temporary file that an interrupted write left
// beside it, from each managed-policy folder; every other file and the
// folders stay. A missing file is no failure. Io naming the first file that
// could not be deleted; the files after it are still tried.
EndpointResult<void> remove_policy_files(const BlockerConfig& config);

}  // namespace vellmark::endpoint::blocker
