/*
 * Checks the order of form fields, the description of a step that does nothing, and the moving of
 * example dates. Most tests run a table of cases in a loop and name the failing case in the
 * message. The date tests build on each other, from single texts and the calendar conversions to a
 * nested value and finally the shift for a moment, which depends on the time zone set around the
 * call.
 */
#include "pipelines/engine/examples.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/local_time.h"
#include "tests/support/scoped_env.h"

namespace talvick::pipelines::engine {
namespace {

using core::Json;

// Leaves the property schemas out, so that the order can be compared on its own.
std::vector<std::string> keys(const std::vector<std::pair<std::string, Json>>& fields) {
  std::vector<std::string> out;
  for (const auto& [key, _] : fields) out.push_back(key);
  return out;
}

TEST(Examples, OrderSchemaFields) {
  const Json properties = Json::parse(R"({"body":{},"subject":{"title":"Subject"},"to":{}})");
  struct Case {
    const char* what;
    Json schema;
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      {"order first, then key order", Json{{"order", {"to", "subject"}}}, {"to", "subject", "body"}},
      {"no order: key order", Json::object(), {"body", "subject", "to"}},
      {"order not a list", Json{{"order", "to"}}, {"body", "subject", "to"}},
      {"unknown names and non-texts ignored", Json{{"order", {"cc", 3, "to", "to"}}},
       {"to", "body", "subject"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(keys(order_schema_fields(c.schema, properties)), c.order) << c.what;
  // The order tests look at names only; these two lines check that each name still carries its own
  // schema.
  EXPECT_EQ(order_schema_fields(Json{{"order", {"to"}}}, properties)[0].second, Json::object());
  EXPECT_EQ(order_schema_fields(Json::object(), properties)[1].second, properties["subject"]);
}

// Holds one property for each rule of the description: "token" is hidden, "mode" is a fixed
// choice, "count" is no text, and "body" has no title, so its key serves as the label.
registry::NodeType mail_type() {
  auto t = registry::new_node_type("test.action.mail", "Mail", store::NodeKind::Action);
  t.config_schema = Json::parse(R"({"type":"object","order":["to","subject"],"properties":{
      "to":{"type":"string","title":"To"},
      "subject":{"type":"string","title":"Subject"},
      "body":{"type":"string"},
      "token":{"type":"string","title":"Token","format":"hidden"},
      "mode":{"type":"string","title":"Mode","enum":["a","b"]},
      "count":{"type":"integer","title":"Count"},
      "folder":{"type":"string","title":"Folder","x-choices":{}}}})");
  return t;
}

TEST(Examples, DescribeWouldDo) {
  const auto type = mail_type();
  // "blank" holds only spaces, so a setting made of it alone renders to something that counts as
  // empty.
  const Json input = {{"name", "Zir"}, {"blank", "   "}};
  struct Case {
    const char* what;
    Json settings;
    std::vector<std::string> not_chosen;
    AccountChosen account;
    // The whole result as dumped text. The dump sorts members by name, so "Subject" stands before
    // "To" although the form asks for "to" first.
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"texts rendered; hidden, enum and numbers left out",
       Json{{"to", "{{name}}@example.com"},
            {"subject", "Hi"},
            {"token", "secret"},
            {"mode", "a"},
            {"count", 3}},
       {}, AccountChosen::Yes,
       R"({"dryRun":true,"wouldDo":{"Subject":"Hi","To":"Zir@example.com"}})"},
      {"blank render left out, spaces around a text kept",
       Json{{"to", "{{blank}}"}, {"subject", " x "}, {"body", "{{missing}}"}}, {},
       AccountChosen::Yes, R"({"dryRun":true,"wouldDo":{"Subject":" x "}})"},
      {"no account: the account member comes first",
       Json{{"body", "Hello"}}, {}, AccountChosen::No,
       R"j({"account":"(account not chosen)","dryRun":true,"wouldDo":{"body":"Hello"}})j"},
      {"not chosen even with empty settings", Json::object(), {"Folder"}, AccountChosen::Yes,
       R"j({"dryRun":true,"wouldDo":{"Folder":"(not chosen)"}})j"},
      {"settings not an object", Json("to"), {}, AccountChosen::Yes,
       R"({"dryRun":true,"wouldDo":{}})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe_would_do(type, c.settings, c.not_chosen, input, c.account).dump(),
              c.answer)
        << c.what;

  // A schema without properties describes nothing; a later property with the same label wins.
  auto bare = registry::new_node_type("test.action.bare", "Bare", store::NodeKind::Action);
  bare.config_schema = Json::object();
  // The settings do hold a text, but with no property to name it nothing is shown. The input is
  // null here, as there is nothing to render.
  EXPECT_EQ(describe_would_do(bare, Json{{"to", "x"}}, {}, nullptr, AccountChosen::Yes).dump(),
            R"({"dryRun":true,"wouldDo":{}})");
  auto twice = registry::new_node_type("test.action.twice", "Twice", store::NodeKind::Action);
  // Both properties carry the title "Same" and come in key order, so the value of "b" overwrites
  // that of "a".
  twice.config_schema = Json::parse(
      R"({"properties":{"a":{"type":"string","title":"Same"},"b":{"type":"string","title":"Same"}}})");
  EXPECT_EQ(describe_would_do(twice, Json{{"a", "first"}, {"b", "second"}}, {}, nullptr,
                              AccountChosen::Yes)["wouldDo"],
            (Json{{"Same", "second"}}));
}

TEST(Examples, ShiftDateText) {
  struct Case {
    std::string text;
    std::int64_t days;
    std::optional<std::string> moved;
  };
  // 27 October is day 300 of 2026, so 300 days back is the last day of 2025. From 29 February
  // 2024, 365 days lead to 28 February 2025 and 366 to 1 March, as 2025 has no leap day. Year 0
  // exists in this calendar, so the day before 0001-01-01 has a date too.
  const std::vector<Case> cases = {
      {"2026-10-27T09:30:00Z", 3, "2026-10-30T09:30:00Z"},
      {"2026-10-27T09:30:00Z", -300, "2025-12-31T09:30:00Z"},
      {"2026-10-27T09:30:00Z", 0, "2026-10-27T09:30:00Z"},
      {"2026-10-27 14:30:00+03:00", 1, "2026-10-28 14:30:00+03:00"},
      {"2026-10-27", 5, "2026-11-01"},
      {"2024-02-29", 365, "2025-02-28"},
      {"2024-02-29", 366, "2025-03-01"},
      {"0001-01-01", -1, "0000-12-31"},
      {"27 Oct 2026", 1, std::nullopt},
      {"hello", 1, std::nullopt},
      {"2026-1-5 10:00", 1, std::nullopt},
      {" 2026-10-27", 1, std::nullopt},
      {"2026-10-32", 1, std::nullopt},
      {"", 1, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shift_date_text(c.text, c.days), c.moved) << c.text << " by " << c.days;
}

TEST(Examples, CalendarConversionsRoundTrip) {
  // Ties the constant to the date it stands for, so that neither can change alone.
  EXPECT_EQ(days_from_civil(2026, 10, 27), kExampleDay);
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  // Covers days on both sides of 1970: -1 is the last day of 1969, and 59 is 1 March 1970 (31 + 28
  // days after 1 January). Converting to a date and back must give the same number.
  for (std::int64_t day : {-719469LL, -1LL, 0LL, 59LL, 20753LL, 2932896LL}) {
    const auto civil = civil_from_days(day);
    EXPECT_EQ(days_from_civil(civil.year, civil.month, civil.day), day);
  }
}

TEST(Examples, ShiftExampleDatesWalksTheValue) {
  // The key and the number look like dates but must stay, as only text values move. The nested
  // "2026-10-30" crosses the end of the month when moved by 2.
  Json value = Json::parse(R"({"2026-10-27":"2026-10-27","list":["2026-10-27T08:00:00Z",
      {"deep":"2026-10-30"},"soon",5,null,true],"n":20261027})");
  shift_example_dates(value, 2);
  EXPECT_EQ(value, Json::parse(R"({"2026-10-27":"2026-10-29","list":["2026-10-29T08:00:00Z",
      {"deep":"2026-11-01"},"soon",5,null,true],"n":20261027})"));
}

using test::ScopedZone;

TEST(Examples, DayShiftFollowsTheLocalDate) {
  // Noon in UTC is well away from midnight, so adding or taking whole days changes the UTC date by
  // exactly that many.
  const std::int64_t noon = *core::parse_timestamp_ms("2026-10-27T12:00:00Z");
  {
    // Each zone is set in a block of its own, so it ends before the next one begins.
    ScopedZone utc("UTC");
    EXPECT_EQ(example_day_shift(noon), 0);
    EXPECT_EQ(example_day_shift(noon + 86'400'000), 1);
    EXPECT_EQ(example_day_shift(noon - 300LL * 86'400'000), -300);
  }
  {
    // Already the next day in Tokyo, still the day in Honolulu.
    ScopedZone tokyo("Asia/Tokyo");
    // Twelve hours after noon is midnight UTC at the start of 28 October. Tokyo is 9 hours ahead,
    // so it is 09:00 on the 28th there and the shift is 1.
    EXPECT_EQ(example_day_shift(noon + 12 * 3'600'000), 1);
  }
  {
    ScopedZone honolulu("Pacific/Honolulu");
    // The same moment is 14:00 on the 27th in Honolulu, 10 hours behind UTC, so the shift is still
    // 0.
    EXPECT_EQ(example_day_shift(noon + 12 * 3'600'000), 0);
  }
}

}  // namespace
}  // namespace talvick::pipelines::engine
