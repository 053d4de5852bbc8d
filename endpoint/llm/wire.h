#pragma once
// Pieces shared by the provider implementations: reading the vendors'
// replies and writing their request bodies. Internal to endpoint/llm.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vellmark::endpoint::llm::wire {

// Longest reply body kept in a Provider error (and so in a log line).
inline constexpr std::size_t kMaxErrorBodyBytes = 4096;
// Fallback wait when a 429 carries no usable retry-after.
inline constexpr std::uint32_t kDefaultRetryAfterS = 30;

// Seconds from a `retry-after` value: ASCII digits with one optional leading
// '+', no blanks, within 32 bits; anything else (absent, a date) gives 30.
std::uint32_t parse_retry_after(std::optional<std::string_view> value);

// A token count member: an unsigned JSON integer capped at 2^32-1 (one
// beyond 64 bits too); 0 when missing, negative, fractional, written with an
// exponent or not a number.
std::uint32_t read_count(const nlohmann::json& object, std::string_view key);

// Whole milliseconds since `start` (truncated), capped at 2^32-1.
std::uint32_t elapsed_ms(std::chrono::steady_clock::time_point start,
                         std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// `text` cut to at most `max` bytes, at a character boundary; copies no
// more than it keeps.
std::string cut_text(std::string_view text, std::size_t max = kMaxErrorBodyBytes);

// Parses one JSON value (white space around it allowed) nested at most 127
// deep; the error is the reader's message with its position.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text);

// Appends `text` as a JSON string literal (invalid UTF-8 becomes U+FFFD).
void append_json_string(std::string& out, std::string_view text);

// Reads `member` of `value` when `value` is an object that holds it.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key);
// The same through a pointer that may be null (for chained look-ups).
const nlohmann::json* member(const nlohmann::json* value, std::string_view key);
// The text of `member` of `value` when it is a JSON string.
const std::string* string_member(const nlohmann::json& value, std::string_view key);
// Element 0 of `value` when it is a non-empty array.
const nlohmann::json* first(const nlohmann::json* value);

}  // namespace vellmark::endpoint::llm::wire
