/*
 * Bech32 codec with the classic checksum. Decoding checks the length, the byte range and the case,
 * splits the text at the last "1", maps each data character to a 5-bit value and verifies the
 * checksum. Encoding runs the same checksum state over the HRP and the data, then appends six
 * checksum characters. convert_bits regroups values between bit widths, and the _bytes forms wrap
 * encode and decode with an 8-to-5 or 5-to-8 regrouping. Intermediate value vectors, and partial
 * buffers on failure paths, are passed to wipe before they are dropped.
 */
#include "crypto/bech32.h"

#include "crypto/random.h"

#include <array>

namespace vellmark::crypto::bech32 {
namespace {

// The data alphabet: a value's character is kCharset[value], and kReverse inverts it. It holds no
// "1", so a "1" after the separator could only be a refused data character; the last "1" is
// therefore the only possible separator.
constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::size_t kChecksumLength = 6;

// Characters outside the alphabet map to -1. decode looks up only bytes already checked to lie in
// 33..126, so the index is always below 128.
constexpr std::array<std::int8_t, 128> make_reverse() {
  std::array<std::int8_t, 128> table{};
  table.fill(-1);
  for (std::int8_t i = 0; i < 32; ++i) table[static_cast<unsigned char>(kCharset[i])] = i;
  return table;
}
constexpr auto kReverse = make_reverse();

// One checksum step: the top 5 bits of the 30-bit state are taken out, the remaining 25 are
// shifted up by 5 with `value` XORed in, and each set top bit folds in its kGen entry.
std::uint32_t polymod_step(std::uint32_t chk, std::uint8_t value) {
  static constexpr std::uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                            0x2a1462b3};
  const std::uint32_t top = chk >> 25;
  chk = ((chk & 0x1ffffff) << 5) ^ value;
  for (int i = 0; i < 5; ++i) {
    if ((top >> i) & 1) chk ^= kGen[i];
  }
  return chk;
}

// The checksum state after the expanded HRP and `data`.
std::uint32_t polymod(std::string_view hrp, std::span<const std::uint8_t> data) {
  // The HRP is fed in two passes: first the high 3 bits of each byte, then a zero, then the low 5
  // bits of each byte. For "age", 'a' (97) contributes 3 in the first pass and 1 in the second.
  std::uint32_t chk = 1;
  for (char c : hrp) chk = polymod_step(chk, static_cast<std::uint8_t>(c) >> 5);
  chk = polymod_step(chk, 0);
  for (char c : hrp) chk = polymod_step(chk, static_cast<std::uint8_t>(c) & 31);
  for (std::uint8_t v : data) chk = polymod_step(chk, v);
  return chk;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// The texts are literals, so the returned views never dangle; the final return covers a value
// outside the listed enumerators.
std::string_view describe(DecodeError error) {
  switch (error) {
    case DecodeError::MixedCase: return "mixed case";
    case DecodeError::InvalidCharacter: return "invalid character";
    case DecodeError::NoSeparator: return "no separator";
    case DecodeError::EmptyHrp: return "empty human-readable part";
    case DecodeError::TooShort: return "data part too short";
    case DecodeError::TooLong: return "text too long";
    case DecodeError::BadChecksum: return "bad checksum";
    case DecodeError::InvalidPadding: return "invalid padding";
  }
  return "invalid Bech32";
}

std::expected<Decoded, DecodeError> decode(std::string_view text, std::size_t max_length) {
  if (text.size() > max_length) return std::unexpected(DecodeError::TooLong);
  bool has_lower = false, has_upper = false;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126) return std::unexpected(DecodeError::InvalidCharacter);
    has_lower |= (c >= 'a' && c <= 'z');
    has_upper |= (c >= 'A' && c <= 'Z');
  }
  if (has_lower && has_upper) return std::unexpected(DecodeError::MixedCase);

  const std::size_t sep = text.rfind('1');
  if (sep == std::string_view::npos) return std::unexpected(DecodeError::NoSeparator);
  if (sep == 0) return std::unexpected(DecodeError::EmptyHrp);
  // This is the length of the data part with the checksum included. Six characters is the minimum,
  // so an empty payload passes.
  if (text.size() - sep - 1 < kChecksumLength) return std::unexpected(DecodeError::TooShort);

  Decoded out;
  out.hrp.reserve(sep);
  // Uniform upper case is accepted. The HRP and the data are both lowered before use, so the
  // checksum is computed over the lower-case form.
  for (char c : text.substr(0, sep)) out.hrp += lower(c);
  std::vector<std::uint8_t> values;
  values.reserve(text.size() - sep - 1);
  for (char c : text.substr(sep + 1)) {
    const std::int8_t v = kReverse[static_cast<unsigned char>(lower(c))];
    if (v < 0) {
      wipe(values);
      return std::unexpected(DecodeError::InvalidCharacter);
    }
    values.push_back(static_cast<std::uint8_t>(v));
  }
  // A valid text leaves the state at exactly 1, the constant that encode XORs into its checksum.
  if (polymod(out.hrp, values) != 1) {
    wipe(values);
    return std::unexpected(DecodeError::BadChecksum);
  }
  values.resize(values.size() - kChecksumLength);
  out.data = std::move(values);
  return out;
}

std::string encode(std::string_view hrp, std::span<const std::uint8_t> data) {
  // Six zero steps make room for the checksum in the low 30 bits. The XOR with 1 makes decode's
  // polymod over data plus checksum come out at 1. The characters are emitted most significant 5
  // bits first.
  std::uint32_t chk = polymod(hrp, data);
  for (std::size_t i = 0; i < kChecksumLength; ++i) chk = polymod_step(chk, 0);
  chk ^= 1;
  std::string out;
  out.reserve(hrp.size() + 1 + data.size() + kChecksumLength);
  out.append(hrp);
  out += '1';
  // The mask keeps each character in the alphabet, even for a value of 32 or more.
  for (std::uint8_t v : data) out += kCharset[v & 31];
  for (std::size_t i = 0; i < kChecksumLength; ++i) {
    out += kCharset[(chk >> (5 * (kChecksumLength - 1 - i))) & 31];
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, DecodeError> convert_bits(
    std::span<const std::uint8_t> in, int from_bits, int to_bits, bool pad) {
  std::uint32_t acc = 0;
  int bits = 0;
  // acc holds the pending bits in its low `bits` positions, and higher bits from earlier shifts
  // are cut off by the max_value mask. Example, 8 to 5 on 32 bytes: 256 bits give 51 values with 1
  // bit left over, and pad emits that bit shifted up by 4 as a 52nd value.
  const std::uint32_t max_value = (1u << to_bits) - 1;
  std::vector<std::uint8_t> out;
  out.reserve((in.size() * from_bits + to_bits - 1) / to_bits);
  for (std::uint8_t v : in) {
    if ((v >> from_bits) != 0) {
      wipe(out);
      return std::unexpected(DecodeError::InvalidCharacter);
    }
    acc = (acc << from_bits) | v;
    bits += from_bits;
    while (bits >= to_bits) {
      bits -= to_bits;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & max_value));
    }
  }
  if (pad) {
    if (bits > 0) out.push_back(static_cast<std::uint8_t>((acc << (to_bits - bits)) & max_value));
  } else if (bits >= from_bits || ((acc << (to_bits - bits)) & max_value) != 0) {
    wipe(out);
    return std::unexpected(DecodeError::InvalidPadding);
  }
  return out;
}

std::string encode_bytes(std::string_view hrp, std::span<const std::uint8_t> bytes) {
  auto values = convert_bits(bytes, 8, 5, true);
  // With pad set and 8-bit input, every byte is below 256, so neither failure path can be taken.
  std::string out = encode(hrp, *values);  // padding conversion cannot fail
  wipe(*values);
  return out;
}

std::expected<Decoded, DecodeError> decode_bytes(std::string_view text, std::size_t max_length) {
  auto decoded = decode(text, max_length);
  if (!decoded) return decoded;
  // The values from decode are all below 32, so the only possible error here is InvalidPadding.
  // The 5-bit copy is wiped whether the regrouping succeeds or not.
  auto bytes = convert_bits(decoded->data, 5, 8, false);
  wipe(decoded->data);
  if (!bytes) return std::unexpected(bytes.error());
  decoded->data = std::move(*bytes);
  return decoded;
}

}  // namespace vellmark::crypto::bech32
