#include "core/policy_config.h"

#include <fmt/format.h>

#include "crypto/base64.h"

namespace vellmark::core::policy_config {

bool WeeklySchedule::empty() const {
  return monday.empty() && tuesday.empty() && wednesday.empty() && thursday.empty() && friday.empty() &&
         saturday.empty() && sunday.empty();
}

// --- readers and writer ---------------------------------------------------------

std::expected<PlaintextConfig, json::ReadError> plaintext_config_from_json(std::string_view text) {
  return json::from_json<PlaintextConfig>(text);
}

std::expected<PlaintextConfig, json::ReadError> plaintext_config_from_bytes(std::span<const std::uint8_t> bytes) {
  // Every string the reader keeps, and every key, is checked as UTF-8 by the
  // reader itself; bytes inside skipped values are only checked for syntax.
  return json::from_json<PlaintextConfig>(bytes);
}

std::string plaintext_config_to_json(const PlaintextConfig& config) { return json::to_json(config); }

bool base64_bytes_from_json(json::Reader& r, std::vector<std::uint8_t>& out) {
  std::string text;
  if (!r.read_string(text)) return false;
  auto decoded = crypto::base64::decode(text);
  if (!decoded) return r.fail(decoded.error().message());
  out = std::move(*decoded);
  return true;
}

// --- BlocklistEntry ---------------------------------------------------------------

namespace {

// What an entry's object says about one variant key.
struct KeyTrial {
  int count = 0;
  bool is_string = false;
  std::string value;

  bool fits() const { return count == 1 && is_string; }
};

}  // namespace

bool json_read(json::Reader& r, BlocklistEntry& out) {
  // The value is first read whole (its syntax checked), then looked at again.
  if (!r.ok()) return false;
  r.peek();
  const json::Reader::Mark start = r.mark();
  if (!r.skip_value()) return false;
  const json::Reader::Mark end = r.mark();

  KeyTrial domain, url_pattern;
  r.rewind(start);
  if (r.peek() == json::Kind::Object) {
    if (!r.begin_object()) return false;
    std::string key;
    while (r.next_key(key)) {
      KeyTrial* trial = key == "domain" ? &domain : key == "url_pattern" ? &url_pattern : nullptr;
      if (trial == nullptr) {
        if (!r.skip_value()) return false;
        continue;
      }
      ++trial->count;
      trial->is_string = r.peek() == json::Kind::String;
      if (!(trial->is_string ? r.read_string(trial->value) : r.skip_value())) return false;
    }
    if (!r.ok()) return false;
  }
  r.rewind(end);

  if (domain.fits()) {
    out = Domain{std::move(domain.value)};
  } else if (url_pattern.fits()) {
    out = UrlPattern{std::move(url_pattern.value)};
  } else {
    return r.fail("data did not match any variant of untagged enum BlocklistEntry");
  }
  return true;
}

void json_write(json::Writer& w, const BlocklistEntry& entry) {
  w.begin_object();
  if (const auto* domain = std::get_if<Domain>(&entry)) {
    w.key("domain");
    w.string(domain->domain);
  } else {
    w.key("url_pattern");
    w.string(std::get<UrlPattern>(entry).url_pattern);
  }
  w.end_object();
}

// --- TimeOfDay ---------------------------------------------------------------------

namespace {

constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTrailing = "trailing input";
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A cursor over the time text.
struct TimeScanner {
  std::string_view text;
  std::size_t pos = 0;

  bool at_end() const { return pos >= text.size(); }
  void skip_space() {
    while (!at_end() && is_space(text[pos])) ++pos;
  }
  // One or two digits; the error when there are none.
  std::expected<std::uint32_t, std::string_view> two_digits() {
    if (at_end()) return std::unexpected(kTooShort);
    if (!is_digit(text[pos])) return std::unexpected(kInvalid);
    std::uint32_t value = static_cast<std::uint32_t>(text[pos++] - '0');
    if (!at_end() && is_digit(text[pos])) value = value * 10 + static_cast<std::uint32_t>(text[pos++] - '0');
    return value;
  }
  std::expected<void, std::string_view> colon() {
    skip_space();
    if (at_end()) return std::unexpected(kTooShort);
    if (text[pos] != ':') return std::unexpected(kInvalid);
    ++pos;
    skip_space();
    return {};
  }
};

// The optional ":SS[.fraction]" part; nullopt (cursor unchanged) when it
// does not parse.
std::optional<std::pair<std::uint32_t, std::uint32_t>> scan_seconds(TimeScanner& s) {
  TimeScanner trial = s;
  if (!trial.colon()) return std::nullopt;
  const auto second = trial.two_digits();
  if (!second) return std::nullopt;
  std::uint32_t nanos = 0;
  if (trial.pos + 1 < trial.text.size() && trial.text[trial.pos] == '.' && is_digit(trial.text[trial.pos + 1])) {
    ++trial.pos;
    std::uint32_t scale = kNanosPerSecond / 10;
    while (!trial.at_end() && is_digit(trial.text[trial.pos])) {
      nanos += static_cast<std::uint32_t>(trial.text[trial.pos] - '0') * scale;  // digits past the ninth add 0
      scale /= 10;
      ++trial.pos;
    }
  }
  s = trial;
  return std::pair{*second, nanos};
}

}  // namespace

std::expected<TimeOfDay, std::string> parse_time_of_day(std::string_view text) {
  const auto fail = [](std::string_view reason) { return std::unexpected(std::string(reason)); };
  TimeScanner s{text};
  s.skip_space();
  const auto hour = s.two_digits();
  if (!hour) return fail(hour.error());
  if (const auto c = s.colon(); !c) return fail(c.error());
  const auto minute = s.two_digits();
  if (!minute) return fail(minute.error());
  const auto seconds = scan_seconds(s);
  s.skip_space();
  if (!s.at_end()) return fail(kTrailing);

  const auto [second, nanos] = seconds.value_or(std::pair<std::uint32_t, std::uint32_t>{0, 0});
  if (*hour > 23 || *minute > 59 || second > 60) return fail(kOutOfRange);
  if (second == 60) return TimeOfDay{*hour, *minute, 59, nanos + kNanosPerSecond};
  return TimeOfDay{*hour, *minute, second, nanos};
}

std::string format_time_of_day(const TimeOfDay& time) {
  const bool leap = time.nanosecond >= kNanosPerSecond;
  const std::uint32_t second = leap ? 60 : time.second;
  const std::uint32_t fraction = time.nanosecond % kNanosPerSecond;
  std::string text = fmt::format("{:02}:{:02}:{:02}", time.hour, time.minute, second);
  if (fraction == 0) return text;
  if (fraction % 1'000'000 == 0) return text + fmt::format(".{:03}", fraction / 1'000'000);
  if (fraction % 1'000 == 0) return text + fmt::format(".{:06}", fraction / 1'000);
  return text + fmt::format(".{:09}", fraction);
}

bool json_read(json::Reader& r, TimeOfDay& out) {
  std::string text;
  if (!r.read_string(text, "a formatted time string")) return false;
  auto parsed = parse_time_of_day(text);
  if (!parsed) return r.fail(parsed.error());
  out = *parsed;
  return true;
}

void json_write(json::Writer& w, const TimeOfDay& time) { w.string(format_time_of_day(time)); }

// --- Base64Bytes -------------------------------------------------------------------

bool json_read(json::Reader& r, Base64Bytes& out) { return base64_bytes_from_json(r, out.bytes); }

void json_write(json::Writer& w, const Base64Bytes& value) { w.string(crypto::base64::encode(value.bytes)); }

}  // namespace vellmark::core::policy_config
