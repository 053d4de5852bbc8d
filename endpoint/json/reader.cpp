/*
 * Implements a strict pull reader over JSON text. A caller peeks the next kind, then reads a
 * scalar of that kind, or opens an array or object and loops on next_element or next_key until it
 * returns false; ok() then separates a closed container from a failure. All calls share the cursor
 * pos_, the open-container count depth_, the after_open_ flag that lets the first item go without
 * a comma, and one sticky error that most entry points check first. Strings are scanned eight
 * bytes at a time, and line and column are worked out only when a failure is recorded.
 */
#include "endpoint/json/reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "endpoint/json/byte_scan.h"
#include "endpoint/text/escape.h"
#include "endpoint/text/hex.h"
#include "endpoint/text/utf8.h"

namespace vellmark::endpoint::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Encodes one code point as UTF-8 in one to four bytes chosen by its range; U+00E9 becomes 0xC3
// 0xA9. parse_escape passes at most U+10FFFF and never a surrogate.
void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Shortest text that reads back as `value`, in the style of the Rust float
// formatter the texts follow: fixed notation with ".0" for whole numbers
// (1920.0, 30.5), scientific outside 1e-5..1e16 (1.8446744073709552e19, 1e-7).
std::string format_float(double value) {
  char buf[64];
  const double magnitude = std::fabs(value);
  // Zero is never scientific, so 0.0 and -0.0 print in fixed form.
  const bool scientific = magnitude >= 1e16 || (magnitude != 0 && magnitude < 1e-5);
  // to_chars with no precision writes the shortest digits that read back to the same double.
  const auto end = scientific ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr
                              : std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed).ptr;
  std::string text(buf, end);
  if (!scientific) {
    // The fixed shortest form of a whole number has no point: 1920 becomes 1920.0.
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // "1.5e-07" -> "1.5e-7", "1e+21" -> "1e21".
  const auto e = text.find('e');
  // to_chars writes a signed exponent of at least two digits; stoi drops the padding, so "-07"
  // gives -7 and "+21" gives 21.
  const int exponent = std::stoi(text.substr(e + 1));
  text.resize(e);
  return fmt::format("{}e{}", text, exponent);
}

std::string_view to_view(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string ReadError::message() const { return fmt::format("{} at line {} column {}", reason, line, column); }

std::string Number::describe() const {
  switch (type) {
    case Type::Unsigned: return fmt::format("integer `{}`", unsigned_value);
    case Type::Negative: return fmt::format("integer `{}`", negative_value);
    case Type::BigInteger: return fmt::format("integer `{}`", integer_text);
    case Type::Float: break;
  }
  // Floats print through format_float, so 30.5 reads floating point `30.5`.
  return fmt::format("floating point `{}`", format_float(float_value));
}

Reader::Reader(std::string_view input) : input_(input) {}
Reader::Reader(std::span<const std::uint8_t> input) : input_(to_view(input)) {}

// --- tokens ---------------------------------------------------------------

Kind Reader::peek() {
  // Peeking skips white space but does not consume the token, so it can be repeated before a read.
  skip_white_space();
  if (at_end()) return Kind::End;
  switch (current()) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    case '-': return Kind::Number;
    // A number must start with '-' or a digit; '+', '.' or a letter give Invalid.
    default: return is_digit(current()) ? Kind::Number : Kind::Invalid;
  }
}

bool Reader::read_null(std::string_view expected) {
  if (!ok()) return false;
  // invalid_type consumes a mismatched scalar so it can name it in the message.
  if (peek() != Kind::Null) return invalid_type(expected);
  return parse_literal("null");
}

bool Reader::read_bool(bool& out, std::string_view expected) {
  if (!ok()) return false;
  if (peek() != Kind::Bool) return invalid_type(expected);
  // peek has seen 't' or 'f'; parse_literal checks the rest, so "tru" at the end of input fails as
  // EOF.
  out = current() == 't';
  return parse_literal(out ? "true" : "false");
}

bool Reader::read_string(std::string& out, std::string_view expected) {
  if (!ok()) return false;
  if (peek() != Kind::String) return invalid_type(expected);
  out.clear();
  return parse_string(&out);
}

bool Reader::read_number(Number& out) {
  if (!ok()) return false;
  if (peek() != Kind::Number) return invalid_type("a number");
  return parse_number(out);
}

bool Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  if (!ok()) return false;
  if (peek() != Kind::Number) return invalid_type(expected);
  Number n;
  if (!parse_number(n)) return false;
  // Integers outside [0, max] are invalid values, but any float, even 3.0, is an invalid type.
  switch (n.type) {
    case Number::Type::Unsigned:
      if (n.unsigned_value > max) return invalid_value(n.describe(), expected);
      out = n.unsigned_value;
      return true;
    case Number::Type::Negative:
      // "-0" parses as Negative zero and is accepted as 0; any other negative fails.
      if (n.negative_value != 0) return invalid_value(n.describe(), expected);
      out = 0;
      return true;
    case Number::Type::BigInteger: return invalid_value(n.describe(), expected);
    case Number::Type::Float: break;
  }
  return fail(fmt::format("invalid type: {}, expected {}", n.describe(), expected));
}

bool Reader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected) {
  if (!ok()) return false;
  if (peek() != Kind::Number) return invalid_type(expected);
  Number n;
  if (!parse_number(n)) return false;
  switch (n.type) {
    case Number::Type::Unsigned:
      // Compared as unsigned because the value may exceed the signed range: 2^63 against a max of
      // 2^63-1 fails instead of wrapping.
      if (n.unsigned_value > static_cast<std::uint64_t>(max)) return invalid_value(n.describe(), expected);
      out = static_cast<std::int64_t>(n.unsigned_value);
      return true;
    case Number::Type::Negative:
      // Only min is tested here: a Negative value is never above zero.
      if (n.negative_value < min) return invalid_value(n.describe(), expected);
      out = n.negative_value;
      return true;
    case Number::Type::BigInteger: return invalid_value(n.describe(), expected);
    case Number::Type::Float: break;
  }
  return fail(fmt::format("invalid type: {}, expected {}", n.describe(), expected));
}

bool Reader::begin_object() {
  if (!ok()) return false;
  if (peek() != Kind::Object) return invalid_type("a map");
  return enter_container();
}

// Returns true with `key` read and the position past the colon, ready for the member's value;
// false on the closing brace or on a failure.
bool Reader::next_key(std::string& key) {
  if (!next_item('}', "EOF while parsing an object", "expected `,` or `}`")) return false;
  if (current() != '"') return fail_at_next("key must be a string");
  key.clear();
  if (!parse_string(&key)) return false;
  skip_white_space();
  if (at_end()) return fail("EOF while parsing an object");
  if (current() != ':') return fail_at_next("expected `:`");
  ++pos_;
  return true;
}

bool Reader::begin_array() {
  if (!ok()) return false;
  if (peek() != Kind::Array) return invalid_type("a sequence");
  return enter_container();
}

bool Reader::next_element() { return next_item(']', "EOF while parsing a list", "expected `,` or `]`"); }

// Consumes one value of any kind with the same syntax and depth checks as a read, keeping nothing.
bool Reader::skip_value() {
  if (!ok()) return false;
  switch (peek()) {
    case Kind::Null: return parse_literal("null");
    case Kind::Bool: return parse_literal(current() == 't' ? "true" : "false");
    case Kind::Number: {
      Number n;
      return parse_number(n);
    }
    // With no output buffer the string's bytes are neither kept nor run through the UTF-8 check.
    case Kind::String: return parse_string(nullptr);
    case Kind::Array:
      if (!enter_container()) return false;
      while (next_element()) {
        if (!skip_value()) return false;
      }
      return ok();
    case Kind::Object: {
      if (!enter_container()) return false;
      std::string key;
      while (next_key(key)) {
        if (!skip_value()) return false;
      }
      return ok();
    }
    case Kind::End: return fail("EOF while parsing a value");
    case Kind::Invalid: break;
  }
  return fail_at_next("expected value");
}

bool Reader::finish() {
  if (!ok()) return false;
  skip_white_space();
  if (!at_end()) return fail_at_next("trailing characters");
  return true;
}

// --- positions ------------------------------------------------------------

void Reader::rewind(const Mark& m) {
  // Only the cursor state is restored; a recorded failure stays until clear_error, so a caller
  // retrying from a Mark must clear it too.
  pos_ = m.offset;
  depth_ = m.depth;
  after_open_ = m.after_open;
}

// --- failures -------------------------------------------------------------

void Reader::clear_error() {
  failed_ = false;
  error_ = {};
}

bool Reader::fail(std::string_view reason) { return fail_at(pos_, reason); }

bool Reader::invalid_type(std::string_view expected) {
  if (!ok()) return false;
  std::string found;
  switch (peek()) {
    case Kind::End: return fail("EOF while parsing a value");
    case Kind::Invalid: return fail_at_next("expected value");
    case Kind::Null:
      // A scalar is read through first, so a malformed one reports its own syntax error; for 12
      // where a string is wanted: invalid type: integer `12`, expected a string.
      if (!parse_literal("null")) return false;
      found = "null";
      break;
    case Kind::Bool: {
      const bool value = current() == 't';
      if (!parse_literal(value ? "true" : "false")) return false;
      found = value ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Kind::Number: {
      Number n;
      if (!parse_number(n)) return false;
      found = n.describe();
      break;
    }
    case Kind::String: {
      std::string s;
      if (!parse_string(&s)) return false;
      found = "string " + quote_for_message(s);
      break;
    }
    case Kind::Array:
      // Containers are not walked; the column points at their opening bracket.
      return fail_at_next(fmt::format("invalid type: sequence, expected {}", expected));
    case Kind::Object:
      return fail_at_next(fmt::format("invalid type: map, expected {}", expected));
  }
  return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

bool Reader::invalid_value(std::string_view found, std::string_view expected) {
  return fail(fmt::format("invalid value: {}, expected {}", found, expected));
}

bool Reader::invalid_length(std::size_t n, std::string_view expected) {
  return fail(fmt::format("invalid length {}, expected {}", n, expected));
}

bool Reader::missing_field(std::string_view name) { return fail(fmt::format("missing field `{}`", name)); }

bool Reader::duplicate_field(std::string_view name) { return fail(fmt::format("duplicate field `{}`", name)); }

// `found` is the peer's text, so its controls are escaped; the variants are ours.
bool Reader::unknown_variant(std::string_view found, std::span<const std::string_view> variants) {
  std::string text = fmt::format("unknown variant `{}`, ", text::escape_controls(found));
  if (variants.empty()) {
    text += "there are no variants";
  } else if (variants.size() == 1) {
    text += fmt::format("expected `{}`", variants[0]);
  } else if (variants.size() == 2) {
    text += fmt::format("expected `{}` or `{}`", variants[0], variants[1]);
  } else {
    text += "expected one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (i > 0) text += ", ";
      text += fmt::format("`{}`", variants[i]);
    }
  }
  return fail(text);
}

// --- private --------------------------------------------------------------

void Reader::skip_white_space() {
  // Only the four JSON white space bytes count; a form feed stops here.
  while (!at_end()) {
    const char c = current();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

bool Reader::next_item(char close, std::string_view eof_reason, std::string_view separator_reason) {
  if (!ok()) return false;
  skip_white_space();
  // The flag is cleared before any return so it never carries into the enclosing container; only
  // the first item after an opening bracket goes without a comma.
  const bool first = after_open_;
  after_open_ = false;
  if (at_end()) return fail(eof_reason);
  if (current() == close) {
    ++pos_;
    --depth_;
    return false;
  }
  if (first) return true;
  if (current() != ',') return fail_at_next(separator_reason);
  ++pos_;
  skip_white_space();
  if (at_end()) return fail("EOF while parsing a value");
  // For [1,] the comma is taken and the bracket then fails as trailing comma.
  if (current() == close) return fail_at_next("trailing comma");
  return true;
}

// Columns are 1-based and fail_at counts the bytes before the offset, so one past the cursor names
// the current byte; at the end of input the offset is clamped.
bool Reader::fail_at_next(std::string_view reason) { return fail_at(std::min(pos_ + 1, input_.size()), reason); }

bool Reader::fail_at(std::size_t offset, std::string_view reason) {
  // Only the first failure is recorded; later ones return false without replacing it.
  if (failed_) return false;
  failed_ = true;
  // The position is computed only here, so reading pays nothing for it.
  const std::string_view before = input_.substr(0, offset);
  const std::size_t last_newline = before.rfind('\n');
  const std::string_view line = last_newline == std::string_view::npos ? before : before.substr(last_newline + 1);
  error_.reason = std::string(reason);
  error_.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  error_.column = static_cast<std::size_t>(
      std::count_if(line.begin(), line.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  return false;
}

bool Reader::enter_container() {
  // The limit is checked before entering, so it counts containers already open; next_item lowers
  // depth_ again at the closing bracket.
  if (depth_ >= kMaxDepth) return fail_at_next("recursion limit exceeded");
  ++depth_;
  ++pos_;
  after_open_ = true;
  return true;
}

// The byte after the word is not checked here, so in nullx the x is left for the next separator
// test or finish to reject.
bool Reader::parse_literal(std::string_view word) {
  for (const char expected : word) {
    if (at_end()) return fail("EOF while parsing a value");
    if (current() != expected) return fail_at_next("expected ident");
    ++pos_;
  }
  return true;
}

bool Reader::parse_string(std::string* out) {
  ++pos_;  // opening quotation mark
  // run marks the start of bytes not yet copied; they are appended in one piece at each escape or
  // at the closing quote.
  std::size_t run = pos_;
  bool run_has_non_ascii = false;  // only such runs need the UTF-8 check
  const auto flush_run = [&]() -> bool {
    if (out == nullptr || pos_ == run) return true;
    const std::string_view chunk = input_.substr(run, pos_ - run);
    if (run_has_non_ascii) {
      if (const auto checked = text::check_utf8(chunk); !checked) {
        // valid_up_to is the length of the valid prefix, so run plus it is the first bad byte;
        // adding one makes fail_at count that byte.
        return fail_at(run + checked.error().valid_up_to + 1, "invalid unicode code point");
      }
    }
    out->append(chunk);
    return true;
  };
  while (true) {
    // Plain bytes are the common case (a screenshot's base64 is megabytes of
    // them): skip eight at a time while none needs a look.
    bool stopped = false;
    while (!stopped) {
      while (input_.size() - pos_ >= 8 && detail::is_plain_ascii_word(input_.data() + pos_)) pos_ += 8;
      // At most eight bytes are walked singly before the word test resumes, so one odd byte does
      // not slow the rest of the string.
      const std::size_t word_end = std::min(pos_ + 8, input_.size());
      for (; pos_ < word_end; ++pos_) {
        const auto c = static_cast<unsigned char>(current());
        if (c == '"' || c == '\\' || c < 0x20) {
          stopped = true;
          break;
        }
        if (c >= 0x80) run_has_non_ascii = true;
      }
      if (at_end()) stopped = true;
    }
    if (at_end()) return fail("EOF while parsing a string");
    const char c = current();
    // The pending run is copied before the escape's own bytes so the output keeps input order.
    if (!flush_run()) return false;
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c != '\\') return fail_at_next("control character (\\u0000-\\u001F) found while parsing a string");
    if (!parse_escape(out)) return false;
    run = pos_;
    run_has_non_ascii = false;
  }
}

bool Reader::parse_escape(std::string* out) {
  ++pos_;  // backslash
  if (at_end()) return fail("EOF while parsing a string");
  const char c = current();
  ++pos_;
  char plain = 0;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default: return fail("invalid escape");
  }
  if (c != 'u') {
    if (out != nullptr) *out += plain;
    return true;
  }
  std::uint16_t unit = 0;
  if (!parse_hex4(unit)) return false;
  char32_t cp = unit;
  // A low surrogate may only follow a high one, never stand alone.
  if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("invalid unicode code point");
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    if (input_.size() - pos_ < 2) {
      // With under two bytes left the text fails as EOF when nothing or only a backslash remains;
      // any other byte means no second escape follows.
      if (at_end() || (current() == '\\' && pos_ + 1 == input_.size())) return fail("EOF while parsing a string");
      return fail("lone leading surrogate in hex escape");
    }
    if (input_[pos_] != '\\' || input_[pos_ + 1] != 'u') return fail("lone leading surrogate in hex escape");
    pos_ += 2;
    std::uint16_t low = 0;
    if (!parse_hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
    cp = 0x10000 + ((static_cast<char32_t>(unit - 0xD800) << 10) | (low - 0xDC00));
  }
  if (out != nullptr) append_code_point(*out, cp);
  return true;
}

bool Reader::parse_hex4(std::uint16_t& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return fail("EOF while parsing a string");
    const int digit = text::hex_digit_value(current());
    ++pos_;
    if (digit < 0) return fail("invalid escape");
    out = static_cast<std::uint16_t>((out << 4) | digit);
  }
  return true;
}

bool Reader::parse_number(Number& out) {
  const std::size_t start = pos_;
  const bool negative = current() == '-';
  if (negative) ++pos_;
  if (at_end()) return fail("EOF while parsing a value");
  if (!is_digit(current())) return fail_at_next("invalid number");

  // Integer part, accumulated while it fits in 64 bits.
  std::uint64_t magnitude = 0;
  bool overflow = false;
  std::size_t significant_int_digits = 0;  // integer digits after leading zeros
  if (current() == '0') {
    ++pos_;
    // A leading zero cannot be followed by a digit: 01 fails, while 0.1 and 0e1 pass.
    if (!at_end() && is_digit(current())) return fail_at_next("invalid number");
  } else {
    while (!at_end() && is_digit(current())) {
      const auto digit = static_cast<std::uint64_t>(current() - '0');
      // magnitude * 10 + digit fits exactly when magnitude <= (max - digit) / 10: at magnitude
      // 1844674407370955161, digit 5 fits and 6 overflows. The value then stays frozen while
      // digits are still counted.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      if (!overflow) magnitude = magnitude * 10 + digit;
      ++significant_int_digits;
      ++pos_;
    }
  }

  bool is_float = false;
  std::int64_t leading_fraction_zeros = 0;
  if (!at_end() && current() == '.') {
    is_float = true;
    ++pos_;
    if (at_end()) return fail("EOF while parsing a value");
    if (!is_digit(current())) return fail_at_next("invalid number");
    bool nonzero_seen = false;
    while (!at_end() && is_digit(current())) {
      if (current() != '0') nonzero_seen = true;
      // Counts zeros before the first nonzero fraction digit: .0012 gives 2.
      if (!nonzero_seen) ++leading_fraction_zeros;
      ++pos_;
    }
  }
  std::int64_t exponent = 0;
  if (!at_end() && (current() == 'e' || current() == 'E')) {
    is_float = true;
    ++pos_;
    bool exponent_negative = false;
    if (!at_end() && (current() == '+' || current() == '-')) {
      exponent_negative = current() == '-';
      ++pos_;
    }
    if (at_end()) return fail("EOF while parsing a value");
    if (!is_digit(current())) return fail_at_next("invalid number");
    while (!at_end() && is_digit(current())) {
      // Clamped so a long digit string cannot overflow; an exponent of 1e6 is far past the double
      // range either way.
      exponent = std::min<std::int64_t>(exponent * 10 + (current() - '0'), 1'000'000);
      ++pos_;
    }
    if (exponent_negative) exponent = -exponent;
  }

  if (!is_float && !overflow) {
    if (!negative) {
      out.type = Number::Type::Unsigned;
      out.unsigned_value = magnitude;
      return true;
    }
    // 2^63, the magnitude of the int64 minimum, which has no positive int64 to negate.
    constexpr auto kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (magnitude <= kMinMagnitude) {
      out.type = Number::Type::Negative;
      out.negative_value = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                      : -static_cast<std::int64_t>(magnitude);
      return true;
    }
  }

  // Fractions, exponents and integers past 64 bits all parse the whole token, minus sign included,
  // as a double.
  out.type = Number::Type::Float;
  const std::string_view token = input_.substr(start, pos_ - start);
  const auto result = std::from_chars(token.data(), token.data() + token.size(), out.float_value);
  if (result.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal magnitude of the number.
    const std::int64_t scale = significant_int_digits > 0 ? static_cast<std::int64_t>(significant_int_digits) + exponent
                                                          : exponent - leading_fraction_zeros;
    if (scale > 0) return fail("number out of range");
    out.float_value = negative ? -0.0 : 0.0;
  } else if (result.ec != std::errc() || !std::isfinite(out.float_value)) {
    return fail("number out of range");
  }
  if (!is_float) {
    // An integer all the same: kept as one, so that a range check can name it.
    out.type = Number::Type::BigInteger;
    out.integer_text.assign(token);
  }
  return true;
}

// Wraps the text in quotes for a message; quote, backslash and NUL get fixed escapes, and every
// other byte goes to append_escaped_at, whose return value is how many bytes it consumed.
std::string quote_for_message(std::string_view s) {
  std::string out = "\"";
  for (std::size_t at = 0; at < s.size();) {
    switch (s[at]) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      default: at += text::append_escaped_at(out, s, at); continue;
    }
    ++at;
  }
  out += '"';
  return out;
}

}  // namespace vellmark::endpoint::json
