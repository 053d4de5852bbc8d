#include "crypto/random.h"
#include "endpoint/llm/llm.h"
#include "endpoint/llm/providers.h"

namespace vellmark::endpoint::llm {
namespace {

// Builds the provider from its own copy of the key, which it takes over.
Result<std::unique_ptr<LlmProvider>> make_provider(const ProviderChoice& choice, std::string& key,
                                                   asio::any_io_executor executor,
                                                   const ProviderOptions& options) {
  const auto base = [&](std::string_view vendor_base) -> std::string_view {
    return options.base_url_override ? std::string_view(*options.base_url_override) : vendor_base;
  };
  std::string model(choice.model);
  const std::string_view name = choice.provider;
  if (name == "openai")
    return std::make_unique<OpenAiProvider>(std::move(key), std::move(model), base(kOpenAiBaseUrl), executor, options);
  if (name == "anthropic")
    return std::make_unique<AnthropicProvider>(std::move(key), std::move(model), base(kAnthropicBaseUrl), executor, options);
  if (name == "google" || name == "gemini")
    return std::make_unique<GeminiProvider>(std::move(key), std::move(model), base(kGeminiBaseUrl), executor, options);
  if (name == "openai_compatible") {
    if (!choice.endpoint) return std::unexpected(Error("openai_compatible requires endpoint"));
    std::optional<std::string> optional_key;
    if (!key.empty()) optional_key = std::move(key);
    return std::make_unique<OpenAiCompatibleProvider>(std::move(model), *choice.endpoint,
                                                      std::move(optional_key), executor, options);
  }
  return std::unexpected(Error("unknown provider: " + std::string(name)));
}

}  // namespace

Result<std::unique_ptr<LlmProvider>> build_provider(const ProviderChoice& choice, std::string_view api_key,
                                                    asio::any_io_executor executor,
                                                    const ProviderOptions& options) {
  std::string key(api_key);
  auto provider = make_provider(choice, key, std::move(executor), options);
  crypto::wipe(key);  // what a refused choice left behind
  return provider;
}

}  // namespace vellmark::endpoint::llm
