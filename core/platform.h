#pragma once
// The name of this build's platform, as the control plane and the update
// server know it.

#include <string_view>

namespace vellmark::core {

inline constexpr std::string_view kPlatform = "linux-x86_64";

}  // namespace vellmark::core
