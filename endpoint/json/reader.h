#pragma once
// Reader: a strict pull parser over one JSON text, for decoding records.
//
// The reader walks the bytes once, front to back, and hands out tokens; the
// record decoders (record.h) drive it. It accepts standard JSON only, allows
// at most 127 nested arrays and objects, checks that every string it returns
// is UTF-8, and turns every fault into one message that ends with the
// position of the fault: "missing field `id` at line 1 column 12". Lines and
// columns count from 1; a column counts characters, so column 0 means "before
// the first character of the line" (an empty input fails at line 1 column 0).
//
// Failures are sticky: the first one is kept, and every later call returns
// false without changing it. Calls return false on failure; error() tells why.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vellmark::endpoint::json {

// A reader failure: the reason and where the reader stood.
struct ReadError {
  std::string reason;  // "duplicate field `byok`"
  std::size_t line = 1;
  std::size_t column = 0;

  // reason + " at line L column C".
  std::string message() const;

  friend bool operator==(const ReadError&, const ReadError&) = default;
};

// What the next value is, judged by its first byte.
enum class Kind { Null, Bool, Number, String, Array, Object, End, Invalid };

// A JSON number token, sorted into the kinds that decoding tells apart.
struct Number {
  enum class Type { Unsigned, Negative, Float, BigInteger } type = Type::Unsigned;
  std::uint64_t unsigned_value = 0;  // Unsigned
  std::int64_t negative_value = 0;   // Negative (always < 0, or -0 as 0)
  double float_value = 0;            // Float: a fraction or an exponent; BigInteger: its nearest double
  // BigInteger: an integer (no fraction, no exponent) beyond the 64-bit
  // ranges, as written ("18446744073709551616").
  std::string integer_text;

  // serde-style description used in error texts: "integer `5`",
  // "integer `18446744073709551616`", "floating point `1920.0`".
  std::string describe() const;
};

class Reader {
 public:
  // Nesting bound: the outermost array or object is level 1.
  static constexpr int kMaxDepth = 127;

  explicit Reader(std::string_view input);
  explicit Reader(std::span<const std::uint8_t> input);

  // --- tokens -------------------------------------------------------------

  // Skips white space and tells what comes next, without consuming it.
  Kind peek();

  // Reads null. Any other value fails as an invalid type against `expected`.
  bool read_null(std::string_view expected);
  // Reads true or false, else fails as an invalid type against `expected`.
  bool read_bool(bool& out, std::string_view expected = "a boolean");
  // Reads a string (escapes decoded, UTF-8 checked), else fails as an invalid
  // type against `expected`.
  bool read_string(std::string& out, std::string_view expected = "a string");
  // Reads any number token.
  bool read_number(Number& out);
  // Reads an integer from 0 to `max`: a negative or larger integer (also one
  // beyond 64 bits) fails with "invalid value: integer `N`, expected
  // <expected>", a float or a non-number with "invalid type: ..., expected
  // <expected>".
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  // Reads an integer from `min` to `max`, with the same failures.
  bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected);

  // Consumes the '{' of an object (check peek() first). Fails past the
  // nesting bound with "recursion limit exceeded".
  bool begin_object();
  // Reads the next key of the open object and the ':' after it: true when a
  // key was read (the reader then stands before its value); false at the
  // closing '}' (consumed) or on failure (see ok()).
  bool next_key(std::string& key);

  // Consumes the '[' of an array (check peek() first); nesting as above.
  bool begin_array();
  // True when the open array has another element (the reader stands before
  // it); false at the closing ']' (consumed) or on failure (see ok()).
  bool next_element();

  // Consumes one well-formed value of any kind, nested values included.
  bool skip_value();

  // After the top-level value: only white space may follow, else
  // "trailing characters".
  bool finish();

  // --- positions ----------------------------------------------------------

  // A saved place in the input, to read a value again (tagged unions and
  // untagged variants read a value after looking at the whole object).
  struct Mark {
    std::size_t offset = 0;
    int depth = 0;
    bool after_open = false;
  };
  Mark mark() const { return {pos_, depth_, after_open_}; }
  // Returns to `m`. A recorded failure stays recorded.
  void rewind(const Mark& m);

  // --- failures -----------------------------------------------------------

  bool ok() const { return !failed_; }
  const ReadError& error() const { return error_; }
  // Forgets a recorded failure (for trying alternatives).
  void clear_error();

  // Records `reason` at the current position; returns false.
  bool fail(std::string_view reason);
  // Records `reason` at the byte the reader stands on (for a fault that is
  // the next value itself, such as an array element too many).
  bool fail_at_next(std::string_view reason);
  // "invalid type: <what the next value is>, expected <expected>". Consumes
  // the offending value when it is a scalar.
  bool invalid_type(std::string_view expected);
  // "invalid value: <found>, expected <expected>".
  bool invalid_value(std::string_view found, std::string_view expected);
  // "invalid length <n>, expected <expected>".
  bool invalid_length(std::size_t n, std::string_view expected);
  // "missing field `name`".
  bool missing_field(std::string_view name);
  // "duplicate field `name`".
  bool duplicate_field(std::string_view name);
  // "unknown variant `found`, expected ..." listing `variants` in order;
  // the controls of `found` escaped.
  bool unknown_variant(std::string_view found, std::span<const std::string_view> variants);

 private:
  bool at_end() const { return pos_ >= input_.size(); }
  char current() const { return input_[pos_]; }
  void skip_white_space();
  bool fail_at(std::size_t offset, std::string_view reason);
  bool enter_container();
  // Steps to the next item of the open container: true when one follows
  // (after its ',' when it is not the first), false at `close` or on failure.
  bool next_item(char close, std::string_view eof_reason, std::string_view separator_reason);
  bool parse_literal(std::string_view rest);
  bool parse_string(std::string* out);
  bool parse_escape(std::string* out);
  bool parse_hex4(std::uint16_t& out);
  bool parse_number(Number& out);

  std::string_view input_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  // True right after '{' or '[': the next item needs no comma.
  bool after_open_ = false;
  bool failed_ = false;
  ReadError error_;
};

// Rust-style debug form of a string for error texts: "\"a\\\"b\"". Quotes,
// backslashes and NUL are escaped, and every other control as
// endpoint/text/escape.h shows it ("\\n", "\\u{1b}", "\\u{9b}"), so a peer's
// string quoted in a message sends a terminal no command.
std::string quote_for_message(std::string_view s);

}  // namespace vellmark::endpoint::json
