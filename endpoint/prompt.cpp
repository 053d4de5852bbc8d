#include "endpoint/prompt.h"

#include <nlohmann/json.hpp>

#include "endpoint/text/utf8.h"

namespace vellmark::endpoint::prompt {
namespace {

constexpr std::string_view kOpening = "Categories to evaluate:\n\n";

constexpr std::string_view kClosing =
    "\nLook at the screenshot. For each category above, decide whether what you see on-screen "
    "matches that category's guidance for what to flag. Use the guidance's 'flag / do not flag' "
    "language literally \xE2\x80\x94 it's the parent's household policy, not a suggestion. If you "
    "flag, write a one-sentence `reason` describing what specifically triggered the match (product "
    "name, message excerpt, image content). Respond in strict JSON matching the given schema.";

}  // namespace

std::string build_user_text(std::span<const CategoryText> categories) {
  std::string text(kOpening);
  for (const auto& c : categories) {
    text.append("== ").append(c.label).append(" (id: ").append(c.id).append(") ==\n");
    text.append(endpoint::text::trim_unicode_white_space(c.guidance)).append("\n\n");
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

}  // namespace vellmark::endpoint::prompt
