#pragma once
// The endpoint library's data folder, where the SQLite state files lie.
//
// The folder is <local data home>/vellmark/data, where the local data home
// is $XDG_DATA_HOME when it holds an absolute path, else $HOME/.local/share,
// else the passwd entry's home + /.local/share. The root service's unit
// sets XDG_DATA_HOME=/var/lib, giving /var/lib/vellmark/data.

#include <expected>
#include <filesystem>

#include "endpoint/endpoint_error.h"

namespace vellmark::endpoint::paths {

// The data folder; creates nothing. When no home can be found the program
// ends with "no home directory available; endpoint requires a home to
// store data".
std::filesystem::path data_dir();

// Creates the data folder and its missing parents (no error when it exists).
// The data folder itself is made 0700: it holds the applied policy in clear.
std::expected<void, IoError> ensure_data_dir();

// Creates `dir` and its missing parents: the parents with the usual mode
// 0755 (less the umask), the folder `dir` names with `mode`, however it is
// spelt ("state/", "state/."). An existing `dir` is left as it is. Shared
// with the key store's state directory.
std::expected<void, IoError> create_dir_all(const std::filesystem::path& dir, unsigned mode);

}  // namespace vellmark::endpoint::paths
