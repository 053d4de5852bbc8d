#pragma once
// RFC 3339 date-times: writing a UTC instant in the two forms the system
// uses, and reading any RFC 3339 text into a UTC instant.
//
// Written forms (both always carry seconds; a fraction of a second appears
// only when it is not zero, with the fewest of 3, 6 or 9 digits that hold it
// exactly):
//   format_z       2026-12-16T09:15:26.500Z        JSON records
//   format_offset  2026-12-16T09:15:26.500+00:00   the service's formatter
//                                                  (start time, alert body)

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vellmark::endpoint::rfc3339 {

// A UTC instant with nanosecond precision (years 1678 to 2261).
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The instant in the "Z" form.
std::string format_z(UtcTime t);
// The instant in the "+00:00" form.
std::string format_offset(UtcTime t);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" and converts it to
// UTC. "T" may also be "t" or a blank and "Z" may be "z"; the fraction may
// have any number of digits (those past the ninth are dropped); a leap second
// (:60) counts as the start of the next minute. On failure the error says what
// is wrong and where, e.g. "invalid month 13 at position 5".
std::expected<UtcTime, std::string> parse(std::string_view text);

// Whole Unix seconds of the instant (the fraction is dropped towards the
// past, so 1969-12-31T23:59:59.5Z gives -1).
std::int64_t unix_seconds(UtcTime t);

// The current time.
UtcTime now();

}  // namespace vellmark::endpoint::rfc3339
