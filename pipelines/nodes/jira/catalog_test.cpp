/*
 * Pins the Jira entries of the pipeline catalog in two ways. The first test reads the entries in
 * memory and checks their ids and order, their defaults against their own schemas, and the setting
 * checks and watchers that go with them. The second builds a registry from the same entries, runs
 * the finishing passes and compares the resulting JSON with a stored file, or rewrites that file
 * when an environment variable asks for it.
 */
#include "pipelines/nodes/jira/catalog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pipelines/registry/catalog_json.h"
#include "pipelines/registry/passes.h"
#include "pipelines/registry/registry.h"
#include "pipelines/registry/validate.h"

namespace talvick::pipelines::nodes::jira {
namespace {

using core::Json;

TEST(JiraCatalog, EntriesAndChecks) {
  const auto types = jira_catalog();
  std::vector<std::string> ids;
  for (const auto& t : types) ids.emplace_back(t.type_id);
  // The order counts as well as the ids: the checks below pick entries by position, so types[2]
  // has to stay the comment action, types[5] the done trigger and types[6] the set-status action.
  EXPECT_EQ(ids, (std::vector<std::string>{"jira.provider", "jira.account", "jira.action.comment",
                                           "jira.trigger.quiet", "jira.trigger.past_due", "jira.trigger.done",
                                           "jira.action.set_status"}));
  for (const auto& t : types)
    EXPECT_TRUE(registry::validate_settings(t.config_schema, t.default_config).empty()) << t.type_id;
  EXPECT_EQ(types[2].default_config, Json({{"issue", ""}, {"text", "{{summary}}"}, {"mention", "none"},
                                           {"confirm", true}, {"practice", false}, {"retries", 1}}));
  EXPECT_EQ(types[2].output_fields.size(), 8u);
  EXPECT_EQ(types[6].config_schema["order"], Json({"task", "project", "status", "onlyForward", "confirm", "practice"}));
  EXPECT_FALSE(types[6].config_schema.contains("required"));
  EXPECT_EQ(types[5].name, "Issue done (Jira)");
  // Each case names the whole list of problems, and an empty list means the settings pass. "ABC-7"
  // passes but "see ABC-7" does not, so a key inside other text is not picked out.
  struct Case {
    Json settings;
    std::vector<std::string> problems;
  } checks[] = {
      {{{"target", "one"}, {"task", "ABC-7"}}, {}},
      {{{"target", "one"}, {"task", "see ABC-7"}}, {"That isn't a Jira issue link or key"}},
      {{{"target", "one"}}, {"Paste the link of the one to watch, or set Watch to every open one"}},
      {{{"project", "ABC"}, {"sprint", "12a"}}, {"Choose a project"}},
      {{{"project", "ABC"}, {"sprint", "active"}}, {}},
  };
  for (const auto& c : checks) EXPECT_EQ(jira_followup_check(c.settings), c.problems) << c.settings.dump();
  engine::TriggerWatchers watchers;
  add_jira_watchers(watchers);
  for (const char* id : {"jira.trigger.quiet", "jira.trigger.past_due", "jira.trigger.done"})
    EXPECT_NE(watchers.find(id), nullptr) << id;
  // Both problems are expected at once and in this order, so the check may not stop at the first.
  EXPECT_EQ(jira_set_status_check({{"project", "AB-C"}}),
            (std::vector<std::string>{"Choose a project", "Choose the status"}));
  EXPECT_TRUE(jira_set_status_check({{"project", " ABC "}, {"status", "3"}}).empty());
}

// After the finishing passes every Jira entry is hidden and the category is gone; the file holds
// the catalog JSON and one line break.
TEST(JiraCatalog, HiddenInTheGoldenFile) {
  namespace fs = std::filesystem;
  const fs::path golden = fs::path(TALVICK_SOURCE_DIR) / "pipelines/nodes/jira/testdata/catalog.json";
  registry::Registry r{registry::category_table(), jira_catalog()};
  registry::apply_finishing_passes(r);
  for (const auto& t : r.types) EXPECT_TRUE(t.hidden) << t.type_id;
  for (const auto& c : r.categories) EXPECT_NE(c.id, "jira");
  r.categories.clear();  // the shared table is not this family's to pin
  const std::string actual = registry::registry_json_text(r) + "\n";
  // Only the first character is looked at, so an unset or empty variable leaves the file alone and
  // the comparison runs.
  if (const char* update = std::getenv("TALVICK_UPDATE_GOLDEN"); update && *update == '1') {
    std::ofstream(golden, std::ios::binary | std::ios::trunc) << actual;
    GTEST_SKIP() << "wrote " << golden;
  }
  // Binary mode on both the write and the read keeps line breaks untouched, so the texts are
  // compared byte for byte.
  std::ifstream in(golden, std::ios::binary);
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str())
      << "If the change is intended, regenerate the file with TALVICK_UPDATE_GOLDEN=1 and review its diff.";
}

}  // namespace
}  // namespace talvick::pipelines::nodes::jira
