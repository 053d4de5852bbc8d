/*
 * Helpers that the provider code uses on vendor replies and request bodies. Numbers taken from
 * headers, JSON or clocks are narrowed to 32 bits, with an out-of-range value either clamped or
 * replaced by a default. Text is cut only at UTF-8 character boundaries. Look-ups return null
 * instead of throwing, so chains such as first(member(member(doc, a), b)) stop at the first
 * missing step.
 */
#include "endpoint/llm/wire.h"

#include <algorithm>
#include <limits>

#include "endpoint/json/dom.h"
#include "endpoint/json/writer.h"
#include "endpoint/text/utf8.h"

namespace vellmark::endpoint::llm::wire {
namespace {

using nlohmann::json;
// The shared ceiling used by parse_retry_after, read_count and elapsed_ms.
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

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
    // Checking after every digit keeps the 64-bit sum small: it is at most 2^32-1 before each
    // step, so times ten plus nine cannot overflow. For example, "4294967296" passes the check
    // until its last digit and then gives 30.
    if (seconds > kMaxU32) return kDefaultRetryAfterS;
  }
  return static_cast<std::uint32_t>(seconds);
}

std::uint32_t read_count(const json& object, std::string_view key) {
  const json* v = member(object, key);
  // Negative, fractional and non-numeric members all fail is_number_unsigned and read as 0.
  if (!v || !v->is_number_unsigned()) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v->get<std::uint64_t>(), kMaxU32));
}

std::uint32_t elapsed_ms(std::chrono::steady_clock::time_point start,
                         std::chrono::steady_clock::time_point now) {
  // A start at or after now gives 0 instead of casting a negative count.
  if (now <= start) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  return static_cast<std::uint32_t>(std::min<std::int64_t>(ms, kMaxU32));
}

std::string cut_text(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::expected<json, std::string> parse_json(std::string_view text) {
  auto parsed = endpoint::json::parse_document(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  return std::move(*parsed);
}

void append_json_string(std::string& out, std::string_view text) {
  // Text that is not UTF-8 is made lossy first, so the written literal is always valid UTF-8.
  if (endpoint::text::is_utf8(text)) endpoint::json::append_quoted(out, text);
  else endpoint::json::append_quoted(out, endpoint::text::utf8_lossy(text));
}

const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const json* member(const json* value, std::string_view key) {
  return value ? member(*value, key) : nullptr;
}

const std::string* string_member(const json& value, std::string_view key) {
  const json* v = member(value, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Accepts null, so it can wrap a member() call directly.
const json* first(const json* value) {
  if (!value || !value->is_array() || value->empty()) return nullptr;
  return &(*value)[0];
}

}  // namespace vellmark::endpoint::llm::wire
