/*
 * Checks the Error chain. context() wraps an error in a new outer link, and one_line() joins the
 * links from outer to inner with ": ". report() prints the outermost link, then "Caused by:" with
 * the inner links indented. with_context() adds a link to a failed Result only.
 */
#include "endpoint/error_chain.h"

#include <gtest/gtest.h>

namespace vellmark {
namespace {

TEST(ErrorChain, RendersOneLineAndReport) {
  struct Case {
    Error error;
    std::string one_line;
    std::string report;
  };
  // One cause is listed unnumbered; two or more are numbered from 0. A multi-line message keeps
  // its later lines aligned seven spaces in, under the text after "1: ".
  const Case cases[] = {
      {Error("plain"), "plain", "plain"},
      {Error("inner").context("outer"), "outer: inner", "outer\n\nCaused by:\n    inner"},
      {Error("c").context("b").context("a"), "a: b: c",
       "a\n\nCaused by:\n    0: b\n    1: c"},
      {Error("line1\nline2").context("x").context("top"), "top: x: line1\nline2",
       "top\n\nCaused by:\n    0: x\n    1: line1\n       line2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.one_line(), c.one_line);
    EXPECT_EQ(c.error.report(), c.report);
  }
}

TEST(ErrorChain, WithContextWrapsOnlyFailures) {
  Result<int> ok = 5;
  EXPECT_EQ(with_context(ok, "step").value(), 5);
  Result<int> bad = std::unexpected(Error("boom"));
  auto wrapped = with_context(bad, "step");
  ASSERT_FALSE(wrapped);
  // chain() lists the outermost link first, so the added context comes before the original
  // message.
  EXPECT_EQ(wrapped.error().chain(), (std::vector<std::string>{"step", "boom"}));
}

}  // namespace
}  // namespace vellmark
