/*
 * Checks that parse reads all four text forms in either letter case into the same bytes, that
 * malformed text gets a message naming its length or first bad position, and that generate_v4 sets
 * the version and variant bits and gives distinct ids.
 */
#include "endpoint/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace vellmark::endpoint::uuid {
namespace {

constexpr std::string_view kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, ReadsEveryTextFormInEitherCase) {
  const auto expected = parse(kCanonical);
  ASSERT_TRUE(expected.has_value()) << expected.error();
  EXPECT_EQ(expected->bytes[0], 0x67);
  EXPECT_EQ(expected->bytes[15], 0xc8);
  // Every form must print back through to_string as the one lower-case hyphenated text.
  for (std::string_view text : {
           "67E55044-10B1-426F-9247-BB680E5FE0C8",
           "67e5504410b1426f9247bb680e5fe0c8",
           "67E5504410B1426F9247BB680E5FE0C8",
           "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
           "URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8",
       }) {
    const auto parsed = parse(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, *expected) << text;
    EXPECT_EQ(to_string(*parsed), kCanonical) << text;
  }
}

TEST(Uuid, RejectsMalformedText) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Length is checked before any digit, so a trailing space reports length 37. Positions count
  // from the start of the whole input, so the newline at body index 34 after the 9-character URN
  // prefix reports 43.
  for (const Case& c : std::initializer_list<Case>{
           {"", "invalid length 0"},
           {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid length 35"},
           {"67e55044-10b1-426f-9247-bb680e5fe0c8 ", "invalid length 37"},
           {"67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid character 'g' at position 35"},
           {"67e55044x10b1-426f-9247-bb680e5fe0c8", "expected '-' at position 8, found 'x'"},
           {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid character '-' at position 7"},
           {"67e5504410b1426f9247bb680e5fe0c-", "invalid character '-' at position 31"},
           {"{67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid braced form of length 37"},
           {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid braced form of length 34"},
           {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "invalid length 41"},
           {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0\n8",
            "invalid character 0x0a at position 43"},
       }) {
    const auto parsed = parse(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.message) << c.text;
  }
}

TEST(Uuid, GeneratesDistinctVersion4Ids) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string text = to_string(generate_v4());
    ASSERT_EQ(text.size(), 36u);
    // In the hyphenated form, character 14 is the high nibble of byte 6 and character 19 is the
    // high nibble of byte 8, so '4' and one of 8, 9, a or b show the bits that generate_v4 forces.
    EXPECT_EQ(text[14], '4') << text;                                 // version
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;  // variant
    EXPECT_EQ(*parse(text), *parse(text));
    seen.insert(text);
  }
  // The 64 ids share only 6 fixed bits, leaving 122 random ones, so any repeat points at the
  // random source.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace vellmark::endpoint::uuid
