#include "endpoint/rfc3339.h"

#include <fmt/format.h>

#include <cctype>
#include <limits>
#include <optional>

namespace vellmark::endpoint::rfc3339 {
namespace {

using std::chrono::days;
using std::chrono::duration_cast;
using std::chrono::floor;
using std::chrono::hh_mm_ss;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// "" when the fraction is zero, else "." and 3, 6 or 9 digits.
std::string fraction_text(nanoseconds sub) {
  const auto ns = sub.count();
  if (ns == 0) return {};
  if (ns % 1'000'000 == 0) return fmt::format(".{:03}", ns / 1'000'000);
  if (ns % 1'000 == 0) return fmt::format(".{:06}", ns / 1'000);
  return fmt::format(".{:09}", ns);
}

std::string format_with_suffix(UtcTime t, std::string_view suffix) {
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> hms{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     fraction_text(hms.subseconds()), suffix);
}

// A cursor over the text that reads fixed-width fields and reports where a
// read failed.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::size_t position() const { return pos_; }
  bool at_end() const { return pos_ == text_.size(); }
  std::optional<char> peek() const {
    if (at_end()) return std::nullopt;
    return text_[pos_];
  }

  // Reads exactly `width` decimal digits.
  std::expected<int, std::string> digits(int width, std::string_view what) {
    int value = 0;
    for (int i = 0; i < width; ++i) {
      if (at_end()) return std::unexpected(fmt::format("premature end of input in {}", what));
      const char c = text_[pos_];
      if (c < '0' || c > '9') return unexpected_char(fmt::format("a digit of {}", what));
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return value;
  }

  // Reads one character that must be one of `allowed`.
  std::expected<char, std::string> one_of(std::string_view allowed, std::string_view what) {
    if (at_end()) return std::unexpected(fmt::format("premature end of input, expected {}", what));
    const char c = text_[pos_];
    if (allowed.find(c) == std::string_view::npos) return unexpected_char(std::string(what));
    ++pos_;
    return c;
  }

  void skip() { ++pos_; }

  std::unexpected<std::string> unexpected_char(std::string_view expected) const {
    const auto byte = static_cast<unsigned char>(text_[pos_]);
    const std::string found =
        std::isprint(byte) ? fmt::format("'{}'", text_[pos_]) : fmt::format("0x{:02x}", byte);
    return std::unexpected(
        fmt::format("expected {} at position {}, found {}", expected, pos_, found));
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::unexpected<std::string> out_of_range(std::string_view field, int value, std::size_t pos) {
  return std::unexpected(fmt::format("invalid {} {} at position {}", field, value, pos));
}

// Reads a field of `width` digits and checks it against [lo, hi].
std::expected<int, std::string> ranged(Reader& in, int width, std::string_view field, int lo,
                                       int hi) {
  const std::size_t start = in.position();
  auto v = in.digits(width, field);
  if (!v) return v;
  if (*v < lo || *v > hi) return out_of_range(field, *v, start);
  return v;
}

// Reads ".digits" when present; returns the fraction in nanoseconds.
std::expected<nanoseconds, std::string> fraction(Reader& in) {
  if (in.peek() != '.') return nanoseconds{0};
  in.skip();
  std::int64_t ns = 0;
  int count = 0;
  while (in.peek() && *in.peek() >= '0' && *in.peek() <= '9') {
    if (count < 9) ns = ns * 10 + (*in.peek() - '0');
    ++count;
    in.skip();
  }
  if (count == 0) {
    if (in.at_end()) return std::unexpected(std::string("premature end of input in fraction"));
    return in.unexpected_char("a digit of the fraction");
  }
  for (int i = count; i < 9; ++i) ns *= 10;
  return nanoseconds{ns};
}

// Reads "Z", "z" or "+HH:MM"/"-HH:MM"; returns the offset east of UTC.
std::expected<seconds, std::string> offset(Reader& in) {
  auto sign = in.one_of("Zz+-", "'Z' or an offset");
  if (!sign) return std::unexpected(sign.error());
  if (*sign == 'Z' || *sign == 'z') return seconds{0};
  auto hours = ranged(in, 2, "offset hour", 0, 23);
  if (!hours) return std::unexpected(hours.error());
  if (auto colon = in.one_of(":", "':'"); !colon) return std::unexpected(colon.error());
  auto minutes = ranged(in, 2, "offset minute", 0, 59);
  if (!minutes) return std::unexpected(minutes.error());
  const seconds magnitude{*hours * 3600 + *minutes * 60};
  return *sign == '-' ? -magnitude : magnitude;
}

}  // namespace

std::string format_z(UtcTime t) { return format_with_suffix(t, "Z"); }

std::string format_offset(UtcTime t) { return format_with_suffix(t, "+00:00"); }

std::expected<UtcTime, std::string> parse(std::string_view text) {
  Reader in(text);
  auto year = ranged(in, 4, "year", 0, 9999);
  if (!year) return std::unexpected(year.error());
  if (auto c = in.one_of("-", "'-'"); !c) return std::unexpected(c.error());
  auto month = ranged(in, 2, "month", 1, 12);
  if (!month) return std::unexpected(month.error());
  if (auto c = in.one_of("-", "'-'"); !c) return std::unexpected(c.error());
  const std::size_t day_pos = in.position();
  auto day = in.digits(2, "day");
  if (!day) return std::unexpected(day.error());
  const year_month_day ymd{std::chrono::year{*year},
                           std::chrono::month{static_cast<unsigned>(*month)},
                           std::chrono::day{static_cast<unsigned>(*day)}};
  if (*day < 1 || !ymd.ok()) return out_of_range("day", *day, day_pos);
  if (auto c = in.one_of("Tt ", "'T'"); !c) return std::unexpected(c.error());
  auto hour = ranged(in, 2, "hour", 0, 23);
  if (!hour) return std::unexpected(hour.error());
  if (auto c = in.one_of(":", "':'"); !c) return std::unexpected(c.error());
  auto minute = ranged(in, 2, "minute", 0, 59);
  if (!minute) return std::unexpected(minute.error());
  if (auto c = in.one_of(":", "':'"); !c) return std::unexpected(c.error());
  auto second = ranged(in, 2, "second", 0, 60);
  if (!second) return std::unexpected(second.error());
  auto frac = fraction(in);
  if (!frac) return std::unexpected(frac.error());
  auto east = offset(in);
  if (!east) return std::unexpected(east.error());
  if (!in.at_end()) return in.unexpected_char("the end of input");

  // Compute in seconds first, where any four-digit year fits, and only then
  // check that the instant fits the nanosecond clock.
  const auto local_seconds = duration_cast<seconds>(sys_days{ymd}.time_since_epoch()) +
                             seconds{*hour * 3600 + *minute * 60 + *second};
  const auto utc_seconds = (local_seconds - *east).count();
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (utc_seconds >= kMaxSeconds || utc_seconds <= -kMaxSeconds) {
    return std::unexpected(std::string("date-time out of the supported range (1678 to 2261)"));
  }
  return UtcTime{nanoseconds{utc_seconds * 1'000'000'000 + frac->count()}};
}

std::int64_t unix_seconds(UtcTime t) {
  return floor<seconds>(t).time_since_epoch().count();
}

UtcTime now() { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); }

}  // namespace vellmark::endpoint::rfc3339
