/*
 * Gives each test a fresh temporary root with xdg, logs, debug, policy and run folders, clears
 * inherited VL_* and proxy variables, and points the program's path variables into the root. Every
 * change goes through set, which records a variable's prior value before its first change, so the
 * destructor can put each variable back before it deletes the root.
 */
#include "testing/test_env.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

extern char** environ;

namespace vellmark::testing {
namespace {

std::optional<std::string> current(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> variables_to_clear() {
  std::vector<std::string> names = {"NOTIFY_SOCKET", "http_proxy", "HTTP_PROXY",
                                    "https_proxy",   "HTTPS_PROXY", "all_proxy",
                                    "ALL_PROXY",     "no_proxy",    "NO_PROXY",
                                    "REQUEST_METHOD", "NO_COLOR"};
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // Keeps the name up to the first '='; an entry without one is taken whole.
    if (entry.rfind("VL_", 0) == 0) names.push_back(entry.substr(0, entry.find('=')));
  }
  return names;
}

std::filesystem::path make_temp_root() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vellmark-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  return pattern;
}

}  // namespace

ScopedTestEnv::ScopedTestEnv() : root_(make_temp_root()) {
  // variables_to_clear returns a finished list before any unsetenv runs, so environ is not changed
  // while it is being scanned.
  for (const auto& name : variables_to_clear()) set(name, std::nullopt);
  for (const char* sub : {"xdg", "logs", "debug", "policy", "run"}) {
    std::filesystem::create_directories(root_ / sub);
  }
  // owner_all replaces the mode, leaving the folder for the helper socket at 0700.
  std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
  set("VL_STATE_DIR", state_dir().string());
  set("XDG_DATA_HOME", xdg_data_home().string());
  set("VL_LOG_DIR", log_dir().string());
  set("VL_DEBUG_DIR", debug_dir().string());
  set("VL_HOSTS_FILE", hosts_file().string());
  set("VL_BROWSER_POLICY_ROOT", policy_root().string());
  set("VL_HELPER_SOCKET_PATH", socket_path().string());
}

ScopedTestEnv::~ScopedTestEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::error_code ignored;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(root_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Symlinks are skipped so the permission change cannot reach folders outside the root.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(root_, ignored);
}

void ScopedTestEnv::remember(const std::string& name) {
  // Only the first value is saved, so after several set calls the destructor still restores what
  // the variable held before the test.
  if (!saved_.contains(name)) saved_[name] = current(name);
}

void ScopedTestEnv::set(const std::string& name, const std::optional<std::string>& value) {
  remember(name);
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

}  // namespace vellmark::testing
