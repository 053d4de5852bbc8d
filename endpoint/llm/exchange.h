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
  Rules(ReplyReader read, std::string_view key, bool forbidden_is_auth = false)
      : read_reply(read), secret(key), forbidden_is_auth_failure(forbidden_is_auth) {}

  ReplyReader read_reply;
  // The parent's key ("" when none is sent). A vendor or a server in
  // between may echo it anywhere, and what analyze returns reaches logs and
  // sealed alerts: it is cut out of every error text and every string of
  // the judgment.
  std::string_view secret;
  bool forbidden_is_auth_failure;  // 403 counts as AuthFailed (Gemini)
};

// Sends `request` (a POST with its body) and maps the outcome as the
// providers do; latency runs from the call to the parsed reply. No text of
// the result holds `rules.secret`: error texts go through `redact`, and in
// every string of the judgment the secret, in any of the forms `redact`
// knows, reads "[redacted]".
asio::awaitable<AnalysisResult> run(http::Client& client, http::Request request, Rules rules);

// `text` with every occurrence of `secret` and every `key=` query value
// masked; unchanged when `secret` is empty. The secret is found in each form
// a server may echo it, character by character and mixed: raw;
// percent-encoded, hex of either case; JSON-string-escaped, as "\/" or
// another short escape, or as "\uXXXX" of either case (SecretMatcher).
// Each `key=` value, whatever it holds, reads "[redacted]" up to the next
// '&', '#', ' ', '"', '\'', ')' or line end. Both are built in one pass
// each, so the cost is linear in the text whatever it holds.
std::string redact(std::string text, std::string_view secret);

// Percent-encodes everything but RFC 3986's unreserved characters.
std::string percent_encode(std::string_view text);

}  // namespace vellmark::endpoint::llm::exchange
