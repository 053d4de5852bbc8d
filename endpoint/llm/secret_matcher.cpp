#include "endpoint/llm/secret_matcher.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "crypto/random.h"
#include "endpoint/text/hex.h"
#include "endpoint/text/utf8.h"

namespace vellmark::endpoint::llm {
namespace {

using Char = SecretMatcher::Char;

constexpr std::size_t kInside = static_cast<std::size_t>(-1);

constexpr std::array<std::int8_t, 256> kHexValues = [] {
  std::array<std::int8_t, 256> values{};
  for (int c = 0; c < 256; ++c) values[c] = static_cast<std::int8_t>(text::hex_digit_value(static_cast<char>(c)));
  return values;
}();

int hex_value(char c) { return kHexValues[static_cast<unsigned char>(c)]; }

// The value of the two or four hexadecimal digits at text[at], either case;
// -1 when they are not all there.
int hex2_at(std::string_view text, std::size_t at) {
  if (at + 2 > text.size()) return -1;
  const int high = hex_value(text[at]), low = hex_value(text[at + 1]);
  return (high | low) < 0 ? -1 : high << 4 | low;
}

int hex4_at(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  const int a = hex_value(text[at]), b = hex_value(text[at + 1]), c = hex_value(text[at + 2]),
            d = hex_value(text[at + 3]);
  return (a | b | c | d) < 0 ? -1 : a << 12 | b << 8 | c << 4 | d;
}

// How many bytes `a` and `b` have in common from their start, of the
// first `n`; eight at a time where the machine is little-endian.
std::size_t common_prefix(const char* a, const char* b, std::size_t n) {
  std::size_t same = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; same + 8 <= n; same += 8) {
      std::uint64_t x, y;
      std::memcpy(&x, a + same, 8);
      std::memcpy(&y, b + same, 8);
      if (x != y) return same + static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
    }
  }
  while (same < n && a[same] == b[same]) ++same;
  return same;
}

// The UTF-16 code units of a code point as "\uXXXX" writes them (a
// surrogate pair above U+FFFF; -1 for no second unit).
std::array<int, 2> json_units(char32_t code_point) {
  if (code_point <= 0xFFFF) return {static_cast<int>(code_point), -1};
  const int v = static_cast<int>(code_point) - 0x10000;
  return {0xD800 | v >> 10, 0xDC00 | (v & 0x3FF)};
}

// The letter of the short JSON escape of a code point ('\0' for none):
// "\/", "\"", "\\", "\b", "\f", "\n", "\r", "\t".
char short_escape(char32_t code_point) {
  switch (code_point) {
    case '/': return '/';
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return '\0';
  }
}

std::vector<Char> chars_of(std::string_view secret) {
  std::vector<Char> chars;
  for (std::size_t at = 0; at < secret.size();) {
    const auto sequence = text::sequence_at(secret, at);
    const std::size_t length = sequence ? sequence->length : 1;
    const std::string_view bytes = secret.substr(at, length);
    const char32_t code_point = sequence ? sequence->code_point : static_cast<unsigned char>(secret[at]);
    chars.push_back({bytes, at, bytes == "%" || bytes == "\\", json_units(code_point), short_escape(code_point)});
    at += length;
  }
  return chars;
}

// Where `c` ends when its bytes start at text[at], each one raw or
// percent-encoded.
std::optional<std::size_t> end_of_bytes_form(std::string_view text, std::size_t at, const Char& c) {
  std::size_t p = at;
  for (const char byte : c.bytes) {
    if (p < text.size() && text[p] == byte) {
      ++p;
    } else if (p < text.size() && text[p] == '%' && hex2_at(text, p + 1) == static_cast<unsigned char>(byte)) {
      p += 3;
    } else {
      return std::nullopt;
    }
  }
  return p;
}

// Where `c` ends when it stands JSON-string-escaped at text[at]. Its
// escaped forms exclude each other, so there is at most one end.
std::optional<std::size_t> end_of_json_form(std::string_view text, std::size_t at, const Char& c) {
  if (at + 1 >= text.size() || text[at] != '\\') return std::nullopt;
  if (text[at + 1] != 'u') {
    if (c.short_escape != '\0' && text[at + 1] == c.short_escape) return at + 2;
    return std::nullopt;
  }
  if (hex4_at(text, at + 2) != c.units[0]) return std::nullopt;
  if (c.units[1] < 0) return at + 6;
  if (at + 7 < text.size() && text[at + 6] == '\\' && text[at + 7] == 'u' && hex4_at(text, at + 8) == c.units[1]) {
    return at + 12;
  }
  return std::nullopt;
}

// Every end of a form of `c` that starts at text[at], appended to `ends`.
void ends_of_forms(std::string_view text, std::size_t at, const Char& c, std::vector<std::size_t>& ends) {
  if (const auto end = end_of_bytes_form(text, at, c)) ends.push_back(*end);
  // A '%' of the secret matched raw above may also be percent-encoded.
  if (c.bytes == "%" && at < text.size() && text[at] == '%' && hex2_at(text, at + 1) == 0x25) ends.push_back(at + 3);
  if (const auto end = end_of_json_form(text, at, c)) ends.push_back(*end);
}

}  // namespace

SecretMatcher::SecretMatcher(std::string_view secret) : secret_(secret), chars_(chars_of(secret)) {
  char_at_.assign(secret.size() + 1, kInside);
  for (std::size_t k = 0; k < chars_.size(); ++k) char_at_[chars_[k].offset] = k;
  char_at_[secret.size()] = chars_.size();
  plain_until_.assign(secret.size() + 1, secret.size());
  for (std::size_t i = secret.size(); i-- > 0;) {
    const std::size_t k = char_at_[i];
    plain_until_[i] = k != kInside && chars_[k].overlapping ? i : plain_until_[i + 1];
  }
  if (!secret.empty()) may_start_[static_cast<unsigned char>(secret.front())] = true;
  may_start_['%'] = may_start_['\\'] = true;
}

void SecretMatcher::mask(std::string& text, std::string_view mask) {
  if (chars_.empty()) return;
  const std::string_view view = text;
  std::string out;
  std::size_t copied = 0;  // text before this is in `out`
  bool masked = false;
  for (std::size_t at = next_start(view, 0); at < view.size(); at = next_start(view, at)) {
    const std::size_t end = end_of_secret(view, at);
    if (end == at) {
      ++at;
      continue;
    }
    if (!masked) out.reserve(view.size());
    masked = true;
    out.append(view.substr(copied, at - copied));
    out += mask;
    copied = at = end;
  }
  if (!masked) return;
  out.append(view.substr(copied));
  crypto::wipe(text);
  text = std::move(out);
}

// The first place from `at` on where a form of the secret may start: every
// form starts with the first character's first byte, '%' or '\'. When the
// first character is neither '%' nor '\', a '%' must also be followed by
// the hex digits of its first byte, and a '\' must begin the character's
// JSON form; so the places most texts hold cost no more than this test.
std::size_t SecretMatcher::next_start(std::string_view text, std::size_t at) const {
  const char* const bytes = text.data();
  const std::size_t size = text.size();
  const bool* const may_start = may_start_.data();
  const auto first_byte = static_cast<unsigned char>(secret_.front());
  for (;; ++at) {
    while (at < size && !may_start[static_cast<unsigned char>(bytes[at])]) ++at;
    if (at == size) return at;
    const char c = bytes[at];
    if (c == secret_.front() || chars_.front().overlapping) return at;
    if (c == '%') {
      if (at + 2 < size && hex_value(bytes[at + 1]) == first_byte >> 4 &&
          hex_value(bytes[at + 2]) == (first_byte & 0x0F))
        return at;
    } else if (end_of_json_form(text, at, chars_.front())) {
      return at;
    }
  }
}

// Follows the one candidate end `p` through the characters from the k-th
// on whose forms exclude each other: at a character's start a '\' can only
// begin its JSON form, and any other byte only its bytes, each raw or as
// "%XX". Returns the index of the character it stopped at (one whose forms
// overlap, or chars_.size() at the end of the secret), or nothing when the
// text holds no form of a character.
std::optional<std::size_t> SecretMatcher::walk(std::string_view text, std::size_t& p, std::size_t k) const {
  const std::size_t size = text.size();
  std::size_t q = p;
  for (std::size_t i = k < chars_.size() ? chars_[k].offset : secret_.size();;) {
    const std::size_t plain = plain_until_[i] - i;
    if (plain > 1 && q < size && text[q] == secret_[i]) {
      // A raw run, compared many bytes at a time up to the next character
      // whose forms overlap: raw is the only form of a byte the text holds
      // raw there.
      const std::size_t same = common_prefix(text.data() + q, secret_.data() + i, std::min(plain, size - q));
      q += same;
      i += same;
    }
    if (const std::size_t starting = char_at_[i]; starting != kInside) {
      if (starting == chars_.size() || chars_[starting].overlapping) {
        p = q;
        return starting;
      }
      if (q < size && text[q] == '\\') {
        const auto end = end_of_json_form(text, q, chars_[starting]);
        if (!end) return std::nullopt;
        q = *end;
        i += chars_[starting].bytes.size();
        continue;
      }
    }
    const char byte = secret_[i];
    if (q < size && text[q] == byte) {
      ++q;
    } else if (q < size && text[q] == '%' && hex2_at(text, q + 1) == static_cast<unsigned char>(byte)) {
      q += 3;
    } else {
      return std::nullopt;
    }
    ++i;
  }
}

// The end of the longest occurrence at text[at]; `at` when there is none.
// The first character is tried on its own, which is all most places cost.
// Then one candidate end is walked while the characters' forms exclude each
// other; from a character whose forms overlap on, every candidate end is
// followed at once until one is left.
std::size_t SecretMatcher::end_of_secret(std::string_view text, std::size_t at) {
  std::size_t p = at;
  std::optional<std::size_t> k = 0;
  if (const Char& first = chars_.front(); !first.overlapping) {
    const auto end = text[at] == '\\' ? end_of_json_form(text, at, first) : end_of_bytes_form(text, at, first);
    if (!end) return at;
    p = *end;
    k = 1;
  }
  k = walk(text, p, *k);
  if (!k) return at;
  if (*k == chars_.size()) return p;
  ends_.assign(1, p);
  while (*k < chars_.size()) {
    if (ends_.size() == 1 && !chars_[*k].overlapping) {
      k = walk(text, ends_.front(), *k);
      if (!k) return at;
      continue;
    }
    next_.clear();
    for (const std::size_t end : ends_) ends_of_forms(text, end, chars_[*k], next_);
    if (next_.empty()) return at;
    std::ranges::sort(next_);
    next_.erase(std::unique(next_.begin(), next_.end()), next_.end());
    ends_.swap(next_);
    ++*k;
  }
  return ends_.back();
}

}  // namespace vellmark::endpoint::llm
