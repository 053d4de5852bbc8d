#include "endpoint/prompt.h"

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace vellmark::endpoint::prompt {
namespace {

constexpr std::string_view kOpening = "Categories to evaluate:\n\n";

constexpr std::string_view kClosing =
    "\nLook at the screenshot. For each category above, decide whether what you see on-screen "
    "matches that category's guidance for what to flag. Use the guidance's 'flag / do not flag' "
    "language literally \xE2\x80\x94 it's the parent's household policy, not a suggestion. If you "
    "flag, write a one-sentence `reason` describing what specifically triggered the match (product "
    "name, message excerpt, image content). Respond in strict JSON matching the given schema.";

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the well-formed UTF-8 sequence of `len` bytes at `p`; nullopt when
// it is not one (such bytes are never white space, so trimming stops there).
std::optional<char32_t> decode(const unsigned char* p, std::size_t len) {
  if (len == 1) return p[0] < 0x80 ? std::optional<char32_t>(p[0]) : std::nullopt;
  const unsigned lead_bits = len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07;
  char32_t c = p[0] & lead_bits;
  for (std::size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (p[i] & 0x3F);
  }
  return c;
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

}  // namespace

std::string build_user_text(std::span<const CategoryText> categories) {
  std::string text(kOpening);
  for (const auto& c : categories) {
    text.append("== ").append(c.label).append(" (id: ").append(c.id).append(") ==\n");
    text.append(trim_unicode_space(c.guidance)).append("\n\n");
  }
  text.append(kClosing);
  return text;
}

nlohmann::json response_schema(std::span<const std::string> category_ids) {
  using nlohmann::json;
  const json string_type = {{"type", "string"}};
  json ids = json::array();
  for (const auto& id : category_ids) ids.push_back(id);
  json item = {
      {"additionalProperties", false},
      {"properties",
       {{"flagged", {{"type", "boolean"}}},
        {"id", {{"enum", std::move(ids)}, {"type", "string"}}},
        {"reason", string_type}}},
      {"required", json::array({"id", "flagged", "reason"})},
      {"type", "object"},
  };
  return {
      {"additionalProperties", false},
      {"properties",
       {{"categories", {{"items", std::move(item)}, {"type", "array"}}},
        {"screen_summary_one_sentence", string_type}}},
      {"required", json::array({"categories", "screen_summary_one_sentence"})},
      {"type", "object"},
  };
}

std::string_view trim_unicode_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t len = sequence_length(bytes[begin]);
    if (len == 0 || begin + len > text.size()) break;
    const auto c = decode(bytes + begin, len);
    if (!c || !is_white_space(*c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (bytes[start] & 0xC0) == 0x80 && end - start < 4) --start;
    const std::size_t len = end - start;
    if (sequence_length(bytes[start]) != len) break;
    const auto c = decode(bytes + start, len);
    if (!c || !is_white_space(*c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace vellmark::endpoint::prompt
