/*
 * Checks the date and time functions against literal answers. The first test ties
 * parse_timestamp_ms to absolute millisecond counts; the zone tests then use that function to
 * build their inputs and expected values, so a parser fault shows up there too. Tests of the
 * computer's zone set $TZ for one block through test::ScopedZone, and $TZ belongs to the whole
 * process, so the block bounds matter. The named-zone cases need a tz database that knows Berlin
 * and New York.
 */
#include "core/local_time.h"

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"

#include <cstdlib>
#include <limits>
#include <thread>

namespace talvick::core {
namespace {

TEST(LocalTime, TimestampsWithZones) {
  // 1 May 2024 is day 19844 after the epoch: 19844 * 86400 + 45000 seconds for 12:30 gives
  // 1714566600, and the fraction adds 250 ms.
  EXPECT_EQ(parse_timestamp_ms("2024-05-01T12:30:00.250Z"), 1714566600250);
  EXPECT_EQ(parse_timestamp_ms("2024-05-01T14:30:00.250+02:00"), 1714566600250);
  // One millisecond before the epoch: day -1 plus 86399999 ms. The fraction is added forwards in
  // time even when the total is negative.
  EXPECT_EQ(parse_timestamp_ms("1969-12-31T23:59:59.999Z"), -1);
  // Fraction digits count by place, so ".5" is 500 ms, not 5. Digits past the third are cut, not
  // rounded, and a point with no digits adds nothing.
  EXPECT_EQ(parse_timestamp_ms("2024-05-01T12:30:00.5Z"), 1714566600500);
  EXPECT_EQ(parse_timestamp_ms("2024-05-01T12:30:00.123456Z"), 1714566600123);
  EXPECT_EQ(parse_timestamp_ms("2024-05-01T12:30:00.Z"), 1714566600000);
  // A leap second counts into the next minute.
  EXPECT_EQ(parse_timestamp_ms("2024-05-01T23:59:60Z"), parse_timestamp_ms("2024-05-02T00:00Z"));
  // No zone is never guessed.
  EXPECT_EQ(parse_timestamp_ms("2024-05-01 12:30"), std::nullopt);
  EXPECT_EQ(parse_timestamp_ms("2024-05-01"), std::nullopt);
}

// The usual "YYYY-MM-DDTHH:MM:SS[.fff]Z" is read by position; any text read so must give what the
// general reading gives. A leading blank (which the general reading trims) sends a text the
// general way, so each text is read both ways and compared.
TEST(LocalTime, TheUsualFormReadsAsTheGeneralReading) {
  for (const char* text :
       {"2024-05-01T12:30:00Z", "2024-05-01T12:30:00.250Z", "2024-05-01T12:30:00.5Z",
        "2024-05-01T12:30:00.123456789Z", "2024-05-01T12:30:00.Z", "2024-05-01T12:30:00.1a2Z",
        "1969-12-31T23:59:59.999Z", "0000-01-01T00:00:00Z", "9999-12-31T23:59:59.999Z",
        "2024-02-29T00:00:00Z", "2023-02-29T00:00:00Z", "2024-04-31T00:00:00Z", "2024-00-10T00:00:00Z",
        "2024-13-10T00:00:00Z", "2024-05-00T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T23:60:00Z",
        "2024-05-01T23:59:60Z", "2024-05-01T23:59:61Z", "2024-05-01t12:30:00Z", "2024-05-01 12:30:00Z",
        "2024-05-01T12:30:00z", "2024-05-01T12:30Z", "2024-5-01T12:30:00Z", "2024-05-01T1:30:00Z",
        "2024-05-01T12:30:00+02:00", "2024-05-01T12:30:00.250+02:00", "2024-05-01T12:30:00ZZ",
        "2024-05-01T12:30:00.25 Z", "2024-05-01T12:30:00 Z", "2024-05-01T12:3a:00Z", "2024/05/01T12:30:00Z",
        "2024-05-01T12:30:00.000000000000000000000001Z", "+024-05-01T12:30:00Z", "2024-05-01T12:30:00"}) {
    SCOPED_TRACE(text);
    // The results are optionals, so two refusals also compare equal. That lets the list mix valid
    // texts with broken ones such as month 13 or a doubled "Z".
    EXPECT_EQ(parse_timestamp_ms(text), parse_timestamp_ms(std::string(" ") + text));
  }
  // Equality alone would also hold if both readings were wrong in the same way, so these three fix
  // the actual answers. In ".1a2" the digits stop at the "a", which leaves .1, or 100 ms.
  EXPECT_EQ(parse_timestamp_ms("2024-05-01T12:30:00.1a2Z"), 1714566600100);
  EXPECT_EQ(parse_timestamp_ms("2024-02-29T00:00:00Z"), 1709164800000);
  EXPECT_EQ(parse_timestamp_ms("2023-02-29T00:00:00Z"), std::nullopt);
}

TEST(LocalTime, DateTimePartsKinds) {
  // Covers the loose forms in one text: a no-break space and a tab to trim, one-digit month, day,
  // hour and minute, no seconds, and lower-case "t" and "z".
  auto zoned = parse_datetime_parts(" \u00a02024-5-1t9:5z\t");
  ASSERT_TRUE(zoned);
  EXPECT_EQ(zoned->kind, DateTimeKind::ZonedDateTime);
  EXPECT_EQ(zoned->offset_minutes, 0);
  // The unwritten seconds read as 0.
  EXPECT_EQ(zoned->fields, (LocalDateTime{2024, 5, 1, 9, 5, 0}));

  auto local = parse_datetime_parts("2024-05-01 12:30");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->kind, DateTimeKind::LocalDateTime);

  auto date = parse_datetime_parts("2024-05-01");
  ASSERT_TRUE(date);
  EXPECT_EQ(date->kind, DateTimeKind::Date);
  EXPECT_EQ(date->fields, (LocalDateTime{2024, 5, 1, 0, 0, 0}));

  auto west = parse_datetime_parts("2024-05-01T12:30-05:30");
  ASSERT_TRUE(west);
  // The sign covers hours and minutes together: -(5 * 60 + 30) = -330. Applying it to the hours
  // alone would give -270.
  EXPECT_EQ(west->offset_minutes, -330);
  // Still the hour as written; in UTC this moment would be 18:00.
  EXPECT_EQ(west->fields.hour, 12u);
  // Offset hours and minutes are not range-checked.
  EXPECT_EQ(parse_datetime_parts("2024-05-01T12:30+99:99")->offset_minutes, 6039);
}

TEST(LocalTime, TextsThatAreNotDates) {
  // Near misses, each refused as a whole, not read up to the fault: impossible days, hour 24,
  // minute 60, second 61, an offset without its colon, an hour without minutes, a five-digit year,
  // a fourth time piece, a sign inside the time, full-width digits.
  for (const char* text :
       {"2023-02-29T00:00Z", "1900-02-29", "2024-05-01T24:00Z", "2024-05-01T12:30:00-0500",
        "2024-05-01T12Z", "2024-05-01T", "02024-05-01", "2024-05-01T12:30:15:00Z",
        "2024-05-01T+12:30Z", "2024-13-01", "2024-04-31", "2024-00-10", "", "today",
        "2024-05-01T12:60Z", "2024-05-01T12:30:61Z", "２０２４-05-01", "2024-05-01T12:3a"}) {
    EXPECT_EQ(parse_datetime_parts(text), std::nullopt) << text;
  }
  // The leap rule from its accepting side: 2000 divides by 400 and has a 29 February, while 1900
  // in the list above does not.
  EXPECT_TRUE(parse_datetime_parts("2024-02-29T00:00Z"));
  EXPECT_TRUE(parse_datetime_parts("2000-02-29"));
}

TEST(LocalTime, TimeOfDay) {
  EXPECT_EQ(parse_time_of_day("9:5"), (TimeOfDay{9, 5, 0}));
  EXPECT_EQ(parse_time_of_day("25:99:99"), (TimeOfDay{25, 99, 99}));
  EXPECT_EQ(parse_time_of_day("12:30.abc"), (TimeOfDay{12, 30, 0}));
  EXPECT_EQ(parse_time_of_day("007:08"), (TimeOfDay{7, 8, 0}));
  // Unlike a full date-time, a time of day is not trimmed, so " 9:05" fails. 4294967296 is 2^32,
  // one more than the hour field can hold, and must be refused; wrapping would turn it into hour
  // 0.
  for (const char* text : {"12:30:", "1230", "", ":", " 9:05", "-1:00", "4294967296:00"})
    EXPECT_EQ(parse_time_of_day(text), std::nullopt) << text;
}

TEST(LocalTime, FixedOffsetConversion) {
  EXPECT_EQ(datetime_at_offset(0, 60).fields, (LocalDateTime{1970, 1, 1, 1, 0, 0}));
  // Needs floor division: -1 ms belongs to second -1, which is 23:59:59 of the day before.
  // Division that truncates towards zero would give midnight on 1 January 1970.
  EXPECT_EQ(datetime_at_offset(-1, 0).fields, (LocalDateTime{1969, 12, 31, 23, 59, 59}));
}

// The offset is the zone's at that date, not today's: a summer moment keeps summer time.
TEST(LocalTime, NamedZonesUseTheOffsetOfTheDate) {
  struct Case {
    const char* zone;
    const char* utc;
    LocalDateTime local;
    std::int32_t offset;
  };
  // Rows come in pairs on either side of a switch. In autumn two moments an hour apart give the
  // same wall clock (Berlin 02:30 at 00:30 and at 01:30 UTC), so only the offset, 120 or 60, tells
  // them apart; that is why both are checked.
  const Case cases[] = {
      // Berlin leaves winter time on 31 March 2024 at 01:00 UTC.
      {"Europe/Berlin", "2024-03-31T00:59:59Z", {2024, 3, 31, 1, 59, 59}, 60},
      {"Europe/Berlin", "2024-03-31T01:00:00Z", {2024, 3, 31, 3, 0, 0}, 120},
      {"Europe/Berlin", "2024-10-27T00:30:00Z", {2024, 10, 27, 2, 30, 0}, 120},
      {"Europe/Berlin", "2024-10-27T01:30:00Z", {2024, 10, 27, 2, 30, 0}, 60},
      // New York springs forward on 10 March 2024 at 07:00 UTC and falls back on 3 November.
      {"America/New_York", "2024-03-10T06:59:00Z", {2024, 3, 10, 1, 59, 0}, -300},
      {"America/New_York", "2024-03-10T07:00:00Z", {2024, 3, 10, 3, 0, 0}, -240},
      {"America/New_York", "2024-11-03T05:30:00Z", {2024, 11, 3, 1, 30, 0}, -240},
      {"America/New_York", "2024-11-03T06:30:00Z", {2024, 11, 3, 1, 30, 0}, -300},
      {"America/New_York", "2026-10-27T11:30:00Z", {2026, 10, 27, 7, 30, 0}, -240},
  };
  for (const Case& c : cases) {
    auto ms = parse_timestamp_ms(c.utc);
    ASSERT_TRUE(ms) << c.utc;
    auto got = datetime_in_zone(*ms, c.zone);
    ASSERT_TRUE(got) << c.zone;
    EXPECT_EQ(got->fields, c.local) << c.zone << " " << c.utc;
    EXPECT_EQ(got->offset_minutes, c.offset) << c.zone << " " << c.utc;
  }
  // A named zone that is unknown gives none and does not fall back to UTC, so a caller can tell a
  // bad name from a real answer.
  EXPECT_EQ(datetime_in_zone(0, "Nowhere/Atlantis"), std::nullopt);
}

// Wall-clock fields back to UTC around both of Berlin's switches in 2026 (29 March 01:00 UTC,
// 25 October 01:00 UTC): a repeated hour gives its first pass, a skipped one lands past the gap.
TEST(LocalTime, LocalFieldsToUtcAroundSwitches) {
  // local_to_utc_ms takes its zone from $TZ, so with Berlin set here it must agree with
  // zone_to_utc_ms, which is given the same zone by name.
  test::ScopedZone berlin("Europe/Berlin");
  struct Case {
    LocalDateTime local;
    const char* utc;
  };
  // Expected values are the wall clock minus the offset that applies. On 25 October 02:30 is first
  // passed at +120, giving 00:30 UTC; 03:00 comes after the switch, at +60, giving 02:00 UTC.
  const Case cases[] = {
      {{2026, 3, 29, 1, 59, 59}, "2026-03-29T00:59:59Z"},
      {{2026, 3, 29, 2, 0, 0}, "2026-03-29T01:00:00Z"},   // skipped: 03:00 summer time
      {{2026, 3, 29, 2, 30, 0}, "2026-03-29T01:30:00Z"},  // skipped: 03:30 summer time
      {{2026, 3, 29, 3, 0, 0}, "2026-03-29T01:00:00Z"},
      {{2026, 3, 29, 0, 0, 0}, "2026-03-28T23:00:00Z"},
      {{2026, 3, 30, 0, 0, 0}, "2026-03-29T22:00:00Z"},
      {{2026, 10, 25, 1, 59, 0}, "2026-10-24T23:59:00Z"},
      {{2026, 10, 25, 2, 30, 0}, "2026-10-25T00:30:00Z"},  // repeated: the first pass
      {{2026, 10, 25, 3, 0, 0}, "2026-10-25T02:00:00Z"},
      {{2026, 10, 25, 23, 59, 59}, "2026-10-25T22:59:59Z"},
      {{2026, 7, 1, 12, 0, 0}, "2026-07-01T10:00:00Z"},
  };
  for (const Case& c : cases) {
    const std::int64_t want = *parse_timestamp_ms(c.utc);
    EXPECT_EQ(local_to_utc_ms(c.local), want) << c.utc;
    EXPECT_EQ(zone_to_utc_ms(c.local, "Europe/Berlin"), want) << c.utc;
  }
  // Round trip: every quarter hour of both switch days comes back to itself when it exists.
  for (std::int64_t ms = *parse_timestamp_ms("2026-10-24T22:00:00Z");
       ms < *parse_timestamp_ms("2026-10-26T00:00:00Z"); ms += 15 * 60'000) {
    // Example of the second pass: 01:30 UTC shows as 02:30 at +60, and 02:30 reads back as 00:30
    // UTC, which is ms - 3'600'000.
    auto local = local_datetime_from_ms(ms);
    const std::int64_t back = local_to_utc_ms(local.fields);
    // The repeated hour's second pass reads back as the first, an hour earlier.
    EXPECT_TRUE(back == ms || back == ms - 3'600'000) << format_utc_ms(ms);
  }
  EXPECT_EQ(zone_to_utc_ms({2026, 1, 1, 0, 0, 0}, "Nowhere/Atlantis"), std::nullopt);
  // Midnight in New York in January is at -300 minutes, hence 05:00 UTC, even though $TZ still
  // says Berlin.
  EXPECT_EQ(zone_to_utc_ms({2026, 1, 1, 0, 0, 0}, "America/New_York"),
            parse_timestamp_ms("2026-01-01T05:00:00Z"));
}

TEST(LocalTime, ComputerZoneFollowsTz) {
  test::ScopedZone berlin("Europe/Berlin");
  EXPECT_EQ(local_zone_name(), "Europe/Berlin");
  auto summer = local_datetime_from_ms(*parse_timestamp_ms("2024-07-01T12:00Z"));
  auto winter = local_datetime_from_ms(*parse_timestamp_ms("2024-01-01T12:00Z"));
  EXPECT_EQ(summer.offset_minutes, 120);
  EXPECT_EQ(summer.fields.hour, 14u);
  EXPECT_EQ(winter.offset_minutes, 60);
}

// The zone is kept between calls, but a change of $TZ is seen by the next one, on this thread
// and on others, and a $TZ that names no zone gives the system's zone.
TEST(LocalTime, ComputerZoneSeesTzChanges) {
  const std::int64_t summer = *parse_timestamp_ms("2024-07-01T12:00Z");
  std::string system_name;
  {
    // The system's zone differs between machines, so its name is recorded here through a $TZ that
    // names no zone and compared again further down.
    test::ScopedZone unknown("Nowhere/Atlantis");
    system_name = local_zone_name();
  }
  {
    test::ScopedZone berlin("Europe/Berlin");
    EXPECT_EQ(local_datetime_from_ms(summer).offset_minutes, 120);
    std::int32_t seen_elsewhere = 0;
    // join() comes before the next line reads seen_elsewhere, so the write by the other thread is
    // complete and the two accesses do not race.
    std::thread([&] { seen_elsewhere = local_datetime_from_ms(summer).offset_minutes; }).join();
    EXPECT_EQ(seen_elsewhere, 120);
    {
      // The leading colon is an accepted way to write $TZ; the name reported below comes without
      // it.
      test::ScopedZone new_york(":America/New_York");
      EXPECT_EQ(local_datetime_from_ms(summer).offset_minutes, -240);
      EXPECT_EQ(local_zone_name(), "America/New_York");
      std::thread([&] { seen_elsewhere = local_datetime_from_ms(summer).offset_minutes; }).join();
      EXPECT_EQ(seen_elsewhere, -240);
    }
    // The inner block has ended and $TZ is Berlin again. The answer must follow it back and not
    // stay with New York.
    EXPECT_EQ(local_datetime_from_ms(summer).offset_minutes, 120);
    {
      test::ScopedZone unknown("Nowhere/Atlantis");
      EXPECT_EQ(local_zone_name(), system_name);
    }
    EXPECT_EQ(local_zone_name(), "Europe/Berlin");
  }
}

TEST(LocalTime, ShortTexts) {
  // Seconds are dropped, not rounded: 14:30:59 stays 14:30. The day has no leading zero ("7 Mar"),
  // but hours and minutes do ("09:05").
  EXPECT_EQ(format_short_datetime({2026, 10, 27, 14, 30, 59}), "Tue 27 Oct, 14:30");
  EXPECT_EQ(format_short_datetime({2026, 3, 7, 9, 5, 0}), "Sat 7 Mar, 09:05");
  EXPECT_EQ(format_short_date({2026, 10, 27, 14, 30, 0}), "Tue 27 Oct");
  EXPECT_EQ(format_short_date({1970, 1, 1, 0, 0, 0}), "Thu 1 Jan");
  // Day -1 checks the weekday before the epoch: day 0 is a Thursday (4), so -1 must give 3,
  // Wednesday.
  EXPECT_EQ(format_short_date({1969, 12, 31, 0, 0, 0}), "Wed 31 Dec");
}

TEST(LocalTime, MomentSpans) {
  LocalDateTime start{2026, 10, 27, 14, 30, 0};
  EXPECT_EQ(format_moment_span(start, LocalDateTime{2026, 10, 27, 15, 45, 0}),
            "Tue 27 Oct, 14:30\u201315:45");
  EXPECT_EQ(format_moment_span(start, LocalDateTime{2026, 10, 28, 9, 0, 0}),
            "Tue 27 Oct, 14:30 \u2013 Wed 28 Oct, 09:00");
  // An end equal to the start, or before it, adds nothing, so only the start is written.
  EXPECT_EQ(format_moment_span(start, LocalDateTime{2026, 10, 27, 14, 30, 0}), "Tue 27 Oct, 14:30");
  EXPECT_EQ(format_moment_span(start, LocalDateTime{2026, 10, 27, 14, 0, 0}), "Tue 27 Oct, 14:30");
  // Mixed kinds are not joined: an all-day end after a timed start is left out, and so is a timed
  // end after an all-day start, as checked below.
  EXPECT_EQ(format_moment_span(start, AllDay{{2026, 10, 29}}), "Tue 27 Oct, 14:30");
  EXPECT_EQ(format_moment_span(start, std::nullopt), "Tue 27 Oct, 14:30");
  AllDay day{{2026, 10, 27}};
  // The last day shown is the end minus one: 30 October gives 29. An end of 28 October leaves 27,
  // the start itself, so the next case prints a single date.
  EXPECT_EQ(format_moment_span(day, AllDay{{2026, 10, 30}}), "Tue 27 Oct \u2013 Thu 29 Oct");
  EXPECT_EQ(format_moment_span(day, AllDay{{2026, 10, 28}}), "Tue 27 Oct");
  EXPECT_EQ(format_moment_span(day, start), "Tue 27 Oct");
  EXPECT_EQ(format_moment_span(day, std::nullopt), "Tue 27 Oct");
  // An exclusive end across a month.
  EXPECT_EQ(format_moment_span(AllDay{{2026, 10, 31}}, AllDay{{2026, 11, 2}}),
            "Sat 31 Oct \u2013 Sun 1 Nov");
}

TEST(LocalTime, UtcStamps) {
  struct Case {
    std::int64_t ms;
    const char* text;
  };
  // -999 is second -1 plus 1 ms, hence 59.001. Before year 0 the sign takes one of the four year
  // places ("-001"). The last two rows are the limits of the type, where adding to or negating the
  // value before dividing could overflow.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1793100600000, "2026-10-27T11:30:00.000Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {-999, "1969-12-31T23:59:59.001Z"},
      {-1000, "1969-12-31T23:59:59.000Z"},
      {86399999, "1970-01-01T23:59:59.999Z"},
      {86400000, "1970-01-02T00:00:00.000Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {253402300800000, "10000-01-01T00:00:00.000Z"},
      {-62135596800000, "0001-01-01T00:00:00.000Z"},
      {-62167219200000, "0000-01-01T00:00:00.000Z"},
      {-62167219200001, "-001-12-31T23:59:59.999Z"},
      {std::numeric_limits<std::int64_t>::max(), "292278994-08-17T07:12:55.807Z"},
      {std::numeric_limits<std::int64_t>::min(), "-292275055-05-16T16:47:04.192Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_utc_ms(c.ms), c.text) << c.ms;
}

TEST(LocalTime, CalendarRoundTripsAcrossEras) {
  // -719469 is 29 February of year 0, a leap year; 59 is 1 March 1970, 10957 is 1 January 2000 and
  // 2932896 the last day of 9999. The outer values lie some 2.7 million years away.
  for (std::int64_t days : {-1000000000LL, -719469LL, -1LL, 0LL, 59LL, 10957LL, 2932896LL,
                            1000000000LL}) {
    LocalDateTime d = civil_from_days(days);
    EXPECT_EQ(days_from_civil(d.year, d.month, d.day), days);
  }
  EXPECT_EQ(format_iso_date({2026, 10, 27}), "2026-10-27");
}

TEST(LocalTime, FormatWhen) {
  // The seconds are not 0, so the cases show which forms keep them: only the zoned one does.
  const LocalDateTime at{2026, 10, 30, 19, 5, 7};
  EXPECT_EQ(format_when({DateTimeKind::Date, 0, at}), "2026-10-30");
  EXPECT_EQ(format_when({DateTimeKind::LocalDateTime, 0, at}), "2026-10-30 19:05");
  EXPECT_EQ(format_when({DateTimeKind::ZonedDateTime, -330, at}), "2026-10-30T19:05:07-05:30");
  EXPECT_EQ(format_when({DateTimeKind::ZonedDateTime, 0, at}), "2026-10-30T19:05:07+00:00");
  // 345 minutes are 5 * 60 + 45, written +05:45, and the year 812 is padded to four digits.
  EXPECT_EQ(format_datetime_with_offset({812, 1, 2, 3, 4, 5}, 345), "0812-01-02T03:04:05+05:45");
}

}  // namespace
}  // namespace talvick::core
