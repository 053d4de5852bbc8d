#pragma once
// The four vendors behind LlmProvider. Each sends one POST per analyze and
// maps the outcome the same way:
//   time-out before a reply head       Timeout
//   any other failure to send, a URL or key that cannot be sent
//                                      Network (the HTTP client's text)
//   429                                RateLimited (retry-after, default 30 s)
//   401 (Gemini also 403)              AuthFailed
//   other non-2xx                      Provider (status, body as UTF-8, cut to 4 KiB;
//                                      "" when the body could not be read)
//   2xx body unreadable or not JSON    InvalidResponse (the reader's text)
//   2xx of the wrong shape             InvalidResponse (the vendor's fixed text)
// Nothing is logged and nothing is retried. No error text and no string of
// a judgment holds the key: each occurrence reads "[redacted]".
//
// Normally built by build_provider (endpoint/llm/llm.h); the constructors
// take the base URL so that tests can point them at a local server.

#include <memory>
#include <optional>
#include <string>

#include "endpoint/llm/llm.h"

namespace vellmark::endpoint::http {
class Client;
}

namespace vellmark::endpoint::llm {

inline constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com";
inline constexpr std::string_view kAnthropicBaseUrl = "https://api.anthropic.com";
inline constexpr std::string_view kGeminiBaseUrl = "https://generativelanguage.googleapis.com";

// `url` without its trailing '/' characters.
std::string trim_trailing_slashes(std::string_view url);

// Base of the provider classes: the HTTP client and the key's cleansing.
class HttpProvider : public LlmProvider {
 public:
  ~HttpProvider() override;  // wipes the key
  // The base URL (or endpoint) requests go to, without trailing '/'.
  const std::string& base_url() const { return base_url_; }
  const std::string& model() const { return model_; }

 protected:
  HttpProvider(std::optional<std::string> api_key, std::string model, std::string base_url,
               asio::any_io_executor executor, const ProviderOptions& options);
  // The key as the secret no text of a result may hold; "" without one.
  std::string_view secret() const;

  std::optional<std::string> api_key_;
  std::string model_;
  std::string base_url_;
  std::shared_ptr<http::Client> http_;
};

// OpenAI Chat Completions: POST <base>/v1/chat/completions, bearer key.
class OpenAiProvider final : public HttpProvider {
 public:
  OpenAiProvider(std::string api_key, std::string model, std::string_view base_url,
                 asio::any_io_executor executor, const ProviderOptions& options = {});
  asio::awaitable<AnalysisResult> analyze(const AnalysisRequest& request) const override;
};

// A chat-completions server the parent configured: POST
// <endpoint>/chat/completions, bearer key only when one was given.
class OpenAiCompatibleProvider final : public HttpProvider {
 public:
  OpenAiCompatibleProvider(std::string model, std::string_view endpoint,
                           std::optional<std::string> api_key, asio::any_io_executor executor,
                           const ProviderOptions& options = {});
  asio::awaitable<AnalysisResult> analyze(const AnalysisRequest& request) const override;
  bool has_key() const { return api_key_.has_value(); }
};

// Anthropic Messages with a forced `report_judgment` tool: POST
// <base>/v1/messages with x-api-key and anthropic-version 2023-06-01.
class AnthropicProvider final : public HttpProvider {
 public:
  AnthropicProvider(std::string api_key, std::string model, std::string_view base_url,
                    asio::any_io_executor executor, const ProviderOptions& options = {});
  asio::awaitable<AnalysisResult> analyze(const AnalysisRequest& request) const override;
};

// Gemini generateContent: POST
// <base>/v1beta/models/<model>:generateContent?key=<key>. The model and the
// key are percent-encoded (a no-op for real model names and keys), so that
// neither can change the path or the query.
class GeminiProvider final : public HttpProvider {
 public:
  GeminiProvider(std::string api_key, std::string model, std::string_view base_url,
                 asio::any_io_executor executor, const ProviderOptions& options = {});
  asio::awaitable<AnalysisResult> analyze(const AnalysisRequest& request) const override;
};

// Removes the members Gemini's schema dialect refuses ("additionalProperties",
// "$schema", "$id", "definitions", "$defs") by name at every depth, in place;
// arrays are cleaned element by element, other values are left alone.
void sanitize_schema_for_gemini(nlohmann::json& schema);

}  // namespace vellmark::endpoint::llm
