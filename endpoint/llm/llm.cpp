#include "endpoint/llm/llm.h"

#include <fmt/format.h>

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
  for (const auto& element : *categories) {
    if (!element.is_object()) continue;
    const auto id = element.find("id");
    if (id == element.end() || !id->is_string() || !ids.contains(id->get_ref<const std::string&>()))
      continue;
    const auto flag = element.find("flagged");
    if (flag == element.end() || !flag->is_boolean() || !flag->get<bool>()) continue;
    const auto reason = element.find("reason");
    flagged.push_back({id->get<std::string>(), reason != element.end() && reason->is_string()
                                                   ? reason->get<std::string>()
                                                   : std::string()});
  }
  return flagged;
}

std::string screen_summary(const nlohmann::json& judgment) {
  if (!judgment.is_object()) return {};
  const auto summary = judgment.find("screen_summary_one_sentence");
  return summary != judgment.end() && summary->is_string() ? summary->get<std::string>() : std::string();
}

}  // namespace vellmark::endpoint::llm
