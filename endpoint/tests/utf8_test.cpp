/*
 * Checks the UTF-8 helpers against their contracts: the first fault that check_utf8 and is_utf8
 * report, how many replacements utf8_lossy makes, code-point decoding, and white-space trimming,
 * which stops at bad bytes.
 */
#include "endpoint/text/utf8.h"

#include <gtest/gtest.h>

namespace vellmark::endpoint::text {
namespace {

TEST(Utf8, ReportsTheFirstFaultLikeTheDecoder) {
  struct Case {
    std::string bytes;
    std::string message;  // empty: valid
  };
  // The expected messages follow the maximal-subpart count in check_sequence. For "a\xE2\x82z", E2
  // opens a three-byte form, 82 fits as the second byte and 'z' fails as the third, so the error
  // length is 2 at index 1. A fault at the lead byte or at the first follow-up byte reports 1.
  const Case cases[] = {
      {"", ""},
      {"ascii", ""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", ""},
      {"abc\xFF", "invalid utf-8 sequence of 1 bytes from index 3"},
      {"abc\x80z", "invalid utf-8 sequence of 1 bytes from index 3"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"a\xE2\x82z", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x9F\x98z", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xF0", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    const auto result = check_utf8(c.bytes);
    // A valid result maps to the empty string, so one comparison covers both outcomes, and the
    // printed bytes show which case failed.
    EXPECT_EQ(result ? "" : result.error().message(), c.message) << testing::PrintToString(c.bytes);
    EXPECT_EQ(is_utf8(c.bytes), c.message.empty());
  }
}

TEST(Utf8, LossyDecodingReplacesEachBadSequenceOnce) {
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  // FF and FE are each rejected as lead bytes with error length 1, so each gets its own
  // replacement character.
  EXPECT_EQ(utf8_lossy("a\xFF\xFE" "b"), "a" + r + r + "b");
  EXPECT_EQ(utf8_lossy("a\xE2\x82z"), "a" + r + "z");
  // A truncated tail has no error length, so one replacement covers all the remaining bytes.
  EXPECT_EQ(utf8_lossy("a\xF0\x9F\x98"), "a" + r);
}

TEST(Utf8, DecodesCodePointsOfWellFormedTextOnly) {
  EXPECT_EQ(decode_utf8(""), std::u32string());
  EXPECT_EQ(decode_utf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), std::u32string(U"a\u00E9\u20AC\U0001F600"));
  // The embedded NUL must decode, which shows that the length comes from the view and not from a
  // terminator.
  EXPECT_EQ(decode_utf8(std::string("a\0b", 3)), std::u32string(U"a\0b", 3));
  EXPECT_EQ(decode_utf8("a\xFF"), std::nullopt);
  EXPECT_EQ(decode_utf8("\xED\xA0\x80"), std::nullopt);  // surrogate
  EXPECT_EQ(decode_utf8("ab\xE2\x82"), std::nullopt);     // ends inside a sequence
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_white_space(" \t\r\n accept \n"), "accept");
  EXPECT_EQ(trim_unicode_white_space("\xE3\x80\x80\xC2\xA0x y\xE2\x80\xA8\xC2\x85"), "x y");
  EXPECT_EQ(trim_unicode_white_space("   "), "");
  EXPECT_EQ(trim_unicode_white_space(""), "");
  // Zero-width space is not white space; bad bytes stop the trim.
  EXPECT_EQ(trim_unicode_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  // The trailing space goes, but the lone A0 stays: stepping back from 'x' A0 finds a sequence of
  // length 1 where 2 bytes remain, so the trim stops.
  EXPECT_EQ(trim_unicode_white_space(" x\xA0 "), "x\xA0");
}

}  // namespace
}  // namespace vellmark::endpoint::text
