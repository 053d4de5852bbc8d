// The local judge answers the endpoint's own OpenAI-compatible provider: a
// screen showing the trigger colour is flagged, another is not, a wrong key
// is refused.

#include "testing/local_judge.h"

#include <png.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "endpoint/llm/llm.h"
#include "endpoint/llm/providers.h"
#include "endpoint/prompt.h"
#include "testing/test_env.h"

namespace vellmark::testing {
namespace {

using endpoint::llm::AnalysisRequest;
using endpoint::llm::AnalysisResult;
using nlohmann::json;

// A `width` x `height` PNG in `background`, with its top-left `patch`
// pixels (row by row) in `colour`.
std::vector<std::uint8_t> png_of(std::uint32_t width, std::uint32_t height, std::uint32_t background,
                                 std::uint32_t colour, std::size_t patch) {
  std::vector<std::uint8_t> rgb;
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    const std::uint32_t c = i < patch ? colour : background;
    rgb.insert(rgb.end(), {static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 8),
                           static_cast<std::uint8_t>(c)});
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  EXPECT_NE(png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr), 0);
  std::vector<std::uint8_t> out(size);
  EXPECT_NE(png_image_write_to_memory(&image, out.data(), &size, 0, rgb.data(), 0, nullptr), 0);
  out.resize(size);
  return out;
}

class LocalJudgeTest : public ::testing::Test {
 protected:
  // The judgment of `png` by the provider the scheduler would build for an
  // openai_compatible policy naming the judge.
  AnalysisResult analyze(const std::vector<std::uint8_t>& png, const std::string& key = "sk-local") {
    const std::vector<std::string> ids{"gambling", "violence"};
    const json schema = endpoint::prompt::response_schema(ids);
    const AnalysisRequest request{schema, png, endpoint::prompt::SYSTEM_PROMPT, "Categories to evaluate"};
    endpoint::llm::OpenAiCompatibleProvider provider("local-judge", judge.endpoint(), key, io.get_executor(), {});
    std::optional<AnalysisResult> out;
    asio::co_spawn(io, provider.analyze(request), [&](std::exception_ptr e, AnalysisResult r) {
      if (e) std::rethrow_exception(e);
      out = std::move(r);
    });
    io.run();
    io.restart();
    return std::move(*out);
  }

  // Set member by member: g++ 12 at -O2 takes the optional strings of a
  // designated-initializer temporary for uninitialized.
  static LocalJudge::Options judge_options() {
    LocalJudge::Options options;
    options.rule.colour = 0xff00ff;
    options.rule.tolerance = 24;
    options.rule.min_share = 0.05;
    options.rule.category = "violence";
    options.api_key = "sk-local";
    return options;
  }

  ScopedTestEnv env;  // no proxy variables reach the client
  asio::io_context io;
  LocalJudge judge{judge_options()};
};

TEST_F(LocalJudgeTest, FlagsTheRulesCategoryOnlyWhenEnoughOfTheScreenShowsTheColour) {
  // 6% of the screen in a shade within the tolerance, then 4%.
  const auto flagged = analyze(png_of(100, 50, 0x2a6f77, 0xf010f4, 300));
  const auto clean = analyze(png_of(100, 50, 0x2a6f77, 0xf010f4, 200));
  ASSERT_TRUE(flagged.has_value()) << flagged.error().display();
  ASSERT_TRUE(clean.has_value()) << clean.error().display();

  const std::set<std::string, std::less<>> ids{"gambling", "violence"};
  const auto first = endpoint::llm::flagged_category_filter(flagged->judgment, ids);
  ASSERT_EQ(first.size(), 1u) << flagged->judgment.dump();
  EXPECT_EQ(first[0].id, "violence");
  EXPECT_EQ(judgment_number_in(first[0].reason), 1u) << first[0].reason;
  EXPECT_TRUE(endpoint::llm::flagged_category_filter(clean->judgment, ids).empty()) << clean->judgment.dump();
  EXPECT_EQ(endpoint::llm::screen_summary(clean->judgment), "A 100x50 screen, 4.0% of it in #ff00ff.");
  // Every configured category is answered, flagged or not.
  EXPECT_EQ(clean->judgment["categories"].size(), 2u);

  const auto verdicts = judge.judgments();
  ASSERT_EQ(verdicts.size(), 2u);
  EXPECT_TRUE(verdicts[0].flagged);
  EXPECT_NEAR(verdicts[0].screen.share, 0.06, 1e-9);
  EXPECT_EQ(verdicts[0].screen.width, 100u);
  EXPECT_FALSE(verdicts[1].flagged);
}

TEST_F(LocalJudgeTest, RefusesAnotherKeyAndABodyWithoutAPng) {
  const auto refused = analyze(png_of(4, 4, 0, 0xff00ff, 16), "sk-other");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "authentication failed");

  const auto not_png = analyze({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
  ASSERT_FALSE(not_png.has_value());
  EXPECT_EQ(not_png.error().status, 400);
  EXPECT_NE(not_png.error().text.find("not a PNG"), std::string::npos) << not_png.error().text;
  EXPECT_TRUE(judge.judgments().empty());
}

TEST(LocalJudgeTexts, ColoursAndJudgmentNumbers) {
  EXPECT_EQ(parse_colour("ff00ff"), 0xff00ffu);
  EXPECT_EQ(parse_colour("#00A0b0"), 0x00a0b0u);
  for (const char* bad : {"", "#ff00f", "ff00ff0", "gg0000", "+f00ff"}) EXPECT_EQ(parse_colour(bad), std::nullopt) << bad;
  EXPECT_EQ(colour_text(0xff00ff), "#ff00ff");

  EXPECT_EQ(judgment_number_in("6.0% of the screen (judgment #17)"), 17u);
  EXPECT_EQ(judgment_number_in("(judgment #3) and (judgment #4)"), 4u);
  for (const char* bad : {"", "(judgment #)", "(judgment #12", "(judgment #x1)"}) {
    EXPECT_EQ(judgment_number_in(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace vellmark::testing
