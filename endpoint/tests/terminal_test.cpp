#include "endpoint/terminal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace vellmark::endpoint::terminal {
namespace {

// What a print call wrote.
template <typename Print>
std::string printed(Print print) {
  std::FILE* stream = std::tmpfile();
  print(stream);
  std::rewind(stream);
  std::string text;
  for (int c; (c = std::fgetc(stream)) != EOF;) text += static_cast<char>(c);
  std::fclose(stream);
  return text;
}

// A peer's text with C0 (ESC, BEL, a line end), DEL and C1 (CSI, OSC, ST,
// NEL) controls: it would retitle the terminal, clear it and add a line.
const std::string kHostile = "\x1b]0;t\x07\x1b[2J\nfake line\x7f\xc2\x9b" "2J\xc2\x9d" "0;t\xc2\x9c\xc2\x85";
const std::string kShown = "\\u{1b}]0;t\\u{7}\\u{1b}[2J\\nfake line\\u{7f}\\u{9b}2J\\u{9d}0;t\\u{9c}\\u{85}";

TEST(Terminal, EveryLinkIsEscapedAndTheReportKeepsItsLayout) {
  const Error error = Error("innermost " + kHostile).context("middle").context("outer " + kHostile);
  EXPECT_EQ(printed([&](std::FILE* s) { print_error(s, error); }),
            "Error: outer " + kShown + "\n\nCaused by:\n    0: middle\n    1: innermost " + kShown + "\n");
  EXPECT_EQ(printed([&](std::FILE* s) { print_report(s, "attempt 1/24: ", Error(kHostile)); }),
            "attempt 1/24: " + kShown + "\n");
  EXPECT_EQ(printed([&](std::FILE* s) { print_line(s, "endpoint_id=" + kHostile); }),
            "endpoint_id=" + kShown + "\n");
  // Text without controls is written as it is, other characters and
  // backslashes among it.
  EXPECT_EQ(printed([&](std::FILE* s) { print_line(s, "waiting (1/24)\u2026 a\\b \xc4\x9b"); }),
            "waiting (1/24)\u2026 a\\b \xc4\x9b\n");
}

}  // namespace
}  // namespace vellmark::endpoint::terminal
