/*
 * Tests request builders and reply readers for three LLM providers. sample_request feeds one
 * schema, a PNG and two texts to each builder. Each output is compared byte for byte and must be
 * canonical JSON. The Gemini schema sanitizer is checked on its own over nested objects, arrays
 * and scalars. check_reader runs each reply reader on a table of raw replies parsed as the
 * providers parse them. It then compares the judgment and token counts, or the InvalidResponse
 * error text.
 */
#include <gtest/gtest.h>

#include "endpoint/llm/bodies.h"
#include "endpoint/llm/providers.h"
#include "endpoint/llm/wire.h"
#include "endpoint/prompt.h"

namespace vellmark::endpoint::llm {
namespace {

using nlohmann::json;

// The PNG signature: small, and its base64 "iVBORw0KGgo=" has padding.
const std::vector<std::uint8_t> kPng = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// One category id, so the schema's enum holds just "a", as kSchemaText shows.
const std::vector<std::string> kIds = {"a"};
const json kSchema = prompt::response_schema(kIds);
// The schema's expected compact dump, reused inside the OpenAI and Anthropic bodies, which embed
// it unchanged.
constexpr std::string_view kSchemaText =
    R"({"additionalProperties":false,"properties":{"categories":{"items":{"additionalProperties":false,)"
    R"("properties":{"flagged":{"type":"boolean"},"id":{"enum":["a"],"type":"string"},"reason":{"type":"string"}},)"
    R"("required":["id","flagged","reason"],"type":"object"},"type":"array"},"screen_summary_one_sentence":)"
    R"({"type":"string"}},"required":["categories","screen_summary_one_sentence"],"type":"object"})";

// Schema, image, system text and user text, in that order; the quotes and newline exercise JSON
// escaping, and the three-byte UTF-8 character must pass through unescaped.
AnalysisRequest sample_request() {
  return {kSchema, kPng, "Sys \"q\"", "User\n\xE2\x80\x94 text"};
}

// A body must be the compact, key-sorted dump of its own parse: this holds
// only when every object at every depth is written in ascending key order.
void expect_canonical(const std::string& body) {
  // Parsing stores objects in the library's sorted map, so any key written out of order makes the
  // redump differ from the body.
  EXPECT_EQ(json::parse(body).dump(), body);
}

TEST(RequestBodies, OpenAiChatCompletions) {
  // Expected: a system message, then the user text before a base64 data URL of the image, and the
  // schema wrapped with strict mode.
  const std::string body = bodies::openai_request(sample_request(), "gpt-x");
  EXPECT_EQ(body,
            std::string(R"({"messages":[{"content":"Sys \"q\"","role":"system"},{"content":[{"text":"User\n)"
                        "\xE2\x80\x94"
                        R"( text","type":"text"},{"image_url":{"url":"data:image/png;base64,iVBORw0KGgo="},)"
                        R"("type":"image_url"}],"role":"user"}],"model":"gpt-x","response_format":{"json_schema":)"
                        R"({"name":"harm_judgment","schema":)") +
                std::string(kSchemaText) + R"(,"strict":true},"type":"json_schema"}})");
  expect_canonical(body);
}

TEST(RequestBodies, AnthropicMessagesWithForcedTool) {
  // Expected: the image before the text, the system text at top level, max_tokens fixed at 1024,
  // and the report_judgment tool forced with the unchanged schema as its input.
  const std::string body = bodies::anthropic_request(sample_request(), "claude-x");
  EXPECT_EQ(body,
            std::string(R"({"max_tokens":1024,"messages":[{"content":[{"source":{"data":"iVBORw0KGgo=",)"
                        R"("media_type":"image/png","type":"base64"},"type":"image"},{"text":"User\n)"
                        "\xE2\x80\x94"
                        R"( text","type":"text"}],"role":"user"}],"model":"claude-x","system":"Sys \"q\"",)"
                        R"("tool_choice":{"name":"report_judgment","type":"tool"},"tools":[{"description":)"
                        R"("Report structured harm judgment.","input_schema":)") +
                std::string(kSchemaText) + R"(,"name":"report_judgment"}]})");
  expect_canonical(body);
}

TEST(RequestBodies, GeminiSendsSanitizedSchemaAndLeavesTheRequestsOwn) {
  const AnalysisRequest request = sample_request();
  const std::string body = bodies::gemini_request(request);
  // Expected: the schema with every additionalProperties removed, and the system text under
  // systemInstruction.
  EXPECT_EQ(body,
            std::string(R"({"contents":[{"parts":[{"text":"User\n)"
                        "\xE2\x80\x94"
                        R"( text"},{"inlineData":{"data":"iVBORw0KGgo=","mimeType":"image/png"}}]}],)"
                        R"("generationConfig":{"responseMimeType":"application/json","responseSchema":)"
                        R"({"properties":{"categories":{"items":{"properties":{"flagged":{"type":"boolean"},)"
                        R"("id":{"enum":["a"],"type":"string"},"reason":{"type":"string"}},"required":["id",)"
                        R"("flagged","reason"],"type":"object"},"type":"array"},"screen_summary_one_sentence":)"
                        R"({"type":"string"}},"required":["categories","screen_summary_one_sentence"],)"
                        R"("type":"object"}},"systemInstruction":{"parts":[{"text":"Sys \"q\""}]}})"));
  expect_canonical(body);
  // The request's own schema is still the full one, so sanitizing worked on a copy.
  EXPECT_EQ(request.schema.dump(), kSchemaText);
}

TEST(RequestBodies, InvalidUtf8InTextsIsReplacedNotThrown) {
  // Invalid bytes in the system text and the model name must not throw; the system text's bad byte
  // comes out as U+FFFD.
  const AnalysisRequest request{kSchema, kPng, "s\xFF", "u"};
  EXPECT_NE(bodies::openai_request(request, "m\xC3").find(R"("content":"s)" "\xEF\xBF\xBD" R"(")"),
            std::string::npos);
}

TEST(GeminiSchema, SanitizeRemovesRefusedMembersByNameAtEveryDepth) {
  struct Case {
    const char* in;
    const char* out;
  };
  // additionalProperties, $defs, $schema, $id and definitions are removed wherever they appear as
  // keys, even as property names; $ref and all other members stay. Arrays are walked, and scalars
  // and null come back as they were.
  const Case cases[] = {
      {R"({"additionalProperties":false,"type":"object","properties":{"o":{"additionalProperties":false,
          "type":"object","description":"d","required":["x"],"items":{"enum":[1]}}}})",
       R"({"properties":{"o":{"description":"d","items":{"enum":[1]},"required":["x"],"type":"object"}},"type":"object"})"},
      {R"({"$defs":{"t":{"type":"string"}},"$schema":"s","$id":"i","definitions":{},"properties":{"p":{"$ref":"#/$defs/t"}}})",
       R"({"properties":{"p":{"$ref":"#/$defs/t"}}})"},
      {R"({"properties":{"definitions":{"type":"string"},"$id":{"type":"string"},"keep":{"type":"string"}}})",
       R"({"properties":{"keep":{"type":"string"}}})"},
      {R"([{"additionalProperties":true,"a":1},{"$id":"x"},"s",[{"$defs":1}]])", R"([{"a":1},{},"s",[{}]])"},
      {R"("plain")", R"("plain")"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    json schema = json::parse(c.in);
    sanitize_schema_for_gemini(schema);
    EXPECT_EQ(schema.dump(), c.out) << c.in;
  }
}

// Reply tables leave the trailing fields of a case at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

struct ReplyCase {
  const char* reply;
  std::optional<json> judgment;  // nullopt: an InvalidResponse
  std::string error_text;        // whole text, or its start after "json: "
  // Expected token counts, left at zero when the reply has none or unusable ones.
  std::uint32_t input = 0, output = 0;
};

void check_reader(AnalysisResult (*read)(const json&), const std::vector<ReplyCase>& cases) {
  for (const auto& c : cases) {
    // The same wire parser the providers use, so huge or fractional numbers reach the readers as
    // they would in use.
    const auto parsed = wire::parse_json(c.reply);  // as the providers parse a reply
    ASSERT_TRUE(parsed.has_value()) << c.reply << " -> " << parsed.error();
    const AnalysisResult r = read(*parsed);
    // With a judgment set, success and matching tokens are expected; otherwise the error must be
    // InvalidResponse, and its text must start with error_text, so "json: " matches any parse
    // failure.
    if (c.judgment) {
      ASSERT_TRUE(r.has_value()) << c.reply << " -> " << r.error().display();
      EXPECT_EQ(r->judgment, *c.judgment) << c.reply;
      EXPECT_EQ(r->input_tokens, c.input) << c.reply;
      EXPECT_EQ(r->output_tokens, c.output) << c.reply;
    } else {
      ASSERT_FALSE(r.has_value()) << c.reply;
      EXPECT_EQ(r.error().kind, LlmError::Kind::InvalidResponse);
      EXPECT_TRUE(r.error().text.starts_with(c.error_text)) << c.reply << " -> " << r.error().text;
    }
  }
}

TEST(ReplyReaders, OpenAiContentAndUsage) {
  // Token counts saturate: 5000000000 and 2^64 give 4294967295, negatives give 0, and fractional
  // or malformed usage gives 0. Only the first choice is read, and its content must hold exactly
  // one JSON value, with surrounding whitespace allowed.
  check_reader(&bodies::openai_reply, {
      {R"({"choices":[{"message":{"content":"{\"a\":1}"}}],"usage":{"prompt_tokens":7,"completion_tokens":3}})",
       json{{"a", 1}}, "", 7, 3},
      {R"({"choices":[{"message":{"content":" [1,2] "}}]})", json::array({1, 2})},
      {R"({"choices":[{"message":{"content":"42"}}],"usage":{"prompt_tokens":5000000000,"completion_tokens":-1}})",
       json(42), "", 4294967295u, 0},
      {R"({"choices":[{"message":{"content":"7"}}],"usage":{"prompt_tokens":18446744073709551616,)"
       R"("completion_tokens":-99999999999999999999}})", json(7), "", 4294967295u, 0},
      {R"({"choices":[{"message":{"content":"{}"}}],"usage":{"prompt_tokens":12.0,"completion_tokens":1e3}})",
       json::object()},
      {R"({"choices":[{"message":{"content":"{}"}},{"message":{"content":"x"}}],"usage":"odd"})", json::object()},
      {R"({})", std::nullopt, "no content"},
      {R"({"choices":[]})", std::nullopt, "no content"},
      {R"({"choices":[{}]})", std::nullopt, "no content"},
      {R"({"choices":[{"message":{"content":null,"refusal":"no"}}]})", std::nullopt, "no content"},
      {R"({"choices":{"message":{"content":"{}"}}})", std::nullopt, "no content"},
      {R"({"choices":[{"message":{"content":"I see a game."}}]})", std::nullopt, "json: "},
      {R"({"choices":[{"message":{"content":"{\"a\":1} x"}}]})", std::nullopt, "json: "},
      {R"([1])", std::nullopt, "no content"},
  });
}

TEST(ReplyReaders, AnthropicFirstToolUseInput) {
  // The first tool_use block's input is taken whatever its type; non-object entries and other
  // block types are skipped. A tool_use with missing or null input fails even when a later block
  // has one.
  check_reader(&bodies::anthropic_reply, {
      {R"({"content":[{"type":"text","text":"hi"},{"type":"tool_use","input":{"a":1}}],
           "usage":{"input_tokens":10,"output_tokens":2}})", json{{"a", 1}}, "", 10, 2},
      {R"({"content":[{"type":"tool_use","input":{"first":true}},{"type":"tool_use","input":{"second":true}}]})",
       json{{"first", true}}},
      {R"({"content":["x",{"type":7},{"type":"tool_use","input":{}}]})", json::object()},
      {R"({"content":[{"type":"tool_use","input":[1]}]})", json::array({1})},
      {R"({"content":[{"type":"text","text":"hi"}]})", std::nullopt, "no tool_use block"},
      {R"({"content":[]})", std::nullopt, "no tool_use block"},
      {R"({})", std::nullopt, "no content array"},
      {R"({"content":{"type":"tool_use","input":{}}})", std::nullopt, "no content array"},
      {R"({"content":[{"type":"tool_use"}]})", std::nullopt, "tool_use missing input"},
      {R"({"content":[{"type":"tool_use","input":null},{"type":"tool_use","input":{}}]})", std::nullopt,
       "tool_use missing input"},
  });
}

TEST(ReplyReaders, GeminiFirstCandidateText) {
  // Only the first part of the first candidate is read, and its text must be a string holding
  // JSON. Usage under the wrong key gives zero tokens, and a blocked prompt or a candidate without
  // content fails.
  check_reader(&bodies::gemini_reply, {
      {R"({"candidates":[{"content":{"parts":[{"text":"{\"a\":1}"},{"text":"not json"}]}}],
           "usageMetadata":{"promptTokenCount":9,"candidatesTokenCount":4}})", json{{"a", 1}}, "", 9, 4},
      {R"({"candidates":[{"content":{"parts":[{"text":"[true]"}]}}],"usage":{"promptTokenCount":9}})",
       json::array({true})},
      {R"({"promptFeedback":{"blockReason":"SAFETY"}})", std::nullopt, "no candidate text"},
      {R"({"candidates":[]})", std::nullopt, "no candidate text"},
      {R"({"candidates":[{"finishReason":"SAFETY"}]})", std::nullopt, "no candidate text"},
      {R"({"candidates":[{"content":{"parts":[{"inlineData":{}},{"text":"{}"}]}}]})", std::nullopt,
       "no candidate text"},
      {R"({"candidates":[{"content":{"parts":[{"text":5}]}}]})", std::nullopt, "no candidate text"},
      {R"({"candidates":[{"content":{"parts":[{"text":"{\"categories\":"}]}}]})", std::nullopt, "json: "},
  });
}

}  // namespace
}  // namespace vellmark::endpoint::llm
