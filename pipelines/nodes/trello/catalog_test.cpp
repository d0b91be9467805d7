/*
 * Pins down what Trello puts in the pipelines' catalog: the four tracker types, the eight card
 * types and the watchers registered for the triggers among them. The first three tests check ids,
 * settings forms, defaults and check intervals one by one, and the last compares the JSON of both
 * catalogs together with a stored golden file. Many checks reach a type by its position, so a
 * change of order breaks them as surely as a change of content. A meant change to either catalog
 * therefore needs the expectations here updated and the golden file written anew.
 */
#include "pipelines/nodes/trello/catalog.h"
#include "pipelines/nodes/trello/cards.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pipelines/engine/host.h"
#include "pipelines/registry/catalog_json.h"
#include "pipelines/registry/registry.h"
#include "pipelines/registry/validate.h"

namespace talvick::pipelines::nodes::trello {
namespace {

using store::NodeKind;

TEST(TrelloCatalog, FourTypesWithTrelloWordsAndSettings) {
  auto types = trello_tracker_catalog();
  // This has to stop the test when it fails, because the lines below index up to types[3].
  ASSERT_EQ(types.size(), 4u);
  EXPECT_EQ(types[0].type_id, "trello.trigger.quiet");
  EXPECT_EQ(types[1].type_id, "trello.trigger.past_due");
  EXPECT_EQ(types[2].type_id, "trello.trigger.done");
  EXPECT_EQ(types[3].type_id, "trello.action.set_status");
  for (const auto& t : types) {
    EXPECT_EQ(t.scopes, std::vector<std::string_view>{"trello:api"}) << t.type_id;
    EXPECT_EQ(t.category, "trello");
  }
  EXPECT_EQ(types[1].config_schema["order"],
            core::Json({"board", "list", "doneWhen", "doneList", "onlyMine", "deliver", "every",
                        "privateText"}));
  // The done trigger has no "list" setting, and that must hold in three places at once: the
  // properties, the defaults and the display order. A name left in just one of them would make the
  // form disagree with itself.
  const core::Json& done = types[2].config_schema;
  EXPECT_FALSE(done["properties"].contains("list"));
  EXPECT_FALSE(types[2].default_config.contains("list"));
  EXPECT_EQ(std::count(done["order"].begin(), done["order"].end(), core::Json("list")), 0);
  // The done trigger needs its own wording for "doneWhen", so sharing the quiet trigger's text
  // unchanged fails here.
  EXPECT_NE(done["properties"]["doneWhen"]["description"],
            types[0].config_schema["properties"]["doneWhen"]["description"]);
  EXPECT_EQ(types[0].config_schema["properties"]["doneList"]["x-showIf"],
            core::Json({{"doneWhen", "list"}, {"target", "scope"}}));
  EXPECT_EQ(types[0].summary, "{boardName}");
  EXPECT_EQ(types[3].config_schema["properties"]["status"]["x-choices"],
            core::Json({{"source", "trello"}, {"what", "statuses"}, {"after", {"board"}}}));
  EXPECT_EQ(types[3].config_schema["properties"]["status"]["title"], "Move to list");
  EXPECT_EQ(types[0].poll_cost->per_check, 4u);

  // A board of "*" counts as not chosen, and a missing "doneWhen" falls to the list rule, which
  // then lacks its list. Both problems come back from one call, the board first.
  EXPECT_EQ(trello_followup_check({{"board", "*"}}),
            (std::vector<std::string>{"Choose a board", "Choose the done list"}));
  // Going by the due date's tick needs no done list, so a board alone is enough.
  EXPECT_EQ(trello_followup_check({{"board", "b"}, {"doneWhen", "dueComplete"}}),
            std::vector<std::string>{});
  // With "target" set to "one" the board and done list are not asked for; the blank "task" is the
  // one problem reported.
  EXPECT_EQ(trello_followup_check({{"target", "one"}, {"task", ""}}),
            std::vector<std::string>{"Paste the link of the one to watch, or set Watch to every open one"});
  // The shortest Trello check is 15 minutes, the longest a day.
  ASSERT_TRUE(types[0].check_schedule);
  // A choice of 5 minutes is raised to the floor instead of being refused: 15 × 60 × 1000 =
  // 900,000 ms.
  EXPECT_EQ(types[0].check_schedule->interval({{"every", "5"}}), 900'000u);
}

// The scheduler finds a watcher for each follow-up trigger, and its poll checks the tracker.
TEST(TrelloCatalog, WatchersForTheThreeTriggers) {
  engine::TriggerWatchers watchers;
  add_trello_watchers(watchers);
  for (const char* id : {"trello.trigger.quiet", "trello.trigger.past_due", "trello.trigger.done"})
    EXPECT_NE(watchers.find(id), nullptr) << id;
  // An action is started by the flow and not by the scheduler, so it must have no watcher.
  EXPECT_EQ(watchers.find("trello.action.set_status"), nullptr);
  auto host = std::make_shared<engine::TestHost>();
  store::Workflow wf;
  store::Node node;
  // "*" is enough to make the poll fail on its settings. The message expected below is the one
  // trello_followup_scope gives, which shows that the poll reached the tracker.
  const core::Json settings = {{"board", "*"}};
  engine::TriggerStart start{wf, node, settings, "wf/n", std::string("acct"), host};
  auto state = (*watchers.find("trello.trigger.quiet"))(start);
  auto checked = state->poll(1'800'000'000'000);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "Choose a board in this trigger's settings.");
}

// The card family: provider, account, three triggers and three actions, in the palette's order,
// each trigger and action tied to the account by its category and scope.
TEST(TrelloCatalog, EightCardTypes) {
  auto types = trello_catalog();
  std::vector<std::string_view> ids;
  for (const auto& t : types) ids.push_back(t.type_id);
  EXPECT_EQ(ids, (std::vector<std::string_view>{"trello.provider", "trello.account", "trello.trigger.card",
                                                 "trello.trigger.moved", "trello.trigger.comment",
                                                 "trello.action.create_card", "trello.action.comment",
                                                 "trello.action.move_card"}));
  for (const auto& t : types) {
    EXPECT_EQ(t.category, "trello") << t.type_id;
    // The provider and account types only tie the family together: they carry the provider's name
    // but no scope and no run function. The other six must be the exact reverse, with the scope
    // and a run function but no provider.
    const bool link = t.kind == NodeKind::Provider || t.kind == NodeKind::Account;
    EXPECT_EQ(t.scopes, link ? std::vector<std::string_view>{} : std::vector<std::string_view>{"trello:api"})
        << t.type_id;
    EXPECT_EQ(t.provider, link ? std::optional<std::string_view>("trello") : std::nullopt) << t.type_id;
    EXPECT_EQ(static_cast<bool>(t.run_fn), !link) << t.type_id;
    EXPECT_TRUE(registry::validate_settings(t.config_schema, t.default_config).empty()) << t.type_id;
  }
  const auto& card = types[2];
  EXPECT_EQ(card.default_config, core::Json({{"board", ""}, {"list", ""}, {"when", "added"}, {"change", "any"},
                                             {"onlyMine", false}, {"every", "5"}}));
  ASSERT_TRUE(card.check_schedule);
  // 5 × 60 × 1000 = 300,000 ms. The card triggers may check more often than the follow-up
  // triggers, whose floor is 15 minutes.
  EXPECT_EQ(card.check_schedule->interval(card.default_config), 300'000u);
  // An interval of "3" is not raised to a nearby choice: the schedule gives no interval, and the
  // settings form refuses the value as well.
  EXPECT_EQ(card.check_schedule->interval({{"every", "3"}}), std::nullopt);
  EXPECT_FALSE(registry::validate_settings(card.config_schema, {{"when", "added"}, {"every", "3"}}).empty());
  EXPECT_EQ(card.config_schema["properties"]["every"]["enumLabels"][6], "1 hour");
  EXPECT_EQ(card.config_schema["properties"]["change"]["x-showIf"], core::Json({{"when", "changed"}}));
  // These counts are fixed on purpose, so an output field added to or removed from a type must be
  // matched here.
  EXPECT_EQ(card.output_fields.size(), 17u);
  EXPECT_EQ(types[3].output_fields.size(), 16u);
  EXPECT_EQ(types[4].output_fields.size(), 20u);
  EXPECT_TRUE(types[4].private_by_default);
  EXPECT_EQ(types[4].default_config["skipMine"], true);
  EXPECT_EQ(types[6].default_config, core::Json({{"card", ""}, {"text", ""}, {"mention", "none"}, {"confirm", true},
                                                 {"practice", false}, {"retries", 1}}));
  EXPECT_TRUE(types[6].passes_on);
  EXPECT_EQ(types[7].default_config, core::Json({{"list", ""}, {"retries", 1}}));
  // The move action offers no "card" setting and its form requires nothing, so the defaults with
  // an empty list still validate.
  EXPECT_FALSE(types[7].config_schema["properties"].contains("card"));
  EXPECT_FALSE(types[7].config_schema.contains("required"));

  // The same call that registers the follow-up watchers must also register those of the three card
  // triggers.
  engine::TriggerWatchers watchers;
  add_trello_watchers(watchers);
  for (const char* id : {"trello.trigger.card", "trello.trigger.moved", "trello.trigger.comment"})
    EXPECT_NE(watchers.find(id), nullptr) << id;
}

// Every default passes its own form; the file holds the catalog JSON and one line break.
TEST(TrelloCatalog, MatchesTheGoldenFile) {
  for (const auto& t : trello_tracker_catalog())
    EXPECT_TRUE(registry::validate_settings(t.config_schema, t.default_config).empty()) << t.type_id;
  namespace fs = std::filesystem;
  const fs::path golden = fs::path(TALVICK_SOURCE_DIR) / "pipelines/nodes/trello/testdata/catalog.json";
  // The card types come first and the tracker types after them. The golden text depends on this
  // order.
  std::vector<registry::NodeType> all = trello_catalog();
  for (auto& t : trello_tracker_catalog()) all.push_back(std::move(t));
  registry::Registry r{{}, std::move(all)};
  const std::string actual = registry::registry_json_text(r) + "\n";
  // Only a value that starts with "1" rewrites the file; an unset or empty variable leads to the
  // comparison.
  if (const char* update = std::getenv("TALVICK_UPDATE_GOLDEN"); update && *update == '1') {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // skip. Binary mode keeps the line break a single byte on every platform.
    std::ofstream(golden, std::ios::binary | std::ios::trunc) << actual;
    // The run is marked as skipped, not passed, because nothing was compared.
    GTEST_SKIP() << "wrote " << golden;
  }
  // A golden file that can't be opened leaves the expected text empty, and the comparison then
  // fails because the actual text has at least its line break.
  std::ifstream in(golden, std::ios::binary);
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str())
      << "If the change is intended, regenerate the file with TALVICK_UPDATE_GOLDEN=1 and review "
         "its diff.";
}

}  // namespace
}  // namespace talvick::pipelines::nodes::trello
