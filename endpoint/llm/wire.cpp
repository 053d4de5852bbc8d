#include "endpoint/llm/wire.h"

#include <algorithm>
#include <limits>

namespace vellmark::endpoint::llm::wire {
namespace {

using nlohmann::json;
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// Builds the DOM like nlohmann's own parser, but stops at the depth bound
// instead of growing without limit.
class BoundedDomBuilder {
 public:
  explicit BoundedDomBuilder(json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool key(json::string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool end_object() { --depth_; return dom_.end_object(); }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() { --depth_; return dom_.end_array(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    // nlohmann prefixes its messages with "[json.exception.parse_error.N] ".
    if (const auto pos = error_.find("] "); error_.starts_with("[json.exception") && pos != std::string::npos)
      error_.erase(0, pos + 2);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ > kMaxJsonDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  int depth_ = 0;
  std::string error_;
};

// Reads one UTF-8 sequence at the start of `s`: returns how many bytes it
// spans and whether it is well formed. An ill-formed sequence spans its
// maximal valid prefix (at least one byte), which becomes one U+FFFD.
std::pair<std::size_t, bool> next_sequence(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return {1, true};
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c == 0xE0) { len = 3; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) len = 3;
  else if (c == 0xED) { len = 3; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) len = 3;
  else if (c == 0xF0) { len = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) len = 4;
  else if (c == 0xF4) { len = 4; hi = 0x8F; }
  else return {1, false};
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= s.size()) return {i, false};
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return {i, false};
  }
  return {len, true};
}

}  // namespace

std::uint32_t parse_retry_after(std::optional<std::string_view> value) {
  if (!value) return kDefaultRetryAfterS;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return kDefaultRetryAfterS;
  std::uint64_t seconds = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return kDefaultRetryAfterS;
    seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
    if (seconds > kMaxU32) return kDefaultRetryAfterS;
  }
  return static_cast<std::uint32_t>(seconds);
}

std::uint32_t read_count(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (!v || !v->is_number_unsigned()) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v->get<std::uint64_t>(), kMaxU32));
}

std::uint32_t elapsed_ms(std::chrono::steady_clock::time_point start,
                         std::chrono::steady_clock::time_point now) {
  if (now <= start) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  return static_cast<std::uint32_t>(std::min<std::int64_t>(ms, kMaxU32));
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto [n, well_formed] = next_sequence(bytes);
    if (well_formed) out.append(bytes.substr(0, n));
    else out.append("\xEF\xBF\xBD");
    bytes.remove_prefix(n);
  }
  return out;
}

std::string cut_text(std::string text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

std::expected<json, std::string> parse_json(std::string_view text) {
  json root;
  BoundedDomBuilder builder(root);
  if (!json::sax_parse(text, &builder, json::input_format_t::json, true)) {
    return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  return root;
}

void append_json_string(std::string& out, std::string_view text) {
  out.append(json(text).dump(-1, ' ', false, json::error_handler_t::replace));
}

void append_json(std::string& out, const json& value) {
  out.append(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const json* member(const json* value, std::string_view key) {
  return value ? member(*value, key) : nullptr;
}

const json* first(const json* value) {
  if (!value || !value->is_array() || value->empty()) return nullptr;
  return &(*value)[0];
}

}  // namespace vellmark::endpoint::llm::wire
