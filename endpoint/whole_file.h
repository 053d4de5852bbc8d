#pragma once
// Local files that are read whole and replaced whole: the key store's slots
// and the blocker's hosts file.
//
//   open_for_reading(path, link)  opens a file for reading without waiting
//                                 on it: O_NONBLOCK, so a FIFO at the path
//                                 does not block open(2) until a writer
//                                 comes, and a file-type check, so a FIFO,
//                                 a device, a socket or a folder fails at
//                                 once with "not a regular file" instead
//                                 of blocking or feeding read(2)
//                                 endlessly. No value when nothing is at
//                                 the path.
//   TempFile                      removes a temporary file unless it took
//                                 its final name, so a failed write leaves
//                                 no partial copy behind.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>

#include "endpoint/endpoint_error.h"
#include "endpoint/unique_fd.h"

namespace vellmark::endpoint::whole_file {

// Whether a link at the path's last component is followed.
enum class FinalLink { Follow, Refuse };

struct OpenFile {
  UniqueFd fd;
  struct stat status {};  // from fstat of `fd`: size, mode and owner
};

// The open file; no value when the path does not exist. Otherwise the
// errno failure of open(2) or fstat(2) (ELOOP for a refused link), or the
// custom IoError "not a regular file".
std::expected<std::optional<OpenFile>, IoError> open_for_reading(const std::filesystem::path& path, FinalLink link);

class TempFile {
 public:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // The file now has its final name: nothing to remove.
  void renamed() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

}  // namespace vellmark::endpoint::whole_file
