#pragma once
// Shared helpers of the runtime tests.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "endpoint/runtime/runtime.h"
#include "endpoint/runtime/timer.h"

namespace vellmark::endpoint::runtime::test {

using namespace std::chrono_literals;

// A multi-threaded runtime with a few workers, so that tasks really run in
// parallel (and ThreadSanitizer sees it).
inline std::unique_ptr<Runtime> make_runtime(std::size_t workers = 4) {
  auto rt = Runtime::multi_thread(workers);
  if (!rt) throw std::runtime_error(rt.error().one_line());
  return std::move(*rt);
}

// A bound only a hang reaches, however loaded the machine: what should
// happen at once, or after a few milliseconds, is waited for this long.
inline constexpr auto kHang = 30s;
inline constexpr long kHangMs = 30000;

// Time since `start` in milliseconds.
inline long elapsed_ms(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace vellmark::endpoint::runtime::test
