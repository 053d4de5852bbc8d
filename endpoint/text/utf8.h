#pragma once
// UTF-8 checking, lossy decoding, Unicode white-space trimming, and the
// environment variables that hold text.
//
// The error texts are the ones the rest of the system shows for bytes that
// should have been text: "invalid utf-8 sequence of 1 bytes from index 3"
// when a bad sequence is found, "incomplete utf-8 byte sequence from index 5"
// when the input ends inside a sequence.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vellmark::endpoint::text {

// Where and how a byte string stops being UTF-8.
struct Utf8Error {
  // Length of the longest valid prefix.
  std::size_t valid_up_to = 0;
  // Length of the bad sequence at valid_up_to (1 to 3 bytes); none when the
  // input ends inside a sequence that could still have been valid.
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of N bytes from index I" or
  // "incomplete utf-8 byte sequence from index I".
  std::string message() const;

  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// Checks that `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF). Returns the first fault otherwise.
std::expected<void, Utf8Error> check_utf8(std::string_view bytes);
std::expected<void, Utf8Error> check_utf8(std::span<const std::uint8_t> bytes);

// True when check_utf8 succeeds.
bool is_utf8(std::string_view bytes);

// The code points of `bytes`; nothing when it is not well-formed UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, replacing each maximal invalid sequence with
// U+FFFD. Valid input is returned unchanged.
std::string utf8_lossy(std::string_view bytes);

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// True for the control characters (general category Cc): C0, DEL and the C1
// controls U+0080 to U+009F, which a terminal may take as commands.
bool is_control(char32_t c);

// One UTF-8 sequence of `bytes` at `at`: its code point and byte length, or
// nothing when no valid sequence starts there (a stray or truncated byte).
struct Sequence {
  char32_t code_point = 0;
  std::size_t length = 0;
};
std::optional<Sequence> sequence_at(std::string_view bytes, std::size_t at);

// `s` without leading and trailing Unicode white space. Bytes that are not
// valid UTF-8 count as non-white-space.
std::string_view trim_unicode_white_space(std::string_view s);

// The value of the environment variable `name` when it is set and valid
// UTF-8; nothing otherwise (an empty value is a value).
std::optional<std::string> utf8_env(const char* name);

}  // namespace vellmark::endpoint::text
