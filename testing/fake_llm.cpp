/*
 * Builds canned Reply objects whose JSON bodies take the shapes of three vendors' chat APIs, for a
 * FakeHttpServer to send. Each single-answer builder wraps its argument in a one-element array and
 * hands it to the matching whole-array builder. That builder adds fixed envelope members and, only
 * when `usage` has a value, a usage member. Every reply, error bodies included, goes out through
 * json_reply, so each is compact JSON with an application/json content type.
 */
#include "testing/fake_llm.h"

namespace vellmark::testing::fake_llm {
namespace {

using nlohmann::json;

// dump() with no indent gives compact one-line text; the status is passed through unchanged, so
// error builders reuse this for 4xx and 5xx.
Reply json_reply(int status, const json& body) {
  return Reply::with(status, body.dump(), "application/json");
}

}  // namespace

// One category flagged with a reason and one unflagged with an empty reason, so tests see both
// cases in one answer.
json sample_judgment() {
  return json::parse(R"({"categories":[{"flagged":true,"id":"gambling","reason":"A casino lobby is open."},
                                       {"flagged":false,"id":"violence","reason":""}],
                         "screen_summary_one_sentence":"A browser shows an online casino."})");
}

// The single choice has index 0, a null refusal and finish_reason "stop"; `content_text` goes in
// as a JSON string, not as parsed JSON.
Reply openai_reply(std::string_view content_text, std::optional<Usage> usage) {
  return openai_reply_with_choices(
      json::array({{{"index", 0},
                    {"message", {{"role", "assistant"}, {"content", content_text}, {"refusal", nullptr}}},
                    {"logprobs", nullptr},
                    {"finish_reason", "stop"}}}),
      usage);
}

// total_tokens is the sum of the two counts: the default Usage{1200, 40} gives prompt 1200,
// completion 40, total 1240.
Reply openai_reply_with_choices(json choices, std::optional<Usage> usage) {
  json body = {{"id", "chatcmpl-1"},     {"object", "chat.completion"}, {"created", 1700000000},
               {"model", "gpt-test"},    {"choices", std::move(choices)}};
  if (usage)
    body["usage"] = {{"prompt_tokens", usage->input},
                     {"completion_tokens", usage->output},
                     {"total_tokens", usage->input + usage->output}};
  return json_reply(200, body);
}

Reply anthropic_tool_reply(json input, std::optional<Usage> usage) {
  return anthropic_reply_with_content(
      json::array({{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "report_judgment"}, {"input", std::move(input)}}}),
      usage);
}

// stop_reason is fixed at "tool_use" whatever `content` holds; the usage member has no total, and
// both cache counts are null.
Reply anthropic_reply_with_content(json content, std::optional<Usage> usage) {
  json body = {{"id", "msg_1"},          {"type", "message"},      {"role", "assistant"},
               {"model", "claude-test"}, {"content", std::move(content)}, {"stop_reason", "tool_use"},
               {"stop_sequence", nullptr}};
  if (usage)
    body["usage"] = {{"input_tokens", usage->input},
                     {"output_tokens", usage->output},
                     {"cache_creation_input_tokens", nullptr},
                     {"cache_read_input_tokens", nullptr}};
  return json_reply(200, body);
}

Reply gemini_reply(std::string_view text, std::optional<Usage> usage) {
  return gemini_reply_with_candidates(
      json::array({{{"content", {{"parts", json::array({{{"text", text}}})}, {"role", "model"}}},
                    {"finishReason", "STOP"},
                    {"index", 0}}}),
      usage);
}

// totalTokenCount is input plus output: the default Usage{1600, 40} gives 1640.
Reply gemini_reply_with_candidates(json candidates, std::optional<Usage> usage) {
  json body = {{"candidates", std::move(candidates)}, {"modelVersion", "gemini-test"}, {"responseId", "r1"}};
  if (usage)
    body["usageMetadata"] = {{"promptTokenCount", usage->input},
                             {"candidatesTokenCount", usage->output},
                             {"totalTokenCount", usage->input + usage->output}};
  return json_reply(200, body);
}

Reply openai_error(int status, std::string_view type, std::string_view message) {
  return json_reply(status, {{"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", nullptr}}}});
}

Reply anthropic_error(int status, std::string_view type, std::string_view message) {
  return json_reply(status,
                    {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}, {"request_id", "req_1"}});
}

// The numeric status appears twice, as the HTTP status and as error.code, next to the canonical
// status text.
Reply gemini_error(int status, std::string_view canonical_status, std::string_view message) {
  return json_reply(status, {{"error", {{"code", status}, {"message", message}, {"status", canonical_status}}}});
}

Reply rate_limited(std::optional<std::string> retry_after) {
  // The 429 uses the OpenAI error shape whichever provider is under test.
  Reply reply = openai_error(429, "rate_limit_exceeded", "Rate limit reached.");
  // Inserted at the front, so retry-after is the first header sent, ahead of any header
  // Reply::with set; its lower-case name goes out exactly as written.
  if (retry_after) reply.headers.insert(reply.headers.begin(), {"retry-after", *retry_after});
  return reply;
}

}  // namespace vellmark::testing::fake_llm
