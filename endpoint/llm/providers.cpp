#include "endpoint/llm/providers.h"

#include "crypto/random.h"
#include "endpoint/http/client.h"
#include "endpoint/llm/bodies.h"
#include "endpoint/llm/exchange.h"

namespace vellmark::endpoint::llm {
namespace {

using nlohmann::json;

http::Header json_content_type() { return {"content-type", "application/json"}; }

// "Bearer <key>", built in place: the only copy of the key it makes is the
// one the HTTP client wipes with the request.
std::string bearer(std::string_view key) {
  std::string value;
  value.reserve(7 + key.size());
  value += "Bearer ";
  value += key;
  return value;
}

// The generateContent URL, built in one buffer of its final size: it holds
// the key, and the HTTP client wipes it with the request; the encoded key
// in between is wiped here.
std::string gemini_url(std::string_view base, std::string_view model, std::string_view key) {
  std::string encoded_key = exchange::percent_encode(key);
  const std::string encoded_model = exchange::percent_encode(model);
  static constexpr std::string_view kModels = "/v1beta/models/";
  static constexpr std::string_view kMethod = ":generateContent?key=";
  std::string url;
  url.reserve(base.size() + kModels.size() + encoded_model.size() + kMethod.size() + encoded_key.size());
  url.append(base).append(kModels).append(encoded_model).append(kMethod).append(encoded_key);
  crypto::wipe(encoded_key);
  return url;
}

bool has_control_character(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

std::string trim_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

HttpProvider::HttpProvider(std::optional<std::string> api_key, std::string model, std::string base_url,
                           asio::any_io_executor executor, const ProviderOptions& options)
    : api_key_(std::move(api_key)),
      model_(std::move(model)),
      base_url_(trim_trailing_slashes(base_url)),
      http_(std::make_shared<http::Client>(std::move(executor), http::ClientOptions{
          .timeout = options.timeout, .max_body_bytes = options.max_reply_bytes})) {}

HttpProvider::~HttpProvider() {
  if (api_key_) crypto::wipe(*api_key_);
}

std::string_view HttpProvider::secret() const { return api_key_ ? std::string_view(*api_key_) : std::string_view(); }

OpenAiProvider::OpenAiProvider(std::string api_key, std::string model, std::string_view base_url,
                               asio::any_io_executor executor, const ProviderOptions& options)
    : HttpProvider(std::move(api_key), std::move(model), std::string(base_url), std::move(executor), options) {}

asio::awaitable<AnalysisResult> OpenAiProvider::analyze(const AnalysisRequest& request) const {
  http::Request post;
  post.url = base_url_ + "/v1/chat/completions";
  // Headers holding the key are built in place (an initializer list would
  // leave copies behind that nothing wipes).
  post.headers.emplace_back("authorization", bearer(*api_key_));
  post.headers.push_back(json_content_type());
  post.body = bodies::openai_request(request, model_);
  co_return co_await exchange::run(*http_, std::move(post), exchange::Rules(&bodies::openai_reply, secret()));
}

OpenAiCompatibleProvider::OpenAiCompatibleProvider(std::string model, std::string_view endpoint,
                                                   std::optional<std::string> api_key,
                                                   asio::any_io_executor executor,
                                                   const ProviderOptions& options)
    : HttpProvider(api_key && !api_key->empty() ? std::move(api_key) : std::nullopt, std::move(model),
                   std::string(endpoint), std::move(executor), options) {}

asio::awaitable<AnalysisResult> OpenAiCompatibleProvider::analyze(const AnalysisRequest& request) const {
  http::Request post;
  post.url = base_url_ + "/chat/completions";
  if (api_key_) post.headers.emplace_back("authorization", bearer(*api_key_));
  post.headers.push_back(json_content_type());
  post.body = bodies::openai_request(request, model_);
  co_return co_await exchange::run(*http_, std::move(post), exchange::Rules(&bodies::openai_reply, secret()));
}

AnthropicProvider::AnthropicProvider(std::string api_key, std::string model, std::string_view base_url,
                                     asio::any_io_executor executor, const ProviderOptions& options)
    : HttpProvider(std::move(api_key), std::move(model), std::string(base_url), std::move(executor), options) {}

asio::awaitable<AnalysisResult> AnthropicProvider::analyze(const AnalysisRequest& request) const {
  http::Request post;
  post.url = base_url_ + "/v1/messages";
  post.headers.emplace_back("x-api-key", *api_key_);
  post.headers.emplace_back("anthropic-version", "2023-06-01");
  post.headers.push_back(json_content_type());
  post.body = bodies::anthropic_request(request, model_);
  co_return co_await exchange::run(*http_, std::move(post), exchange::Rules(&bodies::anthropic_reply, secret()));
}

GeminiProvider::GeminiProvider(std::string api_key, std::string model, std::string_view base_url,
                               asio::any_io_executor executor, const ProviderOptions& options)
    : HttpProvider(std::move(api_key), std::move(model), std::string(base_url), std::move(executor), options) {}

asio::awaitable<AnalysisResult> GeminiProvider::analyze(const AnalysisRequest& request) const {
  const std::string& key = *api_key_;
  // A raw control character would not survive in a URL; refuse it as a URL
  // that does not parse rather than send it encoded.
  if (has_control_character(key) || has_control_character(model_))
    co_return std::unexpected(LlmError::network("the key or model holds a character a URL cannot carry"));
  http::Request post;
  post.url = gemini_url(base_url_, model_, key);
  post.headers = {json_content_type()};
  post.body = bodies::gemini_request(request);
  co_return co_await exchange::run(*http_, std::move(post),
                                   exchange::Rules(&bodies::gemini_reply, key, /*forbidden_is_auth=*/true));
}

}  // namespace vellmark::endpoint::llm
