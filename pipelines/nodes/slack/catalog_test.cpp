// The Slack entries of the catalog: their order, defaults and checks, the triggers' schedule and
// watchers, and the catalog JSON against its golden file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pipelines/engine/schedule.h"
#include "pipelines/nodes/slack/actions.h"
#include "pipelines/nodes/slack/trigger.h"
#include "pipelines/registry/catalog_json.h"
#include "pipelines/registry/registry.h"
#include "pipelines/registry/validate.h"
#include "tests/support/golden.h"

namespace talvick::pipelines::nodes::slack {
namespace {

// The id list is compared first because the later checks pick entries by position, such as
// types[8] for slack.action.read_channel. A type inserted or moved shifts those numbers, in the
// single expectations and in the Check table alike.
TEST(SlackCatalog, FifteenTypesWithTheirDefaultsChecksAndSchedules) {
  auto types = slack_catalog();
  std::vector<std::string_view> ids;
  for (const auto& t : types) ids.push_back(t.type_id);
  EXPECT_EQ(ids, (std::vector<std::string_view>{
                     "slack.provider", "slack.account", "slack.messages", "slack.trigger.message",
                     "slack.trigger.mention", "slack.trigger.dm", "slack.trigger.reaction", "slack.trigger.slash",
                     "slack.action.read_channel", "slack.action.post", "slack.action.reply", "slack.action.dm",
                     "slack.action.react", "slack.action.upload", "slack.action.status"}));
  // Watchers are registered apart from the catalog and joined to it by type id alone, so the loop
  // checks both directions: a trigger without a watcher fails, and so does any other type that has
  // one.
  engine::TriggerWatchers watchers;
  add_slack_watchers(watchers);
  for (const auto& t : types) {
    EXPECT_EQ(t.category, "slack") << t.type_id;
    // An empty result means no problems, so a node with untouched settings must already satisfy
    // its own schema.
    EXPECT_TRUE(registry::validate_settings(t.config_schema, t.default_config).empty()) << t.type_id;
    const bool trigger = t.type_id.starts_with("slack.trigger.");
    EXPECT_EQ(t.check_schedule.has_value(), trigger) << t.type_id;
    EXPECT_EQ(watchers.find(t.type_id) != nullptr, trigger) << t.type_id;
    if (trigger) {
      // Each of the five triggers must answer 20'000 even when the settings carry an "every" of
      // "60".
      EXPECT_EQ(t.check_schedule->interval(Json{{"every", "60"}}), 20'000u);
      EXPECT_TRUE(t.check_schedule->checks_outside_service);
      EXPECT_TRUE(t.check_schedule->also_told_at_once);
      EXPECT_EQ(t.config_schema["order"].back(), "privateText") << t.type_id;
      EXPECT_EQ(t.default_config["privateText"], true);
    }
    // Reading a channel is the one action left out: it must not have passes_on set, and its
    // default retries are 2, where the sending actions have 0.
    const bool sends = t.type_id.starts_with("slack.action.") && t.type_id != "slack.action.read_channel";
    EXPECT_EQ(t.passes_on, sends) << t.type_id;
    if (sends) {
      EXPECT_EQ(t.default_config["confirm"], true) << t.type_id;
      EXPECT_EQ(t.default_config["practice"], false);
      EXPECT_EQ(t.default_config["retries"], 0);
    }
  }
  EXPECT_EQ(types[5].config_schema["order"], Json::array({"privateText"}));
  EXPECT_EQ(types[6].output_fields.size(), 17u);
  EXPECT_EQ(types[7].output_fields.size(), 16u);
  EXPECT_EQ(types[3].output_fields.size(), 14u);
  EXPECT_EQ(types[8].default_config["retries"], 2);

  struct Check {
    std::size_t type;
    Json settings;
    std::vector<std::string> problems;
  };
  // Problems are compared as a whole list, so their order counts: channel before text. The first
  // row shows that a single space is treated as nothing entered, and an empty list means the
  // settings are accepted.
  const Check checks[] = {
      {9, {{"channel", " "}, {"text", " "}}, {"Choose a channel", "Write the message"}},
      {9, {{"channel", "C1"}, {"text", "x"}}, {}},
      {10, {{"text", ""}}, {"Write the message"}},
      {3, {{"channel", ""}}, {"Choose a channel"}},
      {13, {}, {"Choose a channel"}},
  };
  for (const Check& c : checks) EXPECT_EQ(types[c.type].check_fn(c.settings), c.problems) << types[c.type].type_id;
  // Out-of-range settings are refused by the schema.
  Json read = types[8].default_config;
  // The other settings keep the defaults that passed in the loop above, so the refusal can only
  // come from the changed value.
  read["hours"] = 169;
  EXPECT_FALSE(registry::validate_settings(types[8].config_schema, read).empty());
  Json slash = types[7].default_config;
  slash["command"] = std::string(33, 'x');
  EXPECT_FALSE(registry::validate_settings(types[7].config_schema, slash).empty());
}

// The file holds the catalog JSON and one line break.
TEST(SlackCatalog, MatchesTheGoldenFile) {
  namespace fs = std::filesystem;
  // The registry gets the Slack entries alone, so other nodes can't disturb the golden file, while
  // a Slack change that reaches the JSON needs that file updated too.
  registry::Registry r{{}, slack_catalog()};
  const std::string actual = registry::registry_json_text(r) + "\n";
  TALVICK_EXPECT_GOLDEN("pipelines/nodes/slack/testdata/catalog.json", actual);
}

}  // namespace
}  // namespace talvick::pipelines::nodes::slack
