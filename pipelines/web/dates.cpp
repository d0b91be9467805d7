/*
 * Turns two written date formats into milliseconds since the Unix epoch, in UTC. Both parsers trim
 * the text and read it left to right through a small cursor class, giving up with an empty result
 * at the first thing that doesn't fit. The calendar date is checked before it is converted to a
 * day count, and the zone offset is subtracted at the end. Text left over after the zone makes the
 * whole date fail.
 */
#include "pipelines/web/dates.h"

#include <date/date.h>

#include <array>
#include <string>

#include "core/text.h"
#include "pipelines/web/ascii.h"

namespace talvick::pipelines::web {
namespace {

// Counts days from 1970-01-01, so 1970-01-02 gives 1. Callers run valid_date() first, which also
// keeps the year within the cast.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  const date::year_month_day ymd{date::year(static_cast<int>(y)), date::month(m), date::day(d)};
  return date::sys_days(ymd).time_since_epoch().count();
}

// The range test comes first because date::year stores a narrower type than the argument. ok()
// then refuses days such as 30 February.
bool valid_date(std::int64_t y, unsigned m, unsigned d) {
  if (y < -32767 || y > 32767) return false;
  return date::year_month_day{date::year(static_cast<int>(y)), date::month(m), date::day(d)}.ok();
}

// The cursor moves forward only. A number() that fails has already consumed its digits, so callers
// must give up and not try another reading.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n'))
      ++i_;
  }
  bool done() const { return i_ >= s_.size(); }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  // Up to `max` digits, at least `min`.
  std::optional<std::int64_t> number(std::size_t min, std::size_t max) {
    std::int64_t v = 0;
    std::size_t n = 0;
    while (n < max && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      v = v * 10 + (s_[i_] - '0');
      ++i_;
      ++n;
    }
    if (n < min) return std::nullopt;
    return v;
  }
  std::string word() {
    std::string out;
    while (i_ < s_.size() && ((s_[i_] >= 'a' && s_[i_] <= 'z') || (s_[i_] >= 'A' && s_[i_] <= 'Z')))
      out += ascii_lower_char(s_[i_++]);
    return out;
  }
  std::string_view rest() const { return s_.substr(std::min(i_, s_.size())); }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// Minutes east of UTC, so "est" is -300. Names must be in lower case, as word() returns them; an
// unlisted name makes the date fail.
std::optional<int> zone_minutes(std::string_view zone) {
  static constexpr std::pair<std::string_view, int> kZones[] = {
      {"gmt", 0},      {"ut", 0},       {"utc", 0},      {"z", 0},       {"est", -300},
      {"edt", -240},   {"cst", -360},   {"cdt", -300},   {"mst", -420},  {"mdt", -360},
      {"pst", -480},   {"pdt", -420}};
  for (auto [name, minutes] : kZones) {
    if (zone == name) return minutes;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> parse_rfc822_date(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  Reader r(core::trim(text));
  r.space();
  // An optional day name and comma.
  if ((r.peek() >= 'a' && r.peek() <= 'z') || (r.peek() >= 'A' && r.peek() <= 'Z')) {
    // The day name is skipped without being compared with the date, but its comma is required.
    r.word();
    r.space();
    if (!r.eat(',')) return std::nullopt;
    r.space();
  }
  auto day = r.number(1, 2);
  if (!day) return std::nullopt;
  r.space();
  r.eat('-');
  const std::string month_name = r.word();
  unsigned month = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    // Three letters decide, so "Jun" and "June" both give 6.
    if (month_name.size() >= 3 && month_name.substr(0, 3) == kMonths[i]) month = i + 1;
  }
  if (!month) return std::nullopt;
  r.space();
  r.eat('-');
  auto year = r.number(2, 4);
  if (!year) return std::nullopt;
  // Two-digit years as RFC 2822 reads them; three digits add 1900.
  if (*year < 50) {
    *year += 2000;
  } else if (*year < 1000) {
    *year += 1900;
  }
  r.space();
  auto hour = r.number(1, 2);
  if (!hour || !r.eat(':')) return std::nullopt;
  auto minute = r.number(2, 2);
  if (!minute) return std::nullopt;
  std::int64_t second = 0;
  if (r.eat(':')) {
    auto s = r.number(2, 2);
    if (!s) return std::nullopt;
    second = *s;
  }
  r.space();
  // Stays zero, meaning UTC, when the text ends without a zone.
  int offset = 0;
  if (r.peek() == '+' || r.peek() == '-') {
    const bool neg = r.peek() == '-';
    r.eat(r.peek());
    auto hhmm = r.number(4, 4);
    if (!hhmm) return std::nullopt;
    // For "-0530" the number is 530, which gives 5 * 60 + 30 = 330 and then -330.
    offset = static_cast<int>((*hhmm / 100) * 60 + *hhmm % 100);
    if (neg) offset = -offset;
  } else if (!r.done()) {
    auto zone = zone_minutes(r.word());
    if (!zone) return std::nullopt;
    offset = *zone;
  }
  r.space();
  if (!r.done()) return std::nullopt;
  // Second 60 is let through for leap seconds; the sum below carries it into the next minute.
  if (!valid_date(*year, month, static_cast<unsigned>(*day)) || *hour > 23 || *minute > 59 ||
      second > 60)
    return std::nullopt;
  // Subtracting the offset gives UTC: 09:00 at -0400 has offset -240, which adds four hours and
  // makes 13:00.
  const std::int64_t seconds = days_from_civil(*year, month, static_cast<unsigned>(*day)) * 86400 +
                               *hour * 3600 + *minute * 60 + second - offset * 60;
  return seconds * 1000;
}

std::optional<std::int64_t> parse_rfc3339_date(std::string_view text) {
  Reader r(core::trim(text));
  auto year = r.number(4, 4);
  if (!year || !r.eat('-')) return std::nullopt;
  auto month = r.number(2, 2);
  if (!month || !r.eat('-')) return std::nullopt;
  auto day = r.number(2, 2);
  if (!day || !valid_date(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)))
    return std::nullopt;
  std::int64_t ms = days_from_civil(*year, static_cast<unsigned>(*month),
                                    static_cast<unsigned>(*day)) * 86'400'000;
  // A date alone stands for midnight UTC.
  if (r.done()) return ms;
  if (!r.eat('T') && !r.eat('t') && !r.eat(' ')) return std::nullopt;
  auto hour = r.number(2, 2);
  if (!hour || !r.eat(':')) return std::nullopt;
  auto minute = r.number(2, 2);
  if (!minute) return std::nullopt;
  std::int64_t second = 0, millis = 0;
  if (r.eat(':')) {
    auto s = r.number(2, 2);
    if (!s) return std::nullopt;
    second = *s;
    if (r.eat('.') || r.eat(',')) {
      int digits = 0;
      while (r.peek() >= '0' && r.peek() <= '9') {
        // Digits past the third are read but dropped, and short fractions are padded below: ".5"
        // gives 500, ".1234" gives 123.
        if (digits < 3) millis = millis * 10 + (r.peek() - '0');
        ++digits;
        r.eat(r.peek());
      }
      if (!digits) return std::nullopt;
      for (; digits < 3; ++digits) millis *= 10;
    }
  }
  if (*hour > 23 || *minute > 59 || second > 60) return std::nullopt;
  std::int64_t offset = 0;
  if (r.eat('Z') || r.eat('z')) {
  } else if (r.peek() == '+' || r.peek() == '-') {
    const bool neg = r.peek() == '-';
    r.eat(r.peek());
    auto oh = r.number(2, 2);
    if (!oh) return std::nullopt;
    // The colon is optional, so "+05:30" and "+0530" read alike.
    r.eat(':');
    auto om = r.number(2, 2);
    if (!om) return std::nullopt;
    offset = *oh * 60 + *om;
    if (neg) offset = -offset;
  } else if (!r.done()) {
    return std::nullopt;
  }
  if (!r.done()) return std::nullopt;
  // The bracket may be negative: 00:30 at +01:00 gives -1800 seconds, which is 23:30 on the day
  // before.
  return ms + (*hour * 3600 + *minute * 60 + second - offset * 60) * 1000 + millis;
}

}  // namespace talvick::pipelines::web
