// The Outlook calendar's triggers and steps against our Graph fake, through the real accounts
// service: the delta reading's links and Prefer header as sent, a lost sync state, renewals,
// waits, and a new event whose answer never comes.
#include <gtest/gtest.h>

#include "core/local_time.h"
#include "pipelines/nodes/microsoft/outlook_calendar.h"
#include "tests/support/graph_peer.h"
#include "tests/support/scoped_env.h"

namespace talvick::pipelines::nodes::microsoft {
namespace {

using core::Json;

constexpr std::int64_t kNow = test::MicrosoftAccounts::kNow;  // Friday 15 January 2027, 08:00 UTC
constexpr std::int64_t kHour = 3'600'000;

class CalendarAgainstGraph : public ::testing::Test {
 protected:
  CalendarAgainstGraph() {
    accounts.connect(*host);
    if (!accounts.fake().ready()) ADD_FAILURE() << "the Graph fake didn't start";
    clock(kNow - kHour);
  }
  void clock(std::int64_t ms) { (void)accounts.fake().control("/clock", ms); }
  std::string put(const std::string& subject, std::int64_t start, Json extra = Json::object()) {
    Json event{{"subject", subject},
               {"start", {{"dateTime", core::format_utc_ms(start).substr(0, 19) + ".0000000"}, {"timeZone", "UTC"}}},
               {"end", {{"dateTime", core::format_utc_ms(start + kHour).substr(0, 19) + ".0000000"}, {"timeZone", "UTC"}}}};
    event.update(extra);
    return accounts.fake().control("/event", event).value("id", "");
  }
  std::vector<Json> log_of(const std::string& path) {
    std::vector<Json> out;
    for (const Json& e : accounts.fake().log())
      if (e["path"] == path) out.push_back(e);
    return out;
  }
  registry::StepOutcome run(registry::RunFunction fn, const Json& settings) {
    registry::StepContext context{std::string(test::MicrosoftAccounts::kAccount), *host, "N", kNow, info, hidden};
    return fn(context, settings, nullptr);
  }
  static std::vector<std::string> titles(const std::vector<Json>& items) {
    std::vector<std::string> out;
    for (const Json& i : items) out.push_back(i["title"].get<std::string>() + "/" + i["change"].get<std::string>());
    return out;
  }
  test::TestCa ca;
  test::MicrosoftAccounts accounts{ca, {"Calendars.ReadWrite"}};
  std::shared_ptr<engine::TestHost> host = std::make_shared<engine::TestHost>();
  registry::RunInfo info{"r", "P", "Pipe", "N"};
  std::vector<std::string> hidden;
};

TEST_F(CalendarAgainstGraph, ChangesFollowTheDeltaLinksWithTheirPreferHeader) {
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) ids.push_back(put("Standing " + std::to_string(i), kNow + (i + 1) * kHour));
  OutlookEventChangedChecker checker({{"days", 30}}, "w1/n1", std::string("m1"), host);
  auto first = checker.check(kNow);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->empty());  // it takes stock
  const auto pages = log_of("/v1.0/me/calendarView/delta");
  ASSERT_EQ(pages.size(), 2u);  // 50 and 10
  for (const Json& p : pages) {
    EXPECT_EQ(p["prefer"], std::string(kCalendarDeltaPrefer));
    EXPECT_EQ(p["status"], 200);
  }
  EXPECT_EQ(pages[0]["query"][0], Json::array({"startDateTime", "2027-01-15T08:00:00.000Z"}));
  EXPECT_EQ(pages[1]["query"][0][0], "$skiptoken");

  clock(kNow + 60'000);
  put("Planning", kNow + 2 * kHour);
  put("Standing 3 (moved)", kNow + 30 * kHour, {{"id", ids[3]}, {"createdDateTime", core::format_utc_ms(kNow - 48 * kHour)}});
  put("Standing 4", kNow + 5 * kHour, {{"id", ids[4]}, {"removed", true}});
  put("Standing 5", kNow + 6 * kHour, {{"id", ids[5]}, {"isCancelled", true}});
  accounts.fake().forget_log();
  auto second = checker.check(kNow + 120'000);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(titles(*second), (std::vector<std::string>{"Planning/new", "Standing 3 (moved)/changed", "Standing 5/cancelled"}));
  const auto delta = log_of("/v1.0/me/calendarView/delta");
  ASSERT_EQ(delta.size(), 1u);
  EXPECT_EQ(delta[0]["query"][0][0], "$deltatoken");

  // A saved link the fake no longer knows: a new window at once, nothing handed on twice.
  Json record = Json::parse(host->cursors().at(checker.cursor_key()));
  record["link"] = accounts.fake().origin() + "/v1.0/me/calendarView/delta?$deltatoken=bm8";
  host->save_trigger_position(checker.cursor_key(), record.dump());
  clock(kNow + 180'000);
  put("After the reset", kNow + 3 * kHour);
  accounts.fake().forget_log();
  auto third = checker.check(kNow + 240'000);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(titles(*third), (std::vector<std::string>{"After the reset/new"}));
  std::vector<int> statuses;
  for (const Json& e : log_of("/v1.0/me/calendarView/delta")) statuses.push_back(e["status"]);
  EXPECT_EQ(statuses, (std::vector<int>{410, 200, 200}));
}

TEST_F(CalendarAgainstGraph, StartingSoonReadsTheWindowAndAnExpiredTokenIsRenewedOnce) {
  put("Stand-up", kNow + 8 * 60'000);
  put("Lunch", kNow + 4 * kHour);
  accounts.fake().fault({{"method", "GET"}, {"path", "/v1.0/me/calendarView"}, {"expireToken", true}});
  OutlookStartingSoonChecker checker({{"minutes", "10"}, {"every", "5"}}, "w1/n1", std::string("m1"), host);
  auto due = checker.check(kNow);
  ASSERT_TRUE(due) << due.error();
  EXPECT_EQ(titles(*due), (std::vector<std::string>{"Stand-up/starting"}));
  EXPECT_EQ((*due)[0]["minutesUntil"], 8);
  std::vector<int> statuses;
  for (const Json& e : log_of("/v1.0/me/calendarView")) {
    statuses.push_back(e["status"]);
    EXPECT_EQ(e["prefer"], std::string(kUtcPrefer));
  }
  EXPECT_EQ(statuses, (std::vector<int>{401, 200}));
  EXPECT_EQ(log_of("/common/oauth2/v2.0/token").size(), 1u);
  EXPECT_TRUE(checker.check(kNow + 60'000)->empty());
}

TEST_F(CalendarAgainstGraph, ANewEventReachesTheCalendarAndOneWithoutAnswerIsMadeOnce) {
  test::ScopedZone zone("Europe/Berlin");
  auto made = run(outlook_create_event_run, {{"title", "Review"}, {"start", "2027-01-18 14:30"}, {"duration", 45},
                                             {"location", "4B"}, {"guests", "bo@example.org"}, {"confirm", false}});
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(made));
  const Json& record = std::get<registry::StepOutput>(made).value;
  EXPECT_EQ(record["start"], "2027-01-18T13:30:00.000Z");
  EXPECT_EQ(record["end"], "2027-01-18T14:15:00.000Z");
  EXPECT_EQ(record["created"], true);
  EXPECT_EQ(record["createdByMe"], true);
  EXPECT_NE(record["link"].get<std::string>().find("itemid="), std::string::npos);
  const Json events = accounts.fake().state()["events"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"]["subject"], "Review");
  EXPECT_EQ(events[0]["event"]["attendees"][0]["emailAddress"]["address"], "bo@example.org");

  accounts.fake().fault({{"method", "POST"}, {"path", "/v1.0/me/events"}, {"status", 429}, {"retryAfter", "7"}});
  auto waited = run(outlook_create_event_run, {{"title", "x"}, {"start", "2027-01-18"}, {"confirm", false}});
  ASSERT_TRUE(std::holds_alternative<registry::StepFailed>(waited));
  EXPECT_TRUE(std::get<registry::StepFailed>(waited).error.retryable);
  EXPECT_EQ(std::get<registry::StepFailed>(waited).error.wait_ms, 7000u);

  accounts.fake().forget_log();
  accounts.fake().fault({{"method", "POST"}, {"path", "/v1.0/me/events"}, {"drop", true}});
  auto lost = run(outlook_create_event_run, {{"title", "x"}, {"start", "2027-01-18"}, {"confirm", false}});
  ASSERT_TRUE(std::holds_alternative<registry::StepFailed>(lost));
  EXPECT_TRUE(std::get<registry::StepFailed>(lost).error.may_have_arrived);  // never tried again
  EXPECT_EQ(log_of("/v1.0/me/events").size(), 1u);
}

TEST_F(CalendarAgainstGraph, FreeTimeAroundTheBusyTimesItReads) {
  test::ScopedZone zone("Europe/Berlin");
  // Friday 09:00 in Berlin is 08:00 UTC, the test's now: a meeting until 10:10 moves the start.
  put("Busy", kNow - 10 * 60'000, {{"end", {{"dateTime", "2027-01-15T09:10:00.0000000"}, {"timeZone", "UTC"}}}});
  put("Free", kNow + 2 * kHour, {{"showAs", "free"}});
  auto out = run(outlook_find_free_time_run, {{"duration", 60}, {"from", "09:00"}, {"to", "17:00"}, {"count", 2}});
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(out));
  const Json& v = std::get<registry::StepOutput>(out).value;
  EXPECT_EQ(v["text"], "Fri 15 Jan, 10:15\u201311:15\nFri 15 Jan, 11:15\u201312:15");
  EXPECT_EQ(v["first"]["start"], "2027-01-15T10:15:00+01:00");
}

}  // namespace
}  // namespace talvick::pipelines::nodes::microsoft
