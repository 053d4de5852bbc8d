/*
 * Writes terminal lines with their control characters escaped. print_report escapes the prefix and
 * each link of the error's chain separately before building the report, so the report's own line
 * ends and indents are kept.
 */
#include "endpoint/terminal.h"

#include <iterator>
#include <utility>

#include "endpoint/text/escape.h"

namespace vellmark::endpoint::terminal {
namespace {

void write_line(std::FILE* stream, std::string line) {
  // Adds the line end before a single fwrite so it goes out together with the line, then flushes.
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

// `error` with every link of its chain escaped.
Error escaped(const Error& error) {
  const auto& chain = error.chain();
  // Rebuilds the chain from its last link, wrapping it with each earlier link as context in turn,
  // so the escaped error keeps the original order.
  Error out(text::escape_controls(chain.back()));
  for (auto link = std::next(chain.rbegin()); link != chain.rend(); ++link) {
    out = std::move(out).context(text::escape_controls(*link));
  }
  return out;
}

}  // namespace

void print_line(std::FILE* stream, std::string_view line) { write_line(stream, text::escape_controls(line)); }

void print_report(std::FILE* stream, std::string_view prefix, const Error& error) {
  write_line(stream, text::escape_controls(prefix) + escaped(error).report());
}

void print_error(std::FILE* stream, const Error& error) { print_report(stream, "Error: ", error); }

}  // namespace vellmark::endpoint::terminal
