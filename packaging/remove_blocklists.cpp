// vellmark-remove-blocklists: run by the package's prerm on removal, once the
// service has stopped. Takes the blocklist section out of /etc/hosts and
// vellmark.json out of the browsers' managed-policy folders, so that no site
// stays blocked and no browser stays managed once the programs are gone.
// Always the machine's own files: the service's overrides are for tests.
// Tries both, prints what failed and exits 1 if anything did.
#include <cstdio>

#include "endpoint/blocker_removal.h"

int main() {
  namespace blocker = vellmark::endpoint::blocker;
  const blocker::BlockerConfig machine{};
  int status = 0;
  for (const auto& removed : {blocker::remove_hosts_section(machine), blocker::remove_policy_files(machine)}) {
    if (removed) continue;
    std::fprintf(stderr, "vellmark: blocklist not removed: %s\n", removed.error().display().c_str());
    status = 1;
  }
  return status;
}
