/*
 * Tests the RFC 3339 writer and reader for UtcTime. It checks formatting with a Z or a +00:00
 * suffix, parsing of any offset back to UTC, and round trips. It also checks error messages that
 * name the failing byte position, and conversion to whole Unix seconds.
 */
#include "endpoint/rfc3339.h"

#include <gtest/gtest.h>

namespace vellmark::endpoint::rfc3339 {
namespace {

using namespace std::chrono;

// Builds an instant from a calendar day plus a duration into it, kept at nanosecond precision.
UtcTime at(sys_days day, nanoseconds since_midnight) { return UtcTime{day} + since_midnight; }

// The fraction gets 3, 6 or 9 digits, whichever is the fewest that hold it exactly. 500ms writes
// ".500", 1500us needs six digits ("001500"), and 1ns needs all nine.
TEST(Rfc3339, WritesFractionOnlyWhenNonZeroWithFewestOf369Digits) {
  const sys_days day = 2026y / December / 16;
  struct Case {
    nanoseconds since_midnight;
    std::string_view z;
  };
  for (const Case& c : std::initializer_list<Case>{
           {12h, "2026-12-16T12:00:00Z"},
           {12h + 500ms, "2026-12-16T12:00:00.500Z"},
           {12h + 1ms, "2026-12-16T12:00:00.001Z"},
           {12h + 1500us, "2026-12-16T12:00:00.001500Z"},
           {12h + 10us, "2026-12-16T12:00:00.000010Z"},
           {12h + 1ns, "2026-12-16T12:00:00.000000001Z"},
           {23h + 59min + 59s + 999'999'999ns, "2026-12-16T23:59:59.999999999Z"},
           {0ns, "2026-12-16T00:00:00Z"},
       }) {
    EXPECT_EQ(format_z(at(day, c.since_midnight)), c.z);
    // Drops the final "Z" so the expected offset form is the same text ending in "+00:00".
    std::string offset_form(c.z.substr(0, c.z.size() - 1));
    EXPECT_EQ(format_offset(at(day, c.since_midnight)), offset_form + "+00:00");
  }
  EXPECT_EQ(format_z(UtcTime{}), "1970-01-01T00:00:00Z");
  // Before the epoch the fraction stays positive within its second. 500ms before 1970 prints as
  // 23:59:59.500 on the last day of 1969.
  EXPECT_EQ(format_z(at(1969y / December / 31, 23h + 59min + 59s + 500ms)),
            "1969-12-31T23:59:59.500Z");
}

TEST(Rfc3339, ReadsAnyOffsetIntoUtc) {
  const UtcTime noon = at(2026y / December / 16, 12h);
  struct Case {
    std::string_view text;
    UtcTime expected;
  };
  // Lowercase t and z and a space separator are accepted. An offset is subtracted: 14:00+02:00 and
  // 07:30-04:30 both give noon UTC, and 01:00+13:00 falls back into the previous day. Fraction
  // digits past nine are cut off, not rounded. Second 60 reads as the following second, noon.
  for (const Case& c : std::initializer_list<Case>{
           {"2026-12-16T12:00:00Z", noon},
           {"2026-12-16t12:00:00z", noon},
           {"2026-12-16 12:00:00Z", noon},
           {"2026-12-16T12:00:00+00:00", noon},
           {"2026-12-16T14:00:00+02:00", noon},
           {"2026-12-16T07:30:00-04:30", noon},
           {"2026-12-17T01:00:00+13:00", noon},
           {"2026-12-16T12:00:00.5Z", noon + 500ms},
           {"2026-12-16T12:00:00.123456789Z", noon + 123'456'789ns},
           {"2026-12-16T12:00:00.1234567891234Z", noon + 123'456'789ns},
           {"2026-12-16T11:59:60Z", noon},
           {"2024-02-29T00:00:00Z", at(2024y / February / 29, 0ns)},
           {"1969-12-31T23:59:59.5Z", UtcTime{} - 500ms},
       }) {
    // parse returns an expected whose error is a message; it is streamed so a failing case shows
    // why.
    const auto parsed = parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(Rfc3339, WrittenTextReadsBackToTheSameInstant) {
  const UtcTime t = at(2026y / March / 1, 3h + 4min + 5s + 6'007'000ns);
  // Both written forms must parse back to the same nanosecond; 6'007'000ns needs the six-digit
  // fraction.
  EXPECT_EQ(parse(format_z(t)), t);
  EXPECT_EQ(parse(format_offset(t)), t);
}

TEST(Rfc3339, RejectsMalformedTextWithPosition) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Positions are zero-based byte offsets: the month starts at 5, the day at 8, the hour at 11,
  // and the fraction or offset at 20. A day is checked against its month and year, so 29 is
  // rejected for February 2026. A non-printable character is shown in hex.
  for (const Case& c : std::initializer_list<Case>{
           {"", "premature end of input in year"},
           {"2026-12-16", "premature end of input, expected 'T'"},
           {"2026-12-16T12:00:00", "premature end of input, expected 'Z' or an offset"},
           {"2026-13-16T12:00:00Z", "invalid month 13 at position 5"},
           {"2026-02-29T12:00:00Z", "invalid day 29 at position 8"},
           {"2026-12-00T12:00:00Z", "invalid day 0 at position 8"},
           {"2026-12-16T24:00:00Z", "invalid hour 24 at position 11"},
           {"2026-12-16T12:60:00Z", "invalid minute 60 at position 14"},
           {"2026-12-16T12:00:61Z", "invalid second 61 at position 17"},
           {"2026-12-16T12:00:00.Z", "expected a digit of the fraction at position 20, found 'Z'"},
           {"2026-12-16T12:00:00+0200", "expected ':' at position 22, found '0'"},
           {"2026-12-16T12:00:00+24:00", "invalid offset hour 24 at position 20"},
           {"2026-12-16T12:00:00Z\n", "expected the end of input at position 20, found 0x0a"},
           {"2026-12-16X12:00:00Z", "expected 'T' at position 10, found 'X'"},
           {"26-12-16T12:00:00Z", "expected a digit of year at position 2, found '-'"},
           {"1500-01-01T00:00:00Z", "date-time out of the supported range (1678 to 2261)"},
       }) {
    const auto parsed = parse(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.message) << c.text;
  }
}

TEST(Rfc3339, UnixSecondsDropTheFractionTowardsThePast) {
  // unix_seconds rounds towards the past: +1.5s gives 1, and -0.5s gives -1 rather than 0.
  EXPECT_EQ(unix_seconds(UtcTime{} + 1500ms), 1);
  EXPECT_EQ(unix_seconds(UtcTime{} - 500ms), -1);
  // 1'797'422'400 is 20'803 days of 86'400 seconds, plus 43'200 for noon.
  EXPECT_EQ(unix_seconds(at(2026y / December / 16, 12h)), 1'797'422'400);
}

}  // namespace
}  // namespace vellmark::endpoint::rfc3339
