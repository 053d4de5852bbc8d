#pragma once
// Looks at this machine's processes for tests that must see what a program
// left running (the helper outlives the service by design) and how much
// memory a program holds.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace vellmark::testing {

// The processes running `program` (its canonical path), zombies left out,
// whose environment holds the entry `name_value`
// ("VL_HELPER_SOCKET_PATH=/tmp/x/run/helper.sock") exactly. Processes this
// user cannot look into are skipped.
std::vector<pid_t> processes_with_environment(const std::filesystem::path& program, std::string_view name_value);

// Those of `pids` that listen on a Unix socket bound at `socket`: the
// sockets listening there come from /proc/net/unix, their holders from each
// process's descriptors. A process that has not bound yet, or that found the
// path served by another and is on its way out, is left out.
std::vector<pid_t> listening_at(const std::vector<pid_t>& pids, const std::filesystem::path& socket);

// The process's resident memory (VmRSS) in bytes; nothing when it is gone.
std::optional<std::size_t> resident_bytes(pid_t pid);

// Ends each of `pids` (SIGTERM, SIGKILL after `grace`) and waits for it to
// go. They need not be children of this process. True when all are gone.
bool end_processes(const std::vector<pid_t>& pids, std::chrono::milliseconds grace = std::chrono::seconds(5));

}  // namespace vellmark::testing
