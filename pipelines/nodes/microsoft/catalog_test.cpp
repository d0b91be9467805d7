/*
 * Pins the Microsoft catalog entries in two ways: a golden comparison of the finished registry
 * JSON, and targeted checks on single entries. The targeted tests build a fresh list from the
 * catalog functions, look entries up by type id, and compare field order, defaults, scopes and
 * limits. They also run the entries' own settings checks on small samples and compare the exact
 * problem texts. A deliberate catalog change therefore usually needs both the golden file and the
 * matching expectation here updated.
 */
#include "pipelines/nodes/microsoft/catalog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pipelines/registry/catalog_json.h"
#include "pipelines/registry/passes.h"
#include "pipelines/registry/registry.h"
#include "tests/support/golden.h"

namespace talvick::pipelines::nodes::microsoft {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Returns a reference into `types`, so the list must be a named local that outlives the result. An
// unknown id throws, which fails the calling test at once.
const registry::NodeType& by_id(const std::vector<registry::NodeType>& types, std::string_view id) {
  for (const auto& t : types)
    if (t.type_id == id) return t;
  throw std::runtime_error("no such type");
}

// The file holds the catalog JSON as the program finishes it, and one line break.
TEST(MicrosoftCatalog, MatchesTheGoldenFile) {
  registry::Registry r;
  r.categories = registry::category_table();
  r.types = microsoft_catalog();
  // The finishing passes work on the registry as a whole, so these types have to be appended
  // before they run. The loop keeps the returned list alive until it ends, which makes moving its
  // elements out sound.
  for (auto& t : todo_catalog()) r.types.push_back(std::move(t));
  registry::apply_finishing_passes(r);
  const std::string actual = registry::registry_json_text(r) + "\n";
  TALVICK_EXPECT_GOLDEN("pipelines/nodes/microsoft/testdata/catalog.json", actual);
}

TEST(MicrosoftCatalog, OrderDefaultsAndChecks) {
  const auto types = outlook_catalog();
  // Stops the test here on an empty list, because `front()` below would be undefined.
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front().type_id, "outlook.trigger.new_email");
  const auto& trigger = types.front();
  // JSON arrays compare by position, so swapping two settings fails even when the set of names is
  // unchanged.
  EXPECT_EQ(trigger.config_schema["order"],
            Json::parse(R"(["folder","from","ignore","subject","hasAttachment","unreadOnly","every","privateText"])"));
  // The count and the last name together mean a new field raises the 28 and goes somewhere before
  // `service`.
  EXPECT_EQ(trigger.output_fields.size(), 28u);
  EXPECT_EQ(trigger.output_fields.back().name, "service");

  const auto& send = by_id(types, "outlook.action.send");
  EXPECT_EQ(send.config_schema["order"],
            Json::parse(R"(["sendTo","list","listName","listMode","to","cc","bcc","subject","body","footer","dailyCap","confirm","practice","retries"])"));
  // Holds the same fourteen settings as the order above, so adding one to this step means changing
  // both expectations.
  EXPECT_EQ(send.default_config,
            Json::parse(R"({"to":"","cc":"","bcc":"","subject":"","body":"","sendTo":"addresses","list":null,
                            "listName":null,"listMode":"bcc","footer":true,"dailyCap":0,"confirm":true,
                            "practice":false,"retries":0})"));
  EXPECT_EQ(by_id(types, "outlook.action.reply").config_schema["order"],
            Json::parse(R"(["body","replyAll","confirm","practice","retries"])"));
  EXPECT_EQ(by_id(types, "outlook.action.forward").config_schema["order"],
            Json::parse(R"(["to","body","confirm","practice","retries"])"));
  // These three steps share a default of one retry, where send defaults to 0, and each asks for
  // exactly one scope.
  for (const char* id : {"outlook.action.move", "outlook.action.mark_read", "outlook.action.flag"}) {
    const auto& t = by_id(types, id);
    EXPECT_EQ(t.default_config["retries"], 1) << id;
    EXPECT_TRUE(t.passes_on) << id;
    EXPECT_EQ(t.scopes, (std::vector<std::string_view>{"Mail.ReadWrite"})) << id;
  }
  const auto& draft = by_id(types, "outlook.action.draft");
  EXPECT_EQ(draft.config_schema["order"],
            Json::parse(R"(["mode","sendTo","list","listName","listMode","to","subject","body","footer","replyAll","practice","retries"])"));
  // The keys must be absent altogether; a false or zero default would still fail.
  EXPECT_FALSE(draft.default_config.contains("dailyCap"));
  EXPECT_FALSE(draft.default_config.contains("confirm"));
  // `list` depends on two settings at once, `to` on `sendTo` alone.
  EXPECT_EQ(draft.config_schema["properties"]["list"]["x-showIf"], (Json{{"mode", "new"}, {"sendTo", "list"}}));
  EXPECT_EQ(draft.config_schema["properties"]["to"]["x-showIf"], (Json{{"sendTo", "addresses"}}));
  EXPECT_EQ(by_id(types, "outlook.action.mark_read").summary, "");
  EXPECT_EQ(by_id(types, "outlook.action.flag").summary, "");

  struct Check {
    const char* type;
    Json settings;
    std::vector<std::string> problems;
  };
  // A list of one space counts as not chosen, and a `to` of only spaces as empty. `List` with a
  // capital is not taken for `list`: that row names no list, yet expects no problem because `to`
  // is filled.
  const Check checks[] = {
      {"outlook.action.send", {{"sendTo", "list"}, {"list", " "}}, {"Choose an email list"}},
      {"outlook.action.send", {{"sendTo", "list"}, {"list", "l1"}}, {}},
      {"outlook.action.send", {{"sendTo", "addresses"}, {"to", ""}}, {"To is empty"}},
      {"outlook.action.send", {{"sendTo", "List"}, {"to", "a@example.com"}}, {}},
      {"outlook.action.forward", {{"to", "   "}}, {"To is empty"}},
  };
  // The checks get the partial settings as written, with no defaults merged in, so they must cope
  // with missing keys.
  for (const auto& c : checks) EXPECT_EQ(by_id(types, c.type).check_fn(c.settings), c.problems) << c.settings.dump();
}

TEST(MicrosoftCatalog, ServiceEntriesOfferTheirPortAsService) {
  const auto types = microsoft_catalog();
  EXPECT_EQ(types.at(0).type_id, "microsoft.provider");
  EXPECT_EQ(types.at(1).type_id, "microsoft.account");
  // The mail entries, the auto-reply trigger, then the calendar's four.
  std::vector<std::string_view> tail;
  // Takes the last five entries; with 20 types it reads indexes 15 to 19. Anything appended after
  // the calendar entries shifts this window and fails the comparison.
  for (std::size_t i = types.size() - 5; i < types.size(); ++i) tail.push_back(types[i].type_id);
  EXPECT_EQ(tail, (std::vector<std::string_view>{"outlook.trigger.auto_reply", "outlook.calendar.trigger.event_changed",
                                                 "outlook.calendar.trigger.starting_soon",
                                                 "outlook.calendar.action.create_event",
                                                 "outlook.calendar.action.find_free_time"}));
  EXPECT_EQ(by_id(types, "outlook.trigger.auto_reply").scopes, (std::vector<std::string_view>{"Mail.Read", "Mail.Send"}));
  for (const char* id : {"microsoft.outlook", "microsoft.calendar"}) {
    const auto& service = by_id(types, id);
    // Guards the `outputs[0]` read on the next line.
    ASSERT_EQ(service.outputs.size(), 1u) << id;
    EXPECT_EQ(service.outputs[0].id, "service") << id;
  }
  EXPECT_EQ(by_id(types, "microsoft.calendar").outputs[0].label, "Calendar");
}

TEST(MicrosoftCatalog, CalendarEntriesDifferWhereTheyShould) {
  const auto types = microsoft_catalog();
  // Returns a copy of the field, so the result doesn't depend on the entry. A missing name throws.
  auto field = [](const registry::NodeType& t, std::string_view name) {
    for (const auto& f : t.output_fields)
      if (f.name == name) return f;
    throw std::runtime_error("no such field");
  };
  const auto& changed = by_id(types, "outlook.calendar.trigger.event_changed");
  const auto& soon = by_id(types, "outlook.calendar.trigger.starting_soon");
  const auto& create = by_id(types, "outlook.calendar.action.create_event");
  const auto& free = by_id(types, "outlook.calendar.action.find_free_time");
  EXPECT_EQ(changed.output_fields.size(), 22u);
  EXPECT_EQ(soon.output_fields.size(), 23u);
  EXPECT_EQ(soon.output_fields.back().name, "minutesUntil");
  // Must hold before index 18 is read below, hence an assertion that ends the test.
  ASSERT_EQ(create.output_fields.size(), 22u);
  // The same field name carries a time in the trigger and a yes/no in the create step, so the two
  // field lists can't simply be shared.
  EXPECT_EQ(field(changed, "created").kind, registry::FieldKind::Time);
  EXPECT_EQ(field(create, "created").kind, registry::FieldKind::YesNo);
  EXPECT_EQ(create.output_fields[18].name, "created");  // in its place
  EXPECT_EQ(field(create, "when").derived, field(changed, "when").derived);
  EXPECT_EQ(free.testable.kind, registry::Testable::Kind::Live);
  EXPECT_EQ(create.testable.kind, registry::Testable::Kind::Describes);
  // Settings with the same name have different ceilings per entry: `days` 90 against 30,
  // `duration` 1440 against 10080.
  EXPECT_EQ(changed.config_schema["properties"]["days"]["maximum"], 90);
  EXPECT_EQ(free.config_schema["properties"]["days"]["maximum"], 30);
  EXPECT_EQ(free.config_schema["properties"]["duration"]["maximum"], 1440);
  EXPECT_EQ(create.config_schema["properties"]["duration"]["maximum"], 10080);
  // Three distinct cases: one retry, zero retries, and no such setting on the trigger.
  EXPECT_EQ(free.default_config["retries"], 1);
  EXPECT_EQ(create.default_config["retries"], 0);
  EXPECT_FALSE(changed.default_config.contains("retries"));
  // `minutes` and `every` are strings here; a numeric 10 would not compare equal to "10".
  EXPECT_EQ(soon.default_config, Json::parse(R"({"minutes":"10","titleContains":"","skipDeclined":true,"every":"5"})"));
  EXPECT_EQ(create.config_schema["order"],
            Json::parse(R"(["title","start","duration","end","location","description","guests","confirm","practice","retries"])"));
  EXPECT_EQ(changed.config_schema["order"],
            Json::parse(R"(["new","changed","cancelled","titleContains","skipDeclined","days","every"])"));
  // Holds the entry by reference, so `types` must outlive the table.
  struct Check {
    const registry::NodeType& type;
    Json settings;
    std::vector<std::string> problems;
  };
  // Problems are all reported together, title before start. Placeholders in double braces pass as
  // filled text. For the workday, 17:00 to 09:00 fails on order, "9" fails on format, and 24:00 is
  // accepted as an end.
  const Check checks[] = {
      {create, {{"title", " "}, {"start", ""}}, {"Title is empty", "Starts is empty"}},
      {create, {{"title", "{{title}}"}, {"start", "{{tomorrow.date}} 09:00"}}, {}},
      {free, {{"from", "17:00"}, {"to", "09:00"}}, {"The workday must end after it starts"}},
      {free, {{"from", "9"}, {"to", "17:00"}}, {"Workday times must look like 09:00"}},
      {free, {{"from", "09:00"}, {"to", "24:00"}}, {}},
  };
  for (const auto& c : checks) EXPECT_EQ(c.type.check_fn(c.settings), c.problems) << c.settings.dump();
  // Watchers are registered apart from the catalog entries and found by type id, so renaming a
  // trigger in one place only would break the lookup.
  engine::TriggerWatchers watchers;
  add_microsoft_watchers(watchers);
  EXPECT_TRUE(watchers.find(changed.type_id));
  EXPECT_TRUE(watchers.find(soon.type_id));
}

}  // namespace
}  // namespace talvick::pipelines::nodes::microsoft
