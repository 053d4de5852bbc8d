#pragma once
// Random bytes from the operating system's source, and wiping of buffers
// that held secrets.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vellmark::crypto {

// Fills `out` from the system's random source. Returns false when the source
// fails (callers decide whether that is fatal).
[[nodiscard]] bool fill_random(std::span<std::uint8_t> out);

// N random bytes; the process ends with a message when the source fails,
// as the callers that use this form require.
template <std::size_t N>
std::array<std::uint8_t, N> random_array();
std::vector<std::uint8_t> random_bytes(std::size_t n);

// Overwrites the memory with zeros in a way the compiler does not elide.
void wipe(std::span<std::uint8_t> bytes);
void wipe(std::string& text);
void wipe(std::vector<std::uint8_t>& bytes);

// Lower-case hexadecimal text of the bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);

// --- implementation of the template ---
[[noreturn]] void random_source_failed();

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out{};
  if (!fill_random(out)) random_source_failed();
  return out;
}

}  // namespace vellmark::crypto
