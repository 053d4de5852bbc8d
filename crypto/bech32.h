#pragma once
// Bech32 with the classic checksum (constant 1, not Bech32m).
//
// A text is a human-readable part (HRP), the separator "1" (the last "1" in
// the text), the data characters and six checksum characters. Decoding
// refuses mixed case, any byte outside the HRP range (33..126) or the data
// alphabet (so a line end or blank anywhere fails), a missing HRP, a short
// data part and a bad checksum. The HRP is returned in lower case.
//
// The `_bytes` forms carry 8-bit bytes regrouped into 5-bit values, with the
// strict rule on the leftover bits (at most 4, all zero), as the age key
// texts use them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellmark::crypto::bech32 {

enum class DecodeError {
  MixedCase,
  InvalidCharacter,  // a byte outside the HRP range or the data alphabet
  NoSeparator,
  EmptyHrp,
  TooShort,          // fewer than six characters after the separator
  TooLong,           // longer than the caller's limit
  BadChecksum,
  InvalidPadding,    // `_bytes` forms: leftover bits not zero or more than 4
};

// A short description of the fault ("mixed case", "bad checksum", ...).
std::string_view describe(DecodeError error);

struct Decoded {
  std::string hrp;                 // lower case
  std::vector<std::uint8_t> data;  // 5-bit values, or bytes for decode_bytes
};

// The limit of the original definition; the age format lifts it.
inline constexpr std::size_t kMaxLength = 90;
inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// Decodes `text` into its HRP and 5-bit data values (checksum removed).
std::expected<Decoded, DecodeError> decode(std::string_view text,
                                           std::size_t max_length = kMaxLength);

// The lower-case text for `hrp` (lower case, characters 33..126) and the
// 5-bit values `data` (each below 32).
std::string encode(std::string_view hrp, std::span<const std::uint8_t> data);

// Regroups `in` from `from_bits`-bit to `to_bits`-bit values. With `pad` the
// last group is filled with zero bits; without, leftover bits must be fewer
// than `from_bits` and zero, else there is no result.
std::expected<std::vector<std::uint8_t>, DecodeError> convert_bits(
    std::span<const std::uint8_t> in, int from_bits, int to_bits, bool pad);

// encode() of `bytes` regrouped into 5-bit values.
std::string encode_bytes(std::string_view hrp, std::span<const std::uint8_t> bytes);

// decode() whose data is regrouped back into bytes.
std::expected<Decoded, DecodeError> decode_bytes(std::string_view text,
                                                 std::size_t max_length = kMaxLength);

}  // namespace vellmark::crypto::bech32
