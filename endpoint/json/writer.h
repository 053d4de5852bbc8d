#pragma once
// Writer: builds compact JSON text (no white space between tokens).
//
// Keys come out in the order they are written, so records write their fields
// in declaration order (record.h). Strings are escaped the one way the whole
// system uses: `"` and `\` get a backslash; U+0008, U+0009, U+000A, U+000C and
// U+000D become \b \t \n \f \r; the other characters below U+0020 become
// \u00XX with lower-case hex digits; every other byte is written as it is.
// The writer never fails.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vellmark::endpoint::json {

class Writer {
 public:
  // `reserve` is the first capacity of the output buffer.
  explicit Writer(std::size_t reserve = 128);

  void null();
  void boolean(bool value);
  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  void string(std::string_view value);
  // Inserts `json`, which must already be one compact JSON value.
  void raw(std::string_view json);

  void begin_object();
  // Writes the key of the next member (and the ':' after it).
  void key(std::string_view name);
  void end_object();

  void begin_array();
  void end_array();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();

  std::string out_;
  // True when the next value or key needs a ',' before it.
  bool need_comma_ = false;
};

// Appends `s` to `out` as a JSON string literal with its quotation marks.
void append_quoted(std::string& out, std::string_view s);

}  // namespace vellmark::endpoint::json
