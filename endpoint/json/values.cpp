/*
 * Maps UUIDs and UTC times to JSON strings: reading takes a string token, then passes its text to
 * the matching parser, whose failure text becomes the reader's failure.
 */
#include "endpoint/json/values.h"

namespace vellmark::endpoint::json {

bool Codec<uuid::Uuid>::read(Reader& r, uuid::Uuid& out) {
  std::string text;
  if (!r.read_string(text, "a UUID string")) return false;
  auto parsed = uuid::parse(text);
  // The string is already consumed, so the failure's position lies just after its closing quote.
  if (!parsed) return r.fail("UUID parsing failed: " + parsed.error());
  out = *parsed;
  return true;
}

void Codec<uuid::Uuid>::write(Writer& w, const uuid::Uuid& value) { w.string(uuid::to_string(value)); }

bool Codec<rfc3339::UtcTime>::read(Reader& r, rfc3339::UtcTime& out) {
  std::string text;
  if (!r.read_string(text, "an RFC 3339 date-time string")) return false;
  auto parsed = rfc3339::parse(text);
  if (!parsed) return r.fail(parsed.error());
  out = *parsed;
  return true;
}

void Codec<rfc3339::UtcTime>::write(Writer& w, const rfc3339::UtcTime& value) { w.string(rfc3339::format_z(value)); }

}  // namespace vellmark::endpoint::json
