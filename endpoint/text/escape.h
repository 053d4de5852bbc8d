#pragma once
// Control characters of outside text made visible, the one way the log and
// every line a program prints to a terminal show them: "\n", "\r", "\t",
// and "\u{1b}" for the other controls (C0, DEL, and the C1 controls U+0080
// to U+009F, among them CSI, OSC and NEL); a byte 0x80 to 0x9F that is no
// part of a UTF-8 character is written "\x9b", since a terminal reading
// 8-bit text takes it as that same C1 control. Everything else, a stray
// byte of another value and backslashes among it, is kept as it is, so text
// without controls reads unchanged.

#include <cstddef>
#include <string>
#include <string_view>

namespace vellmark::endpoint::text {

// Appends the sequence at text[at] (one byte, or one whole UTF-8
// character) with its control escaped, and returns its length.
std::size_t append_escaped_at(std::string& out, std::string_view text, std::size_t at);

// Appends all of `text`, its controls escaped.
void append_escaped(std::string& out, std::string_view text);

// `text` with its controls escaped.
std::string escape_controls(std::string_view text);

}  // namespace vellmark::endpoint::text
