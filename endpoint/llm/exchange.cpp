#include "endpoint/llm/exchange.h"

#include <algorithm>
#include <chrono>

#include "crypto/random.h"
#include "endpoint/http/client.h"
#include "endpoint/llm/wire.h"
#include "endpoint/text/utf8.h"

namespace vellmark::endpoint::llm::exchange {
namespace {

constexpr std::string_view kMask = "[redacted]";

bool is_2xx(long status) { return status >= 200 && status <= 299; }

std::uint16_t status16(long status) {
  return static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535));
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size()))
    text.replace(pos, what.size(), with);
}

// The secret's two forms, the percent-encoded one first: it is the longer
// where they differ.
void replace_secret(std::string& text, std::string_view secret, std::string_view encoded) {
  replace_all(text, encoded, kMask);
  replace_all(text, secret, kMask);
}

// Every string of `value` with the secret masked; object keys are left as
// they are (nothing takes them as text). The JSON reader bounds the depth.
void mask_strings(nlohmann::json& value, std::string_view secret, std::string_view encoded) {
  if (value.is_string()) {
    replace_secret(value.get_ref<std::string&>(), secret, encoded);
  } else if (value.is_structured()) {
    for (auto& child : value) mask_strings(child, secret, encoded);
  }
}

void mask_judgment(nlohmann::json& judgment, std::string_view secret) {
  std::string encoded = percent_encode(secret);
  mask_strings(judgment, secret, encoded);
  crypto::wipe(encoded);
}

// The failure of an exchange that produced no usable reply.
LlmError from_http_error(const http::HttpError& error) {
  if (error.status != 0) {
    // The head had arrived: a 2xx whose body failed is an invalid response,
    // an error status keeps its status with the body counted as empty.
    if (is_2xx(error.status)) return LlmError::invalid_response(error.message);
    return LlmError::provider(status16(error.status), "");
  }
  if (error.kind == http::HttpErrorKind::Timeout) return LlmError::timeout();
  return LlmError::network(error.message);
}

// The body of an error reply as kept in a Provider error: redacted while
// whole, so that the cut cannot leave a piece of the secret behind.
std::string error_body(const std::string& body, std::string_view secret) {
  return wire::cut_text(redact(endpoint::text::utf8_lossy(body), secret));
}

asio::awaitable<AnalysisResult> run_unredacted(http::Client& client, http::Request request, const Rules& rules) {
  request.method = "POST";
  request.skip_body_for = {401, 429};
  if (rules.forbidden_is_auth_failure) request.skip_body_for.push_back(403);
  const auto started = std::chrono::steady_clock::now();

  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return std::unexpected(from_http_error(sent.error()));
  const http::Response& response = *sent;

  if (response.status == 429)
    co_return std::unexpected(LlmError::rate_limited(wire::parse_retry_after(response.header("retry-after"))));
  if (response.status == 401 || (rules.forbidden_is_auth_failure && response.status == 403))
    co_return std::unexpected(LlmError::auth_failed());
  if (!is_2xx(response.status))
    co_return std::unexpected(LlmError::provider(status16(response.status), error_body(response.body, rules.secret)));

  auto parsed = wire::parse_json(response.body);
  if (!parsed) co_return std::unexpected(LlmError::invalid_response(parsed.error()));
  auto judgment = rules.read_reply(*parsed);
  if (judgment) judgment->latency_ms = wire::elapsed_ms(started);
  co_return judgment;
}

}  // namespace

asio::awaitable<AnalysisResult> run(http::Client& client, http::Request request, Rules rules) {
  AnalysisResult result = co_await run_unredacted(client, std::move(request), rules);
  if (rules.secret.empty()) co_return result;
  // Error texts go to logs, a judgment's reasons and summary to logs and
  // sealed alerts: whatever the vendor echoed, the key is cut out.
  if (result) mask_judgment(result->judgment, rules.secret);
  else result.error().text = redact(std::move(result.error().text), rules.secret);
  co_return result;
}

std::string redact(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  std::string encoded = percent_encode(secret);
  replace_secret(text, secret, encoded);
  crypto::wipe(encoded);
  // Any key= query value, whatever it holds, up to the next separator.
  for (std::size_t pos = text.find("key="); pos != std::string::npos; pos = text.find("key=", pos + 1)) {
    const std::size_t value = pos + 4;
    std::size_t end = value;
    while (end < text.size() && text[end] != '&' && text[end] != '#' && text[end] != ' ' &&
           text[end] != '"' && text[end] != '\'' && text[end] != ')' && text[end] != '\n')
      ++end;
    if (text.compare(value, end - value, kMask) != 0) text.replace(value, end - value, kMask);
  }
  return text;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Room for the worst case, so that no partial copy of a key is left in a
  // buffer given up on the way.
  out.reserve(3 * text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace vellmark::endpoint::llm::exchange
