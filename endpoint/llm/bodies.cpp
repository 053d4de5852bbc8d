#include "endpoint/llm/bodies.h"

#include "crypto/base64.h"
#include "endpoint/json/dom.h"
#include "endpoint/llm/providers.h"
#include "endpoint/llm/wire.h"

namespace vellmark::endpoint::llm::bodies {
namespace {

using nlohmann::json;

// Writes a body as literal pieces around the few run-time values, so that
// the base64 text goes into its final place directly. `reserve` is the size
// of everything but the base64 text; it only needs to be close.
class BodyWriter {
 public:
  BodyWriter(std::size_t reserve, std::size_t png_size) {
    out_.reserve(reserve + crypto::base64::encoded_size(png_size));
  }
  BodyWriter& raw(std::string_view text) { out_.append(text); return *this; }
  BodyWriter& string(std::string_view text) { wire::append_json_string(out_, text); return *this; }
  BodyWriter& base64(std::span<const std::uint8_t> bytes) {
    crypto::base64::encode_append(bytes, out_);
    return *this;
  }
  std::string take() && { return std::move(out_); }

 private:
  std::string out_;
};

constexpr std::size_t kFixedTextReserve = 512;

std::size_t texts_size(const AnalysisRequest& r, std::string_view model, std::size_t schema_size) {
  // JSON escaping can grow a text; a little slack avoids a reallocation.
  return kFixedTextReserve + r.system_prompt.size() + r.user_text.size() + r.user_text.size() / 8 +
         model.size() + schema_size;
}

// Parses the judgment carried as JSON text; "json: <reader text>" on failure.
AnalysisResult judgment_from_text(const json& text, const json* usage, std::string_view input_key,
                                  std::string_view output_key) {
  auto parsed = wire::parse_json(text.get_ref<const std::string&>());
  if (!parsed) return std::unexpected(LlmError::invalid_response("json: " + parsed.error()));
  Judgment j;
  j.judgment = std::move(*parsed);
  if (usage) {
    j.input_tokens = wire::read_count(*usage, input_key);
    j.output_tokens = wire::read_count(*usage, output_key);
  }
  return j;
}

}  // namespace

std::string openai_request(const AnalysisRequest& r, std::string_view model) {
  const std::string schema = endpoint::json::dump_sorted(r.schema);
  BodyWriter w(texts_size(r, model, schema.size()), r.png.size());
  w.raw(R"({"messages":[{"content":)").string(r.system_prompt)
      .raw(R"(,"role":"system"},{"content":[{"text":)").string(r.user_text)
      .raw(R"(,"type":"text"},{"image_url":{"url":"data:image/png;base64,)").base64(r.png)
      .raw(R"("},"type":"image_url"}],"role":"user"}],"model":)").string(model)
      .raw(R"(,"response_format":{"json_schema":{"name":"harm_judgment","schema":)").raw(schema)
      .raw(R"(,"strict":true},"type":"json_schema"}})");
  return std::move(w).take();
}

AnalysisResult openai_reply(const json& reply) {
  const json* message = wire::member(wire::first(wire::member(reply, "choices")), "message");
  const json* content = wire::member(message, "content");
  if (!content || !content->is_string()) return std::unexpected(LlmError::invalid_response("no content"));
  return judgment_from_text(*content, wire::member(reply, "usage"), "prompt_tokens", "completion_tokens");
}

std::string anthropic_request(const AnalysisRequest& r, std::string_view model) {
  const std::string schema = endpoint::json::dump_sorted(r.schema);
  BodyWriter w(texts_size(r, model, schema.size()), r.png.size());
  w.raw(R"({"max_tokens":1024,"messages":[{"content":[{"source":{"data":")").base64(r.png)
      .raw(R"(","media_type":"image/png","type":"base64"},"type":"image"},{"text":)").string(r.user_text)
      .raw(R"(,"type":"text"}],"role":"user"}],"model":)").string(model)
      .raw(R"(,"system":)").string(r.system_prompt)
      .raw(R"(,"tool_choice":{"name":"report_judgment","type":"tool"},"tools":[{"description":)"
           R"("Report structured harm judgment.","input_schema":)").raw(schema)
      .raw(R"(,"name":"report_judgment"}]})");
  return std::move(w).take();
}

AnalysisResult anthropic_reply(const json& reply) {
  const json* content = wire::member(reply, "content");
  if (!content || !content->is_array()) return std::unexpected(LlmError::invalid_response("no content array"));
  for (const json& block : *content) {
    const json* type = wire::member(block, "type");
    if (!type || !type->is_string() || type->get_ref<const std::string&>() != "tool_use") continue;
    const json* input = wire::member(block, "input");
    if (!input || input->is_null()) return std::unexpected(LlmError::invalid_response("tool_use missing input"));
    Judgment j;
    j.judgment = *input;
    if (const json* usage = wire::member(reply, "usage")) {
      j.input_tokens = wire::read_count(*usage, "input_tokens");
      j.output_tokens = wire::read_count(*usage, "output_tokens");
    }
    return j;
  }
  return std::unexpected(LlmError::invalid_response("no tool_use block"));
}

std::string gemini_request(const AnalysisRequest& r) {
  json cleaned = r.schema;
  sanitize_schema_for_gemini(cleaned);
  const std::string schema = endpoint::json::dump_sorted(cleaned);
  BodyWriter w(texts_size(r, {}, schema.size()), r.png.size());
  w.raw(R"({"contents":[{"parts":[{"text":)").string(r.user_text)
      .raw(R"(},{"inlineData":{"data":")").base64(r.png)
      .raw(R"(","mimeType":"image/png"}}]}],"generationConfig":{"responseMimeType":"application/json",)"
           R"("responseSchema":)").raw(schema)
      .raw(R"(},"systemInstruction":{"parts":[{"text":)").string(r.system_prompt)
      .raw(R"(}]}})");
  return std::move(w).take();
}

AnalysisResult gemini_reply(const json& reply) {
  const json* candidate = wire::first(wire::member(reply, "candidates"));
  const json* part = wire::first(wire::member(wire::member(candidate, "content"), "parts"));
  const json* text = wire::member(part, "text");
  if (!text || !text->is_string()) return std::unexpected(LlmError::invalid_response("no candidate text"));
  return judgment_from_text(*text, wire::member(reply, "usageMetadata"), "promptTokenCount",
                            "candidatesTokenCount");
}

}  // namespace vellmark::endpoint::llm::bodies

namespace vellmark::endpoint::llm {

void sanitize_schema_for_gemini(nlohmann::json& schema) {
  if (schema.is_array()) {
    for (nlohmann::json& element : schema) sanitize_schema_for_gemini(element);
  } else if (schema.is_object()) {
    for (const char* name : {"additionalProperties", "$schema", "$id", "definitions", "$defs"}) schema.erase(name);
    for (nlohmann::json& value : schema) sanitize_schema_for_gemini(value);
  }
}

}  // namespace vellmark::endpoint::llm
