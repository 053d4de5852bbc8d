#include "crypto/base64.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace vellmark::crypto::base64 {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t kInvalid = 0xff;
constexpr std::uint8_t kPad = 0xfe;

// Maps a text byte to its 6-bit value; kInvalid and kPad have the top bits
// set, so one OR over a group tells whether all four were alphabet bytes.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  table['='] = kPad;
  return table;
}
constexpr auto kDecode = make_decode_table();

std::uint8_t value_of(char c) { return kDecode[static_cast<unsigned char>(c)]; }

DecodeError fault_at(std::string_view text, std::size_t offset) {
  const auto byte = static_cast<std::uint8_t>(text[offset]);
  if (value_of(text[offset]) == kPad) return {DecodeError::Kind::InvalidPadding, offset, byte};
  return {DecodeError::Kind::InvalidCharacter, offset, byte};
}

// The first byte of text[from, from + count) that is not in the alphabet.
DecodeError first_fault(std::string_view text, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + count; ++i) {
    if (value_of(text[i]) >= 64) return fault_at(text, i);
  }
  return {DecodeError::Kind::InvalidCharacter, from, 0};  // not reached
}

// Writes the full three-byte groups of `bytes` as text to `out`; returns the
// position after the last character written.
char* encode_groups(const std::uint8_t* in, std::size_t groups, char* out) {
  for (std::size_t g = 0; g < groups; ++g, in += 3) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = kAlphabet[v & 63];
  }
  return out;
}

// Writes the text of the 1 or 2 bytes left after the full groups; `pad`
// completes the group with "=".
char* encode_tail(const std::uint8_t* in, std::size_t left, bool pad, char* out) {
  if (left == 0) return out;
  const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (left == 2 ? std::uint32_t{in[1]} << 8 : 0);
  *out++ = kAlphabet[(v >> 18) & 63];
  *out++ = kAlphabet[(v >> 12) & 63];
  if (left == 2) {
    *out++ = kAlphabet[(v >> 6) & 63];
  } else if (pad) {
    *out++ = '=';
  }
  if (pad) *out++ = '=';
  return out;
}

// Decodes the full four-character groups of text[0, groups * 4).
std::expected<void, DecodeError> decode_groups(std::string_view text, std::size_t groups,
                                               std::uint8_t* out) {
  const char* in = text.data();
  for (std::size_t g = 0; g < groups; ++g, in += 4) {
    const std::uint8_t a = value_of(in[0]), b = value_of(in[1]), c = value_of(in[2]),
                       d = value_of(in[3]);
    if ((a | b | c | d) & 0xc0) return std::unexpected(first_fault(text, g * 4, 4));
    const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) |
                            (std::uint32_t{c} << 6) | d;
    *out++ = static_cast<std::uint8_t>(v >> 16);
    *out++ = static_cast<std::uint8_t>(v >> 8);
    *out++ = static_cast<std::uint8_t>(v);
  }
  return {};
}

// Decodes a final group of 2 or 3 alphabet characters at text[at, at + count)
// into count - 1 bytes; the bits below the last byte must be zero.
std::expected<void, DecodeError> decode_tail(std::string_view text, std::size_t at,
                                             std::size_t count, std::uint8_t* out) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t x = value_of(text[at + i]);
    if (x >= 64) return std::unexpected(fault_at(text, at + i));
    v = (v << 6) | x;
  }
  const std::size_t last = at + count - 1;
  if (count == 2) {
    if (v & 0x0f) return std::unexpected(DecodeError{DecodeError::Kind::TrailingBits, last, 0});
    out[0] = static_cast<std::uint8_t>(v >> 4);
  } else {
    if (v & 0x03) return std::unexpected(DecodeError{DecodeError::Kind::TrailingBits, last, 0});
    out[0] = static_cast<std::uint8_t>(v >> 10);
    out[1] = static_cast<std::uint8_t>(v >> 2);
  }
  return {};
}

DecodeError length_fault(std::string_view text) {
  return {DecodeError::Kind::InvalidLength, text.size(), 0};
}

// Number of "=" that end a padded text whose length is a multiple of 4.
std::size_t padding_of(std::string_view text) {
  if (text.empty() || text.back() != '=') return 0;
  return text[text.size() - 2] == '=' ? 2 : 1;
}

}  // namespace

std::string DecodeError::message() const {
  switch (kind) {
    case Kind::InvalidLength:
      return fmt::format("invalid length {}", offset);
    case Kind::InvalidCharacter:
      return fmt::format("invalid character 0x{:02x} at offset {}", byte, offset);
    case Kind::InvalidPadding:
      return fmt::format("invalid padding at offset {}", offset);
    case Kind::TrailingBits:
      return fmt::format("non-zero trailing bits at offset {}", offset);
    case Kind::OutputTooSmall:
      return "output buffer too small";
  }
  return "invalid base64";
}

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  encode_append(bytes, out);
  return out;
}

std::string encode(std::string_view bytes) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void encode_append(std::span<const std::uint8_t> bytes, std::string& out) {
  // Encoded in blocks through a small buffer that stays in cache: cheaper
  // than resize()'s zero fill of the whole text, and libstdc++ 12's
  // resize_and_overwrite miscounts the size of a non-empty string.
  constexpr std::size_t kBlockGroups = 1024;
  char block[kBlockGroups * 4];
  out.reserve(out.size() + encoded_size(bytes.size()));
  const std::size_t groups = bytes.size() / 3;
  for (std::size_t done = 0; done < groups;) {
    const std::size_t n = std::min(groups - done, kBlockGroups);
    char* end = encode_groups(bytes.data() + done * 3, n, block);
    out.append(block, end);
    done += n;
  }
  char* end = encode_tail(bytes.data() + groups * 3, bytes.size() - groups * 3, true, block);
  out.append(block, end);
}

std::size_t decoded_size(std::string_view text) {
  const std::size_t full = (text.size() + 3) / 4 * 3;
  return text.size() % 4 == 0 ? full - padding_of(text) : full;
}

std::expected<std::size_t, DecodeError> decode_into(std::string_view text,
                                                   std::span<std::uint8_t> out) {
  if (text.size() % 4 != 0) return std::unexpected(length_fault(text));
  if (text.empty()) return 0;
  const std::size_t size = decoded_size(text);
  if (out.size() < size) return std::unexpected(DecodeError{DecodeError::Kind::OutputTooSmall});
  const std::size_t pad = padding_of(text);
  const std::size_t groups = text.size() / 4 - (pad ? 1 : 0);
  if (auto r = decode_groups(text, groups, out.data()); !r) return std::unexpected(r.error());
  if (pad) {
    const std::size_t at = groups * 4;
    if (auto r = decode_tail(text, at, 4 - pad, out.data() + groups * 3); !r) {
      return std::unexpected(r.error());
    }
  }
  return size;
}

std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text) {
  std::vector<std::uint8_t> out(decoded_size(text));
  auto written = decode_into(text, out);
  if (!written) return std::unexpected(written.error());
  return out;
}

std::string encode_unpadded(std::span<const std::uint8_t> bytes) {
  std::string out(encoded_size_unpadded(bytes.size()), '\0');
  const std::size_t groups = bytes.size() / 3;
  char* end = encode_groups(bytes.data(), groups, out.data());
  encode_tail(bytes.data() + groups * 3, bytes.size() - groups * 3, false, end);
  return out;
}

namespace {

std::size_t decoded_size_unpadded(std::size_t text_size) { return text_size * 3 / 4; }

std::expected<void, DecodeError> decode_unpadded_to(std::string_view text, std::uint8_t* out) {
  const std::size_t groups = text.size() / 4;
  if (auto r = decode_groups(text, groups, out); !r) return r;
  const std::size_t left = text.size() % 4;
  if (left == 0) return {};
  return decode_tail(text, groups * 4, left, out + groups * 3);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, DecodeError> decode_unpadded(std::string_view text) {
  if (text.size() % 4 == 1) return std::unexpected(length_fault(text));
  std::vector<std::uint8_t> out(decoded_size_unpadded(text.size()));
  if (auto r = decode_unpadded_to(text, out.data()); !r) return std::unexpected(r.error());
  return out;
}

std::expected<void, DecodeError> decode_unpadded_exact(std::string_view text,
                                                      std::span<std::uint8_t> out) {
  if (text.size() % 4 == 1 || decoded_size_unpadded(text.size()) != out.size()) {
    return std::unexpected(length_fault(text));
  }
  return decode_unpadded_to(text, out.data());
}

}  // namespace vellmark::crypto::base64
