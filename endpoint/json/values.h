#pragma once
// JSON forms of the shared value types, for records that hold them:
//
//   uuid::Uuid         a string; written as the 36-character lower-case
//                      hyphenated form; read in any of the four UUID text
//                      forms. A non-string fails with "invalid type: ...,
//                      expected a UUID string", a bad text with
//                      "UUID parsing failed: <what is wrong>".
//   rfc3339::UtcTime   a string; written in RFC 3339 UTC with "Z" (a fraction
//                      only when not zero, 3, 6 or 9 digits); read from
//                      RFC 3339 with any offset and converted to UTC. A
//                      non-string fails with "invalid type: ..., expected an
//                      RFC 3339 date-time string", a bad text with the
//                      parser's message.

#include "endpoint/json/record.h"
#include "endpoint/rfc3339.h"
#include "endpoint/uuid.h"

namespace vellmark::endpoint::json {

template <>
struct Codec<uuid::Uuid> {
  static bool read(Reader& r, uuid::Uuid& out);
  static void write(Writer& w, const uuid::Uuid& value);
};

template <>
struct Codec<rfc3339::UtcTime> {
  static bool read(Reader& r, rfc3339::UtcTime& out);
  static void write(Writer& w, const rfc3339::UtcTime& value);
};

}  // namespace vellmark::endpoint::json
