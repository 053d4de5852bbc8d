#pragma once
// Whole-file reads and writes for tests.
//
//   read_file(path)          the file's bytes; nothing when it cannot be opened
//   write_file(path, bytes)  creates the missing parent folders, then the
//                            file (truncating one that exists)

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace vellmark::testing {

inline std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace vellmark::testing
