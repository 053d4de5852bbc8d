/*
 * Parses, prints and generates UUIDs. parse strips a URN prefix or braces, remembers how many
 * characters it removed, and passes the remaining 32 or 36 characters to read_digits, which fills
 * the 16 bytes nibble by nibble and reports positions in the whole input. to_string writes the
 * bytes back as lower-case hex, with hyphens before bytes 4, 6, 8 and 10.
 */
#include "endpoint/uuid.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "crypto/random.h"
#include "endpoint/text/hex.h"

namespace vellmark::endpoint::uuid {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
// Positions of the hyphens in the 36-character form.
constexpr std::array<std::size_t, 4> kHyphens = {8, 13, 18, 23};

std::string describe_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (std::isprint(byte)) return fmt::format("'{}'", c);
  return fmt::format("0x{:02x}", byte);
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Only the text is lower-cased, so the prefix must already be lower case, as kUrnPrefix is.
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// Reads 32 hex digits from `digits`, skipping the hyphens at `hyphens`
// (none for the simple form). `offset` is where `digits` starts in the
// caller's text, so positions in messages refer to the whole input.
std::expected<Uuid, std::string> read_digits(std::string_view digits, bool hyphenated,
                                             std::size_t offset) {
  Uuid id;
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const char c = digits[i];
    const bool hyphen_slot =
        hyphenated && std::find(kHyphens.begin(), kHyphens.end(), i) != kHyphens.end();
    if (hyphen_slot) {
      if (c != '-') {
        return std::unexpected(fmt::format("expected '-' at position {}, found {}", offset + i,
                                           describe_char(c)));
      }
      continue;
    }
    const int v = text::hex_digit_value(c);
    if (v < 0) {
      return std::unexpected(
          fmt::format("invalid character {} at position {}", describe_char(c), offset + i));
    }
    auto& byte = id.bytes[nibble / 2];
    // An even nibble sets the high half and overwrites the byte, and an odd nibble ORs into the
    // low half, so "67" gives 0x60 and then 0x67.
    byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? v << 4 : byte | v);
    ++nibble;
  }
  return id;
}

}  // namespace

Uuid generate_v4() {
  Uuid id{crypto::random_array<16>()};
  // Keeps the low four bits of byte 6 and forces its high nibble to 4.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);  // version 4
  // Forces the top two bits of byte 8 to binary 10.
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);  // RFC variant
  return id;
}

std::expected<Uuid, std::string> parse(std::string_view text) {
  std::size_t offset = 0;
  std::string_view body = text;
  if (starts_with_ignoring_case(body, kUrnPrefix)) {
    offset = kUrnPrefix.size();
    body.remove_prefix(offset);
  } else if (!body.empty() && body.front() == '{') {
    if (body.size() != 38 || body.back() != '}') {
      return std::unexpected(fmt::format("invalid braced form of length {}", text.size()));
    }
    offset = 1;
    body = body.substr(1, 36);
  }
  if (body.size() == 36) return read_digits(body, true, offset);
  // The simple form is read only when nothing was stripped, so "urn:uuid:" followed by 32 digits
  // falls through and reports the full length, 41.
  if (body.size() == 32 && offset == 0) return read_digits(body, false, 0);
  return std::unexpected(fmt::format("invalid length {}", text.size()));
}

std::string to_string(const Uuid& id) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id.bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[id.bytes[i] >> 4];
    out += digits[id.bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace vellmark::endpoint::uuid
