// Find free time against our Google fake's freeBusy, under TZ=Europe/Berlin across the night
// summer time ends (25 Oct 2026).
#include "pipelines/nodes/google/calendar_steps.h"

#include <gtest/gtest.h>

#include "tests/support/google_peer.h"
#include "tests/support/scoped_env.h"

namespace talvick::pipelines::nodes::google {
namespace {

// The result is dereferenced unchecked, so the text must be a timestamp the parser accepts.
std::int64_t at(const char* text) { return *core::parse_timestamp_ms(text); }

// Members are built in the order they're declared: the Berlin zone is in force before anything
// else exists, and the certificate authority is there before the accounts that take it. The
// constructor body runs after all of them.
class FindFreeTime : public ::testing::Test {
 protected:
  FindFreeTime() {
    accounts.connect(host);
    // ADD_FAILURE notes the failure without returning; the fatal ASSERT macros contain a return
    // and can't be used in a constructor.
    if (!accounts.fake().ready()) ADD_FAILURE() << "the Google fake didn't start";
  }
  // The caller's moment goes into the context as its clock, so the search window and the offered
  // slots don't depend on when the test runs.
  registry::StepOutcome run(const core::Json& settings, std::int64_t now, const core::Json& input = core::Json::object()) {
    registry::StepContext context{std::string(test::GoogleAccounts::kAccount), host, "N", now, info, hidden};
    return run_find_free_time(context, settings, input);
  }
  test::ScopedZone berlin{"Europe/Berlin"};
  test::TestCa ca;
  test::GoogleAccounts accounts{ca, {"https://www.googleapis.com/auth/calendar.freebusy",
                                     "https://www.googleapis.com/auth/calendar.events.owned"}};
  engine::TestHost host;
  registry::RunInfo info{"r", "P", "Pipe", "N"};
  std::vector<std::string> hidden;
};

// The four days from Friday hold one weekend, which is skipped although weekdaysOnly isn't set.
// Friday has room for one slot and Monday supplies the other four.
TEST_F(FindFreeTime, BusyTimesAndEachDaysOwnOffset) {
  // Friday 23 Oct, 10:07 Berlin summer time; busy 10:15-11:05 that morning.
  (void)accounts.fake().control("/busy", {{"primary", {{{"start", "2026-10-23T08:15:00Z"}, {"end", "2026-10-23T09:05:00Z"}},
                                                        {{"start", "no zone"}, {"end", "2026-10-23T10:00:00"}}}}});
  // The leading space in the workday's start is deliberate: it has to be accepted. The input's
  // "slots" has to give way to the result, while "keep" has to survive.
  auto out = run(core::Json{{"duration", 30}, {"days", 4}, {"from", " 09:00"}, {"to", "12:00"}, {"count", 5}},
                 at("2026-10-23T10:07:00+02:00"), core::Json{{"slots", "old"}, {"keep", 1}});
  auto* ok = std::get_if<registry::StepOutput>(&out);
  ASSERT_TRUE(ok) << std::get<registry::StepFailed>(out).error.message;
  const core::Json asked = accounts.fake().state()["freeBusyAsked"][0];
  // The search starts at the next quarter hour: 10:07 in Berlin is 08:07 UTC, which rounds up to
  // 08:15.
  EXPECT_EQ(asked["timeMin"], "2026-10-23T08:15:00.000Z");
  // Days are counted as 24 hours each, so the end is again 08:15 UTC, although Berlin's clocks
  // then read 09:15 and no longer 10:15.
  EXPECT_EQ(asked["timeMax"], "2026-10-27T08:15:00.000Z");
  EXPECT_EQ(asked["items"], (core::Json::array({{{"id", "primary"}}})));
  EXPECT_EQ(ok->value["keep"], 1);
  EXPECT_EQ(ok->value["found"], 5);
  // Friday keeps summer time, Monday has winter time: both at the workday's wall-clock hours.
  EXPECT_EQ(ok->value["first"]["start"], "2026-10-23T11:15:00+02:00");
  // Friday's busy time ends at 11:05, so the first slot is 11:15 to 11:45. Another one would run
  // past 12:00, so the second slot is Monday's first.
  EXPECT_EQ(ok->value["slots"][1]["start"], "2026-10-26T09:00:00+01:00");
  EXPECT_EQ(ok->value["text"],
            "Fri 23 Oct, 11:15\u201311:45\nMon 26 Oct, 09:00\u201309:30\nMon 26 Oct, 09:30\u201310:00\n"
            "Mon 26 Oct, 10:00\u201310:30\nMon 26 Oct, 10:30\u201311:00");
}

// Covers settings that are refused before any request, an error reported for the calendar itself,
// a missing account, and numbers outside their range that are adjusted and not refused.
TEST_F(FindFreeTime, RefusalsAndLimits) {
  auto failure = [](const registry::StepOutcome& o) {
    auto* f = std::get_if<registry::StepFailed>(&o);
    return f ? f->error.message : std::string("(no failure)");
  };
  const std::int64_t now = at("2026-10-27T06:00:00Z");
  EXPECT_EQ(failure(run(core::Json{{"from", "9am"}, {"to", "17:00"}}, now)), "Workday times must look like 09:00.");
  EXPECT_EQ(failure(run(core::Json{{"from", "09:00"}, {"to", "25:00"}}, now)), "Workday times must look like 09:00.");
  // Both bad workday times must be caught before Google is asked, so the fake has seen no query
  // yet.
  EXPECT_EQ(accounts.fake().state()["freeBusyAsked"], core::Json::array());
  // The id is trimmed before it is used, so the message says "work" without the spaces.
  EXPECT_EQ(failure(run(core::Json{{"calendar", " work "}, {"from", "09:00"}, {"to", "17:00"}}, now)),
            "Google Calendar couldn't read work's busy times (notFound).");
  registry::StepContext none{std::nullopt, host, "N", now, info, hidden};
  EXPECT_EQ(failure(run_find_free_time(none, core::Json::object(), core::Json())), std::string(kNoCalendarAccount));

  // Days 0 searches one day, count 12 offers ten; a workday to 24:00 is accepted.
  auto out = run(core::Json{{"duration", 30}, {"days", 0}, {"from", "00:00"}, {"to", "24:00"}, {"count", 12},
                            {"weekdaysOnly", false}},
                 now);
  auto* ok = std::get_if<registry::StepOutput>(&out);
  ASSERT_TRUE(ok) << failure(out);
  // Thirty-minute slots in a workday of 24 hours would give far more than ten, so the limit on the
  // count decides here.
  EXPECT_EQ(ok->value["found"], 10);
  const core::Json last = accounts.fake().state()["freeBusyAsked"].back();
  EXPECT_EQ(last["timeMax"], "2026-10-28T06:00:00.000Z");
  // 06:00 UTC is 07:00 in Berlin's winter time and already on a quarter hour, so the first slot
  // starts at once.
  EXPECT_EQ(ok->value["first"]["start"], "2026-10-27T07:00:00+01:00");
}

// A time without zone is sent with the zone's name beside it, while a time with an offset goes out
// alone. The same test covers guests' invitations, the order of start and end, and practice runs.
TEST_F(FindFreeTime, CreateEventSendsTheCalendarsZoneOnlyForTimesWithoutOne) {
  // Reads the fake's state anew on each call, so later checks see events created in between.
  auto created = [&] { return accounts.fake().state()["eventsCreated"]; };
  // 22:00 in Berlin, so "tomorrow" is 25 October, the day the clocks change.
  const std::int64_t now = at("2026-10-24T20:00:00Z");  // Saturday evening in Berlin
  auto out = run_create_event(
      registry::StepContext{std::string(test::GoogleAccounts::kAccount), host, "N", now, info, hidden},
      core::Json{{"title", "Sync with {{name}}"}, {"start", "{{tomorrow.date}} 14:30:59"}, {"duration", 30},
                 {"guests", "bo@example.com; cy@example.org"}, {"confirm", false}},
      core::Json{{"name", "Bo"}});
  auto* ok = std::get_if<registry::StepOutput>(&out);
  ASSERT_TRUE(ok) << std::get<registry::StepFailed>(out).error.message;
  ASSERT_EQ(created().size(), 1u);
  const core::Json body = created()[0]["body"];
  EXPECT_EQ(body["summary"], "Sync with Bo");
  // Read back from the preview: a time without zone loses its seconds.
  EXPECT_EQ(body["start"], (core::Json{{"dateTime", "2026-10-25T14:30:00"}, {"timeZone", "Europe/Berlin"}}));
  // The end comes from the duration: 14:30 plus 30 minutes, in the same zone as the start.
  EXPECT_EQ(body["end"], (core::Json{{"dateTime", "2026-10-25T15:00:00"}, {"timeZone", "Europe/Berlin"}}));
  EXPECT_EQ(body["attendees"], (core::Json::array({{{"email", "bo@example.com"}}, {{"email", "cy@example.org"}}})));
  EXPECT_EQ(created()[0]["sendUpdates"], "all");
  EXPECT_EQ(ok->value["created"], true);
  EXPECT_EQ(ok->value["change"], "new");
  EXPECT_EQ(ok->value["attendees"][0]["response"], "needsAction");
  EXPECT_EQ(ok->value["createdByMe"], true);

  // Clears the request log only. The list of created events stays, which is why the next event is
  // at index 1.
  accounts.fake().forget_log();
  auto zoned = run_create_event(
      registry::StepContext{std::string(test::GoogleAccounts::kAccount), host, "N", now, info, hidden},
      core::Json{{"title", "Call"}, {"start", "2026-10-27T09:00:00Z"}, {"end", "2026-10-27T11:00:00+01:00"},
                 {"guests", "bo@example.com"}, {"invite", false}, {"confirm", false}},
      core::Json());
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(zoned));
  // Both ends carry an offset, so the insert must be the only request.
  EXPECT_EQ(accounts.fake().requests(), std::vector<std::string>{"POST /calendar/v3/calendars/primary/events 200"});
  // Comparing the whole object also proves that no timeZone member was sent.
  EXPECT_EQ(created()[1]["body"]["start"], (core::Json{{"dateTime", "2026-10-27T09:00:00+00:00"}}));
  EXPECT_EQ(created()[1]["sendUpdates"], "none");

  auto failure = [&](const core::Json& settings) {
    auto o = run_create_event(
        registry::StepContext{std::string(test::GoogleAccounts::kAccount), host, "N", now, info, hidden}, settings,
        core::Json());
    auto* f = std::get_if<registry::StepFailed>(&o);
    return f ? f->error.message : std::string("(no failure)");
  };
  // An end equal to the start is refused too, not just an earlier one.
  EXPECT_EQ(failure({{"title", "x"}, {"start", "2026-10-27 10:00"}, {"end", "2026-10-27 10:00"}, {"confirm", false}}),
            "The event ends before it starts.");
  // The ends are compared as moments: 10:30 at +02:00 is 08:30 UTC, before the start at 09:00 UTC,
  // although its clock time reads later.
  EXPECT_EQ(failure({{"title", "x"}, {"start", "2026-10-27T09:00:00+00:00"}, {"end", "2026-10-27T10:30:00+02:00"},
                     {"confirm", false}}),
            "The event ends before it starts.");
  auto practice = run_create_event(
      registry::StepContext{std::string(test::GoogleAccounts::kAccount), host, "N", now, info, hidden},
      core::Json{{"title", "x"}, {"start", "2026-10-27"}, {"practice", true}}, core::Json());
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(practice));
  EXPECT_EQ(std::get<registry::StepOutput>(practice).value["practice"], true);
  // Still the two events from above: neither the refused ones nor the practice run reached the
  // calendar.
  EXPECT_EQ(created().size(), 2u);
  // Outer spaces go, the inner one is encoded, and the slash becomes %2F so that the id stays one
  // path segment.
  EXPECT_EQ(calendar_path_segment(" team cal/1 "), "team%20cal%2F1");
  EXPECT_EQ(calendar_path_segment(" "), "primary");
}

}  // namespace
}  // namespace talvick::pipelines::nodes::google
