/*
 * Makes a fresh folder with mode 0755 under the temporary directory when that directory and each
 * folder above it let others search them, and under /tmp otherwise. SharedFolder creates the
 * folder when it is built and deletes it, ignoring errors, when it is destroyed.
 */
#include "testing/shared_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace vellmark::testing {
namespace {

namespace fs = std::filesystem;

// True when `folder` and every folder above it let others search them.
bool others_reach(const fs::path& folder) {
  // Walks from the absolute path up to the root, for example /var/tmp, then /var, then /. The root
  // check ends the loop because the root is its own parent.
  for (fs::path p = fs::absolute(folder); ; p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IXOTH) == 0) return false;
    if (p == p.root_path()) return true;
  }
}

fs::path make_shared_folder() {
  const fs::path tmpdir = fs::temp_directory_path();
  const fs::path base = others_reach(tmpdir) ? tmpdir : fs::path("/tmp");
  std::string pattern = (base / "vellmark-shared-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  // mkdtemp creates the folder for its owner only, so other users could not enter it without this
  // chmod.
  if (::chmod(pattern.c_str(), 0755) != 0) throw std::system_error(errno, std::generic_category(), "chmod");
  return pattern;
}

}  // namespace

SharedFolder::SharedFolder() : path_(make_shared_folder()) {}

SharedFolder::~SharedFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

fs::path SharedFolder::program(const fs::path& program, const std::string& name) const {
  const fs::path target = path_ / name;
  fs::copy_file(program, target);
  fs::permissions(target, fs::perms(0755));
  return target;
}

}  // namespace vellmark::testing
