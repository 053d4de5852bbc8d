#include "endpoint/llm/llm.h"

#include <fmt/format.h>

#include "endpoint/llm/wire.h"

namespace vellmark::endpoint::llm {

namespace {
LlmError make(LlmError::Kind kind, std::uint32_t retry_after_s = 0, std::uint16_t status = 0,
              std::string text = {}) {
  LlmError e;
  e.kind = kind;
  e.retry_after_s = retry_after_s;
  e.status = status;
  e.text = std::move(text);
  return e;
}
}  // namespace

LlmError LlmError::rate_limited(std::uint32_t retry_after_s) { return make(Kind::RateLimited, retry_after_s); }
LlmError LlmError::quota_exceeded() { return make(Kind::QuotaExceeded); }
LlmError LlmError::auth_failed() { return make(Kind::AuthFailed); }
LlmError LlmError::timeout() { return make(Kind::Timeout); }
LlmError LlmError::network(std::string text) { return make(Kind::Network, 0, 0, std::move(text)); }
LlmError LlmError::invalid_response(std::string text) {
  return make(Kind::InvalidResponse, 0, 0, std::move(text));
}
LlmError LlmError::provider(std::uint16_t status, std::string body) {
  return make(Kind::Provider, 0, status, std::move(body));
}

std::string LlmError::display() const {
  switch (kind) {
    case Kind::RateLimited: return fmt::format("rate limited, retry after {}s", retry_after_s);
    case Kind::QuotaExceeded: return "quota exceeded";
    case Kind::AuthFailed: return "authentication failed";
    case Kind::Timeout: return "timeout";
    case Kind::Network: return "network: " + text;
    case Kind::InvalidResponse: return "invalid response: " + text;
    case Kind::Provider: return fmt::format("provider error {}: {}", status, text);
  }
  return "unknown LLM error";
}

std::vector<FlaggedCategory> flagged_category_filter(const nlohmann::json& judgment,
                                                     const std::set<std::string, std::less<>>& ids) {
  std::vector<FlaggedCategory> flagged;
  if (!judgment.is_object()) return flagged;
  const auto categories = judgment.find("categories");
  if (categories == judgment.end() || !categories->is_array()) return flagged;
  std::set<std::string_view, std::less<>> yielded;  // views into `judgment`
  for (const auto& element : *categories) {
    if (yielded.size() == ids.size()) break;  // every configured id has its finding
    const std::string* id = wire::string_member(element, "id");
    if (!id || !ids.contains(*id) || yielded.contains(*id)) continue;
    const nlohmann::json* flag = wire::member(element, "flagged");
    if (!flag || !flag->is_boolean() || !flag->get<bool>()) continue;
    yielded.insert(*id);
    const std::string* reason = wire::string_member(element, "reason");
    flagged.push_back({*id, reason ? wire::cut_text(*reason, kMaxJudgmentTextBytes) : std::string()});
  }
  return flagged;
}

std::string screen_summary(const nlohmann::json& judgment) {
  const std::string* summary = wire::string_member(judgment, "screen_summary_one_sentence");
  return summary ? wire::cut_text(*summary, kMaxJudgmentTextBytes) : std::string();
}

}  // namespace vellmark::endpoint::llm
