#pragma once
// PlaintextConfig: the family's policy for this PC, as the parent set it.
//
// It arrives sealed from the control plane; configuration sync reads the
// opened bytes with plaintext_config_from_bytes, writes the record back out
// with plaintext_config_to_json and stores that text; the scheduler and the
// blocker read the stored text with plaintext_config_from_json whenever they
// need the policy.
//
// Both readers are strict (unknown keys skipped, duplicate keys refused, each
// record also accepted as the array of its field values, nesting bounded at
// 127 levels) and fail with one message that ends " at line L column C". The
// writer is compact, writes keys in declaration order and writes every field,
// defaults included, so that reading its text gives the same record again.
//
// Nothing here holds state, does I/O or logs; every function is pure.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "endpoint/json/record.h"

namespace vellmark::core::policy_config {

namespace json = endpoint::json;

// --- the record ---------------------------------------------------------------

// One harm category of the parent's taxonomy.
struct HarmCategory {
  std::string id;        // names the category in the judgment schema and in alerts
  std::string label;     // shown with it
  std::string guidance;  // the parent's prose on what to flag and what not
  friend bool operator==(const HarmCategory&, const HarmCategory&) = default;
};

struct HarmsTaxonomy {
  std::uint32_t version = 0;
  std::vector<HarmCategory> categories;
  friend bool operator==(const HarmsTaxonomy&, const HarmsTaxonomy&) = default;
};

// A blocklist entry is one of two variants, told apart by the one key its
// object holds: {"domain":"..."} or {"url_pattern":"..."}.
struct Domain {
  std::string domain;
  friend bool operator==(const Domain&, const Domain&) = default;
};
struct UrlPattern {
  std::string url_pattern;
  friend bool operator==(const UrlPattern&, const UrlPattern&) = default;
};
using BlocklistEntry = std::variant<Domain, UrlPattern>;

struct Blocklist {
  std::string id;
  std::string label;
  std::vector<BlocklistEntry> entries;
  friend bool operator==(const Blocklist&, const Blocklist&) = default;
};

// The scheduler's waits between ticks, in seconds, inside and outside the
// active hours.
struct Cadence {
  std::uint32_t active_seconds = 0;
  std::uint32_t idle_seconds = 0;
  friend bool operator==(const Cadence&, const Cadence&) = default;
};

// The parent's LLM provider.
struct ByokProvider {
  std::string provider;
  std::string model;
  std::optional<std::string> endpoint;  // base address, for providers that take one
  friend bool operator==(const ByokProvider&, const ByokProvider&) = default;
};

// A time of day. A leap second is held as second 59 with a nanosecond count
// of one second or more.
struct TimeOfDay {
  std::uint32_t hour = 0;        // 0-23
  std::uint32_t minute = 0;      // 0-59
  std::uint32_t second = 0;      // 0-59
  std::uint32_t nanosecond = 0;  // 0-1,999,999,999
  friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
};

// A capture window; `to` at or before `from` runs past midnight.
struct TimeWindow {
  TimeOfDay from;
  TimeOfDay to;
  friend bool operator==(const TimeWindow&, const TimeWindow&) = default;
};

struct WeeklySchedule {
  std::vector<TimeWindow> monday, tuesday, wednesday, thursday, friday, saturday, sunday;

  // True when all seven days are empty: there is no schedule.
  bool empty() const;
  friend bool operator==(const WeeklySchedule&, const WeeklySchedule&) = default;
};

struct PlaintextConfig {
  HarmsTaxonomy taxonomy;
  std::vector<Blocklist> blocklists;
  std::vector<std::string> exceptions;               // default: empty
  Cadence cadence;
  std::pair<std::string, std::string> active_hours;  // start and end as HH:MM, not checked here
  ByokProvider byok;
  std::uint32_t retention_days = 0;
  bool collection_enabled = true;                    // default: true
  WeeklySchedule schedule;                           // default: no windows
  friend bool operator==(const PlaintextConfig&, const PlaintextConfig&) = default;
};

// --- readers and writer ---------------------------------------------------------

// Reads a stored configuration text. Returns the reader's failure, e.g.
// "missing field `taxonomy` at line 1 column 2".
std::expected<PlaintextConfig, json::ReadError> plaintext_config_from_json(std::string_view text);

// Reads the plaintext bytes of an opened configuration envelope: the same
// rules, and every key and kept string must be UTF-8 ("invalid unicode code
// point").
std::expected<PlaintextConfig, json::ReadError> plaintext_config_from_bytes(std::span<const std::uint8_t> bytes);

// The compact JSON text of `config`, every field written.
std::string plaintext_config_to_json(const PlaintextConfig& config);

// Field reader for base64 members of other records: reads a JSON string and
// decodes it as strict padded standard base64. A non-string fails as an
// invalid type ("expected a string"), a bad text with the decoder's message.
bool base64_bytes_from_json(json::Reader& r, std::vector<std::uint8_t>& out);

// A byte-string member carried as a base64 string (for records that describe
// such a field: `json::field("content_ct", &Sealed::content_ct)`).
struct Base64Bytes {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const Base64Bytes&, const Base64Bytes&) = default;
};

// --- JSON descriptions (used by the readers and the writer above) --------------

constexpr auto json_record(json::Tag<HarmCategory>) {
  return json::record("HarmCategory", json::field("id", &HarmCategory::id),
                      json::field("label", &HarmCategory::label),
                      json::field("guidance", &HarmCategory::guidance));
}

constexpr auto json_record(json::Tag<HarmsTaxonomy>) {
  return json::record("HarmsTaxonomy", json::field("version", &HarmsTaxonomy::version),
                      json::field("categories", &HarmsTaxonomy::categories));
}

constexpr auto json_record(json::Tag<Blocklist>) {
  return json::record("Blocklist", json::field("id", &Blocklist::id), json::field("label", &Blocklist::label),
                      json::field("entries", &Blocklist::entries));
}

constexpr auto json_record(json::Tag<Cadence>) {
  return json::record("Cadence", json::field("active_seconds", &Cadence::active_seconds),
                      json::field("idle_seconds", &Cadence::idle_seconds));
}

constexpr auto json_record(json::Tag<ByokProvider>) {
  return json::record("ByokProvider", json::field("provider", &ByokProvider::provider),
                      json::field("model", &ByokProvider::model), json::field("endpoint", &ByokProvider::endpoint));
}

constexpr auto json_record(json::Tag<TimeWindow>) {
  return json::record("TimeWindow", json::field("from", &TimeWindow::from), json::field("to", &TimeWindow::to));
}

constexpr auto json_record(json::Tag<WeeklySchedule>) {
  using S = WeeklySchedule;
  return json::record("WeeklySchedule", json::field("monday", &S::monday, json::kDefault),
                      json::field("tuesday", &S::tuesday, json::kDefault),
                      json::field("wednesday", &S::wednesday, json::kDefault),
                      json::field("thursday", &S::thursday, json::kDefault),
                      json::field("friday", &S::friday, json::kDefault),
                      json::field("saturday", &S::saturday, json::kDefault),
                      json::field("sunday", &S::sunday, json::kDefault));
}

constexpr auto json_record(json::Tag<PlaintextConfig>) {
  using C = PlaintextConfig;
  return json::record("PlaintextConfig", json::field("taxonomy", &C::taxonomy),
                      json::field("blocklists", &C::blocklists),
                      json::field("exceptions", &C::exceptions, json::kDefault), json::field("cadence", &C::cadence),
                      json::field("active_hours", &C::active_hours), json::field("byok", &C::byok),
                      json::field("retention_days", &C::retention_days),
                      json::field("collection_enabled", &C::collection_enabled, json::kDefault),
                      json::field("schedule", &C::schedule, json::kDefault));
}

// BlocklistEntry: the element is read whole, then tried as Domain and then as
// UrlPattern; neither fitting fails with "data did not match any variant of
// untagged enum BlocklistEntry".
bool json_read(json::Reader& r, BlocklistEntry& out);
void json_write(json::Writer& w, const BlocklistEntry& entry);

// TimeOfDay: a string such as "8:00", "17:30:15.250"; written "08:00:00",
// "17:30:15.250". Expected text "a formatted time string".
bool json_read(json::Reader& r, TimeOfDay& out);
void json_write(json::Writer& w, const TimeOfDay& time);

bool json_read(json::Reader& r, Base64Bytes& out);
void json_write(json::Writer& w, const Base64Bytes& value);

// Reads a time of day as the readers do ("input is out of range",
// "input contains invalid characters", "premature end of input",
// "trailing input").
std::expected<TimeOfDay, std::string> parse_time_of_day(std::string_view text);
// "HH:MM:SS" with ".fff", ".ffffff" or ".fffffffff" when the fraction is not zero.
std::string format_time_of_day(const TimeOfDay& time);

}  // namespace vellmark::core::policy_config
