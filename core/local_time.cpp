/*
 * Converts between date text, UTC milliseconds and calendar fields, in UTC, at a fixed offset, in
 * a named zone or in the computer's own zone. The link between them is a count of days from
 * 1970-01-01: reading a timestamp checks its fields and joins them through days_from_civil, while
 * the way back floors milliseconds to seconds, adds the offset and splits the days with
 * civil_from_days. The date library supplies zone offsets. When the computer's zone can't be
 * found, the code works in UTC; an unknown zone name passed by a caller gives nullopt. The state
 * kept between calls is a per-thread cache of the computer's zone.
 */
#include "core/local_time.h"

#include <algorithm>

#include <date/tz.h>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <vector>

namespace talvick::core {
namespace {

// Indexed by the result of weekday_from_days, where 0 is Sunday, so the order must stay in step
// with it.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Division rounded down instead of toward zero, so moments before 1970 land in the second or day
// that contains them: floor_div(-1, 1000) is -1, where plain division gives 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Decodes one UTF-8 scalar at `i`; returns its length (1 for a stray byte) and the value.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  auto b = static_cast<unsigned char>(s[i]);
  // The leading bits of the first byte give the length: 110 means two bytes, 1110 three and 11110
  // four. Any other byte from 0x80 up counts as a single one.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is taken as one byte, which keeps the loop below
  // from reading past the view.
  if (i + len > s.size()) len = 1;
  if (len == 1) {
    out = b;
    return 1;
  }
  // Keeps the payload bits of the first byte: the mask is 0x1F for two bytes, 0x0F for three and
  // 0x07 for four. Each following byte then adds six bits.
  char32_t v = b & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  out = v;
  return len;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Returns a view into `s`, so the caller's text must outlive it. Text made up of spaces alone
// gives an empty view.
std::string_view trim_unicode(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t c;
    std::size_t n = decode_at(s, start, c);
    if (!is_unicode_space(c)) break;
    start += n;
  }
  // The end is found by scanning forward, since decode_at needs the first byte of a character.
  // Spaces inside the text are passed over because a later non-space moves the end beyond them.
  std::size_t end = start;
  std::size_t last_non_space_end = start;
  while (end < s.size()) {
    char32_t c;
    std::size_t n = decode_at(s, end, c);
    end += n;
    if (!is_unicode_space(c)) last_non_space_end = end;
  }
  return s.substr(start, last_non_space_end - start);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One or more ASCII digits fitting 32 unsigned bits.
std::optional<std::uint32_t> read_u32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after every digit keeps `v` small enough that the next multiplication by 10 can't
    // overflow 64 bits, however long the text is. Leading zeros are accepted.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// Gives one piece more than there are separators, empty ones included: "10:" gives "10" and "",
// and an empty text gives one empty piece. Callers rely on this to check the form by the number of
// pieces. The pieces are views into `s`.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::string two(std::uint32_t v) { return fmt::format("{:02}", v); }

// The system's zone (/etc/localtime) is read again at most this often: reading it takes a
// few system calls, and a run derives many fields.
constexpr std::chrono::seconds kSystemZoneRecheck{1};

// $TZ as it names a zone: without the leading ":"; empty when unset or empty.
std::string_view tz_variable() {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr || *tz == '\0') return {};
  std::string_view name = tz;
  if (name.front() == ':') name.remove_prefix(1);
  return name;
}

// The library reports failure by throwing; here that becomes nullptr, which the callers treat as
// UTC.
const date::time_zone* system_zone() {
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The zone in force on this computer: $TZ when it names a known zone, else the system's. Each
// thread keeps the last answer: a change of $TZ is seen at the next call, a change of the
// system's zone within kSystemZoneRecheck.
const date::time_zone* computer_zone() {
  struct Cache {
    bool filled = false;
    std::string tz;                      // $TZ when the answer was found
    const date::time_zone* zone = nullptr;
    bool from_system = false;            // the answer is the system's zone
    std::chrono::steady_clock::time_point read_at;
  };
  thread_local Cache cache;
  const std::string_view tz = tz_variable();
  const auto now = std::chrono::steady_clock::now();
  // An answer taken from $TZ holds for as long as the variable keeps its value; one taken from the
  // system also expires. A failed system lookup is stored as a system answer, so nullptr is tried
  // again after the same interval.
  if (cache.filled && tz == cache.tz &&
      (!cache.from_system || now - cache.read_at < kSystemZoneRecheck))
    return cache.zone;
  const date::time_zone* zone = nullptr;
  if (!tz.empty()) {
    try {
      zone = date::locate_zone(tz);
    } catch (const std::exception&) {
      // Fall through to the system's zone, as the C library does for an unknown $TZ.
    }
  }
  cache.from_system = zone == nullptr;
  if (zone == nullptr) zone = system_zone();
  cache.filled = true;
  // Copied into a string because `tz` points into the environment, which may change before the
  // next call compares against it.
  cache.tz.assign(tz);
  cache.zone = zone;
  cache.read_at = now;
  return zone;
}

// The zone's offset at a moment. The tz database covers real dates only, so moments far outside
// years 1 to 9999 take the offset at the nearest edge.
std::int32_t offset_at(const date::time_zone& zone, std::int64_t ms) {
  constexpr std::int64_t kMinSeconds = -62135596800LL;   // 0001-01-01
  constexpr std::int64_t kMaxSeconds = 253402300799LL;  // 9999-12-31T23:59:59
  std::int64_t seconds = floor_div(ms, 1000);
  if (seconds < kMinSeconds) seconds = kMinSeconds;
  if (seconds > kMaxSeconds) seconds = kMaxSeconds;
  try {
    auto info = zone.get_info(date::sys_seconds{std::chrono::seconds{seconds}});
    // The library gives the offset in seconds; the rest of this path works in whole minutes, so a
    // remainder of seconds is dropped.
    return static_cast<std::int32_t>(info.offset.count() / 60);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

// Days from 1970-01-01 to a date, negative before it. Years are counted from March, so the leap
// day comes last and January and February belong to the year before. For 1970-01-01, y becomes
// 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t y, std::uint32_t m, std::uint32_t d) {
  y -= m <= 2 ? 1 : 0;
  // An era is 400 years, or 146097 days, after which the calendar repeats. Rounding down keeps yoe
  // within 0 to 399 for negative years too.
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (static_cast<std::int64_t>(m) + 9) % 12;
  // With March as month 0, (153 * mp + 2) / 5 is the number of days before the month: 0 for March,
  // 31 for April, 61 for May.
  const std::int64_t doy = (153 * mp + 2) / 5 + static_cast<std::int64_t>(d) - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil, using the same March-based years. It sets the date fields and
// leaves the time of day for the caller to fill in.
LocalDateTime civil_from_days(std::int64_t z) {
  // Shifting by 719468 can't overflow: the day counts signed 64-bit milliseconds reach are far
  // smaller than the 64-bit range.
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days so that dividing by 365 gives the year. On the last day of an era, doe
  // is 146096 and the sum is 146096 - 100 + 4 - 1 = 145999, giving year 399; without the last term
  // it would give 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  LocalDateTime out;
  out.year = yoe + era * 400 + (m <= 2 ? 1 : 0);
  out.month = static_cast<std::uint32_t>(m);
  out.day = static_cast<std::uint32_t>(d);
  return out;
}

std::uint32_t weekday_from_days(std::int64_t days) {
  // Day 0 was a Thursday, index 4. The remainder can be negative for earlier days: -5 gives -1,
  // which the next line turns into 6, Saturday.
  std::int64_t w = (days + 4) % 7;
  if (w < 0) w += 7;
  return static_cast<std::uint32_t>(w);
}

// A month outside 1 to 12 gives 31, so the parsers check the month before they call this.
std::uint32_t days_in_month(std::int64_t year, std::uint32_t month) {
  switch (month) {
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    case 2:
      return is_leap(year) ? 29 : 28;
    default:
      return 31;
  }
}

// Reads "H:M" or "H:M:S" and drops everything from the first dot on. Ranges aren't checked here:
// "25:99" comes back as hour 25 and minute 99, and parse_datetime_parts does the rejecting.
std::optional<TimeOfDay> parse_time_of_day(std::string_view text) {
  if (auto dot = text.find('.'); dot != std::string_view::npos) text = text.substr(0, dot);
  auto pieces = split(text, ':');
  if (pieces.size() != 2 && pieces.size() != 3) return std::nullopt;
  TimeOfDay t;
  auto h = read_u32(pieces[0]);
  auto m = read_u32(pieces[1]);
  if (!h || !m) return std::nullopt;
  t.hour = *h;
  t.minute = *m;
  if (pieces.size() == 3) {
    auto s = read_u32(pieces[2]);
    if (!s) return std::nullopt;
    t.second = *s;
  }
  return t;
}

std::optional<DateTimeParts> parse_datetime_parts(std::string_view text) {
  text = trim_unicode(text);
  std::string_view date_text = text;
  std::optional<std::string_view> time_text;
  // The first space or T separates date from time. Without one the result is a plain date; with
  // one but nothing after it, as in "2024-01-05T", the empty time fails to parse and the whole
  // text is refused.
  if (auto cut = text.find_first_of(" Tt"); cut != std::string_view::npos) {
    date_text = text.substr(0, cut);
    time_text = trim_unicode(text.substr(cut + 1));
  }
  auto pieces = split(date_text, '-');
  if (pieces.size() != 3 || pieces[0].size() != 4) return std::nullopt;
  auto year = read_u32(pieces[0]);
  auto month = read_u32(pieces[1]);
  auto day = read_u32(pieces[2]);
  if (!year || !month || !day) return std::nullopt;
  DateTimeParts out;
  out.fields.year = *year;
  out.fields.month = *month;
  out.fields.day = *day;
  // The order matters: days_in_month is reached once the month is known to be valid.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month))
    return std::nullopt;
  if (!time_text) {
    out.kind = DateTimeKind::Date;
    return out;
  }
  std::string_view t = *time_text;
  bool zoned = false;
  if (!t.empty() && (t.back() == 'Z' || t.back() == 'z')) {
    zoned = true;
    t.remove_suffix(1);
  } else if (t.size() >= 7) {
    std::string_view z = t.substr(t.size() - 6);
    if ((z[0] == '+' || z[0] == '-') && z[3] == ':' && is_digit(z[1]) && is_digit(z[2]) &&
        is_digit(z[4]) && is_digit(z[5])) {
      std::int32_t minutes = ((z[1] - '0') * 10 + (z[2] - '0')) * 60 + (z[4] - '0') * 10 + (z[5] - '0');
      // The sign applies to the whole sum, so "-05:30" gives -330 and "-00:30" gives -30.
      out.offset_minutes = z[0] == '-' ? -minutes : minutes;
      zoned = true;
      t.remove_suffix(6);
    }
  }
  auto tod = parse_time_of_day(t);
  // Second 60 is let through for leap seconds; parse_timestamp_ms then counts it as the first
  // second of the next minute.
  if (!tod || tod->hour >= 24 || tod->minute >= 60 || tod->second > 60) return std::nullopt;
  out.fields.hour = tod->hour;
  out.fields.minute = tod->minute;
  out.fields.second = tod->second;
  out.kind = zoned ? DateTimeKind::ZonedDateTime : DateTimeKind::LocalDateTime;
  return out;
}

namespace {

// The form services write nearly every time, "YYYY-MM-DDTHH:MM:SS" with "Z" or a fraction and
// "Z", read by position: the same result as the general reading below, without its splits and
// copies. Nullopt when the text isn't exactly of that form (the general reading then decides).
std::optional<std::int64_t> fixed_form_timestamp_ms(std::string_view t) {
  if (t.size() < 20 || t.back() != 'Z') return std::nullopt;
  // Gives -1 unless both characters are digits. The length check above keeps each position used
  // below inside the text.
  auto two = [&](std::size_t at) -> int {
    return is_digit(t[at]) && is_digit(t[at + 1]) ? (t[at] - '0') * 10 + (t[at + 1] - '0') : -1;
  };
  const int century = two(0), year_in = two(2), month = two(5), day = two(8);
  const int hour = two(11), minute = two(14), second = two(17);
  if (century < 0 || year_in < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0)
    return std::nullopt;
  if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return std::nullopt;
  std::int64_t millis = 0;
  if (t.size() > 20) {
    // A dot must be followed by at least one digit before the "Z"; length 21 would mean there is
    // none.
    if (t[19] != '.' || t.size() == 21) return std::nullopt;
    int kept = 0;
    for (std::size_t i = 20; i + 1 < t.size(); ++i) {
      if (!is_digit(t[i])) return std::nullopt;
      // Digits after the third are checked but not kept, so the fraction is cut, not rounded:
      // ".1239Z" gives 123. Shorter ones are padded below: ".5Z" gives 500.
      if (kept < 3) {
        millis = millis * 10 + (t[i] - '0');
        ++kept;
      }
    }
    for (; kept < 3; ++kept) millis *= 10;
  }
  const std::int64_t year = century * 100 + year_in;
  if (month < 1 || month > 12 || day < 1 || static_cast<std::uint32_t>(day) > days_in_month(year, month) ||
      hour >= 24 || minute >= 60 || second > 60)
    return std::nullopt;
  const std::int64_t days = days_from_civil(year, static_cast<std::uint32_t>(month), static_cast<std::uint32_t>(day));
  return (days * 86400 + std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second) * 1000 + millis;
}

}  // namespace

std::optional<std::int64_t> parse_timestamp_ms(std::string_view text) {
  if (auto fixed = fixed_form_timestamp_ms(text)) return fixed;
  text = trim_unicode(text);
  std::int64_t millis = 0;
  if (auto dot = text.find('.'); dot != std::string_view::npos) {
    std::string digits;
    // Reads the fraction here because parse_datetime_parts drops it. At most three digits are kept
    // and short ones padded, so std::stoll always gets exactly three.
    for (std::size_t i = dot + 1; i < text.size() && is_digit(text[i]) && digits.size() < 3; ++i)
      digits.push_back(text[i]);
    while (digits.size() < 3) digits.push_back('0');
    millis = std::stoll(digits);
  }
  auto parts = parse_datetime_parts(text);
  // Text without "Z" or an offset doesn't fix a moment, so it is refused instead of being read in
  // the computer's zone.
  if (!parts || parts->kind != DateTimeKind::ZonedDateTime) return std::nullopt;
  const LocalDateTime& f = parts->fields;
  std::int64_t days = days_from_civil(f.year, f.month, f.day);
  // The offset is subtracted to get from local time to UTC: 10:30 at +05:30 is 05:00 UTC.
  std::int64_t seconds = days * 86400 + static_cast<std::int64_t>(f.hour) * 3600 +
                         static_cast<std::int64_t>(f.minute) * 60 + f.second -
                         static_cast<std::int64_t>(parts->offset_minutes) * 60;
  return seconds * 1000 + millis;
}

ZonedFields datetime_at_offset(std::int64_t ms, std::int32_t offset_minutes) {
  // Rounding down here and for the days keeps `rest` within 0 to 86399. For ms = -1 at offset 0,
  // seconds is -1, days is -1 and rest is 86399, which gives 1969-12-31 23:59:59.
  std::int64_t seconds = floor_div(ms, 1000) + static_cast<std::int64_t>(offset_minutes) * 60;
  std::int64_t days = floor_div(seconds, 86400);
  std::int64_t rest = seconds - days * 86400;
  ZonedFields out;
  out.fields = civil_from_days(days);
  out.fields.hour = static_cast<std::uint32_t>(rest / 3600);
  out.fields.minute = static_cast<std::uint32_t>((rest % 3600) / 60);
  out.fields.second = static_cast<std::uint32_t>(rest % 60);
  out.offset_minutes = offset_minutes;
  return out;
}

ZonedFields local_datetime_from_ms(std::int64_t ms) {
  const date::time_zone* zone = computer_zone();
  return datetime_at_offset(ms, zone != nullptr ? offset_at(*zone, ms) : 0);
}

// The library throws for a name it doesn't know, and that becomes nullopt; a failed offset lookup
// is handled inside offset_at and gives offset 0.
std::optional<ZonedFields> datetime_in_zone(std::int64_t ms, std::string_view zone_name) {
  try {
    const date::time_zone* zone = date::locate_zone(zone_name);
    return datetime_at_offset(ms, offset_at(*zone, ms));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

std::int64_t local_seconds_of(const LocalDateTime& f) {
  return days_from_civil(f.year, f.month, f.day) * 86400 + std::int64_t{f.hour} * 3600 +
         std::int64_t{f.minute} * 60 + f.second;
}

std::int64_t to_utc_in(const date::time_zone* zone, const LocalDateTime& fields) {
  const std::int64_t local = local_seconds_of(fields);
  if (zone == nullptr) return local * 1000;
  constexpr std::int64_t kMinSeconds = -62135596800LL;
  constexpr std::int64_t kMaxSeconds = 253402300799LL;
  // The clamped value serves the offset lookup alone; the result below is computed from the real
  // local time.
  const std::int64_t probe = std::clamp(local, kMinSeconds, kMaxSeconds);
  try {
    auto info = zone->get_info(date::local_seconds{std::chrono::seconds{probe}});
    // For unique and repeated times `first` is the earlier pass; for a skipped time it is the
    // offset before the switch.
    return (local - info.first.offset.count()) * 1000;
  } catch (const std::exception&) {
    return local * 1000;
  }
}

}  // namespace

std::int64_t local_to_utc_ms(const LocalDateTime& fields) {
  return to_utc_in(computer_zone(), fields);
}

std::optional<std::int64_t> zone_to_utc_ms(const LocalDateTime& fields, std::string_view zone_name) {
  try {
    return to_utc_in(date::locate_zone(zone_name), fields);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string local_zone_name() {
  const date::time_zone* zone = computer_zone();
  // "UTC" matches the zero offset that the conversions use when there is no zone.
  return zone != nullptr ? std::string(zone->name()) : std::string("UTC");
}

std::string format_short_datetime(const LocalDateTime& when) {
  return fmt::format("{}, {}:{}", format_short_date(when), two(when.hour), two(when.minute));
}

std::string format_short_date(const LocalDateTime& when) {
  std::uint32_t weekday = weekday_from_days(days_from_civil(when.year, when.month, when.day));
  // Keeps the array index in range: a month outside 1 to 12 is shown as "Jan".
  std::uint32_t month = when.month >= 1 && when.month <= 12 ? when.month : 1;
  return fmt::format("{} {} {}", kWeekdays[weekday], when.day, kMonths[month - 1]);
}

// An end of the other kind than the start is ignored. A timed end no later than the start is left
// out, and one on the same day shows its time alone, as in "Fri 5 Jan, 09:05–10:30".
std::string format_moment_span(const Moment& start, const std::optional<Moment>& end) {
  if (const auto* s = std::get_if<LocalDateTime>(&start)) {
    const auto* e = end ? std::get_if<LocalDateTime>(&*end) : nullptr;
    if (e == nullptr || !(*e > *s)) return format_short_datetime(*s);
    if (e->year == s->year && e->month == s->month && e->day == s->day)
      return fmt::format("{}\u2013{}:{}", format_short_datetime(*s), two(e->hour), two(e->minute));
    return fmt::format("{} \u2013 {}", format_short_datetime(*s), format_short_datetime(*e));
  }
  const LocalDateTime& s = std::get<AllDay>(start).date;
  const auto* e = end ? std::get_if<AllDay>(&*end) : nullptr;
  if (e == nullptr) return format_short_date(s);
  // The end of an all-day span is exclusive, so the last day shown is the one before: 5 Jan to 8
  // Jan shows 5 to 7 Jan, and 5 Jan to 6 Jan shows a single date. Going through the day count
  // handles month and year ends.
  LocalDateTime last = civil_from_days(days_from_civil(e->date.year, e->date.month, e->date.day) - 1);
  // Built with a zero time so that a time of day held in `s` doesn't affect the comparison.
  LocalDateTime first{s.year, s.month, s.day, 0, 0, 0};
  if (!(last > first)) return format_short_date(s);
  return fmt::format("{} \u2013 {}", format_short_date(s), format_short_date(last));
}

std::string format_utc_ms(std::int64_t ms) {
  // Remainder, not ms − seconds × 1000: the product overflows at the bottom of the range.
  std::int64_t millis = ms % 1000;
  // Matches the rounding down in datetime_at_offset: ms = -1 gives 999 here and 23:59:59 there, so
  // the text ends in "23:59:59.999Z".
  if (millis < 0) millis += 1000;
  ZonedFields f = datetime_at_offset(ms, 0);
  return fmt::format("{:04}-{}-{}T{}:{}:{}.{:03}Z", f.fields.year, two(f.fields.month),
                     two(f.fields.day), two(f.fields.hour), two(f.fields.minute),
                     two(f.fields.second), millis);
}

std::string format_iso_date(const LocalDateTime& when) {
  return fmt::format("{:04}-{}-{}", when.year, two(when.month), two(when.day));
}

std::string format_datetime_with_offset(const LocalDateTime& when, std::int32_t offset_minutes) {
  // The sign is written separately, so hours and minutes must both come from the absolute value:
  // -330 gives "-05:30". It also keeps the sign of offsets under an hour, as in "-00:30". Zero is
  // written "+00:00".
  const std::int32_t magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  return fmt::format("{}T{:02}:{:02}:{:02}{}{:02}:{:02}", format_iso_date(when), when.hour,
                     when.minute, when.second, offset_minutes < 0 ? '-' : '+', magnitude / 60,
                     magnitude % 60);
}

std::string format_when(const DateTimeParts& moment) {
  switch (moment.kind) {
    case DateTimeKind::Date: return format_iso_date(moment.fields);
    case DateTimeKind::LocalDateTime:
      return fmt::format("{} {:02}:{:02}", format_iso_date(moment.fields), moment.fields.hour,
                         moment.fields.minute);
    case DateTimeKind::ZonedDateTime:
      return format_datetime_with_offset(moment.fields, moment.offset_minutes);
  }
  // Reached when `kind` holds a value outside the three cases above.
  return format_iso_date(moment.fields);
}

}  // namespace talvick::core
