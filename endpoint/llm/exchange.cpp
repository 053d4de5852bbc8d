#include "endpoint/llm/exchange.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "crypto/random.h"
#include "endpoint/http/client.h"
#include "endpoint/llm/wire.h"
#include "endpoint/llm/secret_matcher.h"
#include "endpoint/text/utf8.h"

namespace vellmark::endpoint::llm::exchange {
namespace {

constexpr std::string_view kMask = "[redacted]";

bool is_2xx(long status) { return status >= 200 && status <= 299; }

std::uint16_t status16(long status) {
  return static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535));
}

constexpr std::string_view kKeyParameter = "key=";

// The characters that end a `key=` query value.
bool ends_key_value(char c) {
  switch (c) {
    case '&': case '#': case ' ': case '"': case '\'': case ')': case '\n': return true;
    default: return false;
  }
}

// The next "key=" from `from` on. The bytes just ahead are looked at one by
// one, since in a text dense with values the next one is near and a call
// of find() per value is what would cost most; beyond them find() skips
// fast through text that holds none.
std::size_t find_key_parameter(std::string_view text, std::size_t from) {
  constexpr std::size_t kNear = 16;
  if (text.size() < kKeyParameter.size()) return std::string_view::npos;
  const std::size_t starts = text.size() - kKeyParameter.size() + 1;  // places a "key=" can start
  const std::size_t near_end = std::min(from + kNear, starts);
  const char* const bytes = text.data();
  for (std::size_t at = from; at < near_end; ++at) {
    if (bytes[at] == 'k' && bytes[at + 1] == 'e' && bytes[at + 2] == 'y' && bytes[at + 3] == '=') return at;
  }
  return near_end < starts ? text.find(kKeyParameter, near_end) : std::string_view::npos;
}

// Calls on_value(begin, end) for where each `key=` query value of `text`
// lies, in order: from after "key=" to the next separator, or to the end.
template <typename OnValue>
void for_each_key_value(std::string_view text, OnValue on_value) {
  for (std::size_t at = find_key_parameter(text, 0); at != std::string_view::npos;) {
    const std::size_t begin = at + kKeyParameter.size();
    std::size_t end = begin;
    while (end < text.size() && !ends_key_value(text[end])) ++end;
    on_value(begin, end);
    at = find_key_parameter(text, end);
  }
}

// Every `key=` query value, whatever it holds, up to the next separator,
// read as "[redacted]". The masked text is sized first and then written in
// one pass, so a text of many values costs one buffer and one copy; the
// text it replaces is wiped when anything was masked.
void mask_key_values(std::string& text) {
  const std::string_view view = text;
  bool any = false;
  std::size_t masked_size = view.size();
  for_each_key_value(view, [&](std::size_t begin, std::size_t end) {
    any = true;
    masked_size += kMask.size();
    masked_size -= end - begin;
  });
  if (!any) return;
  std::string out;
  out.resize_and_overwrite(masked_size, [&](char* const buffer, std::size_t) {
    char* to = buffer;
    std::size_t copied = 0;  // text before this is written
    for_each_key_value(view, [&](std::size_t begin, std::size_t end) {
      to = std::copy(view.data() + copied, view.data() + begin, to);
      to = std::copy(kMask.begin(), kMask.end(), to);
      copied = end;
    });
    to = std::copy(view.data() + copied, view.data() + view.size(), to);
    return static_cast<std::size_t>(to - buffer);
  });
  crypto::wipe(text);
  text = std::move(out);
}

// Every string of `value` with the secret masked; object keys are left as
// they are (nothing takes them as text). The JSON reader bounds the depth.
void mask_strings(nlohmann::json& value, SecretMatcher& secret) {
  if (value.is_string()) {
    secret.mask(value.get_ref<std::string&>(), kMask);
  } else if (value.is_structured()) {
    for (auto& child : value) mask_strings(child, secret);
  }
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
  if (result) {
    SecretMatcher secret(rules.secret);
    mask_strings(result->judgment, secret);
  } else {
    result.error().text = redact(std::move(result.error().text), rules.secret);
  }
  co_return result;
}

std::string redact(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  SecretMatcher(secret).mask(text, kMask);
  mask_key_values(text);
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
