/*
 * Tests the helpers that read a model's judgment and an exchange's wire data.
 * flagged_category_filter keeps configured ids flagged with a literal true, each id once, in
 * answer order. screen_summary reads the summary string, and both cut long texts at 4096 bytes,
 * backed off to a character boundary. The wire tests pin Retry-After parsing with its 30-second
 * fallback, token counts clamped to uint32, truncating and saturating millisecond latency, and a
 * JSON reader that rejects nesting beyond 127 levels.
 */
#include <gtest/gtest.h>

#include "endpoint/llm/llm.h"
#include "endpoint/llm/wire.h"

namespace vellmark::endpoint::llm {
namespace {

using nlohmann::json;

// The rate-limit text carries the seconds with an "s" suffix, and texts given at construction
// follow a colon.
TEST(LlmError, DisplayTexts) {
  EXPECT_EQ(LlmError::rate_limited(30).display(), "rate limited, retry after 30s");
  EXPECT_EQ(LlmError::quota_exceeded().display(), "quota exceeded");
  EXPECT_EQ(LlmError::auth_failed().display(), "authentication failed");
  EXPECT_EQ(LlmError::timeout().display(), "timeout");
  EXPECT_EQ(LlmError::network("refused").display(), "network: refused");
  EXPECT_EQ(LlmError::invalid_response("no content").display(), "invalid response: no content");
  EXPECT_EQ(LlmError::provider(503, "busy").display(), "provider error 503: busy");
}

// Trace: the first "a" has no reason and yields "". The string "true" and the number 1 do not
// count as flagged, so "b" first yields at "second". "z" is not configured. Later "a" elements,
// including one whose reason is a number, are repeats. A non-string id and non-object elements are
// skipped.
TEST(FlaggedCategories, KeepsConfiguredLiteralTrueInOrderEachIdOnce) {
  const std::set<std::string, std::less<>> ids = {"a", "b"};
  const json judgment = json::parse(R"({"categories":[
      {"id":"a","flagged":true},
      {"id":"b","flagged":"true","reason":"string true"},
      {"id":"z","flagged":true,"reason":"not configured"},
      {"id":"b","flagged":1,"reason":"number"},
      {"id":"b","flagged":true,"reason":"second"},
      {"id":"a","flagged":true,"reason":5},
      {"id":["a"],"flagged":true},
      "a", null,
      {"id":"a","flagged":true,"reason":"repeat"},
      {"id":"b","flagged":false,"reason":"no"}]})");
  // "b" yields for its first flagged element; repeats of a yielded id do not.
  const std::vector<FlaggedCategory> expected = {{"a", ""}, {"b", "second"}};
  EXPECT_EQ(flagged_category_filter(judgment, ids), expected);
}

// A model may answer at any length: one finding per configured category,
// and its texts cut at a character boundary.
TEST(FlaggedCategories, AnAnswerOfAnySizeGivesBoundedFindings) {
  const std::set<std::string, std::less<>> ids = {"a", "b"};
  // 1 + 2 x 600000 bytes: the 4096-byte cut falls inside a two-byte character.
  std::string huge = "x";
  for (int i = 0; i < 600'000; ++i) huge += "\xC3\xA9";
  json categories = json::array();
  categories.push_back({{"id", "b"}, {"flagged", true}, {"reason", huge}});
  // 3000 repeats of "a" still give one finding, placed after "b" because "b" is flagged first.
  for (int i = 0; i < 3000; ++i) categories.push_back({{"id", "a"}, {"flagged", true}, {"reason", "again"}});
  const json judgment = {{"categories", categories}, {"screen_summary_one_sentence", huge}};

  const std::vector<FlaggedCategory> expected = {{"b", huge.substr(0, 4095)}, {"a", "again"}};
  EXPECT_EQ(flagged_category_filter(judgment, ids), expected);
  EXPECT_EQ(screen_summary(judgment), huge.substr(0, 4095));
  // Exactly 4096 one-byte characters fit, so the limit is inclusive.
  const std::string fits(4096, 'y');
  EXPECT_EQ(screen_summary(json{{"screen_summary_one_sentence", fits}}), fits);
}

// A top-level array, string or null, "categories" as an object, a non-string summary, and an empty
// object each give no findings and an empty summary.
TEST(FlaggedCategories, OddShapesYieldNothing) {
  const std::set<std::string, std::less<>> ids = {"a"};
  for (const char* text : {R"([{"id":"a","flagged":true}])", R"("text")", "null", R"({"categories":{}})",
                           R"({"screen_summary_one_sentence":7})", "{}"}) {
    const json j = json::parse(text);
    EXPECT_TRUE(flagged_category_filter(j, ids).empty()) << text;
    EXPECT_EQ(screen_summary(j), "") << text;
  }
  EXPECT_EQ(screen_summary(json::parse(R"({"screen_summary_one_sentence":"A chat app."})")), "A chat app.");
}

// Only an optional single '+' followed by ASCII digits that fit in uint32 is read. Surrounding
// spaces, a minus sign, a value past 4294967295, a date, a decimal, an empty value or a missing
// header all fall back to 30.
TEST(Wire, RetryAfterReadsOnlyPlainSeconds) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint32_t seconds;
  };
  const Case cases[] = {
      {std::nullopt, 30}, {"120", 120}, {"+5", 5}, {"0", 0}, {"4294967295", 4294967295u},
      {" 120", 30}, {"120 ", 30}, {"-1", 30}, {"4294967296", 30}, {"99999999999999999999", 30},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 30}, {"", 30}, {"+", 30}, {"++5", 30}, {"1.5", 30},
      {"\xD9\xA3", 30},  // a non-ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(wire::parse_retry_after(c.value), c.seconds) << c.value.value_or("<none>");
}

// Integers above uint32 saturate to 4294967295. Negatives, strings, 12.0, 1e3, a missing key and a
// non-object read 0. The 21-digit value also reads 0, because nlohmann stores a number past the
// 64-bit range as floating point.
TEST(Wire, TokenCountsAreUnsignedIntegersCapped) {
  const json usage = json::parse(
      R"({"a":5,"big":5000000000,"neg":-1,"frac":12.0,"exp":1e3,"str":"5","huge":100000000000000000000,"max":4294967295})");
  EXPECT_EQ(wire::read_count(usage, "a"), 5u);
  EXPECT_EQ(wire::read_count(usage, "big"), 4294967295u);
  EXPECT_EQ(wire::read_count(usage, "max"), 4294967295u);
  for (const char* key : {"neg", "frac", "exp", "str", "huge", "missing"}) EXPECT_EQ(wire::read_count(usage, key), 0u) << key;
  EXPECT_EQ(wire::read_count(json::array(), "a"), 0u);
}

// 1,999,999 ns becomes 1 ms and 3 s 250,900 us becomes 3250 ms (truncated). 200 years exceeds
// uint32 milliseconds, so the result saturates.
TEST(Wire, LatencyTruncatesAndSaturates) {
  using namespace std::chrono;
  const steady_clock::time_point t0{};
  EXPECT_EQ(wire::elapsed_ms(t0, t0 + nanoseconds(1'999'999)), 1u);
  EXPECT_EQ(wire::elapsed_ms(t0, t0 + seconds(3) + microseconds(250'900)), 3250u);
  EXPECT_EQ(wire::elapsed_ms(t0, t0 + hours(24 * 365 * 200)), 4294967295u);
}

TEST(Wire, ErrorTextsAreCutAtACharacterBoundary) {
  EXPECT_EQ(wire::cut_text(std::string(5000, 'x')).size(), 4096u);
  // 4095 bytes plus a two-byte character make 4097 bytes; a 4096 cut would split the character, so
  // it is dropped whole.
  EXPECT_EQ(wire::cut_text(std::string(4095, 'x') + "\xC3\xA9").size(), 4095u);
}

// 127 levels parse and 128 fail with a recursion message. Surrounding whitespace is accepted, and
// trailing text is rejected with a line/column position.
TEST(Wire, JsonReaderBoundsNesting) {
  EXPECT_TRUE(wire::parse_json(std::string(127, '[') + std::string(127, ']')).has_value());
  const auto deep = wire::parse_json(std::string(128, '[') + std::string(128, ']'));
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(deep.error().starts_with("recursion limit exceeded")) << deep.error();
  // 8 MiB of '[' fails quickly instead of exhausting the stack.
  EXPECT_FALSE(wire::parse_json(std::string(8 << 20, '[')).has_value());
  EXPECT_EQ(*wire::parse_json(" [1,2] "), json::array({1, 2}));
  const auto trailing = wire::parse_json(R"({"a":1} x)");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_NE(trailing.error().find(" at line 1 column "), std::string::npos) << trailing.error();
}

}  // namespace
}  // namespace vellmark::endpoint::llm
