#pragma once
// The program's version, as logged at start and compared by the update check.

#include <string_view>

namespace vellmark::core {

inline constexpr std::string_view kVersion = "0.0.57";

}  // namespace vellmark::core
