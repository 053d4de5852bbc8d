#pragma once
// Replies shaped like the LLM vendors' own, for FakeHttpServer. Each success
// reply carries the members a real vendor sends (ids, roles, finish reasons)
// around the parts the providers read, so that tests see realistic bodies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "testing/fake_http_server.h"

namespace vellmark::testing::fake_llm {

struct Usage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
};

// A judgment answer that follows the response schema.
nlohmann::json sample_judgment();

// 200 chat.completion whose choices[0].message.content is `content_text`
// (the judgment as JSON text); no `usage` member when `usage` is absent.
Reply openai_reply(std::string_view content_text, std::optional<Usage> usage = Usage{1200, 40});
// 200 chat.completion built from a whole `choices` array.
Reply openai_reply_with_choices(nlohmann::json choices, std::optional<Usage> usage = Usage{1200, 40});

// 200 Message whose content is one tool_use block with `input`.
Reply anthropic_tool_reply(nlohmann::json input, std::optional<Usage> usage = Usage{1600, 60});
// 200 Message with the given `content` member (any JSON value).
Reply anthropic_reply_with_content(nlohmann::json content, std::optional<Usage> usage = Usage{1600, 60});

// 200 generateContent whose first candidate's first part is `text`.
Reply gemini_reply(std::string_view text, std::optional<Usage> usage = Usage{1600, 40});
// 200 generateContent with the given `candidates` member.
Reply gemini_reply_with_candidates(nlohmann::json candidates, std::optional<Usage> usage = Usage{1600, 40});

// The vendors' error bodies.
Reply openai_error(int status, std::string_view type, std::string_view message);
Reply anthropic_error(int status, std::string_view type, std::string_view message);
Reply gemini_error(int status, std::string_view canonical_status, std::string_view message);

// A 429 with the given `retry-after` value (none when absent) and an error body.
Reply rate_limited(std::optional<std::string> retry_after);

}  // namespace vellmark::testing::fake_llm
