// The Calendar triggers' checks on a test host that answers as the Calendar API does, with the
// check times given as the scheduler would give them; the "Event changed" check also through the
// real accounts service against our Google fake's sync tokens.
#include "pipelines/nodes/google/calendar_triggers.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/local_time.h"
#include "pipelines/engine/host.h"
#include "tests/support/google_peer.h"

namespace talvick::pipelines::nodes::google {
namespace {

using core::Json;

// The result is dereferenced unchecked, so the text must be a timestamp that parse_timestamp_ms
// accepts. 2026-10-27T10:00:00Z gives 1793095200000, the number most stored positions below are
// built on.
std::int64_t at(const char* text) { return *core::parse_timestamp_ms(text); }

// Takes the first parameter of that name. An absent parameter and an empty one both give "", so a
// test expecting "" shows that no value was sent, not which of the two it was.
std::string query_value(const engine::ApiRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.query)
    if (k == name) return v;
  return {};
}

// Start and end get the same text, since no expectation below depends on the end. `more` is merged
// at the top level and replaces whole values, so {"summary", nullptr} makes an event with a null
// title.
Json timed(std::string id, const char* start, Json more = Json::object()) {
  Json e{{"id", std::move(id)}, {"status", "confirmed"}, {"summary", "Team sync"},
         {"start", {{"dateTime", start}}}, {"end", {{"dateTime", start}}}};
  for (auto& [k, v] : more.items()) e[k] = v;
  return e;
}

// Answers the events listing from a list the test changes; a queue of failures goes first.
struct CalendarAnswers {
  // The handler captures `this`, so this object must stay where it is and outlive the last call
  // made through the host. Each request is noted before it is answered; a queued failure goes
  // first, then a queued page, then the event list.
  explicit CalendarAnswers(engine::TestHost& host) {
    host.on_account_call = [this](const std::string& account, engine::ApiRequest r) -> engine::ApiResult {
      asked.push_back(r);
      EXPECT_EQ(account, "g1");
      if (!failures.empty()) {
        // Each failure is used up by one request. With one queued, a second request within the
        // same check is answered normally, which the expired-token test relies on.
        auto e = failures.front();
        failures.erase(failures.begin());
        return std::unexpected(e);
      }
      engine::ApiResponse answer;
      answer.status = 200;
      if (!pages.empty()) {
        answer.body = pages.front();
        pages.erase(pages.begin());
      } else {
        // The whole list goes back whatever timeMin, timeMax or syncToken the request carries, so
        // leaving out events beyond the lead is the poll's own work in these tests.
        answer.body = Json{{"items", events}};
        // Numbered by the requests asked so far, failed ones included: the first request gives
        // tok1, and if that one fails the second gives tok2.
        if (give_token) answer.body["nextSyncToken"] = "tok" + std::to_string(asked.size());
      }
      return answer;
    };
  }
  std::vector<Json> events;
  std::vector<Json> pages;
  std::vector<engine::ApiError> failures;
  std::vector<engine::ApiRequest> asked;
  bool give_token = true;
};

// Strings are taken as they are and other values as their JSON text, so a minutesUntil of 8
// compares as "8" and one helper serves both kinds of field.
std::vector<std::string> field(const std::vector<Json>& records, const char* name) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r[name].is_string() ? r[name].get<std::string>() : r[name].dump());
  return out;
}

class StartingSoon : public ::testing::Test {
 protected:
  // Declared before `api`, whose initializer installs its handler on this host.
  std::shared_ptr<engine::TestHost> host = std::make_shared<engine::TestHost>();
  CalendarAnswers api{*host};
  // Each call makes a new poll, but what was handed on is kept in the host under the same key, so
  // polls made on one host share that memory.
  StartingSoonPoll poll(Json settings = Json{{"minutes", "10"}, {"every", "5"}}) {
    return StartingSoonPoll(settings, "P/N", std::string("g1"), host);
  }
};

TEST_F(StartingSoon, OncePerStartAgainWhenMovedForgottenOnceBegun) {
  auto p = poll();
  api.events = {timed("e1", "2026-10-27T10:00:00Z")};
  struct Step {
    const char* now;
    std::vector<std::string> ids;
    std::vector<std::string> minutes;
  };
  // The start is 12 minutes off at the first check, beyond the lead of 10, then 8, then 3. The
  // third would qualify by time alone; the memory is what keeps it back.
  const Step steps[] = {
      {"2026-10-27T09:48:00Z", {}, {}},          // not within the lead yet
      {"2026-10-27T09:52:00Z", {"e1"}, {"8"}},   // handed on
      {"2026-10-27T09:57:00Z", {}, {}},          // remembered
  };
  for (const auto& s : steps) {
    auto got = p.check(at(s.now));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(field(*got, "id"), s.ids) << s.now;
    EXPECT_EQ(field(*got, "minutesUntil"), s.minutes) << s.now;
  }
  const engine::ApiRequest& last = api.asked.back();
  // Compared from /calendar/v3 on, so whatever comes before it in the path plays no part.
  EXPECT_EQ(last.path.substr(last.path.find("/calendar/v3")), "/calendar/v3/calendars/primary/events");
  EXPECT_EQ(query_value(last, "timeMin"), "2026-10-27T09:57:00.000Z");
  EXPECT_EQ(query_value(last, "timeMax"), "2026-10-27T10:13:00.000Z");  // 5 + 10 + 1 minutes on
  EXPECT_EQ(query_value(last, "singleEvents"), "true");
  EXPECT_EQ(query_value(last, "orderBy"), "startTime");
  EXPECT_EQ(query_value(last, "maxResults"), "100");
  // The key joins the id and the start, so a moved event gets a new key and can go out again. The
  // start is repeated as a number beside it.
  EXPECT_EQ(host->cursors().at("calendar-soon/P/N/g1"), R"([["e1@1793095200000",1793095200000]])");

  // Moved to 10:30 before it began: handed on again when 10:30 comes within the lead.
  api.events = {timed("e1", "2026-10-27T10:30:00Z")};
  // At 10:02 the new start is 28 minutes off, beyond the lead, so nothing is handed on. The memory
  // is written all the same, without the 10:00 entry whose time has passed.
  auto moved = p.check(at("2026-10-27T10:02:00Z"));
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->empty());
  EXPECT_EQ(host->cursors().at("calendar-soon/P/N/g1"), "[]");  // the 10:00 start is forgotten
  auto again = p.check(at("2026-10-27T10:21:00Z"));
  ASSERT_TRUE(again);
  EXPECT_EQ(field(*again, "minutesUntil"), std::vector<std::string>{"9"});
  EXPECT_EQ((*again)[0]["change"], "starting");
  EXPECT_EQ((*again)[0]["calendar"], "primary");
}

TEST_F(StartingSoon, WhatIsLeftOut) {
  const Json me_declined = Json::array({{{"email", "ann@example.com"}, {"self", true}, {"responseStatus", "declined"}}});
  // The order matters: a declined guest who isn't the account, the account itself as accepted,
  // then a second self entry that declined. The event has to stay in, so the answer must come from
  // the first self entry.
  const Json other_declined = Json::array({{{"email", "bo@example.com"}, {"responseStatus", "declined"}},
                                           {{"email", "ann@example.com"}, {"self", true}, {"responseStatus", "accepted"}},
                                           {{"self", true}, {"responseStatus", "declined"}}});
  // Seen from a check at 10:00, "begun" started a minute earlier, the all-day event has no
  // dateTime and "tomorrow" is no timestamp. "offset" is the last one that qualifies, which the
  // back() check below depends on.
  api.events = {
      Json{{"id", "allday"}, {"start", {{"date", "2026-10-27"}}}},
      timed("begun", "2026-10-27T09:59:00Z"),
      timed("cancelled", "2026-10-27T10:05:00Z", {{"status", "cancelled"}}),
      timed("declined", "2026-10-27T10:05:00Z", {{"attendees", me_declined}}),
      timed("first-self-counts", "2026-10-27T10:05:00Z", {{"attendees", other_declined}}),
      timed("no-title", "2026-10-27T10:05:00Z", {{"summary", nullptr}}),
      timed("offset", "2026-10-27T12:00:30+02:00"),  // 30 s ahead, as a moment
      timed("bad-time", "tomorrow"),
  };
  struct Case {
    Json settings;
    std::vector<std::string> ids;
  };
  // Only a real false turns skipDeclined off; the text "no" leaves it on, as does leaving the
  // setting out. "  TEAM " becomes "team", which "team sync" contains, while a null title fails
  // the filter.
  const Case cases[] = {
      {Json{{"minutes", "10"}}, {"first-self-counts", "no-title", "offset"}},
      {Json{{"minutes", "10"}, {"skipDeclined", false}}, {"declined", "first-self-counts", "no-title", "offset"}},
      {Json{{"minutes", "10"}, {"skipDeclined", "no"}}, {"first-self-counts", "no-title", "offset"}},
      {Json{{"minutes", "10"}, {"titleContains", "  TEAM "}}, {"first-self-counts", "offset"}},
  };
  for (const auto& c : cases) {
    // poll() uses the member `host`, so the member itself is replaced. On a shared host, "offset"
    // would be remembered from the first case and missing from the second.
    host = std::make_shared<engine::TestHost>();
    CalendarAnswers fresh{*host};
    fresh.events = api.events;
    auto got = poll(c.settings).check(at("2026-10-27T10:00:00Z"));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(field(*got, "id"), c.ids) << c.settings.dump();
    if (!got->empty()) {
      // The last record is "offset", half a minute ahead: a part of a minute is reported as 1, not
      // 0.
      EXPECT_EQ(got->back()["minutesUntil"], 1);
    }
  }
}

TEST_F(StartingSoon, LeadCheckPeriodMemoryAndFailures) {
  // Whole numbers written as text are held between 1 and 1440, so "2000" gives 1440 and "-5" gives
  // 1. A fraction, a lone sign, a JSON number or a value too long for 64 bits counts as unreadable
  // and gives 10, not the nearest limit.
  const std::pair<Json, std::int64_t> leads[] = {
      {Json::object(), 10}, {Json{{"minutes", "0"}}, 1}, {Json{{"minutes", "-5"}}, 1},
      {Json{{"minutes", "+15"}}, 15}, {Json{{"minutes", "2000"}}, 1440}, {Json{{"minutes", "7.5"}}, 10},
      {Json{{"minutes", "+"}}, 10}, {Json{{"minutes", 15}}, 10}, {Json{{"minutes", "99999999999999999999"}}, 10},
      {Json{{"minutes", "-99999999999"}}, 1},
  };
  for (const auto& [settings, minutes] : leads) EXPECT_EQ(starting_soon_lead_minutes(settings), minutes) << settings.dump();

  // Checks every 30 minutes with a 10-minute lead: a start no check falls before starts no run.
  auto sparse = poll(Json{{"minutes", "10"}, {"every", "30"}});
  api.events = {timed("e1", "2026-10-27T10:15:00Z")};
  // At 10:00 the start is 15 minutes off, and by the next check at 10:30 it has passed. The
  // listing still reaches 30 + 10 + 1 minutes ahead, to 10:41, but that wider window doesn't widen
  // the lead.
  auto first = sparse.check(at("2026-10-27T10:00:00Z"));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(query_value(api.asked.back(), "timeMax"), "2026-10-27T10:41:00.000Z");

  // An unreadable memory is empty: what was handed on is handed on again.
  auto p = poll(Json{{"minutes", "15"}});
  api.events = {timed("e2", "2026-10-27T10:15:00Z")};
  // The start is exactly 15 minutes off with a lead of 15, so the limit itself counts as within
  // the lead.
  ASSERT_EQ(p.check(at("2026-10-27T10:00:00Z"))->size(), 1u);
  EXPECT_EQ((*p.check(at("2026-10-27T10:00:00Z"))).size(), 0u);
  host->save_trigger_position("calendar-soon/P/N/g1", std::string("[[\"e2@1\", 1.5]]"));
  auto reread = p.check(at("2026-10-27T10:00:00Z"));
  ASSERT_EQ(reread->size(), 1u);
  EXPECT_EQ((*reread)[0]["minutesUntil"], 15);

  // A failed listing keeps the memory as it was.
  const std::string before = host->cursors().at("calendar-soon/P/N/g1");
  api.failures = {engine::ApiError::plain("Google is busy.", 503)};
  // The memory must survive a failed listing: rewritten from a listing that never came, it could
  // forget events already handed on and start their runs twice.
  auto failed = p.check(at("2026-10-27T10:01:00Z"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Google is busy.");
  EXPECT_EQ(host->cursors().at("calendar-soon/P/N/g1"), before);

  auto none = StartingSoonPoll(Json::object(), "P/N", std::nullopt, host).check(0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No Google account is connected to this trigger.");
}

TEST_F(StartingSoon, RunByItself) {
  std::vector<std::string> hidden;
  registry::RunInfo info{"r", "P", "Pipe", "N"};
  // The step's time is fixed at 08:00, which the 180 minutes below are counted from. `info` and
  // `hidden` are captured by reference and shared by all the runs of this test.
  auto run = [&](std::optional<std::string> account, const Json& settings, const Json& input) {
    registry::StepContext context{account, *host, "N", at("2026-10-27T08:00:00Z"), info, hidden};
    return starting_soon_run(context, settings, input);
  };
  auto message = [](const registry::StepOutcome& o) {
    auto* f = std::get_if<registry::StepFailed>(&o);
    return f ? f->error.message : std::string("(none)");
  };
  const Json item{{"id", "x"}};
  // An input that is there comes out unchanged, even one with nothing but an id. The runs below
  // pass null, which makes the step look for an upcoming event itself.
  EXPECT_EQ(std::get<registry::StepOutput>(run("g1", Json::object(), item)).value, item);
  EXPECT_EQ(message(run(std::nullopt, Json::object(), nullptr)), "Connect this trigger to a Google account's Calendar.");
  api.events = {Json{{"id", "allday"}, {"start", {{"date", "2026-10-27"}}}},
                timed("later", "2026-10-27T11:00:00Z", {{"status", "cancelled"}})};
  // The all-day event is passed over although it comes first. The 11:00 event is 180 minutes from
  // 08:00, far beyond the default lead of 10, and is taken all the same.
  auto out = run("g1", Json::object(), nullptr);
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(out)) << message(out);
  EXPECT_EQ(std::get<registry::StepOutput>(out).value["id"], "later");  // status and lead don't matter here
  EXPECT_EQ(std::get<registry::StepOutput>(out).value["minutesUntil"], 180);
  // One event is wanted but 20 are asked for, with no end time, so there are others to fall back
  // on when the first ones don't fit.
  EXPECT_EQ(query_value(api.asked.back(), "maxResults"), "20");
  EXPECT_EQ(query_value(api.asked.back(), "timeMax"), "");
  EXPECT_EQ(message(run("g1", Json{{"titleContains", "lunch"}}, nullptr)), "No upcoming event matches these settings.");
  api.failures = {engine::ApiError::plain("Too many requests.", 429)};
  auto busy = run("g1", Json::object(), nullptr);
  ASSERT_TRUE(std::holds_alternative<registry::StepFailed>(busy));
  EXPECT_TRUE(std::get<registry::StepFailed>(busy).error.retryable);
}

class CalendarSync : public ::testing::Test {
 protected:
  std::shared_ptr<engine::TestHost> host = std::make_shared<engine::TestHost>();
  CalendarAnswers api{*host};
  CalendarSyncPoll poll(Json settings = Json::object()) {
    return CalendarSyncPoll(settings, "P/N", std::string("g1"), host);
  }
  // "(none)" tells a position that was removed, or never saved, from one that is stored.
  std::string position() { return host->cursors().contains(key) ? host->cursors().at(key) : "(none)"; }
  // Spelled out instead of taken from state_key(), so a change to the key's form, which would cut
  // triggers off from their stored positions, fails here.
  const std::string key = "calendar-sync/P/N/g1";
};

TEST_F(CalendarSync, FirstCheckNotesWhereThingsAreThenChangesAreSorted) {
  auto p = poll();
  api.events = {timed("old", "2026-10-28T10:00:00Z")};
  // With no position stored, the listing begins at the check's own time and just its token is
  // kept. "old" is in the answer but isn't reported.
  auto first = p.check(at("2026-10-27T10:00:00Z"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(position(), R"({"at":1793095200000,"calendar":"primary","token":"tok1"})");
  EXPECT_EQ(query_value(api.asked[0], "timeMin"), "2026-10-27T10:00:00.000Z");
  EXPECT_EQ(query_value(api.asked[0], "maxResults"), "2500");
  EXPECT_EQ(query_value(api.asked[0], "fields"), kEventListFields);

  api.events = {
      timed("created-after", "2026-10-28T10:00:00Z", {{"created", "2026-10-27T10:03:00Z"}}),
      timed("created-just-before", "2026-10-28T10:00:00Z", {{"created", "2026-10-27T09:59:00Z"}}),
      timed("edited", "2026-10-28T10:00:00Z", {{"created", "2026-10-20T09:00:00Z"}}),
      timed("no-created", "2026-10-28T10:00:00Z"),
      Json{{"id", "gone"}, {"status", "cancelled"}},
  };
  // Creation times are held against the stored 10:00. 10:03 is new, and so is 09:59, so a creation
  // shortly before the last check still counts. An event made a week earlier, or one without a
  // creation time, is "changed".
  auto second = p.check(at("2026-10-27T10:05:00Z"));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(field(*second, "change"), (std::vector<std::string>{"new", "new", "changed", "changed", "cancelled"}));
  EXPECT_EQ(query_value(api.asked[1], "syncToken"), "tok1");
  // The Calendar API doesn't accept timeMin together with a sync token, so a follow-up listing has
  // to leave it out.
  EXPECT_EQ(query_value(api.asked[1], "timeMin"), "");
  EXPECT_EQ(position(), R"({"at":1793095500000,"calendar":"primary","token":"tok2"})");

  struct Case {
    Json settings;
    std::vector<std::string> ids;
  };
  // As with skipDeclined, "cancelled": "no" is not false and leaves cancelled events in. "gone"
  // has no summary, so any title filter drops it.
  const Case cases[] = {
      {Json{{"new", false}}, {"edited", "no-created", "gone"}},
      {Json{{"changed", false}, {"cancelled", "no"}}, {"created-after", "created-just-before", "gone"}},
      {Json{{"titleContains", "sync"}}, {"created-after", "created-just-before", "edited", "no-created"}},
  };
  for (const auto& c : cases) {
    // Each check moves the position on, so it is put back to 10:00 for every case; otherwise
    // "created-just-before" would be judged against a later time.
    host->save_trigger_position(key, std::string(R"({"at":1793095200000,"calendar":"primary","token":"t"})"));
    auto got = poll(c.settings).check(at("2026-10-27T10:05:00Z"));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(field(*got, "id"), c.ids) << c.settings.dump();
  }

  api.events = {timed("mine", "2026-10-28T10:00:00Z", {{"creator", {{"self", true}}}}),
                timed("theirs", "2026-10-28T10:00:00Z", {{"creator", {{"self", "true"}}}})};
  // ignoreMine goes by a boolean creator.self; the text "true" doesn't count, so "theirs" is still
  // reported.
  auto mine = poll(Json{{"ignoreMine", true}}).check(at("2026-10-27T10:06:00Z"));
  ASSERT_TRUE(mine);
  EXPECT_EQ(field(*mine, "id"), std::vector<std::string>{"theirs"});
}

TEST_F(CalendarSync, PositionsThatCantBeReadTokensThatExpireAndFailures) {
  auto p = poll();
  api.events = {timed("e", "2026-10-28T10:00:00Z", {{"created", "2026-10-27T10:00:00Z"}})};
  // Besides broken text and missing parts, a position for another calendar is refused too, since a
  // sync token belongs to the calendar that gave it. The last one has a time too large for 64
  // bits.
  for (const char* stored : {"not json", R"({"at":1.5,"calendar":"primary","token":"t"})", R"({"at":5})",
                             R"({"at":5,"calendar":"team@group.calendar.google.com","token":"t"})",
                             R"({"at":99999999999999999999,"calendar":"primary","token":"t"})"}) {
    host->save_trigger_position(key, std::string(stored));
    auto got = p.check(at("2026-10-27T10:05:00Z"));
    ASSERT_TRUE(got) << stored;
    EXPECT_TRUE(got->empty()) << stored;  // a fresh start
    EXPECT_EQ(query_value(api.asked.back(), "syncToken"), "") << stored;
  }

  // An expired token: a fresh start, no records and no failure.
  api.failures = {engine::ApiError::plain("Sync token is no longer valid.", 410)};
  // This one check makes two requests: the first, with the old token, gets the 410, and the second
  // starts afresh. The token kept is thus numbered by the second request.
  auto expired = p.check(at("2026-10-27T10:10:00Z"));
  ASSERT_TRUE(expired);
  EXPECT_TRUE(expired->empty());
  EXPECT_EQ(position(), R"({"at":1793095800000,"calendar":"primary","token":")" + std::string("tok") + std::to_string(api.asked.size()) + "\"}");

  // Another failure keeps the position for the next check to ask again.
  const std::string kept = position();
  api.failures = {engine::ApiError::plain("Google is busy.", 503)};
  auto busy = p.check(at("2026-10-27T10:15:00Z"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "Google is busy.");
  EXPECT_EQ(position(), kept);

  // A fresh start without a token fails.
  host->save_trigger_position(key, std::nullopt);
  // Without a token the next check would have nothing to continue from, so the check has to fail
  // instead of returning an empty list that looks like a quiet calendar.
  api.give_token = false;
  auto no_token = p.check(at("2026-10-27T10:20:00Z"));
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error(), "Google Calendar didn't give a position to continue from.");
}

TEST_F(CalendarSync, ThirtyChangesPassOnTheLast25AndPagesEndAtTwenty) {
  auto p = poll();
  host->save_trigger_position(key, std::string(R"({"at":1793095200000,"calendar":"primary","token":"t"})"));
  api.events.clear();
  for (int i = 1; i <= 30; ++i) api.events.push_back(timed("e" + std::to_string(i), "2026-10-28T10:00:00Z"));
  // None of these has a creation time, so all 30 are "changed". The limit drops the first five, e1
  // to e5, and keeps the order of the rest.
  auto many = p.check(at("2026-10-27T10:05:00Z"));
  ASSERT_TRUE(many);
  ASSERT_EQ(many->size(), 25u);
  EXPECT_EQ(many->front()["id"], "e6");
  EXPECT_EQ(many->back()["id"], "e30");

  // Pages that never end: twenty are read, what they held is handed on, the position goes.
  host->save_trigger_position(key, std::string(R"({"at":1793095200000,"calendar":"primary","token":"t"})"));
  // Emptied so that the count of 20 below covers this check alone.
  api.asked.clear();
  for (int i = 0; i < 25; ++i)
    api.pages.push_back(Json{{"items", {timed("p" + std::to_string(i), "2026-10-28T10:00:00Z")}},
                             {"nextPageToken", "page" + std::to_string(i + 1)}});
  auto paged = p.check(at("2026-10-27T10:05:00Z"));
  ASSERT_TRUE(paged);
  EXPECT_EQ(api.asked.size(), 20u);
  EXPECT_EQ(query_value(api.asked[1], "pageToken"), "page1");
  // Later pages repeat the sync token beside the page token.
  EXPECT_EQ(query_value(api.asked[1], "syncToken"), "t");
  EXPECT_EQ(paged->size(), 20u);
  // No page read carried a nextSyncToken, so there is nothing to continue from. Removing the
  // position makes the next check a fresh start instead of a repeat of the same twenty pages.
  EXPECT_EQ(position(), "(none)");
  // Five of the 25 pages are left over and would otherwise answer the next request.
  api.pages.clear();

  // The calendar id is trimmed and written as one path segment.
  auto other = poll(Json{{"calendar", " team/x@group.calendar.google.com "}});
  (void)other.check(at("2026-10-27T10:05:00Z"));
  // The slash in the id becomes %2F so that it can't split the path, while @ stays as it is.
  const std::string& path = api.asked.back().path;
  EXPECT_EQ(path.substr(path.find("/calendar/v3")), "/calendar/v3/calendars/team%2Fx@group.calendar.google.com/events");
}

// The same check against our Google fake, through the real accounts service: the fake hands out
// sync tokens, answers what changed since one, and 410 Gone for one it no longer keeps.
class CalendarSyncFake : public ::testing::Test {
 protected:
  // "standup" is added with the clock an hour before the first check, so its later edit is
  // reported as "changed". Made close to that check, it would count as "new".
  CalendarSyncFake() {
    accounts.connect(*host);
    if (!accounts.fake().ready()) ADD_FAILURE() << "the Google fake didn't start";
    clock(kT0 - 3'600'000);
    add_event("standup", "Standup");
  }
  void clock(std::int64_t ms) { (void)accounts.fake().control("/clock", ms); }
  void add_event(const std::string& id, const std::string& title) {
    (void)accounts.fake().control("/event", {{"event", {{"id", id}, {"summary", title},
                                                        {"start", {{"dateTime", "2026-10-28T10:00:00Z"}}},
                                                        {"end", {{"dateTime", "2026-10-28T10:30:00Z"}}}}}});
  }
  // The listings asked since the last call: their sync token ("-" for none) and status.
  std::vector<std::string> listings() {
    // Requests to other paths are skipped, so each entry is one page of the events listing.
    std::vector<std::string> out;
    for (const auto& e : accounts.fake().log()) {
      if (e["path"] != "/calendar/v3/calendars/primary/events") continue;
      std::string token = "-";
      for (const auto& q : e["query"])
        if (q[0] == "syncToken") token = q[1].get<std::string>();
      out.push_back(token + " " + std::to_string(e["status"].get<int>()));
    }
    // The log is emptied on each call, so every step sees just the listings of its own check.
    accounts.fake().forget_log();
    return out;
  }
  std::vector<std::string> changes(std::int64_t at_ms) {
    auto got = poll.check(at_ms);
    EXPECT_TRUE(got) << got.error();
    std::vector<std::string> out;
    // value_or keeps a failed check from being dereferenced: the failure is reported above and the
    // list comes out empty.
    for (const auto& r : got.value_or(std::vector<Json>{})) out.push_back(r["id"].get<std::string>() + " " + r["change"].get<std::string>());
    return out;
  }
  // This is 15 January 2027, after the events' own start in October 2026. Changes are still found,
  // as a listing by sync token has no timeMin.
  static constexpr std::int64_t kT0 = 1'800'000'000'000;
  static constexpr std::int64_t kMinute = 60'000;
  test::TestCa ca;
  test::GoogleAccounts accounts{ca, {"https://www.googleapis.com/auth/calendar.events"}};
  std::shared_ptr<engine::TestHost> host = std::make_shared<engine::TestHost>();
  CalendarSyncPoll poll{Json::object(), "P/N", std::string(test::GoogleAccounts::kAccount), host};
};

TEST_F(CalendarSyncFake, ChangesSinceEachTokenThenAFreshStartAfterGone) {
  struct Step {
    const char* what;
    std::function<void()> change;  // what someone does in the calendar before the check
    std::vector<std::string> found;
    std::vector<std::string> listings;
  };
  const Step steps[] = {
      {"the first check notes where the calendar stands", [] {}, {}, {"- 200"}},
      {"a new event and an edited one",
       [&] {
         // "lunch" is created a minute after the first check and so counts as new at the second.
         clock(kT0 + kMinute);
         add_event("lunch", "Lunch");
         (void)accounts.fake().control("/event-change", {{"id", "standup"}, {"set", {{"summary", "Standup (moved)"}}}});
       },
       {"standup changed", "lunch new"}, {"sync1 200"}},
      {"a cancelled event", [&] { (void)accounts.fake().control("/event-change", {{"id", "lunch"}, {"cancel", true}}); },
       {"lunch cancelled"}, {"sync2 200"}},
      {"nothing changed", [] {}, {}, {"sync3 200"}},
      {"a token Google no longer keeps: a fresh start that reports nothing",
       [&] {
         // "review" is added before the tokens are forgotten, so the fresh start passes over it
         // unreported. That is the price of an expired token: what changed since the last check is
         // not handed on.
         add_event("review", "Review");
         (void)accounts.fake().control("/forget-sync");
       },
       {}, {"sync4 410", "- 200"}},
      {"the fresh start's token works",
       [&] { (void)accounts.fake().control("/event-change", {{"id", "review"}, {"set", {{"location", "Room 2"}}}}); },
       {"review changed"}, {"sync5 200"}},
  };
  std::int64_t at_ms = kT0;
  for (const auto& step : steps) {
    step.change();
    // The check has to run before listings(), which reads and then empties the log that the check
    // filled.
    EXPECT_EQ(changes(at_ms), step.found) << step.what;
    EXPECT_EQ(listings(), step.listings) << step.what;
    at_ms += 5 * kMinute;
  }
  // The position kept is the last token handed out.
  EXPECT_NE(host->cursors().at("calendar-sync/P/N/g1").find(R"("token":"sync6")"), std::string::npos);
}

}  // namespace
}  // namespace talvick::pipelines::nodes::google
