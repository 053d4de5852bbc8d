#pragma once
// Alert: one finding of the scheduler on its way to the parent.
//
// The scheduler builds one Alert per flagged harm category of a screenshot
// and queues it; alert dispatch reads it back and posts it to the control
// plane. Its JSON text is both the queue's payload and the request body, so
// both ends rely on it byte for byte:
//
//   {"id":"<uuid>","endpoint_id":"<uuid>","timestamp":"2026-01-02T12:00:00.500Z",
//    "severity_bucket":"urgent","content_ct":[2,17,...],"delivery":[]}
//
// `content_ct` holds the sealed alert body: a compact JSON object with sorted
// keys (captured_at, category_id, category_label, reason, screen_summary),
// sealed under the family key with the alert id's 16 bytes as associated data.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/policy_config.h"
#include "crypto/crypto_error.h"
#include "crypto/envelope.h"
#include "endpoint/endpoint_error.h"
#include "endpoint/json/values.h"
#include "endpoint/rfc3339.h"
#include "endpoint/uuid.h"

namespace vellmark::core::alert {

namespace json = endpoint::json;
using endpoint::rfc3339::UtcTime;
using endpoint::uuid::Uuid;

// How urgently the parent should hear of a finding. The number is the
// queue's `severity` column.
enum class SeverityBucket : std::uint8_t { Routine = 0, Urgent = 1 };

struct DeliveryHint {
  std::string channel;
  std::string destination;
  std::optional<std::string> encrypted_payload;  // key left out when absent
  std::optional<std::string> preview;            // key left out when absent
  friend bool operator==(const DeliveryHint&, const DeliveryHint&) = default;
};

struct Alert {
  Uuid id;           // random per alert; the queue's row id and the seal's associated data
  Uuid endpoint_id;  // as resolved at start
  UtcTime timestamp;  // capture time of the screenshot
  SeverityBucket severity_bucket = SeverityBucket::Urgent;
  std::vector<std::uint8_t> content_ct;  // the sealed alert body
  std::vector<DeliveryHint> delivery;
  friend bool operator==(const Alert&, const Alert&) = default;
};

// The plaintext sealed into `content_ct`.
struct AlertBody {
  UtcTime captured_at;
  std::string category_id;
  std::string category_label;
  std::string reason;          // the model's reason for the flag, possibly empty
  std::string screen_summary;  // the model's summary of the screen, possibly empty
};

// The alert's compact JSON text, keys in field order. Never fails.
std::string alert_to_json(const Alert& alert);

// Reads a queued alert's payload. Fails with EndpointError Config
// "decode queued alert: <reader message>".
std::expected<Alert, endpoint::EndpointError> decode_queued_alert(std::string_view payload);

// The body's compact JSON text with sorted keys; `captured_at` in the
// "+00:00" form. Never fails.
std::string alert_body_to_json(const AlertBody& body);

// The label of the configured category `category_id`, or the id itself when
// no configured category has it.
std::string category_label(std::span<const policy_config::HarmCategory> categories, std::string_view category_id);

// Seals the body under the family key with `alert_id`'s bytes as associated
// data: the value of `content_ct`. Fails with the envelope's CryptoError.
std::expected<std::vector<std::uint8_t>, crypto::CryptoError> seal_alert_body(
    crypto::envelope::FamilyKey family_key, const Uuid& alert_id, const AlertBody& body);

// --- JSON descriptions ---------------------------------------------------------

constexpr auto json_record(json::Tag<DeliveryHint>) {
  return json::record("DeliveryHint", json::field("channel", &DeliveryHint::channel),
                      json::field("destination", &DeliveryHint::destination),
                      json::field("encrypted_payload", &DeliveryHint::encrypted_payload, json::kOmitWhenAbsent),
                      json::field("preview", &DeliveryHint::preview, json::kOmitWhenAbsent));
}

constexpr auto json_record(json::Tag<Alert>) {
  return json::record("Alert", json::field("id", &Alert::id), json::field("endpoint_id", &Alert::endpoint_id),
                      json::field("timestamp", &Alert::timestamp),
                      json::field("severity_bucket", &Alert::severity_bucket),
                      json::field("content_ct", &Alert::content_ct), json::field("delivery", &Alert::delivery));
}

// "routine" or "urgent"; any other string fails with the unknown-variant text.
bool json_read(json::Reader& r, SeverityBucket& out);
void json_write(json::Writer& w, SeverityBucket bucket);

}  // namespace vellmark::core::alert
