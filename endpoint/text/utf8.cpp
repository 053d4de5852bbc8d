/*
 * Validates and decodes UTF-8 through one routine, check_sequence, which returns either the length
 * of the sequence at an index or how many bytes make up the fault there. check_utf8, decode_utf8,
 * utf8_lossy, sequence_at and trim_unicode_white_space walk the input with it and differ in what
 * they do on a fault: report it, give up, insert U+FFFD, return nothing, or stop trimming.
 * decode_at only ever sees sequences that were already accepted.
 */
#include "endpoint/text/utf8.h"

#include <fmt/format.h>

#include <cstdlib>

namespace vellmark::endpoint::text {
namespace {

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Length of the sequence starting at bytes[i] when it is valid, or the fault.
// Follows the "maximal subpart" rule: the error length counts the bytes that
// could still have begun a valid sequence.
struct SequenceCheck {
  std::size_t length = 0;  // valid sequence length, 0 on fault
  std::optional<std::size_t> error_len;
};

SequenceCheck check_sequence(std::span<const std::uint8_t> bytes, std::size_t i) {
  const std::uint8_t first = bytes[i];
  if (first < 0x80) return {1, {}};
  std::size_t width = 0;
  // Four leads narrow the second byte: E0 needs A0 to BF (no overlong forms), ED stops at 9F (no
  // surrogates), F0 needs 90 and up (no overlong forms), and F4 stops at 8F (nothing above
  // U+10FFFF). Later bytes only need to be continuation bytes.
  std::uint8_t second_lo = 0x80, second_hi = 0xBF;
  if (first >= 0xC2 && first <= 0xDF) {
    width = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    width = 3;
    if (first == 0xE0) second_lo = 0xA0;
    if (first == 0xED) second_hi = 0x9F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    width = 4;
    if (first == 0xF0) second_lo = 0x90;
    if (first == 0xF4) second_hi = 0x8F;
  } else {
    // C0, C1, F5 to FF and lone continuation bytes can never begin a sequence, so the fault is
    // that one byte.
    return {0, 1};
  }
  for (std::size_t k = 1; k < width; ++k) {
    // Running off the end gives no error length, which callers read as truncated input rather than
    // invalid input.
    if (i + k >= bytes.size()) return {0, std::nullopt};
    const std::uint8_t b = bytes[i + k];
    const bool fits = k == 1 ? (b >= second_lo && b <= second_hi) : is_continuation(b);
    // k counts the lead byte plus the follow-up bytes that fitted, so a bad third byte gives an
    // error length of 2.
    if (!fits) return {0, k};
  }
  return {width, {}};
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Decodes the valid sequence of `length` bytes at s[i].
char32_t decode_at(std::string_view s, std::size_t i, std::size_t length) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<std::uint8_t>(s[i + k])); };
  switch (length) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

std::string Utf8Error::message() const {
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::expected<void, Utf8Error> check_utf8(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII runs are the common case (JSON, base64).
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    const SequenceCheck seq = check_sequence(bytes, i);
    if (seq.length == 0) return std::unexpected(Utf8Error{i, seq.error_len});
    i += seq.length;
  }
  return {};
}

std::expected<void, Utf8Error> check_utf8(std::string_view bytes) { return check_utf8(as_bytes(bytes)); }

bool is_utf8(std::string_view bytes) { return check_utf8(bytes).has_value(); }

std::optional<std::u32string> decode_utf8(std::string_view s) {
  const auto bytes = as_bytes(s);
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const SequenceCheck seq = check_sequence(bytes, i);
    if (seq.length == 0) return std::nullopt;
    out.push_back(decode_at(s, i, seq.length));
    i += seq.length;
  }
  return out;
}

std::string utf8_lossy(std::string_view s) {
  const auto bytes = as_bytes(s);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const SequenceCheck seq = check_sequence(bytes, i);
    if (seq.length > 0) {
      out.append(s.substr(i, seq.length));
      i += seq.length;
    } else {
      out += "\xEF\xBF\xBD";
      // With no error length the input ended inside a sequence, so all the rest is consumed by one
      // U+FFFD.
      i += seq.error_len.value_or(bytes.size() - i);
    }
  }
  return out;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::optional<Sequence> sequence_at(std::string_view bytes, std::size_t at) {
  const SequenceCheck seq = check_sequence(as_bytes(bytes), at);
  if (seq.length == 0) return std::nullopt;
  return Sequence{decode_at(bytes, at, seq.length), seq.length};
}

std::string_view trim_unicode_white_space(std::string_view s) {
  const auto bytes = as_bytes(s);
  std::size_t begin = 0;
  while (begin < bytes.size()) {
    const SequenceCheck seq = check_sequence(bytes, begin);
    if (seq.length == 0 || !is_unicode_white_space(decode_at(s, begin, seq.length))) break;
    begin += seq.length;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && is_continuation(bytes[start])) --start;
    const SequenceCheck seq = check_sequence(bytes.subspan(0, end), start);
    if (seq.length != end - start || !is_unicode_white_space(decode_at(s, start, seq.length))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace vellmark::endpoint::text
