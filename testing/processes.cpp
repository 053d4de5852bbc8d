/*
 * Inspects /proc to find processes by executable and exact environment entry, skipping zombies. It
 * narrows those to the ones holding a listening Unix socket at a path by matching inodes from
 * /proc/net/unix against each process's descriptor links. It also reads VmRSS. `end_processes`
 * escalates from SIGTERM to SIGKILL and waits through `wait_for_exit`, which works for
 * non-children.
 */
#include "testing/processes.h"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "testing/files.h"
#include "testing/run_program.h"

namespace vellmark::testing {
namespace {

namespace fs = std::filesystem;

bool is_zombie(const fs::path& proc) {
  const auto stat = read_file(proc / "stat");
  if (!stat) return true;  // gone
  // "pid (comm) S ...": the state follows the last ')'.
  const auto close = stat->rfind(')');
  // `rfind` is used because the command name may itself contain ')'. A stat line too short to hold
  // a state is treated like a zombie.
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] == 'Z';
}

bool environment_holds(const std::string& block, std::string_view entry) {
  std::size_t at = 0;
  while (at < block.size()) {
    const std::size_t end = std::min(block.find('\0', at), block.size());
    // Whole entries are compared, so "A=1" does not match "A=10". The last entry is still found
    // without a trailing NUL, because `min` caps `npos` at the size.
    if (std::string_view(block).substr(at, end - at) == entry) return true;
    at = end + 1;
  }
  return false;
}

// The inodes of the listening Unix sockets bound at `socket`. A line of
// /proc/net/unix: "Num RefCount Protocol Flags Type St Inode Path", where
// flag 00010000 marks a listening socket and the path (which may hold
// blanks) runs to the end of the line.
std::vector<std::string> listening_inodes(const fs::path& socket) {
  constexpr unsigned long kListening = 0x10000;
  std::vector<std::string> inodes;
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode;
    // Lines with fewer than seven fields are skipped. Unbound sockets reach the path read with an
    // empty path, which matches no socket.
    if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode)) continue;
    std::string path;
    std::getline(fields >> std::ws, path);
    if ((std::stoul(flags, nullptr, 16) & kListening) != 0 && path == socket.string()) inodes.push_back(inode);
  }
  return inodes;
}

bool holds_any(pid_t pid, const std::vector<std::string>& inodes) {
  std::error_code ec;
  // An fd directory that is gone or unreadable leaves `ec` set and the loop empty, giving false.
  // An unreadable link yields an empty target that matches nothing.
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code unreadable;
    const std::string target = fs::read_symlink(fd.path(), unreadable).string();
    for (const auto& inode : inodes) {
      if (target == "socket:[" + inode + "]") return true;
    }
  }
  return false;
}

}  // namespace

std::vector<pid_t> listening_at(const std::vector<pid_t>& pids, const fs::path& socket) {
  const auto inodes = listening_inodes(socket);
  std::vector<pid_t> out;
  // Returns early when nothing listens there, so no fd directory is read.
  if (inodes.empty()) return out;
  std::ranges::copy_if(pids, std::back_inserter(out), [&](pid_t pid) { return holds_any(pid, inodes); });
  return out;
}

std::vector<pid_t> processes_with_environment(const fs::path& program, std::string_view name_value) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code unreadable;
    // An unreadable exe link yields an empty path, which never equals `program`.
    if (fs::read_symlink(entry.path() / "exe", unreadable) != program) continue;
    const auto environ = read_file(entry.path() / "environ");
    if (!environ || !environment_holds(*environ, name_value) || is_zombie(entry.path())) continue;
    out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

std::optional<std::size_t> resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // `stoull` skips the blanks after "VmRSS:" and stops at " kB". For example, 1234 kB gives
    // 1,263,616 bytes.
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;  // "VmRSS:   1234 kB"
  }
  return std::nullopt;
}

bool end_processes(const std::vector<pid_t>& pids, std::chrono::milliseconds grace) {
  bool all = true;
  for (const pid_t pid : pids) {
    if (::kill(pid, SIGTERM) != 0) continue;  // already gone
    // Its end shows even when another process reaps it.
    if (wait_for_exit(pid, grace)) continue;
    ::kill(pid, SIGKILL);
    // The wait is evaluated first, so each remaining pid is still waited on after one has failed.
    all = wait_for_exit(pid, grace) && all;
  }
  return all;
}

}  // namespace vellmark::testing
