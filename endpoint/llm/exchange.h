#pragma once
// One provider exchange: send the POST, time it, and map the HTTP outcome to
// a Judgment or an LlmError. Internal to endpoint/llm.

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "endpoint/http/message.h"
#include "endpoint/llm/llm.h"

namespace vellmark::endpoint::http {
class Client;
}

namespace vellmark::endpoint::llm::exchange {

// Reads a parsed 2xx reply into a Judgment (latency left to the caller).
using ReplyReader = AnalysisResult (*)(const nlohmann::json& reply);

struct Rules {
  explicit Rules(ReplyReader read, bool forbidden_is_auth = false, std::string_view secret = {})
      : read_reply(read), forbidden_is_auth_failure(forbidden_is_auth), url_secret(secret) {}

  ReplyReader read_reply;
  bool forbidden_is_auth_failure;  // 403 counts as AuthFailed (Gemini)
  // A secret carried in the URL: cut out of every error text.
  std::string_view url_secret;
};

// Sends `request` (a POST with its body) and maps the outcome as the
// providers do; latency runs from the call to the parsed reply.
asio::awaitable<AnalysisResult> run(http::Client& client, http::Request request, Rules rules);

// `text` with every occurrence of `secret` (raw or percent-encoded) and
// every `key=` query value masked.
std::string redact(std::string text, std::string_view secret);

// Percent-encodes everything but RFC 3986's unreserved characters.
std::string percent_encode(std::string_view text);

}  // namespace vellmark::endpoint::llm::exchange
