#pragma once
// BLAKE3 (unkeyed, 32-byte output) over the official C implementation,
// which picks the fastest code the CPU supports at run time.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vellmark::crypto::blake3 {

using Hash = std::array<std::uint8_t, 32>;

// The hash of `input` (any length, including empty).
Hash hash(std::span<const std::uint8_t> input);
Hash hash(std::string_view input);

}  // namespace vellmark::crypto::blake3
