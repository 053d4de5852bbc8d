#pragma once
// What tests check of text a program prints to a terminal.

#include <string_view>

#include "endpoint/text/utf8.h"

namespace vellmark::testing {

// True when `text` holds a control a terminal would obey: C0 but the line
// end, DEL, or C1 (U+0080 to U+009F as UTF-8, bytes C2 80 to C2 9F, or a
// stray byte 0x80 to 0x9F).
inline bool holds_terminal_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto sequence = endpoint::text::sequence_at(text, i);
    const char32_t c = sequence ? sequence->code_point : static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || (c >= 0x7F && c <= 0x9F)) return true;
    i += sequence ? sequence->length : 1;
  }
  return false;
}

}  // namespace vellmark::testing
