#pragma once
// Word-at-a-time tests over eight bytes of JSON text, shared by the reader and
// the writer to skip long plain runs of a string (a screenshot's base64).
// Each byte is one lane of a 64-bit word; the tests may flag a lane above a
// flagged one, never miss one, so a flagged word is looked at byte by byte.

#include <cstdint>
#include <cstring>

namespace vellmark::endpoint::json::detail {

// Lanes of the eight bytes at `p` that are '"', '\', or below U+0020
// (non-zero when any is).
inline std::uint64_t escape_lanes(const char* p, std::uint64_t& word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  std::memcpy(&word, p, sizeof word);
  const auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
  return below_space | has_zero_byte(word ^ (kOnes * '"')) | has_zero_byte(word ^ (kOnes * '\\'));
}

// True when none of the eight bytes at `p` needs escaping when written.
inline bool needs_no_escape(const char* p) {
  std::uint64_t word;
  return escape_lanes(p, word) == 0;
}

// True when the eight bytes at `p` are plain ASCII a reader can copy as they
// are: no escape, no control character, no byte above 0x7F.
inline bool is_plain_ascii_word(const char* p) {
  std::uint64_t word;
  const std::uint64_t lanes = escape_lanes(p, word);
  return (lanes | (word & 0x8080808080808080ull)) == 0;
}

}  // namespace vellmark::endpoint::json::detail
