/*
 * Escapes controls one sequence at a time. append_escaped_at handles either one whole valid UTF-8
 * character or one lone byte and returns how many bytes it consumed, append_escaped walks the text
 * with it, and escape_controls collects the result in a new string.
 */
#include "endpoint/text/escape.h"

#include <fmt/format.h>

#include <iterator>

#include "endpoint/text/utf8.h"

namespace vellmark::endpoint::text {

std::size_t append_escaped_at(std::string& out, std::string_view text, std::size_t at) {
  const char c = text[at];
  switch (c) {
    case '\n': out += "\\n"; return 1;
    case '\r': out += "\\r"; return 1;
    case '\t': out += "\\t"; return 1;
    default: break;
  }
  const auto sequence = sequence_at(text, at);
  if (!sequence) {
    if (const auto byte = static_cast<unsigned char>(c); byte >= 0x80 && byte <= 0x9F) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(byte));
    } else {
      out += c;
    }
    return 1;
  }
  if (is_control(sequence->code_point)) {
    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(sequence->code_point));
  } else {
    out.append(text.substr(at, sequence->length));
  }
  return sequence->length;
}

void append_escaped(std::string& out, std::string_view text) {
  for (std::size_t at = 0; at < text.size();) at += append_escaped_at(out, text, at);
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

}  // namespace vellmark::endpoint::text
