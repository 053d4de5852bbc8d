#include "core/alert.h"

#include <array>

#include "endpoint/json/dom.h"

namespace vellmark::core::alert {
namespace {

constexpr std::array<std::string_view, 2> kBucketNames = {"routine", "urgent"};

}  // namespace

std::string alert_to_json(const Alert& alert) { return json::to_json(alert); }

std::expected<Alert, endpoint::EndpointError> decode_queued_alert(std::string_view payload) {
  auto alert = json::from_json<Alert>(payload);
  if (!alert) return std::unexpected(endpoint::EndpointError::config("decode queued alert: " + alert.error().message()));
  return std::move(*alert);
}

std::string alert_body_to_json(const AlertBody& body) {
  // Assembled as a document so its keys come out sorted whatever the order here.
  nlohmann::json doc = nlohmann::json::object();
  doc["captured_at"] = endpoint::rfc3339::format_offset(body.captured_at);
  doc["category_id"] = body.category_id;
  doc["category_label"] = body.category_label;
  doc["reason"] = body.reason;
  doc["screen_summary"] = body.screen_summary;
  return json::dump_sorted(doc);
}

std::string category_label(std::span<const policy_config::HarmCategory> categories, std::string_view category_id) {
  for (const auto& category : categories) {
    if (category.id == category_id) return category.label;
  }
  return std::string(category_id);
}

std::expected<std::vector<std::uint8_t>, crypto::CryptoError> seal_alert_body(
    crypto::envelope::FamilyKey family_key, const Uuid& alert_id, const AlertBody& body) {
  const std::string plaintext = alert_body_to_json(body);
  return crypto::envelope::seal_envelope(
      family_key, std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()),
      alert_id.bytes);
}

bool json_read(json::Reader& r, SeverityBucket& out) {
  if (!r.ok()) return false;
  std::string name;
  if (r.peek() != json::Kind::String) return r.invalid_type("enum SeverityBucket");
  if (!r.read_string(name)) return false;
  for (std::size_t i = 0; i < kBucketNames.size(); ++i) {
    if (name == kBucketNames[i]) {
      out = static_cast<SeverityBucket>(i);
      return true;
    }
  }
  return r.unknown_variant(name, kBucketNames);
}

void json_write(json::Writer& w, SeverityBucket bucket) { w.string(kBucketNames[static_cast<std::size_t>(bucket)]); }

}  // namespace vellmark::core::alert
