/*
 * Pins the fixed prompt texts, the layout of the user text built from a list of categories, and
 * the JSON schema that the model's answer must follow.
 */
#include "endpoint/prompt.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vellmark::endpoint::prompt {
namespace {

// This is the closing paragraph that build_user_text appends after all category blocks. It is
// compared byte for byte, so the escaped multibyte sequence counts as three bytes in its size.
const std::string kClosing =
    "\nLook at the screenshot. For each category above, decide whether what you see on-screen "
    "matches that category's guidance for what to flag. Use the guidance's 'flag / do not flag' "
    "language literally \xE2\x80\x94 it's the parent's household policy, not a suggestion. If you "
    "flag, write a one-sentence `reason` describing what specifically triggered the match (product "
    "name, message excerpt, image content). Respond in strict JSON matching the given schema.";

// Exact byte lengths catch any edit to the fixed texts. The find checks pin particular phrases,
// including the spacing in "parental- safety", and the system prompt must hold no newline.
TEST(Prompt, FixedTextsHaveTheirExactLengths) {
  EXPECT_EQ(SYSTEM_PROMPT.size(), 789u);
  EXPECT_EQ(kClosing.size(), 445u);
  EXPECT_NE(SYSTEM_PROMPT.find("flag \xE2\x80\x94 the household's"), std::string_view::npos);
  EXPECT_NE(SYSTEM_PROMPT.find("parental- safety"), std::string_view::npos);
  EXPECT_EQ(SYSTEM_PROMPT.find('\n'), std::string_view::npos);
}

// Holds the three fields each block shows: label and id in the header line, guidance as the body.
struct Category {
  std::string id, label, guidance;
};

TEST(Prompt, UserTextHoldsOneTrimmedBlockPerCategory) {
  const std::vector<Category> categories = {
      {"gambling", "Gambling", "  Flag casino sites.\n"},
      // NBSP before, U+3000 and a tab after: Unicode white space, trimmed too.
      {"x", "Label X", "\xC2\xA0Inner  space kept\t\xE3\x80\x80"},
  };
  // Each block is "== label (id: id) ==", a newline, the trimmed guidance, then a blank line.
  // Trimming removes only leading and trailing white space, so the double space inside the
  // guidance stays.
  EXPECT_EQ(build_user_text(categories),
            "Categories to evaluate:\n\n"
            "== Gambling (id: gambling) ==\nFlag casino sites.\n\n"
            "== Label X (id: x) ==\nInner  space kept\n\n" +
                kClosing);
}

TEST(Prompt, UserTextWithoutCategoriesIsOpeningThenClosing) {
  // With no categories only the opening line and the closing text remain.
  EXPECT_EQ(build_user_text(std::vector<Category>{}), "Categories to evaluate:\n\n" + kClosing);
}

TEST(Prompt, SchemaIsWrittenInByteOrderWithOrderedArrays) {
  const std::vector<std::string> ids = {"b", "a", "b"};
  // nlohmann::json's default object keeps its keys sorted, so dump() writes them in byte order.
  // Arrays keep insertion order, so the duplicate "b" and the order b, a, b reach the enum
  // unchanged.
  EXPECT_EQ(
      response_schema(ids).dump(),
      R"({"additionalProperties":false,"properties":{"categories":{"items":{"additionalProperties":false,)"
      R"("properties":{"flagged":{"type":"boolean"},"id":{"enum":["b","a","b"],"type":"string"},)"
      R"("reason":{"type":"string"}},"required":["id","flagged","reason"],"type":"object"},"type":"array"},)"
      R"("screen_summary_one_sentence":{"type":"string"}},"required":["categories","screen_summary_one_sentence"],)"
      R"("type":"object"})");
  // An empty id list still yields an enum key, holding an empty array.
  EXPECT_EQ(response_schema({}).at("properties").at("categories").at("items").at("properties").at("id").at("enum"),
            nlohmann::json::array());
}

}  // namespace
}  // namespace vellmark::endpoint::prompt
