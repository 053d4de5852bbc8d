#pragma once
// A ScopedTestEnv whose folders lie on tmpfs (/dev/shm) when the machine has
// one. The state store flushes every commit to disk, which costs milliseconds
// per statement on a real disk; on tmpfs the flush is free and the tests
// check the same behaviour.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "endpoint/runtime/blocking.h"
#include "endpoint/storage.h"
#include "testing/test_env.h"

namespace vellmark::endpoint {

class TmpdirOnTmpfs {
 public:
  TmpdirOnTmpfs() {
    if (const char* v = std::getenv("TMPDIR")) saved_ = v;
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec)) setenv("TMPDIR", "/dev/shm", 1);
  }
  ~TmpdirOnTmpfs() {
    if (saved_) {
      setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  TmpdirOnTmpfs(const TmpdirOnTmpfs&) = delete;
  TmpdirOnTmpfs& operator=(const TmpdirOnTmpfs&) = delete;

 private:
  std::optional<std::string> saved_;
};

class StoreTestEnv : private TmpdirOnTmpfs, public testing::ScopedTestEnv {
 public:
  // Opens data_dir()/file_name, creating it with its schema, its awaitable
  // operations run on `blocking`; throws with the store's message when it
  // cannot be opened.
  storage::Storage open_store(std::string_view file_name) {
    auto db = storage::storage_open_blocking(blocking, file_name);
    if (!db) throw std::runtime_error(db.error().display());
    return std::move(*db);
  }

  // Runs the stores' awaitable operations.
  runtime::BlockingPool blocking;
};

}  // namespace vellmark::endpoint
