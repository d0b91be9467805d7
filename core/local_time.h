// Dates and times as node steps read and write them: reading the timestamps, dates and times of
// day that services, files and users write; turning Unix milliseconds into wall-clock fields of a
// time zone (with the zone's offset at that moment, so a summer time converted in winter keeps its
// summer offset); writing moments as short English text ("Tue 27 Oct, 14:30") and as UTC
// RFC 3339 with milliseconds.
//
// Everything here is a pure function, safe on any thread. A text that is not a date gives none;
// the caller decides what that means. Calendar arithmetic is the proleptic Gregorian calendar and
// exact for every moment that signed 64-bit milliseconds can hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace talvick::core {

// Calendar fields of one wall-clock moment; whose wall clock depends on where it came from.
struct LocalDateTime {
  std::int64_t year = 1970;
  std::uint32_t month = 1;   // 1 to 12
  std::uint32_t day = 1;     // 1 to 31
  std::uint32_t hour = 0;    // 0 to 23
  std::uint32_t minute = 0;  // 0 to 59
  std::uint32_t second = 0;  // 0 to 59; a parsed text may give 60
  friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
  friend auto operator<=>(const LocalDateTime&, const LocalDateTime&) = default;
};

// What a written date or time turned out to be.
enum class DateTimeKind : std::uint8_t {
  Date,           // a date alone; the time fields are 0
  LocalDateTime,  // a date and time that named no zone
  ZonedDateTime,  // a date and time with "Z" or an offset; the fields as written, not converted
};
struct DateTimeParts {
  DateTimeKind kind = DateTimeKind::Date;
  std::int32_t offset_minutes = 0;  // zoned only; positive east of Greenwich
  LocalDateTime fields;
  friend bool operator==(const DateTimeParts&, const DateTimeParts&) = default;
};

struct TimeOfDay {
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::uint32_t second = 0;
  friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
};

// "H:M" or "H:M:S", each piece ASCII digits; anything from the first "." on is ignored. The values
// are not range-checked (25:99 gives 25 and 99).
[[nodiscard]] std::optional<TimeOfDay> parse_time_of_day(std::string_view text);

// "YYYY-M-D", optionally followed by "T", "t" or a blank and a time of day, optionally followed by
// "Z"/"z" or an offset "+hh:mm"/"-hh:mm". Surrounding white space is ignored.
[[nodiscard]] std::optional<DateTimeParts> parse_datetime_parts(std::string_view text);

// Unix milliseconds of a date-time that names its zone (fractions of a second cut to three
// digits); none for a date alone or a time without a zone, which is never guessed.
[[nodiscard]] std::optional<std::int64_t> parse_timestamp_ms(std::string_view text);

// Wall-clock fields and the offset (minutes east of UTC) that applied.
struct ZonedFields {
  LocalDateTime fields;
  std::int32_t offset_minutes = 0;
  friend bool operator==(const ZonedFields&, const ZonedFields&) = default;
};

// The fields at a fixed offset; milliseconds are dropped (floor, also before 1970).
[[nodiscard]] ZonedFields datetime_at_offset(std::int64_t ms, std::int32_t offset_minutes);

// The fields in this computer's time zone ($TZ when it names a zone, else /etc/localtime), with
// the zone's offset at that moment. UTC when the zone can't be told. A change of $TZ is seen at
// the next call, a change of the system's zone within a second.
[[nodiscard]] ZonedFields local_datetime_from_ms(std::int64_t ms);

// The same in a named tz-database zone ("Europe/Berlin"); none when the zone is unknown.
[[nodiscard]] std::optional<ZonedFields> datetime_in_zone(std::int64_t ms, std::string_view zone);

// The UTC milliseconds of wall-clock fields in this computer's zone, with the zone's offset on
// that date. An hour that the clocks repeat gives its first pass (the earlier moment); a time in
// an hour the clocks skip is read with the offset before the switch, so it lands past the gap
// (02:30 on a spring-forward night in Berlin is 03:30 summer time), as mktime and browsers do.
[[nodiscard]] std::int64_t local_to_utc_ms(const LocalDateTime& fields);
// The same in a named tz-database zone; none when the zone is unknown.
[[nodiscard]] std::optional<std::int64_t> zone_to_utc_ms(const LocalDateTime& fields,
                                                         std::string_view zone);

// The name of this computer's zone as `local_datetime_from_ms` uses it ("UTC" when unknown).
[[nodiscard]] std::string local_zone_name();

// Days since 1970-01-01 (negative before) of a proleptic Gregorian date, and back.
[[nodiscard]] std::int64_t days_from_civil(std::int64_t year, std::uint32_t month,
                                           std::uint32_t day);
[[nodiscard]] LocalDateTime civil_from_days(std::int64_t days);
// 0 = Sunday … 6 = Saturday.
[[nodiscard]] std::uint32_t weekday_from_days(std::int64_t days);
[[nodiscard]] std::uint32_t days_in_month(std::int64_t year, std::uint32_t month);

// "Tue 27 Oct, 14:30" (seconds never shown).
[[nodiscard]] std::string format_short_datetime(const LocalDateTime& when);
// "Tue 27 Oct".
[[nodiscard]] std::string format_short_date(const LocalDateTime& when);

// An all-day date; the time fields of `date` are ignored.
struct AllDay {
  LocalDateTime date;
};
// Either an all-day date or a date with a time of day (already local).
using Moment = std::variant<AllDay, LocalDateTime>;

// "Tue 27 Oct, 14:30–15:45", "Tue 27 Oct, 14:30 – Wed 28 Oct, 09:00", "Tue 27 Oct – Thu 29 Oct"
// (an all-day end is exclusive), or the start alone when the end adds nothing.
[[nodiscard]] std::string format_moment_span(const Moment& start, const std::optional<Moment>& end);

// RFC 3339 in UTC with exactly three digits of milliseconds: 2026-10-27T11:30:00.000Z. Years
// outside 0 to 9999 keep the layout (-001-12-31T…, 10000-01-01T…).
[[nodiscard]] std::string format_utc_ms(std::int64_t ms);

// "YYYY-MM-DD" (year at least four digits).
[[nodiscard]] std::string format_iso_date(const LocalDateTime& when);

// 2026-10-30T19:05:07-05:30; an offset of zero is +00:00.
[[nodiscard]] std::string format_datetime_with_offset(const LocalDateTime& when,
                                                      std::int32_t offset_minutes);
// 2026-10-30, 2026-10-30 19:05, or the zoned form of `format_datetime_with_offset`: how steps
// write a moment they read back with `parse_datetime_parts`.
[[nodiscard]] std::string format_when(const DateTimeParts& moment);

}  // namespace talvick::core
