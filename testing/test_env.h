#pragma once
// ScopedTestEnv: gives one test its own folders and a clean environment, so
// that no test touches this machine's state, logs, hosts file or policies.
//
// On construction it clears every VL_* variable, NOTIFY_SOCKET and the proxy
// variables, creates a fresh temporary root and points the system's folder
// variables into it; on destruction it restores the environment and removes
// the root.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vellmark::testing {

class ScopedTestEnv {
 public:
  ScopedTestEnv();
  ~ScopedTestEnv();
  ScopedTestEnv(const ScopedTestEnv&) = delete;
  ScopedTestEnv& operator=(const ScopedTestEnv&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path state_dir() const { return root_ / "state"; }     // VL_STATE_DIR
  std::filesystem::path xdg_data_home() const { return root_ / "xdg"; }   // XDG_DATA_HOME
  std::filesystem::path data_dir() const { return root_ / "xdg/vellmark/data"; }
  std::filesystem::path log_dir() const { return root_ / "logs"; }        // VL_LOG_DIR
  std::filesystem::path debug_dir() const { return root_ / "debug"; }     // VL_DEBUG_DIR
  std::filesystem::path hosts_file() const { return root_ / "hosts"; }    // VL_HOSTS_FILE
  std::filesystem::path policy_root() const { return root_ / "policy"; }  // VL_BROWSER_POLICY_ROOT
  std::filesystem::path socket_path() const { return root_ / "run/helper.sock"; }  // VL_HELPER_SOCKET_PATH

  // Sets (or, with nullopt, unsets) a variable for the rest of this test.
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  void remember(const std::string& name);

  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vellmark::testing
