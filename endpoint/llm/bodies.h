#pragma once
// The vendors' request bodies and the readers of their successful replies,
// as pure functions. Internal to endpoint/llm; the providers wrap them.
//
// Each body is compact JSON whose objects list their members in ascending
// byte order of key at every depth. The screenshot's base64 text is written
// straight into the body, once: the body is the only full-size copy.

#include <string>
#include <string_view>

#include "endpoint/llm/llm.h"

namespace vellmark::endpoint::llm::bodies {

// Chat completions (OpenAI and compatible servers).
std::string openai_request(const AnalysisRequest& request, std::string_view model);
// Judgment from choices[0].message.content (JSON text) and usage counts;
// "no content" or "json: <reader text>" on a reply of the wrong shape.
AnalysisResult openai_reply(const nlohmann::json& reply);

// Anthropic Messages with the forced `report_judgment` tool.
std::string anthropic_request(const AnalysisRequest& request, std::string_view model);
// Judgment from the first tool_use block's input; "no content array",
// "no tool_use block" or "tool_use missing input".
AnalysisResult anthropic_reply(const nlohmann::json& reply);

// Gemini generateContent; the schema is sent as a sanitized copy.
std::string gemini_request(const AnalysisRequest& request);
// Judgment from candidates[0].content.parts[0].text (JSON text);
// "no candidate text" or "json: <reader text>".
AnalysisResult gemini_reply(const nlohmann::json& reply);

}  // namespace vellmark::endpoint::llm::bodies
