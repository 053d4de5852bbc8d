#pragma once
// Base64 of RFC 4648 with the standard alphabet ("+" and "/"), strict.
//
// Two forms:
//   padded     "=" pads the last group to four characters; the length must
//              be a multiple of four. Used by the pipe, the LLM bodies, the
//              control-plane records and the request signature.
//   unpadded   no "=" at all; the last group has two or three characters.
//              Used inside the age format.
// Both decoders accept only the canonical text of some byte string: no line
// breaks or blanks, no character outside the alphabet, and no non-zero bits
// left over in the last character. Every text therefore decodes to exactly
// one byte string and every byte string has exactly one text.
//
// Large inputs (a screenshot PNG of several megabytes) are handled in one
// pass without temporaries: `encode_append` writes into the caller's string
// and `decode_into` into the caller's buffer.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellmark::crypto::base64 {

// A decoding fault: what was wrong and where (offset in the text).
struct DecodeError {
  enum class Kind {
    InvalidLength,    // padded text not a multiple of 4, or an unpadded
                      // text with a lone character in its last group
    InvalidCharacter, // a byte outside the alphabet (or "=" misplaced)
    InvalidPadding,   // padding missing, too much, or in the unpadded form
    TrailingBits,     // non-zero bits left over in the last character
    OutputTooSmall,   // decode_into: the caller's buffer is too short
  };
  Kind kind;
  std::size_t offset = 0;  // where the fault is (0 for length faults)
  std::uint8_t byte = 0;   // the offending byte for InvalidCharacter

  // A description for error texts, e.g. "invalid character 0x21 at offset 5".
  std::string message() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// ---- padded form ----

// Length of the padded text of `n` bytes.
constexpr std::size_t encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

// The padded text of `bytes`.
std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// Appends the padded text of `bytes` to `out`, growing it once.
void encode_append(std::span<const std::uint8_t> bytes, std::string& out);

// The number of bytes `text` decodes to when it is valid padded base64
// (derived from its length and trailing "="); an upper bound otherwise.
std::size_t decoded_size(std::string_view text);

// Decodes padded `text` into the start of `out`; returns the number of bytes
// written, or the fault. `out` needs decoded_size(text) bytes. On failure the
// contents of `out` are unspecified.
std::expected<std::size_t, DecodeError> decode_into(std::string_view text,
                                                   std::span<std::uint8_t> out);

// Decodes padded `text` into a new buffer, or the fault.
std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text);

// ---- unpadded form ----

// Length of the unpadded text of `n` bytes.
constexpr std::size_t encoded_size_unpadded(std::size_t n) { return (n * 4 + 2) / 3; }

// The unpadded text of `bytes`.
std::string encode_unpadded(std::span<const std::uint8_t> bytes);

// Decodes unpadded `text` (any "=" is refused), or the fault.
std::expected<std::vector<std::uint8_t>, DecodeError> decode_unpadded(std::string_view text);

// Decodes unpadded `text` into `out`, which must be exactly as long as the
// text decodes to; a text of any other decoded length is InvalidLength. For
// fixed-size fields (a 32-byte share, a 32-byte MAC) without an allocation.
std::expected<void, DecodeError> decode_unpadded_exact(std::string_view text,
                                                      std::span<std::uint8_t> out);

}  // namespace vellmark::crypto::base64
