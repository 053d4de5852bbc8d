#pragma once
// The judgment interface: one screenshot in, the model's structured judgment
// out, behind the same asynchronous operation for every vendor.
//
//   LlmProvider::analyze     sends one screenshot with the prompt and schema;
//                            yields a Judgment or an LlmError
//   build_provider           picks and builds the provider that the policy names;
//                            fails with "unknown provider: <name>" or
//                            "openai_compatible requires endpoint"
//   flagged_category_filter  the configured categories that a judgment flags
//   screen_summary           the judgment's one-sentence summary, or ""

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <expected>
#include <nlohmann/json.hpp>

#include "endpoint/error_chain.h"

namespace vellmark::endpoint::llm {

// Why an analysis failed. `display()` gives the texts the scheduler logs.
struct LlmError {
  enum class Kind : std::uint8_t {
    RateLimited,      // retry_after_s
    QuotaExceeded,    // never produced by the providers here
    AuthFailed,
    Timeout,
    Network,          // text
    InvalidResponse,  // text
    Provider,         // status, text (the reply body, cut to 4 KiB)
  };

  Kind kind = Kind::Network;
  std::uint32_t retry_after_s = 0;
  std::uint16_t status = 0;
  std::string text;

  static LlmError rate_limited(std::uint32_t retry_after_s);
  static LlmError quota_exceeded();
  static LlmError auth_failed();
  static LlmError timeout();
  static LlmError network(std::string text);
  static LlmError invalid_response(std::string text);
  static LlmError provider(std::uint16_t status, std::string body);

  // "rate limited, retry after 30s", "quota exceeded", "authentication failed",
  // "timeout", "network: <text>", "invalid response: <text>",
  // "provider error <status>: <body>".
  std::string display() const;

  friend bool operator==(const LlmError&, const LlmError&) = default;
};

// What analyze is given; it borrows the caller's data for the call.
struct AnalysisRequest {
  const nlohmann::json& schema;
  std::span<const std::uint8_t> png;
  std::string_view system_prompt;
  std::string_view user_text;
};

// What analyze yields on success.
struct Judgment {
  nlohmann::json judgment;  // the model's answer, of whatever shape it came
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t latency_ms = 0;
};

using AnalysisResult = std::expected<Judgment, LlmError>;

class LlmProvider {
 public:
  virtual ~LlmProvider() = default;
  // One exchange with the vendor. Abandoning the pending call (destroying the
  // coroutine) abandons the HTTP exchange.
  virtual asio::awaitable<AnalysisResult> analyze(const AnalysisRequest& request) const = 0;
};

// Settings every provider's HTTP client takes; the defaults are production's.
struct ProviderOptions {
  std::chrono::milliseconds timeout{30'000};    // whole request: connect to last body byte
  std::size_t max_reply_bytes = 8 * 1024 * 1024;
  // Replaces the vendor's public base URL (tests point it at a local server).
  std::optional<std::string> base_url_override;
};

// The policy's provider record as build_provider reads it.
struct ProviderChoice {
  std::string_view provider;
  std::string_view model;
  std::optional<std::string_view> endpoint;
};

// Anything shaped like the policy's ByokProvider record.
template <typename T>
concept ByokLike = requires(const T& b) {
  { std::string_view(b.provider) };
  { std::string_view(b.model) };
  { b.endpoint.has_value() };
  { std::string_view(*b.endpoint) };
};

// A new provider for `choice` with its own HTTP client, whose transfers run
// on `executor`; copies the key, the model and the base URL (trailing '/'
// removed). Nothing is sent.
Result<std::unique_ptr<LlmProvider>> build_provider(const ProviderChoice& choice,
                                                    std::string_view api_key,
                                                    asio::any_io_executor executor,
                                                    const ProviderOptions& options = {});

template <ByokLike B>
Result<std::unique_ptr<LlmProvider>> build_provider(const B& byok, std::string_view api_key,
                                                    asio::any_io_executor executor,
                                                    const ProviderOptions& options = {}) {
  std::optional<std::string_view> endpoint;
  if (byok.endpoint.has_value()) endpoint = std::string_view(*byok.endpoint);
  return build_provider(ProviderChoice{byok.provider, byok.model, endpoint}, api_key,
                        std::move(executor), options);
}

// One category that a judgment flags.
struct FlaggedCategory {
  std::string id;
  std::string reason;  // may be empty
  friend bool operator==(const FlaggedCategory&, const FlaggedCategory&) = default;
};

// Longest reason or screen summary taken from a judgment: each becomes
// part of an alert body and a log line, and a model may answer at any length.
inline constexpr std::size_t kMaxJudgmentTextBytes = 4096;

// The `categories` elements whose `id` is a configured id and whose
// `flagged` is the literal true, in judgment order, each id once: an id
// yields for its first flagged element only, so one screenshot gives at most
// one finding per configured category. Reasons are cut to
// kMaxJudgmentTextBytes at a character boundary. A judgment of another
// shape yields nothing.
std::vector<FlaggedCategory> flagged_category_filter(const nlohmann::json& judgment,
                                                     const std::set<std::string, std::less<>>& ids);

// `screen_summary_one_sentence` when the judgment holds it as a string (cut
// to kMaxJudgmentTextBytes at a character boundary), else "".
std::string screen_summary(const nlohmann::json& judgment);

}  // namespace vellmark::endpoint::llm
