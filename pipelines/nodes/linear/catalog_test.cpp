/*
 * Pins down the Linear catalog as other code sees it: the order of entries, their defaults, the
 * wording from the shared builders, the answers of the settings checks and the full JSON. Nothing
 * here contacts Linear; the tests only build entries and check settings.
 */
#include "pipelines/nodes/linear/catalog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pipelines/registry/catalog_json.h"
#include "pipelines/registry/passes.h"
#include "pipelines/registry/validate.h"
#include "tests/support/golden.h"

namespace talvick::pipelines::nodes::linear {
namespace {

using core::Json;

// The id list is compared first because the later checks go by position: 2 is the comment step, 3
// to 5 are the triggers and 6 is the status step. A new entry in the middle shifts these numbers.
TEST(LinearCatalog, EntriesInOrderWithTheirForms) {
  const auto types = linear_catalog();
  std::vector<std::string> ids;
  for (const auto& t : types) ids.emplace_back(t.type_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"linear.provider", "linear.account", "linear.action.comment",
                                           "linear.trigger.quiet", "linear.trigger.past_due",
                                           "linear.trigger.done", "linear.action.set_status"}));
  // An untouched form has to be valid for its own schema. This doesn't make it ready to run: an
  // empty team still fails the separate settings check.
  for (const auto& t : types)
    EXPECT_TRUE(registry::validate_settings(t.config_schema, t.default_config).empty()) << t.type_id;
  // confirm, practice and retries aren't in the defaults written out in comment_type; they show
  // that the registry helpers added them.
  EXPECT_EQ(types[2].default_config, Json({{"issue", ""}, {"text", "{{summary}}"}, {"mention", "none"},
                                           {"confirm", true}, {"practice", false}, {"retries", 1}}));
  EXPECT_EQ(types[2].output_fields.size(), 7u);
  EXPECT_EQ(types[2].link_field, "url");
  EXPECT_EQ(types[6].config_schema["order"], Json({"task", "team", "status", "onlyForward", "confirm", "practice"}));
  for (int i : {3, 4, 5}) {
    // The intervals are strings, not numbers, so the comparisons use "30" and "60".
    const Json every = types[i].config_schema["properties"]["every"];
    EXPECT_EQ(every["enum"][0], "30") << types[i].type_id;
    EXPECT_EQ(types[i].default_config["every"], "60");
  }
  // catalog.cpp doesn't set this text or the next one. Both come from set_status_node_type, so a
  // change to the shared wording shows up here.
  EXPECT_EQ(types[6].description,
            "Moves an issue to the status you choose. Only forward unless you turn that off: an issue already "
            "there, or past it, is left alone. Nothing else about it changes. Asks you first.");
  EXPECT_EQ(types[6].config_schema["properties"]["onlyForward"]["description"],
            "On: an issue already at this status, or past it, is left where it is. Off: it can move back too.");
  // The team field appears only while the trigger watches a scope, not a single issue.
  EXPECT_EQ(types[3].config_schema["properties"]["team"]["x-showIf"], Json({{"target", "scope"}}));

  engine::TriggerWatchers watchers;
  add_linear_watchers(watchers);
  for (const char* id : {"linear.trigger.quiet", "linear.trigger.past_due", "linear.trigger.done"})
    EXPECT_NE(watchers.find(id), nullptr) << id;
}

// The third case leaves out the task altogether and still gets the message about pasting a link,
// so a missing task counts as an empty one. In the fourth, a project alone doesn't replace the
// team.
TEST(LinearCatalog, SettingsChecks) {
  struct Case {
    Json settings;
    std::vector<std::string> problems;
  } followups[] = {
      {{{"target", "one"}, {"task", "ENG-42"}}, {}},
      {{{"target", "one"}, {"task", "see ENG-42"}}, {"That isn't a Linear issue link or ID"}},
      {{{"target", "one"}}, {"Paste the link of the one to watch, or set Watch to every open one"}},
      {{{"target", "scope"}, {"project", "p1"}}, {"Choose a team"}},
      {{{"target", "scope"}, {"team", "t1"}}, {}},
  };
  for (const auto& c : followups) EXPECT_EQ(check_linear_followup_settings(c.settings), c.problems) << c.settings.dump();
  EXPECT_EQ(check_linear_set_status_settings({{"team", "*"}}),
            (std::vector<std::string>{"Choose a team", "Choose the status"}));
  EXPECT_TRUE(check_linear_set_status_settings({{"team", "t1"}, {"status", "s1"}}).empty());
}

// The file holds the catalog JSON after the finishing passes, and one line break.
TEST(LinearCatalog, MatchesTheGoldenFile) {
  namespace fs = std::filesystem;
  // Holds Linear's entries alone, so changes to other services' nodes don't affect the golden
  // file.
  registry::Registry r{{}, linear_catalog()};
  registry::apply_finishing_passes(r);
  const std::string actual = registry::registry_json_text(r) + "\n";
  TALVICK_EXPECT_GOLDEN("pipelines/nodes/linear/testdata/catalog.json", actual);
}

}  // namespace
}  // namespace talvick::pipelines::nodes::linear
