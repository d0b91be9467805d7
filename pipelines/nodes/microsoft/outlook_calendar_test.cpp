// The Outlook calendar's triggers and steps on a test host whose account answers as Graph does,
// with a test clock and the computer's zone set to Europe/Berlin (summer time ends on
// 25 October 2026).
#include "pipelines/nodes/microsoft/outlook_calendar.h"

#include <gtest/gtest.h>

#include <deque>

#include "core/local_time.h"
#include "pipelines/nodes/microsoft/outlook_mail.h"
#include "pipelines/nodes/microsoft/outlook_test_support.h"
#include "pipelines/nodes/microsoft/todo.h"
#include "tests/support/scoped_env.h"

namespace talvick::pipelines::nodes::microsoft {
namespace {

using core::Json;
using registry::StepFailed;
using registry::StepOutcome;
using registry::StepOutput;
using testing::GraphHost;
using testing::kGraph;

std::int64_t at(const char* text) { return *core::parse_timestamp_ms(text); }
Json utc(const char* text) { return Json{{"dateTime", text}, {"timeZone", "UTC"}}; }

Json event(const std::string& id, const char* start, const char* end, Json extra = Json::object()) {
  Json e{{"id", id}, {"subject", "Meeting " + id}, {"start", utc(start)}, {"end", utc(end)}};
  e.update(extra);
  return e;
}

std::string failure(const StepOutcome& o) {
  const auto* f = std::get_if<StepFailed>(&o);
  return f ? f->error.message : "(no failure)";
}
const Json& value(const StepOutcome& o) {
  static const Json none;
  const auto* out = std::get_if<StepOutput>(&o);
  return out ? out->value : none;
}

std::string query_value(const engine::ApiRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.query)
    if (k == name) return v;
  return "(none)";
}
std::string header(const engine::ApiRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "(none)";
}

// A Graph account whose calendarView pages are queued by the test, one answer a request.
struct CalendarHost : GraphHost {
  std::deque<engine::ApiResult> view;
  std::deque<engine::ApiResult> delta;
  test::ScopedZone zone{"Europe/Berlin"};
  registry::RunInfo info{"r", "P", "Pipe", "N"};
  std::vector<std::string> hidden;
  CalendarHost() {
    routes["GET /me/calendarView"] = [this](const engine::ApiRequest&) { return next(view); };
    routes["GET /me/calendarView/delta"] = [this](const engine::ApiRequest&) { return next(delta); };
  }
  static engine::ApiResult next(std::deque<engine::ApiResult>& q) {
    if (q.empty()) return ok(Json{{"value", Json::array()}});
    auto a = std::move(q.front());
    q.pop_front();
    return a;
  }
  void events(Json list, std::optional<std::string> next_link = std::nullopt) {
    Json page{{"value", std::move(list)}};
    if (next_link) page["@odata.nextLink"] = *next_link;
    view.push_back(ok(std::move(page)));
  }
  StepOutcome run(registry::RunFunction fn, const Json& settings, const Json& input, std::int64_t now,
                  std::optional<std::string> account = std::string("m1")) {
    registry::StepContext context{account, *host, "N", now, info, hidden};
    return fn(context, settings, input);
  }
  std::vector<const engine::ApiRequest*> sent_to(const std::string& route) const {
    std::vector<const engine::ApiRequest*> out;
    const auto names = requests();
    for (std::size_t i = 0; i < sent.size(); ++i)
      if (names[i] == route) out.push_back(&sent[i]);
    return out;
  }
};

TEST(OutlookCalendarEvents, PagesStopAtTheLimitOrTheFifthRequest) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::vector<std::size_t> pages;  // events a page holds; every page offers a next one
    std::size_t requests;
    std::size_t events;
    const char* top;
  };
  const Case cases[] = {
      {"500 asks 100 and stops after five", 500, {100, 100, 100, 100, 100, 100}, 5, 500, "100"},
      {"five short pages", 500, {10, 10, 10, 10, 10, 10}, 5, 50, "100"},
      {"a first page of 20 ends a fetch of 20", 20, {20, 20}, 1, 20, "20"},
      {"cut to the limit", 20, {15, 15}, 2, 20, "20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CalendarHost h;
    int n = 0;
    for (std::size_t size : c.pages) {
      Json list = Json::array();
      for (std::size_t i = 0; i < size; ++i)
        list.push_back(event("e" + std::to_string(n++), "2026-10-20T10:00:00", "2026-10-20T11:00:00"));
      h.events(std::move(list), kGraph + "/me/calendarView?$skiptoken=" + std::to_string(n));
    }
    auto got = fetch_calendar_events(*h.host, "m1", at("2026-10-20T00:00:00Z"), at("2026-10-27T00:00:00Z"), c.limit);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->size(), c.events);
    ASSERT_EQ(h.sent.size(), c.requests);
    const auto& first = h.sent[0];
    EXPECT_EQ(first.query, (engine::Pairs{{"startDateTime", "2026-10-20T00:00:00.000Z"},
                                          {"endDateTime", "2026-10-27T00:00:00.000Z"},
                                          {"$select", std::string(kEventSelect)},
                                          {"$orderby", "start/dateTime"},
                                          {"$top", c.top}}));
    for (const auto& r : h.sent) EXPECT_EQ(header(r, "Prefer"), "outlook.timezone=\"UTC\"");
    if (c.requests > 1) {
      EXPECT_TRUE(h.sent[1].query.empty());  // the link as Graph wrote it
      EXPECT_EQ(h.sent[1].path, kGraph + "/me/calendarView?$skiptoken=" + std::to_string(c.pages[0]));
    }
  }
  // No "value" adds nothing; a link away from Graph is never sent the token.
  CalendarHost empty;
  empty.view.push_back(GraphHost::ok(Json::object()));
  EXPECT_EQ(fetch_calendar_events(*empty.host, "m1", 0, 1, 20)->size(), 0u);
  CalendarHost foreign;
  foreign.events(Json::array(), "https://evil.example/v1.0/me/calendarView?x=1");
  auto refused = fetch_calendar_events(*foreign.host, "m1", 0, 1, 20);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 502);
  EXPECT_EQ(foreign.sent.size(), 1u);
}

TEST(OutlookCalendarEvents, RecordsOfGraphEvents) {
  const Json timed = outlook_event_record(
      {{"id", "e1"}, {"subject", "Sync"}, {"bodyPreview", "Agenda"}, {"location", {{"displayName", "4B"}}},
       {"start", utc("2026-10-27T11:30:00.0000000")}, {"end", utc("2026-10-27T12:00:00.0000000")},
       {"isOrganizer", true}, {"webLink", "https://outlook.office365.com/owa/?itemid=e1"},
       {"onlineMeeting", {{"joinUrl", "https://teams.microsoft.com/l/x"}}},
       {"organizer", {{"emailAddress", {{"address", "ann@example.com"}}}}},
       {"responseStatus", {{"response", "organizer"}}},
       {"attendees", Json::array({Json{{"emailAddress", {{"address", "bo@example.com"}, {"name", "Bo"}}},
                                       {"status", {{"response", "accepted"}}}},
                                  "not an object"})},
       {"createdDateTime", "2026-10-20T09:12:00Z"}},
      "new");
  EXPECT_EQ(timed["start"], "2026-10-27T11:30:00.000Z");
  EXPECT_EQ(timed["end"], "2026-10-27T12:00:00.000Z");
  EXPECT_EQ(timed["location"], "4B");
  EXPECT_EQ(timed["meetLink"], "https://teams.microsoft.com/l/x");
  EXPECT_EQ(timed["organizer"], "ann@example.com");
  EXPECT_EQ(timed["createdByMe"], true);
  EXPECT_EQ(timed["myResponse"], "organizer");
  EXPECT_EQ(timed["status"], "confirmed");
  EXPECT_EQ(timed["calendar"], "main");
  EXPECT_EQ(timed["service"], "outlook");
  EXPECT_EQ(timed["updated"], nullptr);
  EXPECT_EQ(timed["attendees"],
            Json::parse(R"([{"email":"bo@example.com","name":"Bo","response":"accepted","me":false},
                            {"email":null,"name":null,"response":null,"me":false}])"));
  EXPECT_EQ(timed.size(), 19u);

  const Json all_day = outlook_event_record(
      {{"isAllDay", true}, {"isCancelled", true}, {"start", utc("2026-10-27T00:00:00.0000000")},
       {"end", utc("2026-10-28T00:00:00.0000000")}},
      "cancelled");
  EXPECT_EQ(all_day["start"], "2026-10-27");
  EXPECT_EQ(all_day["end"], "2026-10-28");
  EXPECT_EQ(all_day["status"], "cancelled");
  EXPECT_EQ(all_day["title"], "");
  EXPECT_EQ(all_day["id"], nullptr);
  // A time in another zone is passed on as Graph wrote it.
  const Json zoned = outlook_event_record(
      {{"start", {{"dateTime", "2026-10-27T14:30:00.0000000"}, {"timeZone", "W. Europe Standard Time"}}}}, "x");
  EXPECT_EQ(zoned["start"], "2026-10-27T14:30:00.0000000");
  EXPECT_EQ(zoned["end"], "");
}

TEST(OutlookCalendarEvents, BodiesOfNewEventsUseThatDaysOffset) {
  test::ScopedZone zone("Europe/Berlin");
  struct Case {
    const char* name;
    Json texts;
    std::int64_t length;
    const char* want;  // the body, or the refusal
  };
  const Case cases[] = {
      {"a summer date, +02:00", {{"title", "x"}, {"start", "2026-10-24 14:30"}}, 30,
       R"({"subject":"x","start":{"dateTime":"2026-10-24T12:30:00","timeZone":"UTC"},
           "end":{"dateTime":"2026-10-24T13:00:00","timeZone":"UTC"},"isAllDay":false})"},
      {"a winter date two days later, +01:00", {{"title", "x"}, {"start", "2026-10-26 14:30"}}, 30,
       R"({"subject":"x","start":{"dateTime":"2026-10-26T13:30:00","timeZone":"UTC"},
           "end":{"dateTime":"2026-10-26T14:00:00","timeZone":"UTC"},"isAllDay":false})"},
      {"whole day", {{"title", "x"}, {"start", "2026-10-20"}, {"location", " 4B "}, {"description", "Notes"},
                     {"guests", " bo@example.com; cy@example.org "}}, 30,
       R"({"subject":"x","start":{"dateTime":"2026-10-20T00:00:00","timeZone":"UTC"},
           "end":{"dateTime":"2026-10-21T00:00:00","timeZone":"UTC"},"isAllDay":true,
           "location":{"displayName":"4B"},"body":{"contentType":"text","content":"Notes"},
           "attendees":[{"emailAddress":{"address":"bo@example.com"},"type":"required"},
                        {"emailAddress":{"address":"cy@example.org"},"type":"required"}]})"},
      {"with its own zone", {{"title", "x"}, {"start", "2026-10-20T14:30:00+05:30"}}, 90,
       R"({"subject":"x","start":{"dateTime":"2026-10-20T09:00:00","timeZone":"UTC"},
           "end":{"dateTime":"2026-10-20T10:30:00","timeZone":"UTC"},"isAllDay":false})"},
      {"same moment", {{"title", "x"}, {"start", "2026-10-20T14:30:00+02:00"}, {"end", "2026-10-20T12:30:00Z"}}, 30,
       "The event ends before it starts."},
      {"a second before", {{"title", "x"}, {"start", "2026-10-20 14:30:00"}, {"end", "2026-10-20 14:29:59"}}, 30,
       "The event ends before it starts."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto planned = calendar::read_event_settings(c.texts, c.length);
    ASSERT_TRUE(planned) << planned.error();
    auto body = outlook_event_body(*planned);
    if (std::string_view(c.want).starts_with("{")) {
      ASSERT_TRUE(body) << body.error();
      EXPECT_EQ(*body, Json::parse(c.want));
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error(), c.want);
    }
  }
}

TEST(OutlookCalendarEvents, FiltersAndWindows) {
  EXPECT_TRUE(outlook_title_matches({{"titleContains", "  Stand-up "}}, {{"subject", "Daily STAND-UP call"}}));
  EXPECT_FALSE(outlook_title_matches({{"titleContains", "review"}}, {{"subject", 5}}));
  EXPECT_TRUE(outlook_title_matches(Json::object(), Json::object()));
  const std::pair<Json, std::int64_t> days[] = {
      {Json{{"days", 0}}, 1}, {Json{{"days", 120}}, 90}, {Json{{"days", "7"}}, 30},
      {Json{{"days", -3}}, 30}, {Json{{"days", 7.5}}, 30}, {Json::object(), 30}, {Json{{"days", 12}}, 12}};
  for (const auto& [settings, want] : days) EXPECT_EQ(calendar_window_days(settings), want) << settings.dump();
  EXPECT_EQ(calendar_delta_link(at("2026-10-20T10:00:00Z"), 2),
            kGraph + "/me/calendarView/delta?startDateTime=2026-10-20T10:00:00.000Z&endDateTime=2026-10-22T10:00:00.000Z");
  const std::vector<Json> events = {
      event("busy", "2026-10-20T10:00:00", "2026-10-20T11:00:00"),
      event("tentative", "2026-10-20T12:00:00", "2026-10-20T13:00:00", {{"showAs", "tentative"}}),
      event("free", "2026-10-20T12:00:00", "2026-10-20T13:00:00", {{"showAs", "free"}}),
      event("away", "2026-10-20T12:00:00", "2026-10-20T13:00:00", {{"showAs", "workingElsewhere"}}),
      event("cancelled", "2026-10-20T12:00:00", "2026-10-20T13:00:00", {{"isCancelled", true}}),
      Json{{"start", {{"dateTime", "2026-10-20T12:00:00"}, {"timeZone", "Pacific Standard Time"}}},
           {"end", utc("2026-10-20T13:00:00")}},
  };
  EXPECT_EQ(busy_intervals(events),
            (std::vector<calendar::Span>{{at("2026-10-20T10:00:00Z"), at("2026-10-20T11:00:00Z")},
                                         {at("2026-10-20T12:00:00Z"), at("2026-10-20T13:00:00Z")}}));
}

TEST(OutlookFindFreeTime, SlotsFromTheClockAcrossTheChangeOfTime) {
  // Friday 23 October 2026, 13:07 in Berlin (summer time, +02:00).
  const std::int64_t friday_1307 = at("2026-10-23T11:07:00Z");
  struct Case {
    const char* name;
    std::int64_t now;
    Json settings;
    Json events;
    std::vector<std::string> labels;
    const char* first_start;
  };
  const Json base{{"duration", 30}, {"days", 7}, {"from", "09:00"}, {"to", "17:00"}, {"count", 3}};
  auto with = [&](Json extra) {
    Json s = base;
    s.update(extra);
    return s;
  };
  const Case cases[] = {
      {"from 13:07", friday_1307, base, Json::array(),
       {"Fri 23 Oct, 13:15\u201313:45", "Fri 23 Oct, 13:45\u201314:15", "Fri 23 Oct, 14:15\u201314:45"},
       "2026-10-23T13:15:00+02:00"},
      {"exactly on the quarter", at("2026-10-23T11:15:00Z"), with({{"count", 1}}), Json::array(),
       {"Fri 23 Oct, 13:15\u201313:45"}, "2026-10-23T13:15:00+02:00"},
      {"a meeting's end is rounded up", friday_1307, base,
       Json::array({event("m", "2026-10-23T12:00:00", "2026-10-23T12:20:00")}),
       {"Fri 23 Oct, 13:15\u201313:45", "Fri 23 Oct, 14:30\u201315:00", "Fri 23 Oct, 15:00\u201315:30"},
       "2026-10-23T13:15:00+02:00"},
      {"free, elsewhere and cancelled don't block; tentative does", friday_1307, with({{"count", 2}}),
       Json::array({event("f", "2026-10-23T11:15:00", "2026-10-23T11:45:00", {{"showAs", "free"}}),
                    event("w", "2026-10-23T11:15:00", "2026-10-23T11:45:00", {{"showAs", "workingElsewhere"}}),
                    event("c", "2026-10-23T11:45:00", "2026-10-23T12:15:00", {{"isCancelled", true}}),
                    event("t", "2026-10-23T12:15:00", "2026-10-23T12:45:00", {{"showAs", "tentative"}})}),
       {"Fri 23 Oct, 13:15\u201313:45", "Fri 23 Oct, 13:45\u201314:15"}, "2026-10-23T13:15:00+02:00"},
      {"past Friday's workday, over the weekend, into winter time", at("2026-10-23T14:40:00Z"), base,
       Json::array(), {"Mon 26 Oct, 09:00\u201309:30", "Mon 26 Oct, 09:30\u201310:00", "Mon 26 Oct, 10:00\u201310:30"},
       "2026-10-26T09:00:00+01:00"},
      {"weekends too", at("2026-10-23T14:40:00Z"), with({{"weekdaysOnly", false}, {"count", 1}}), Json::array(),
       {"Sat 24 Oct, 09:00\u201309:30"}, "2026-10-24T09:00:00+02:00"},
      {"a workday to midnight", at("2026-10-23T21:07:00Z"), with({{"to", "24:00"}, {"duration", 45}, {"count", 1}}),
       Json::array(), {"Fri 23 Oct, 23:15\u201300:00"}, "2026-10-23T23:15:00+02:00"},
      {"a workday that ends before it starts", friday_1307, with({{"from", "17:00"}, {"to", "09:00"}}),
       Json::array(), {}, nullptr},
      {"longer than the workday", friday_1307, with({{"duration", 600}}), Json::array(), {}, nullptr},
      {"a length no day holds", friday_1307, with({{"duration", 9'223'372'036'854'775'807LL}}), Json::array(), {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CalendarHost h;
    h.events(c.events);
    const auto out = h.run(outlook_find_free_time_run, c.settings, Json{{"name", "kept"}, {"found", "old"}}, c.now);
    const Json& v = value(out);
    ASSERT_TRUE(v.is_object()) << failure(out);
    std::vector<std::string> labels;
    for (const Json& s : v["slots"]) labels.push_back(s["label"]);
    EXPECT_EQ(labels, c.labels);
    EXPECT_EQ(v["found"], c.labels.size());
    EXPECT_EQ(v["name"], "kept");
    if (c.first_start) EXPECT_EQ(v["first"]["start"], c.first_start);
    else EXPECT_EQ(v["first"], nullptr);
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_EQ(query_value(h.sent[0], "$top"), "100");
  }

  CalendarHost h;
  h.run(outlook_find_free_time_run, with({{"days", 45}}), nullptr, friday_1307);
  ASSERT_EQ(h.sent.size(), 1u);
  EXPECT_EQ(query_value(h.sent[0], "startDateTime"), "2026-10-23T11:15:00.000Z");
  EXPECT_EQ(query_value(h.sent[0], "endDateTime"), "2026-11-22T11:15:00.000Z");  // 30 days at most
  EXPECT_EQ(failure(h.run(outlook_find_free_time_run, {{"to", "24:30"}}, nullptr, friday_1307)),
            "Workday times must look like 09:00.");
  EXPECT_EQ(failure(h.run(outlook_find_free_time_run, base, nullptr, friday_1307, std::nullopt)),
            "Choose an account in this step's settings, or put it after a Microsoft trigger.");
  h.view.push_back(std::unexpected(engine::ApiError::plain("Graph is busy.", 503)));
  const auto busy = h.run(outlook_find_free_time_run, base, nullptr, friday_1307);
  ASSERT_TRUE(std::holds_alternative<StepFailed>(busy));
  EXPECT_TRUE(std::get<StepFailed>(busy).error.retryable);
}

TEST(OutlookCreateEvent, FromTemplatesThroughTheGate) {
  // 00:30 on Sunday 25 October in Berlin, still summer time: tomorrow is in winter time.
  const std::int64_t now = at("2026-10-24T22:30:00Z");
  CalendarHost h;
  std::vector<registry::ApprovalRequest> asked;
  h.host->on_notify_approval = [&](registry::ApprovalRequest r) {
    asked.push_back(r);
    return registry::ApprovalDecision::approved(r.data);
  };
  h.routes["POST /me/events"] = [](const engine::ApiRequest& r) {
    Json made = std::get<engine::JsonBody>(r.body).value;
    made["id"] = "ev1";
    made["start"]["dateTime"] = made["start"]["dateTime"].get<std::string>() + ".0000000";
    made["end"]["dateTime"] = made["end"]["dateTime"].get<std::string>() + ".0000000";
    made["createdDateTime"] = "2026-10-24T22:30:00Z";
    return GraphHost::ok(made);
  };
  const auto out = h.run(outlook_create_event_run,
                         {{"title", "Call {{name}}"}, {"start", "{{tomorrow.date}} 09:00"}, {"guests", "bo@example.com"}},
                         Json{{"name", "Bo"}}, now);
  const Json& v = value(out);
  ASSERT_TRUE(v.is_object()) << failure(out);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Add this event and invite the guests?");
  EXPECT_EQ(asked[0].data["calendar"], "main");
  EXPECT_EQ(asked[0].data["invite"], true);
  EXPECT_EQ(asked[0].data["start"], "2026-10-26 09:00");
  const auto posts = h.sent_to("POST /me/events");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(header(*posts[0], "Prefer"), "outlook.timezone=\"UTC\"");
  EXPECT_EQ(std::get<engine::JsonBody>(posts[0]->body).value["start"]["dateTime"], "2026-10-26T08:00:00");
  EXPECT_EQ(v["start"], "2026-10-26T08:00:00.000Z");
  EXPECT_EQ(v["created"], true);
  EXPECT_EQ(v["change"], "new");
  EXPECT_EQ(v["title"], "Call Bo");

  // Refused before the card: nothing is asked, nothing sent.
  const std::pair<Json, std::string> refusals[] = {
      {Json{{"title", "{{missing}}"}, {"start", "2026-10-26 09:00"}}, "The event needs a title."},
      {Json{{"title", "x"}, {"start", "2026-10-26 09:00"}, {"end", "2026-10-26 08:00"}},
       "The event ends before it starts."},
      {Json{{"title", "x"}, {"start", "2026-10-26"}, {"guests", "bo at example.com"}},
       "\u201cbo at example.com\u201d isn't an email address."},
  };
  for (const auto& [settings, message] : refusals) EXPECT_EQ(failure(h.run(outlook_create_event_run, settings, nullptr, now)), message);
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(h.sent_to("POST /me/events").size(), 1u);

  // Without guests the question is plainer; practice sends nothing.
  h.run(outlook_create_event_run, {{"title", "x"}, {"start", "2026-10-26"}}, nullptr, now);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].title, "Add this event?");
  EXPECT_EQ(asked[1].data["invite"], false);
  const auto practice = h.run(outlook_create_event_run, {{"title", "x"}, {"start", "2026-10-26"}, {"practice", true}},
                              nullptr, now);
  EXPECT_TRUE(std::holds_alternative<StepOutput>(practice));
  EXPECT_EQ(h.sent_to("POST /me/events").size(), 2u);

  // An answer that never came: the engine never makes the event again.
  h.routes["POST /me/events"] = [](const engine::ApiRequest&) -> engine::ApiResult {
    return std::unexpected(engine::ApiError::plain("The connection was lost.", 0));
  };
  const auto lost = h.run(outlook_create_event_run, {{"title", "x"}, {"start", "2026-10-26"}, {"confirm", false}},
                          nullptr, now);
  ASSERT_TRUE(std::holds_alternative<StepFailed>(lost));
  EXPECT_TRUE(std::get<StepFailed>(lost).error.may_have_arrived);
  EXPECT_EQ(failure(h.run(outlook_create_event_run, {{"title", "x"}}, nullptr, now, std::nullopt)),
            "Choose an account in this step's settings, or put it after a Microsoft trigger.");
}

// ---------------------------------------------------------------------------------------------
// The new-or-changed trigger

constexpr std::int64_t kT0 = 1'792'400'000'000;  // 2026-10-19, a Monday

Json changed_event(const std::string& id, std::int64_t created, std::int64_t modified, Json extra = Json::object()) {
  Json e = event(id, "2026-10-21T10:00:00", "2026-10-21T11:00:00",
                 {{"createdDateTime", core::format_utc_ms(created)}, {"lastModifiedDateTime", core::format_utc_ms(modified)}});
  e.update(extra);
  return e;
}

struct ChangedBox : CalendarHost {
  int links = 0;
  void page(Json events, bool delta = true) {
    Json p{{"value", std::move(events)}};
    p[delta ? "@odata.deltaLink" : "@odata.nextLink"] =
        kGraph + "/me/calendarView/delta?$" + (delta ? "deltatoken=" : "skiptoken=") + std::to_string(++links);
    this->delta.push_back(ok(std::move(p)));
  }
  OutlookEventChangedChecker checker(Json settings = Json::object()) {
    return OutlookEventChangedChecker(settings, "w1/n1", std::string("m1"), host);
  }
  Json record(const OutlookEventChangedChecker& c) { return Json::parse(*host->read_cursor(c.cursor_key())); }
  static std::vector<std::string> changes(const std::vector<Json>& items) {
    std::vector<std::string> out;
    for (const Json& i : items) out.push_back(i["id"].get<std::string>() + "/" + i["change"].get<std::string>());
    return out;
  }
};

TEST(OutlookEventChanged, TakesStockThenPassesChangesOnOnce) {
  ChangedBox box;
  auto c = box.checker({{"titleContains", "meeting"}});
  EXPECT_EQ(c.cursor_key(), "outlook-calendar/w1/n1/m1");
  box.page(Json::array({changed_event("there", kT0 - 60'000, kT0 - 60'000)}), false);
  box.page(Json::array({changed_event("also", kT0 - 60'000, kT0 - 60'000)}));
  auto first = c.check(kT0);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->empty());  // stock-taking, even of an event made a minute ago
  ASSERT_EQ(box.sent.size(), 2u);
  EXPECT_EQ(box.sent[0].path, calendar_delta_link(kT0, 30));
  EXPECT_EQ(header(box.sent[0], "Prefer"), "odata.maxpagesize=50, outlook.timezone=\"UTC\"");
  EXPECT_EQ(box.record(c)["stock"], false);
  EXPECT_EQ(box.record(c)["link"], kGraph + "/me/calendarView/delta?$deltatoken=2");

  const std::int64_t t1 = kT0 + 300'000;
  box.page(Json::array({
      changed_event("made", kT0 + 60'000, kT0 + 60'000),
      changed_event("edited", kT0 - 30 * 86'400'000LL, kT0 + 120'000),
      changed_event("called-off", kT0 + 60'000, kT0 + 180'000, {{"isCancelled", true}}),
      Json{{"id", "gone"}, {"@removed", {{"reason", "deleted"}}}, {"lastModifiedDateTime", core::format_utc_ms(kT0)}},
      changed_event("stale", kT0 - 86'400'000, kT0 - 700'000),
      changed_event("declined", kT0 + 60'000, kT0 + 60'000, {{"responseStatus", {{"response", "declined"}}}}),
      changed_event("other", kT0 + 60'000, kT0 + 60'000, {{"subject", "Lunch"}}),
      changed_event("made", kT0 + 60'000, kT0 + 60'000),  // read twice in one go
  }));
  auto second = c.check(t1);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(ChangedBox::changes(*second), (std::vector<std::string>{"made/new", "edited/changed", "called-off/cancelled"}));
  EXPECT_EQ(box.sent.back().path, kGraph + "/me/calendarView/delta?$deltatoken=2");
  EXPECT_EQ((*second)[0]["service"], "outlook");

  // The same edit again is nothing; a further edit passes on again.
  // One made within ten minutes before the previous check still counts as new.
  box.page(Json::array({changed_event("edited", kT0 - 30 * 86'400'000LL, kT0 + 120'000),
                        changed_event("made", kT0 + 60'000, t1 + 60'000),
                        changed_event("edited", kT0 - 30 * 86'400'000LL, t1 + 120'000)}));
  auto third = c.check(t1 + 300'000);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(ChangedBox::changes(*third), (std::vector<std::string>{"made/new", "edited/changed"}));
  EXPECT_EQ(box.record(c)["seen"].size(), 5u);
}

TEST(OutlookEventChanged, KindsSwitchedOffAndTheNewestTwentyFive) {
  ChangedBox box;
  auto c = box.checker({{"changed", false}, {"skipDeclined", false}});
  box.page(Json::array());
  ASSERT_TRUE(c.check(kT0));
  Json many = Json::array();
  for (int i = 0; i < 30; ++i) many.push_back(changed_event("n" + std::to_string(i), kT0 + 1000, kT0 + 1000));
  many.push_back(changed_event("edited", kT0 - 86'400'000, kT0 + 2000));
  many.push_back(changed_event("cancelled", kT0 - 86'400'000, kT0 + 2000, {{"isCancelled", true}}));
  many.push_back(changed_event("declined", kT0 + 1000, kT0 + 1000, {{"responseStatus", {{"response", "declined"}}}}));
  box.page(many);
  auto got = c.check(kT0 + 60'000);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 25u);
  EXPECT_EQ(got->front()["id"], "n7");
  EXPECT_EQ(ChangedBox::changes({got->end() - 2, got->end()}),
            (std::vector<std::string>{"cancelled/cancelled", "declined/new"}));
}

TEST(OutlookEventChanged, FailuresResyncsAndTheMovingWindow) {
  ChangedBox box;
  auto c = box.checker({{"days", 7}});
  box.page(Json::array());
  ASSERT_TRUE(c.check(kT0));
  const Json before = box.record(c);

  // A plain failure and a page with neither link leave the record as it was.
  box.delta.push_back(std::unexpected(engine::ApiError::plain("Graph is busy.", 503)));
  auto busy = c.check(kT0 + 60'000);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "Graph is busy.");
  box.delta.push_back(GraphHost::ok(Json{{"value", Json::array()}}));
  auto lost = c.check(kT0 + 60'000);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "Microsoft Graph didn't say where to carry on.");
  EXPECT_EQ(box.record(c), before);

  // A lost sync state starts a new window at once, and its reading counts only recent changes.
  const std::int64_t t2 = kT0 + 120'000;
  engine::ApiError gone = engine::ApiError::plain("Sync state is gone.", 400);
  gone.body = Json{{"error", {{"code", "SYNCSTATENOTFOUND"}}}};
  box.delta.push_back(std::unexpected(gone));
  box.page(Json::array({changed_event("old", kT0 - 86'400'000, kT0 - 86'400'000),
                        changed_event("fresh", kT0 + 30'000, kT0 + 30'000)}));
  auto resynced = c.check(t2);
  ASSERT_TRUE(resynced) << resynced.error();
  EXPECT_EQ(ChangedBox::changes(*resynced), (std::vector<std::string>{"fresh/new"}));
  EXPECT_EQ(box.sent.back().path, calendar_delta_link(t2, 7));
  EXPECT_EQ(box.record(c)["window"], t2);

  // A day after the window was made it moves on to start at the check.
  const std::int64_t next_day = t2 + 86'400'000;
  box.page(Json::array());
  ASSERT_TRUE(c.check(next_day - 1));
  EXPECT_EQ(box.sent.back().path, kGraph + "/me/calendarView/delta?$deltatoken=" + std::to_string(box.links - 1));
  box.page(Json::array());
  ASSERT_TRUE(c.check(next_day));
  EXPECT_EQ(box.sent.back().path, calendar_delta_link(next_day, 7));

  // A record that doesn't read starts a new stock-taking.
  box.host->save_trigger_position(c.cursor_key(), "{\"link\": 5}");
  box.page(Json::array({changed_event("fresh2", next_day, next_day)}));
  auto restarted = c.check(next_day + 60'000);
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(restarted->empty());
  EXPECT_EQ(box.sent.back().path, calendar_delta_link(next_day + 60'000, 7));

  OutlookEventChangedChecker alone({}, "w1/n1", std::nullopt, box.host);
  EXPECT_EQ(alone.check(kT0).error(), "No Microsoft account is connected to this trigger.");
  EXPECT_EQ(alone.cursor_key(), "outlook-calendar/w1/n1/");
}

// ---------------------------------------------------------------------------------------------
// The starting-soon trigger

TEST(OutlookStartingSoon, OncePerEventAndStartWithinTheLead) {
  CalendarHost h;
  OutlookStartingSoonChecker c({{"minutes", "10"}, {"every", "7"}}, "w1/n1", std::string("m1"), h.host);
  EXPECT_EQ(c.cursor_key(), "outlook-soon/w1/n1/m1");
  const std::int64_t now = at("2026-10-20T12:00:00Z");
  h.events(Json::array({
      event("begun", "2026-10-20T11:59:59", "2026-10-20T13:00:00"),
      event("on-lead", "2026-10-20T12:10:00", "2026-10-20T13:00:00"),
      event("past-lead", "2026-10-20T12:10:01", "2026-10-20T13:00:00"),
      event("all-day", "2026-10-20T12:05:00", "2026-10-21T00:00:00", {{"isAllDay", true}}),
      event("cancelled", "2026-10-20T12:05:00", "2026-10-20T13:00:00", {{"isCancelled", true}}),
      event("declined", "2026-10-20T12:05:00", "2026-10-20T13:00:00", {{"responseStatus", {{"response", "declined"}}}}),
  }));
  auto first = c.check(now);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0]["id"], "on-lead");
  EXPECT_EQ((*first)[0]["minutesUntil"], 10);
  EXPECT_EQ((*first)[0]["change"], "starting");
  // "every" 7 isn't a period: five minutes, the lead and a minute.
  EXPECT_EQ(query_value(h.sent[0], "endDateTime"), "2026-10-20T12:16:00.000Z");
  EXPECT_EQ(query_value(h.sent[0], "$top"), "100");

  // Seen again: nothing; moved later: again before its new start; the memory forgets begun ones.
  h.events(Json::array({event("on-lead", "2026-10-20T12:10:00", "2026-10-20T13:00:00")}));
  EXPECT_TRUE(c.check(now + 60'000)->empty());
  h.events(Json::array({event("on-lead", "2026-10-20T12:15:00", "2026-10-20T13:00:00"),
                        event("declined", "2026-10-20T12:14:00", "2026-10-20T13:00:00",
                              {{"responseStatus", {{"response", "declined"}}}})}));
  auto moved = c.check(now + 300'000);
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_EQ((*moved)[0]["minutesUntil"], 10);
  h.events(Json::array());
  ASSERT_TRUE(c.check(at("2026-10-20T12:12:00Z")));
  const auto memory = calendar::read_fired_events(*h.host->read_cursor(c.cursor_key()));
  ASSERT_TRUE(memory);
  EXPECT_EQ(*memory, (std::vector<calendar::FiredEvent>{{"on-lead@" + std::to_string(at("2026-10-20T12:15:00Z")),
                                                         at("2026-10-20T12:15:00Z")}}));

  // Declined events start runs when asked to.
  OutlookStartingSoonChecker all({{"skipDeclined", false}}, "w1/n2", std::string("m1"), h.host);
  h.events(Json::array({event("declined", "2026-10-20T12:05:00", "2026-10-20T13:00:00",
                              {{"responseStatus", {{"response", "declined"}}}})}));
  EXPECT_EQ(all.check(now)->size(), 1u);

  // A failed fetch saves nothing.
  const auto saved = h.host->read_cursor(c.cursor_key());
  h.view.push_back(std::unexpected(engine::ApiError::plain("Graph is busy.", 503)));
  EXPECT_EQ(c.check(now).error(), "Graph is busy.");
  EXPECT_EQ(h.host->read_cursor(c.cursor_key()), saved);
}

TEST(OutlookCalendarTriggers, RunsByThemselvesShowAnUpcomingEvent) {
  CalendarHost h;
  const std::int64_t now = at("2026-10-20T12:00:00Z");
  const Json given{{"id", "given"}};
  EXPECT_EQ(value(h.run(outlook_starting_soon_run, Json::object(), given, now)), given);
  EXPECT_EQ(failure(h.run(outlook_starting_soon_run, Json::object(), nullptr, now, std::nullopt)),
            "Connect this trigger to a Microsoft account's Calendar.");
  EXPECT_EQ(failure(h.run(outlook_event_changed_run, Json::object(), nullptr, now, std::nullopt)),
            "Connect this trigger to a Microsoft account's Calendar.");
  h.events(Json::array({event("all-day", "2026-10-21T00:00:00", "2026-10-22T00:00:00", {{"isAllDay", true}}),
                        event("next", "2026-10-20T11:30:00", "2026-10-20T12:30:00")}));
  const Json soon = value(h.run(outlook_starting_soon_run, Json::object(), nullptr, now));
  EXPECT_EQ(soon["id"], "next");
  EXPECT_EQ(soon["minutesUntil"], -29);  // already begun, no lead applied; a begun minute counts whole
  EXPECT_EQ(query_value(h.sent.back(), "endDateTime"), "2026-11-03T12:00:00.000Z");
  EXPECT_EQ(query_value(h.sent.back(), "$top"), "20");

  h.events(Json::array({event("all-day", "2026-10-21T00:00:00", "2026-10-22T00:00:00", {{"isAllDay", true}})}));
  const Json changed = value(h.run(outlook_event_changed_run, {{"days", 3}}, nullptr, now));
  EXPECT_EQ(changed["id"], "all-day");
  EXPECT_EQ(changed["change"], "changed");
  EXPECT_EQ(query_value(h.sent.back(), "endDateTime"), "2026-10-23T12:00:00.000Z");
  h.events(Json::array({event("x", "2026-10-21T00:00:00", "2026-10-22T00:00:00")}));
  EXPECT_EQ(failure(h.run(outlook_event_changed_run, {{"titleContains", "nothing"}}, nullptr, now)),
            "No upcoming event matches these settings.");
}

}  // namespace
}  // namespace talvick::pipelines::nodes::microsoft
