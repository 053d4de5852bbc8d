#include "endpoint/llm/exchange.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "crypto/random.h"
#include "endpoint/http/client.h"
#include "endpoint/llm/wire.h"
#include "endpoint/text/hex.h"
#include "endpoint/text/utf8.h"

namespace vellmark::endpoint::llm::exchange {
namespace {

constexpr std::string_view kMask = "[redacted]";

bool is_2xx(long status) { return status >= 200 && status <= 299; }

std::uint16_t status16(long status) {
  return static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535));
}

// The value of `digits` hexadecimal digits at text[at], either case.
std::optional<unsigned> hex_at(std::string_view text, std::size_t at, std::size_t digits) {
  if (at + digits > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int digit = text::hex_digit_value(text[at + i]);
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<unsigned>(digit);
  }
  return value;
}

// One character of the secret: its code point and its UTF-8 bytes (one
// byte, taken as its own code point, where the secret is not UTF-8).
struct SecretChar {
  char32_t code_point;
  std::string_view bytes;
};

std::vector<SecretChar> secret_chars(std::string_view secret) {
  std::vector<SecretChar> chars;
  for (std::size_t at = 0; at < secret.size();) {
    const auto sequence = text::sequence_at(secret, at);
    const std::size_t length = sequence ? sequence->length : 1;
    chars.push_back({sequence ? sequence->code_point : static_cast<unsigned char>(secret[at]),
                     secret.substr(at, length)});
    at += length;
  }
  return chars;
}

// Where each form of `c` that starts at text[at] ends, appended to `ends`:
// - its bytes, each one raw or percent-encoded with hex of either case;
// - JSON-string-escaped: "\uXXXX" of either case (a surrogate pair above
//   U+FFFF), or the short escapes "\/", "\"", "\\", "\b", "\f", "\n", "\r"
//   and "\t".
void ends_of_forms(std::string_view text, std::size_t at, const SecretChar& c, std::vector<std::size_t>& ends) {
  std::size_t p = at;
  bool whole = true;
  for (const char byte : c.bytes) {
    if (p < text.size() && text[p] == byte) {
      ++p;
    } else if (p < text.size() && text[p] == '%' && hex_at(text, p + 1, 2) == static_cast<unsigned char>(byte)) {
      p += 3;
    } else {
      whole = false;
      break;
    }
  }
  if (whole) ends.push_back(p);
  // A '%' of the secret matched raw above may also be percent-encoded.
  if (c.bytes == "%" && at < text.size() && text[at] == '%' && hex_at(text, at + 1, 2) == 0x25u) ends.push_back(at + 3);

  if (at >= text.size() || text[at] != '\\') return;
  const auto unit_at = [&](std::size_t q) -> std::optional<unsigned> {
    if (q + 1 >= text.size() || text[q] != '\\' || text[q + 1] != 'u') return std::nullopt;
    return hex_at(text, q + 2, 4);
  };
  if (c.code_point <= 0xFFFF) {
    if (unit_at(at) == static_cast<unsigned>(c.code_point)) ends.push_back(at + 6);
  } else {
    const unsigned v = static_cast<unsigned>(c.code_point) - 0x10000;
    if (unit_at(at) == (0xD800 | v >> 10) && unit_at(at + 6) == (0xDC00 | (v & 0x3FF))) ends.push_back(at + 12);
  }
  static constexpr std::pair<char, char> kShort[] = {{'/', '/'}, {'"', '"'}, {'\\', '\\'}, {'\b', 'b'},
                                                      {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}};
  for (const auto& [plain, escaped] : kShort) {
    if (c.code_point == static_cast<unsigned char>(plain) && at + 1 < text.size() && text[at + 1] == escaped)
      ends.push_back(at + 2);
  }
}

// Finds the secret in a text, each of its characters in any of the forms
// above.
class SecretMatcher {
 public:
  explicit SecretMatcher(std::string_view secret) : chars_(secret_chars(secret)) {}

  // `text` with every occurrence of the secret read as "[redacted]". The
  // text it replaces is wiped when anything was masked.
  void mask(std::string& text) {
    if (chars_.empty()) return;
    std::string out;
    bool masked = false;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = end_of_secret(text, at);
      if (end > at) {
        if (!masked) {
          out.reserve(text.size());
          out.append(text, 0, at);
          masked = true;
        }
        out += kMask;
        at = end;
      } else {
        if (masked) out += text[at];
        ++at;
      }
    }
    if (!masked) return;
    crypto::wipe(text);
    text = std::move(out);
  }

 private:
  // The end of the longest occurrence at text[at]; `at` when there is none.
  // The candidate ends are followed all at once, so a secret holding '%' or
  // '\' (whose forms overlap) costs no backtracking.
  std::size_t end_of_secret(std::string_view text, std::size_t at) {
    // Every form starts with the character's first byte, '%' or '\'.
    const char c = text[at];
    if (c != chars_.front().bytes.front() && c != '%' && c != '\\') return at;
    ends_.assign(1, at);
    for (const SecretChar& next_char : chars_) {
      next_.clear();
      for (const std::size_t p : ends_) ends_of_forms(text, p, next_char, next_);
      if (next_.empty()) return at;
      std::ranges::sort(next_);
      next_.erase(std::unique(next_.begin(), next_.end()), next_.end());
      ends_.swap(next_);
    }
    return ends_.back();
  }

  std::vector<SecretChar> chars_;
  std::vector<std::size_t> ends_, next_;  // reused from one position to the next
};

// Every string of `value` with the secret masked; object keys are left as
// they are (nothing takes them as text). The JSON reader bounds the depth.
void mask_strings(nlohmann::json& value, SecretMatcher& secret) {
  if (value.is_string()) {
    secret.mask(value.get_ref<std::string&>());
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
  SecretMatcher(secret).mask(text);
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
