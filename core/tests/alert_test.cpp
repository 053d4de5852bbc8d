/*
 * Checks the JSON form of alerts. alert_to_json writes fields in a fixed order with bytes as
 * number arrays. decode_queued_alert reads that form, plus zone offsets, other UUID spellings, a
 * positional array form and unknown keys, and refuses bad input with a Config error that carries
 * the reader's message and position. It also checks that alert bodies serialize with sorted keys
 * and are sealed under the alert id, and that category labels fall back to the id.
 */
#include "core/alert.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vellmark::core::alert {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr std::string_view kEndpoint = "0f8fad5b-d9cb-469f-a165-70867728950e";

Uuid uuid_of(std::string_view text) { return endpoint::uuid::parse(text).value(); }

UtcTime noon() { return UtcTime(std::chrono::sys_days(std::chrono::year{2026} / 12 / 16) + 12h); }

Alert sample() {
  return Alert{uuid_of(kId), uuid_of(kEndpoint), noon(), SeverityBucket::Urgent, {0, 255}, {}};
}

// Gives the expected JSON for sample(), with the timestamp text and the bucket name left open so
// that offset and refusal cases can reuse it.
std::string payload(std::string_view timestamp = "2026-12-16T12:00:00Z", std::string_view bucket = "urgent") {
  return "{\"id\":\"" + std::string(kId) + "\",\"endpoint_id\":\"" + std::string(kEndpoint) + "\",\"timestamp\":\"" +
         std::string(timestamp) + "\",\"severity_bucket\":\"" + std::string(bucket) +
         "\",\"content_ct\":[0,255],\"delivery\":[]}";
}

TEST(Alert, WritesFieldsInOrderWithBytesAsNumbers) {
  EXPECT_EQ(alert_to_json(sample()), payload());

  // Empties the content, adds half a second and two hints to show the ".500Z" fraction, the
  // lowercase "routine", and that absent optional hint fields are left out instead of written as
  // null.
  Alert a = sample();
  a.content_ct.clear();
  a.timestamp += 500ms;
  a.severity_bucket = SeverityBucket::Routine;
  a.delivery = {{"push", "parent-1", std::nullopt, std::nullopt}, {"mail", "p@x", "enc", "look"}};
  EXPECT_EQ(alert_to_json(a),
            "{\"id\":\"" + std::string(kId) + "\",\"endpoint_id\":\"" + std::string(kEndpoint) +
                "\",\"timestamp\":\"2026-12-16T12:00:00.500Z\",\"severity_bucket\":\"routine\",\"content_ct\":[],"
                "\"delivery\":[{\"channel\":\"push\",\"destination\":\"parent-1\"},"
                "{\"channel\":\"mail\",\"destination\":\"p@x\",\"encrypted_payload\":\"enc\",\"preview\":\"look\"}]}");
  EXPECT_EQ(decode_queued_alert(alert_to_json(a)).value(), a);
}

TEST(Alert, ReadsOffsetsUuidFormsAndTheArrayForm) {
  // 14:00 at +02:00 is 12:00 UTC, so this decodes to the same instant as sample().
  EXPECT_EQ(decode_queued_alert(payload("2026-12-16T14:00:00+02:00")).value(), sample());

  std::string upper = payload();
  // An id in braces with uppercase hex reads as the same UUID.
  upper.replace(upper.find(kId), kId.size(), "{67E55044-10B1-426F-9247-BB680E5FE0C8}");
  EXPECT_EQ(decode_queued_alert(upper).value(), sample());

  // The array form gives fields by position: an id with a urn prefix, an endpoint id without
  // dashes, and a three-element hint whose null third and missing fourth both read as nullopt.
  const std::string array_form = "[\"urn:uuid:" + std::string(kId) + "\",\"0f8fad5bd9cb469fa16570867728950e\"," +
                                 "\"2026-12-16T12:00:00Z\",\"urgent\",[0,255],[[\"c\",\"d\",null]]]";
  const auto a = decode_queued_alert(array_form);
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->id, sample().id);
  EXPECT_EQ(a->delivery, (std::vector<DeliveryHint>{{"c", "d", std::nullopt, std::nullopt}}));

  std::string extra = payload();
  // 13 is the length of "delivery":[] . Unknown keys at any depth, nested "x" and top-level
  // "extra" alike, are skipped, and "preview":null reads as nullopt.
  extra.replace(extra.find("\"delivery\":[]"), 13,
                R"("delivery":[{"x":{"y":[]},"channel":"c","destination":"d","preview":null}],"extra":[1])");
  const auto with_extra = decode_queued_alert(extra);
  ASSERT_TRUE(with_extra) << with_extra.error().display();
  EXPECT_EQ(with_extra->delivery, (std::vector<DeliveryHint>{{"c", "d", std::nullopt, std::nullopt}}));
}

TEST(Alert, RefusesBadPayloadsWithTheReaderMessage) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // Each reason is the start of the message after the fixed prefix, so the empty reason for
  // "yesterday" checks only the prefix and the position. The duplicate case adds a second id just
  // before the closing brace.
  const Case cases[] = {
      {payload("2026-12-16T12:00:00Z", "Urgent"), "unknown variant `Urgent`, expected `routine` or `urgent`"},
      {R"({"id":"x"})", "UUID parsing failed: "},
      {R"({"id":5})", "invalid type: integer `5`, expected a UUID string"},
      {"{}", "missing field `id`"},
      {payload().substr(0, payload().size() - 1) + ",\"id\":\"" + std::string(kId) + "\"}", "duplicate field `id`"},
      {"[]", "invalid length 0, expected struct Alert with 6 elements"},
      {"5", "invalid type: integer `5`, expected struct Alert"},
      {payload().replace(payload().find("[0,255]"), 7, "[256]"), "invalid value: integer `256`, expected u8"},
      {payload().replace(payload().find("\"delivery\":[]"), 13, "\"delivery\":[[\"c\"]]"),
       "invalid length 1, expected struct DeliveryHint with 4 elements"},
      {payload().replace(payload().find("\"delivery\":[]"), 13, "\"delivery\":[{\"channel\":\"c\"}]"),
       "missing field `destination`"},
      {payload().replace(payload().find("\"delivery\":[]"), 13, "\"delivery\":[7]"),
       "invalid type: integer `7`, expected struct DeliveryHint"},
      {payload().replace(payload().find("\"urgent\""), 8, "1"), "invalid type: integer `1`, expected enum SeverityBucket"},
      {payload("yesterday"), ""},
  };
  for (const auto& c : cases) {
    const auto a = decode_queued_alert(c.text);
    ASSERT_FALSE(a) << c.text;
    EXPECT_EQ(a.error().kind(), endpoint::EndpointError::Kind::Config);
    const std::string prefix = "config: decode queued alert: " + c.reason;
    EXPECT_EQ(a.error().display().substr(0, prefix.size()), prefix) << c.text;
    // Every refusal, of whatever kind, reports where in the text the reader stopped.
    EXPECT_NE(a.error().display().find(" at line 1 column "), std::string::npos) << a.error().display();
  }
}

TEST(Alert, BodyHasSortedKeysAndSealsUnderTheAlertId) {
  // The reason and summary are empty strings, and they are still written out as keys.
  AlertBody body{noon() + 250ms, "self_harm", "Self-harm", "", ""};
  const std::string text = alert_body_to_json(body);
  // Keys come out in sorted order, and the timestamp uses milliseconds with a +00:00 offset,
  // unlike the Z that alert_to_json writes.
  EXPECT_EQ(text,
            R"({"captured_at":"2026-12-16T12:00:00.250+00:00","category_id":"self_harm","category_label":"Self-harm",)"
            R"("reason":"","screen_summary":""})");

  std::array<std::uint8_t, 32> family_key{};
  family_key[0] = 7;
  const Uuid id = uuid_of(kId);
  const auto sealed = seal_alert_body(family_key, id, body);
  ASSERT_TRUE(sealed);
  // The sealed text is the plain JSON plus a fixed overhead, and it starts with the envelope
  // version byte.
  EXPECT_EQ(sealed->size(), text.size() + crypto::envelope::kOverhead);
  EXPECT_EQ((*sealed)[0], crypto::envelope::kVersion);
  const auto opened = crypto::envelope::open_envelope(family_key, *sealed, id.bytes);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), text);
  // Opening with the endpoint id's bytes in place of the alert id's is refused, so the seal is
  // bound to the alert id.
  EXPECT_FALSE(crypto::envelope::open_envelope(family_key, *sealed, uuid_of(kEndpoint).bytes));
}

TEST(Alert, CategoryLabelFallsBackToTheId) {
  const std::vector<policy_config::HarmCategory> categories = {{"a", "Alpha", ""}, {"b", "Beta", ""}};
  // A known id gives its label; an unknown id is returned as it is.
  EXPECT_EQ(category_label(categories, "b"), "Beta");
  EXPECT_EQ(category_label(categories, "zeta"), "zeta");
}

}  // namespace
}  // namespace vellmark::core::alert
