#pragma once
// SharedFolder: a fresh folder that every user of the machine can reach, for
// tests that run a process as another user (the helper started as the
// session's user, a stranger knocking at a socket). A test's own folders lie
// under TMPDIR and the build tree may lie in a private home; neither need be
// reachable by anyone else.
//
// The folder has mode 0755 and lies under TMPDIR when every folder above it
// lets others through, else under /tmp. It is removed, with all it holds,
// when the SharedFolder goes.

#include <filesystem>
#include <string>

namespace vellmark::testing {

class SharedFolder {
 public:
  // Throws std::system_error when no folder can be made.
  SharedFolder();
  ~SharedFolder();
  SharedFolder(const SharedFolder&) = delete;
  SharedFolder& operator=(const SharedFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // A copy of `program` in this folder, named `name`, that others may run
  // (mode 0755). Throws std::filesystem::filesystem_error on failure.
  std::filesystem::path program(const std::filesystem::path& program, const std::string& name) const;

 private:
  std::filesystem::path path_;
};

}  // namespace vellmark::testing
