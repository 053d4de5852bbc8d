#pragma once
// UUIDs: random (version 4) generation, reading the four usual text forms and
// writing the canonical one.
//
// Text forms read (hexadecimal digits in either letter case):
//   hyphenated  67e55044-10b1-426f-9247-bb680e5fe0c8
//   simple      67e5504410b1426f9247bb680e5fe0c8
//   braced      {67e55044-10b1-426f-9247-bb680e5fe0c8}
//   URN         urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8
// Text written: always the hyphenated form, 36 lower-case characters.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vellmark::endpoint::uuid {

struct Uuid {
  // The 16 bytes in the standard (big-endian, RFC 9562) order.
  std::array<std::uint8_t, 16> bytes{};

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// A fresh random version 4 (variant RFC 9562) UUID; the process ends with a
// message when the system's random source fails.
Uuid generate_v4();

// Reads any of the four text forms. On failure the error says what is wrong,
// e.g. "invalid character 'g' at position 3" or "invalid length 35".
std::expected<Uuid, std::string> parse(std::string_view text);

// The hyphenated lower-case form (36 characters).
std::string to_string(const Uuid& id);

}  // namespace vellmark::endpoint::uuid
