/*
 * Runs the calendar steps' shared functions on tables of settings and on fixed instants, and
 * compares whole results, down to the wording of a failure. Settings texts go through
 * `read_event_settings`, and its events go on through `event_preview` and back into the reader, so
 * the two have to agree on one text form. Slots from `find_free_slots` are likewise handed to
 * `free_time_output`. Both of these, and `event_template_item`, work in the computer's zone, so
 * the tests whose expected dates or hours depend on it set a `ScopedZone` first.
 */
#include "pipelines/calendar/calendar.h"

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"

namespace talvick::pipelines::calendar {
namespace {

using core::DateTimeKind;

// The parse result is dereferenced unchecked, so the text has to be a valid timestamp; the calls
// here pass literals with a Z or a numeric offset, which keeps the instants independent of the
// zone a test sets.
std::int64_t at(const char* text) { return *core::parse_timestamp_ms(text); }

// `length` is in minutes and counts only while `texts` has no end: the "given end" case passes 30
// and still ends on the 23rd.
struct EventCase {
  const char* name;
  Json texts;
  std::int64_t length;
  const char* start;  // format_when of the result, or the failure
  const char* end;
};

// An empty end is worked out in the start's own form. Timed starts add the minutes, so 23:30 on 31
// Oct plus 60 is 00:30 on 1 Nov. Whole days add full days, rounded down but at least one: 30
// minutes gives one day, and 2 * 1440 + 1439 minutes gives two, from 31 Dec to 2 Jan. The fraction
// of a second in "14:30:00.123" does not show in the formatted result.
TEST(ReadEventSettings, FormsAndEnds) {
  const EventCase cases[] = {
      {"time plus length", {{"title", " Review "}, {"start", "2026-10-20 14:30"}}, 45,
       "2026-10-20 14:30", "2026-10-20 15:15"},
      {"length crosses the month", {{"title", "x"}, {"start", "2026-10-31 23:30"}}, 60,
       "2026-10-31 23:30", "2026-11-01 00:30"},
      {"offset kept", {{"title", "x"}, {"start", "2026-10-20T14:30:00.123+02:00"}}, 30,
       "2026-10-20T14:30:00+02:00", "2026-10-20T15:00:00+02:00"},
      {"Z is offset 0", {{"title", "x"}, {"start", "2026-10-20T23:50:00Z"}}, 20,
       "2026-10-20T23:50:00+00:00", "2026-10-21T00:10:00+00:00"},
      {"whole day is at least one day", {{"title", "x"}, {"start", "2026-10-20"}}, 30,
       "2026-10-20", "2026-10-21"},
      {"whole days rounded down", {{"title", "x"}, {"start", "2026-12-31"}}, 2 * 1440 + 1439,
       "2026-12-31", "2027-01-02"},
      {"given end", {{"title", "x"}, {"start", "2026-10-20"}, {"end", " 2026-10-23 "}}, 30,
       "2026-10-20", "2026-10-23"},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = read_event_settings(c.texts, c.length);
    ASSERT_TRUE(event) << event.error();
    EXPECT_EQ(core::format_when(event->start), c.start);
    EXPECT_EQ(core::format_when(event->end), c.end);
    // The end must stay in the start's form: a start at +02:00 gets an end at +02:00, not the same
    // instant written in UTC or the local zone.
    EXPECT_EQ(event->end.kind, event->start.kind);
    EXPECT_EQ(event->end.offset_minutes, event->start.offset_minutes);
  }
}

TEST(ReadEventSettings, Failures) {
  const std::string understands =
      " isn't a date and time Talvick understands. Use 2026-10-20 14:30, 2026-10-20 for a whole "
      "day, or a full time such as 2026-10-20T14:30:00+02:00.";
  // One address more than `kMaxGuests`, each of them valid, so the count alone is what makes the
  // reading fail.
  std::string fifty_one;
  for (int i = 0; i < 51; ++i) fifty_one += "g" + std::to_string(i) + "@example.com;";
  const std::pair<Json, std::string> cases[] = {
      {Json{{"title", " \u00a0"}, {"start", "2026-10-20"}}, "The event needs a title."},
      {Json{{"title", 5}, {"start", "2026-10-20"}}, "The event needs a title."},
      {Json{{"title", "x"}}, "\u201c\u201d" + understands},
      {Json{{"title", "x"}, {"start", " next Tuesday "}}, "\u201cnext Tuesday\u201d" + understands},
      {Json{{"title", "x"}, {"start", "2026-10-20"}, {"end", "soon"}},
       "\u201csoon\u201d" + understands},
      {Json{{"title", "x"}, {"start", "2026-10-20"}, {"end", "2026-10-21 10:00"}},
       "Start and end must both be whole days, or both have a time."},
      {Json{{"title", "x"}, {"start", "2026-10-20 09:00"}, {"end", "2026-10-21"}},
       "Start and end must both be whole days, or both have a time."},
      {Json{{"title", "x"}, {"start", "2026-10-20"}, {"guests", "a@b.com, a@@b.com"}},
       "\u201ca@@b.com\u201d isn't an email address."},
      {Json{{"title", "x"}, {"start", "2026-10-20"}, {"guests", "@b.com"}},
       "\u201c@b.com\u201d isn't an email address."},
      {Json{{"title", "x"}, {"start", "2026-10-20"}, {"guests", "a@localhost"}},
       "\u201ca@localhost\u201d isn't an email address."},
      {Json{{"title", "x"}, {"start", "2026-10-20"}, {"guests", "a b@c.de"}},
       "\u201ca b@c.de\u201d isn't an email address."},
      {Json{{"title", "x"}, {"start", "2026-10-20"}, {"guests", "a\tb@c.de"}},
       "\u201ca\tb@c.de\u201d isn't an email address."},
      {Json{{"title", "x"}, {"start", "2026-10-20"}, {"guests", fifty_one}},
       "At most 50 guests at once."},
  };
  for (const auto& [texts, failure] : cases) {
    SCOPED_TRACE(texts.dump());
    auto event = read_event_settings(texts, 30);
    ASSERT_FALSE(event);
    EXPECT_EQ(event.error(), failure);
  }
}

// Guests are split at commas, semicolons and line breaks, then trimmed, and blank pieces are
// dropped, so ";\n\n" and ",, " add nobody. The location is trimmed, while the description keeps
// its leading spaces and final line break.
TEST(ReadEventSettings, GuestsAndOtherTexts) {
  auto event = read_event_settings(Json{{"title", "Plan"},
                                        {"start", "2026-10-20 10:00"},
                                        {"location", "  Room 4 "},
                                        {"description", "  as written\n"},
                                        {"guests", " ann@example.com;\n\n bo@example.org ,, "}},
                                   30);
  ASSERT_TRUE(event) << event.error();
  EXPECT_EQ(event->location, "Room 4");
  EXPECT_EQ(event->description, "  as written\n");
  EXPECT_EQ(event->guests, (std::vector<std::string>{"ann@example.com", "bo@example.org"}));
  // Exactly the limit is accepted. The trailing comma leaves an empty piece after the fiftieth
  // address, which must not count as a fifty-first guest.
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "g" + std::to_string(i) + "@example.com,";
  EXPECT_TRUE(read_event_settings(Json{{"title", "x"}, {"start", "2026-10-20"}, {"guests", fifty}}, 0));
  // Not an object at all: every text is empty.
  EXPECT_EQ(read_event_settings(Json::array(), 30).error(), "The event needs a title.");
}

// The card shows what will be made, so reading the preview back has to give the same event for
// whole days, times without zone and times at an offset.
TEST(EventPreview, ReadsBackAsTheSameEvent) {
  const Json forms[] = {
      {{"title", "a"}, {"start", "2026-10-20"}, {"end", "2026-10-22"}},
      {{"title", "a"}, {"start", "2026-10-20 14:30:59"}, {"guests", "x@y.z, q@r.st"}},
      {{"title", "a"}, {"start", "2026-10-20T14:30:59-05:30"}, {"location", "L"}},
  };
  for (const Json& texts : forms) {
    SCOPED_TRACE(texts.dump());
    auto event = read_event_settings(texts, 90);
    ASSERT_TRUE(event);
    Json preview = event_preview(*event, "primary", true);
    EXPECT_EQ(preview["calendar"], "primary");
    EXPECT_EQ(preview["invite"], true);
    // The length differs from the 90 minutes used above on purpose: if the preview lost its end,
    // the reader would work out a new one from 5 minutes and the comparison would fail.
    auto again = read_event_settings(preview, 5);
    ASSERT_TRUE(again) << again.error();
    PlannedEvent expected = *event;
    // Times without zone are previewed to the minute, so 14:30:59 comes back as 14:30:00, and the
    // end worked out from it loses its 59 seconds too. The time at an offset is not adjusted here,
    // because its seconds must survive.
    if (expected.start.kind == DateTimeKind::LocalDateTime) {
      expected.start.fields.second = 0;
      expected.end.fields.second = 0;
    }
    EXPECT_EQ(*again, expected);
  }
  // Guests typed with a semicolon are shown joined by ", ", which the reader also splits at.
  auto event = read_event_settings(Json{{"title", "a"}, {"start", "2026-10-20"}, {"guests", "x@y.z;q@r.st"}}, 0);
  EXPECT_EQ(event_preview(*event, "c", false)["guests"], "x@y.z, q@r.st");
  EXPECT_EQ(event_preview(*event, "c", false)["invite"], false);
}

// These checks see the settings before templates are filled in, so "{{when}}" has to pass as a
// start; whether it becomes a date is decided later by `read_event_settings`. A start of spaces
// counts as empty.
TEST(CalendarChecks, SettingsProblems) {
  EXPECT_EQ(check_event_settings(Json::object()),
            (std::vector<std::string>{"Title is empty", "Starts is empty"}));
  EXPECT_EQ(check_event_settings(Json{{"title", "x"}, {"start", " "}}),
            std::vector<std::string>{"Starts is empty"});
  EXPECT_TRUE(check_event_settings(Json{{"title", "{{subject}}"}, {"start", "{{when}}"}}).empty());

  const std::string looks = "Workday times must look like 09:00";
  const std::string order = "The workday must end after it starts";
  // An empty third text means no problem. "24:00" is allowed as the end of the day and "24:01" is
  // not; the number 9 is refused because the setting must be text. Equal times break the order
  // rule as well, since such a workday has no length.
  const std::tuple<Json, Json, std::string> cases[] = {
      {"09:00", "17:00", ""},      {" 0:00 ", "24:00", ""},   {"09:00", "24:01", looks},
      {"09:60", "17:00", looks},   {"nine", "17:00", looks},   {9, "17:00", looks},
      {"17:00", "09:00", order},   {"09:00", "09:00", order},  {"08:00:30", "08:01", ""},
  };
  for (const auto& [from, to, problem] : cases) {
    SCOPED_TRACE(from.dump() + " " + to.dump());
    auto problems = check_workday_settings(Json{{"from", from}, {"to", to}});
    EXPECT_EQ(problems, problem.empty() ? std::vector<std::string>{}
                                        : std::vector<std::string>{problem});
  }
  // Both times are missing here, yet the form problem is reported once, not once per setting.
  EXPECT_EQ(check_workday_settings(Json::object()), std::vector<std::string>{looks});
}

// Only the declaration named `created` is rewritten, in its place in the list. It loses
// `may_be_empty` and becomes a yes/no field, while its neighbour has to come through unchanged.
TEST(CalendarChecks, CreatedFieldIsReplaced) {
  std::vector<registry::OutputField> fields{{.name = "id", .about = "Event id"},
                                            {.name = "created", .about = "old", .may_be_empty = true}};
  auto out = create_event_output_fields(fields);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], fields[0]);
  EXPECT_EQ(out[1].name, "created");
  EXPECT_EQ(out[1].about, "The event was made");
  EXPECT_EQ(out[1].example, "true");
  EXPECT_EQ(out[1].kind, registry::FieldKind::YesNo);
  EXPECT_FALSE(out[1].may_be_empty);
}

TEST(EventTemplateItem, TodayAndTomorrowInTheLocalZone) {
  test::ScopedZone berlin("Europe/Berlin");
  // 23:30 UTC on 31 Dec is already 1 Jan in Berlin.
  Json item = event_template_item(Json{{"a", 1}}, at("2026-12-31T23:30:00Z"));
  EXPECT_EQ(item["a"], 1);
  EXPECT_EQ(item["today"], (Json{{"date", "2027-01-01"}}));
  EXPECT_EQ(item["tomorrow"], (Json{{"date", "2027-01-02"}}));
  // Input that is not an object is replaced by a new one, so the two dates are its only members.
  // 00:30 UTC is 02:30 in Berlin, shortly before the clocks go back that night.
  Json fresh = event_template_item(Json("text"), at("2026-10-25T00:30:00Z"));
  EXPECT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh["today"]["date"], "2026-10-25");
  EXPECT_EQ(fresh["tomorrow"]["date"], "2026-10-26");
}

// Berlin leaves summer time at 03:00 on Sunday 25 Oct 2026: the week's workdays keep their
// wall-clock hours, so Monday's 09:00 is an hour later in UTC than Friday's.
TEST(FindFreeSlots, EachDayUsesItsOwnOffset) {
  test::ScopedZone berlin("Europe/Berlin");
  const std::int64_t hour = 3'600'000;
  // The window runs from Friday to the midnight that begins Tuesday. Without the weekend, two
  // workdays of two hours remain, which makes four one-hour slots; `max_count` is 10 so that the
  // limit plays no part.
  FreeTimeAsk ask{.window_start = at("2026-10-23T00:00:00+02:00"),
                  .window_end = at("2026-10-27T00:00:00+01:00"),
                  .length_ms = hour,
                  .workday_from = 9 * 60,
                  .workday_to = 11 * 60,
                  .weekdays_only = true,
                  .max_count = 10};
  auto slots = find_free_slots({}, ask);
  const std::vector<Span> expected{{at("2026-10-23T07:00:00Z"), at("2026-10-23T08:00:00Z")},
                                   {at("2026-10-23T08:00:00Z"), at("2026-10-23T09:00:00Z")},
                                   {at("2026-10-26T08:00:00Z"), at("2026-10-26T09:00:00Z")},
                                   {at("2026-10-26T09:00:00Z"), at("2026-10-26T10:00:00Z")}};
  EXPECT_EQ(slots, expected);

  Json out = free_time_output(Json{{"keep", true}}, slots);
  EXPECT_EQ(out["keep"], true);
  EXPECT_EQ(out["found"], 4);
  EXPECT_EQ(out["slots"][0]["start"], "2026-10-23T09:00:00+02:00");
  EXPECT_EQ(out["slots"][0]["label"], "Fri 23 Oct, 09:00\u201310:00");
  EXPECT_EQ(out["slots"][2]["start"], "2026-10-26T09:00:00+01:00");
  EXPECT_EQ(out["slots"][2]["end"], "2026-10-26T10:00:00+01:00");
  EXPECT_EQ(out["first"], out["slots"][0]);
  EXPECT_EQ(out["text"],
            "Fri 23 Oct, 09:00\u201310:00\nFri 23 Oct, 10:00\u201311:00\n"
            "Mon 26 Oct, 09:00\u201310:00\nMon 26 Oct, 10:00\u201311:00");

  // The night of the switch has 25 hours: a whole-day workday holds 25 one-hour slots.
  FreeTimeAsk sunday{.window_start = at("2026-10-25T00:00:00+02:00"),
                     .window_end = at("2026-10-26T00:00:00+01:00"),
                     .length_ms = hour,
                     .workday_from = 0,
                     .workday_to = 1440,
                     .weekdays_only = false,
                     .max_count = 100};
  // The workday's end, 1440, is the next midnight at that day's own offset, +01:00. Adding 24
  // hours to the start would stop at 23:00 and give 24 slots.
  auto day = find_free_slots({}, sunday);
  ASSERT_EQ(day.size(), 25u);
  EXPECT_EQ(day.back().end, at("2026-10-26T00:00:00+01:00"));
  // The third and fourth slots both start at 02:00 on the clock, because that hour happens twice.
  // Their offsets, +02:00 and then +01:00, are what tells the two starts apart.
  Json labels = free_time_output(Json(), std::span(day).subspan(2, 2));
  EXPECT_EQ(labels["slots"][0]["start"], "2026-10-25T02:00:00+02:00");
  EXPECT_EQ(labels["slots"][1]["start"], "2026-10-25T02:00:00+01:00");
  EXPECT_EQ(labels["slots"][1]["label"], "Sun 25 Oct, 02:00\u201303:00");
}

TEST(FindFreeSlots, BusyPeriodsAndRounding) {
  test::ScopedZone utc("UTC");
  const std::int64_t minute = 60'000;
  // The window opens at 09:07, inside the workday, so the first start is rounded up to 09:15, not
  // taken as it is.
  FreeTimeAsk ask{.window_start = at("2026-10-27T09:07:00Z"),
                  .window_end = at("2026-10-27T23:00:00Z"),
                  .length_ms = 30 * minute,
                  .workday_from = 9 * 60,
                  .workday_to = 12 * 60,
                  .weekdays_only = true,
                  .max_count = 4};
  // Given out of order; the second overlaps the first stretch and ends off the quarter.
  const std::vector<Span> busy{{at("2026-10-27T11:00:00Z"), at("2026-10-27T11:20:00Z")},
                               {at("2026-10-27T09:50:00Z"), at("2026-10-27T10:05:00Z")}};
  auto slots = find_free_slots(busy, ask);
  // After 09:45 the next half hour would run into the busy time at 09:50, so the search resumes at
  // 10:05, rounded up to 10:15. A slot from 10:45 would cross 11:00, so the last one starts at
  // 11:20 rounded up to 11:30, and may end exactly when the workday does.
  const std::vector<Span> expected{{at("2026-10-27T09:15:00Z"), at("2026-10-27T09:45:00Z")},
                                   {at("2026-10-27T10:15:00Z"), at("2026-10-27T10:45:00Z")},
                                   {at("2026-10-27T11:30:00Z"), at("2026-10-27T12:00:00Z")}};
  EXPECT_EQ(slots, expected);

  ask.max_count = 2;
  EXPECT_EQ(find_free_slots(busy, ask).size(), 2u);
  // A length of 0 gives no slots, even with free time in the window.
  ask.length_ms = 0;
  EXPECT_TRUE(find_free_slots(busy, ask).empty());

  // Weekends skipped; the walk stops after 62 days even with a far window end.
  FreeTimeAsk far{.window_start = at("2026-10-31T00:00:00Z"),
                  .window_end = at("2027-12-31T00:00:00Z"),
                  .length_ms = 60 * minute,
                  .workday_from = 9 * 60,
                  .workday_to = 10 * 60,
                  .weekdays_only = true,
                  .max_count = 1000};
  // The workday is as long as one slot, so the number of slots is the number of weekdays walked.
  // The 62 days run from 31 Oct to 31 Dec: eight full weeks hold 40 weekdays, and the six days
  // left over, Saturday to Thursday, add 4.
  auto weekdays = find_free_slots({}, far);
  ASSERT_FALSE(weekdays.empty());
  EXPECT_EQ(weekdays.front().start, at("2026-11-02T09:00:00Z"));
  EXPECT_EQ(weekdays.size(), 44u);  // the weekdays among 62 days from a Saturday
  EXPECT_EQ(free_time_output(Json(), {})["first"], Json(nullptr));
}

// One bad pair makes the whole text unreadable, and an empty array is a valid empty list, not
// none. 9007199254740993 is 2^53 + 1, which a double cannot hold, so it shows that start times are
// read as integers; 18446744073709551615 does not fit a signed 64-bit number. The key is not
// compared with the number beside it: "b@2" is read with a different start.
TEST(FiredEvents, OnlyPairsOfATextAndAWholeNumberRead) {
  const std::pair<const char*, std::optional<std::vector<FiredEvent>>> cases[] = {
      {" [[\"a@1\", 1], [\"b@2\", 9007199254740993]] ", std::vector<FiredEvent>{{"a@1", 1}, {"b@2", 9007199254740993}}},
      {"[]", std::vector<FiredEvent>{}},
      {"[[\"a@1\", 1.5]]", std::nullopt},
      {"[[\"a@1\", 18446744073709551615]]", std::nullopt},
      {"[[\"a@1\"]]", std::nullopt},
      {"[[1, 1]]", std::nullopt},
      {"{\"a\": 1}", std::nullopt},
      {"[[\"a@1\", 1]", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_fired_events(text), want) << text;
  const std::vector<FiredEvent> fired = {{"x@5", 5}, {"y@-3", -3}};
  EXPECT_EQ(read_fired_events(fired_events_json(fired).dump()), fired);
}

// Upper and lower case are matched beyond ASCII, as the accented letters show, and a filter that
// is not text counts as empty, so it matches.
TEST(CalendarFilters, TitleFilterAndLead) {
  EXPECT_TRUE(title_filter_matches({{"titleContains", "  Stand-up "}}, "Daily STAND-UP call"));
  EXPECT_TRUE(title_filter_matches({{"titleContains", "\u00c9T\u00c9"}}, "R\u00e9union d'\u00e9t\u00e9"));
  EXPECT_FALSE(title_filter_matches({{"titleContains", "review"}}, "Sync"));
  EXPECT_TRUE(title_filter_matches({{"titleContains", 5}}, "Sync"));
  // Whole numbers out of range are clamped, so "-5" gives 1 and "2000" gives 1440. Text that does
  // not read as a number gives 10, and so does one too large for 64 bits: it is not clamped to
  // 1440. The text is not trimmed, so " 15" gives 10 too.
  const std::pair<Json, std::int64_t> leads[] = {
      {Json{{"minutes", "0"}}, 1},     {Json{{"minutes", "-5"}}, 1},   {Json{{"minutes", "2000"}}, 1440},
      {Json{{"minutes", "ten"}}, 10},  {Json{{"minutes", ""}}, 10},    {Json{{"minutes", " 15"}}, 10},
      {Json{{"minutes", 15}}, 10},     {Json{{"minutes", "+30"}}, 30}, {Json{{"minutes", "-"}}, 10},
      {Json{{"minutes", "99999999999999999999"}}, 10},
  };
  for (const auto& [settings, want] : leads) EXPECT_EQ(starting_soon_lead_minutes(settings), want) << settings.dump();
}

}  // namespace
}  // namespace talvick::pipelines::calendar
