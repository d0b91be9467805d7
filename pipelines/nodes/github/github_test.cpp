/*
 * Pins down how the GitHub nodes read settings and incoming items, what their catalog contains,
 * and how listings are requested, filtered and ordered. The reference and item tests pass small
 * JSON values straight to the helpers and compare exact results, including user-visible messages,
 * so a wording change breaks them. The catalog tests build the type list afresh and then address
 * it by position, which ties those checks to the order of the list. One test serializes the whole
 * finished catalog and compares it with a golden file, catching changes that the targeted checks
 * miss.
 */
#include "pipelines/nodes/github/github.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pipelines/engine/schedule.h"
#include "pipelines/nodes/github/catalog.h"
#include "pipelines/nodes/github/items.h"
#include "pipelines/registry/catalog_json.h"
#include "pipelines/registry/passes.h"
#include "pipelines/registry/validate.h"
#include "tests/support/golden.h"

namespace talvick::pipelines::nodes::github {
namespace {

namespace fs = std::filesystem;

// The path starts from the source directory macro, so test data is read from the source tree.
// Parsing throws if the file can't be opened or isn't valid JSON, which fails the calling test.
Json read_cases(const char* name) {
  std::ifstream in(fs::path(TALVICK_SOURCE_DIR) / "pipelines/nodes/github/testdata" / name);
  return Json::parse(in);
}

TEST(GitHubReferences, IssueNumbersFromTheSettingOrTheItemBefore) {
  const Json cases = read_cases("issue_numbers.json");
  for (const Json& c : cases) {
    // A case may leave out "input", which then becomes null, as when no item came before.
    // "setting" has no such default and must be present in every case.
    const Json input = c.value("input", Json());
    const auto number = issue_number_from_settings_or_input({{"number", c["setting"]}}, input);
    SCOPED_TRACE(c.dump());
    // Having a "number" key marks a case that should succeed; a case without one must carry
    // "error" instead.
    if (c.contains("number")) {
      ASSERT_TRUE(number) << number.error().message;
      EXPECT_EQ(*number, c["number"].get<std::uint64_t>());
    } else {
      ASSERT_FALSE(number);
      EXPECT_FALSE(number.error().retryable);
      // "none" in the data is shorthand for the long message about no issue being found; any other
      // value is compared word for word.
      EXPECT_EQ(number.error().message,
                c["error"] == "none" ? "There's no GitHub issue here. Give its number in the settings, or connect "
                                       "this after a GitHub trigger."
                                     : c["error"].get<std::string>());
    }
  }
}

TEST(GitHubReferences, RepositoryFromTheSettingOrTheItemBefore) {
  // The placeholder finds no repo in the item and fills in as blank, and there is no repo to fall
  // back on, so the message quotes an empty name.
  EXPECT_EQ(repo_from_settings_or_input({{"repo", "{{repo}}"}}, {{"other", 1}}).error().message,
            "“” isn't a repository. Write it as owner/name, such as octocat/hello-world.");
  // A setting that fills in as blank gives way to the item's repo, while the next check shows that
  // a filled setting wins over it.
  EXPECT_EQ(repo_from_settings_or_input({{"repo", "{{missing}}"}}, {{"repo", "acme/web"}}).value(), "acme/web");
  EXPECT_EQ(repo_from_settings_or_input({{"repo", "acme/api"}}, {{"repo", "acme/web"}}).value(), "acme/api");
  EXPECT_EQ(repo_from_settings_or_input({}, {{"repo", "https://github.com/a/b/pull/3"}}).value(), "a/b");
}

TEST(GitHubReferences, IssueItemsTextsAndLabels) {
  // The pull_request key counts by its presence, even when null. Labels that aren't objects, or
  // whose name isn't a string, are skipped, and a draft value that isn't a boolean reads as false.
  const Json pull = issue_to_item({{"id", 1}, {"number", 7}, {"pull_request", nullptr}, {"user", {{"login", "zir"}}},
                                   {"labels", {{{"name", "bug"}}, "stray", {{"name", 3}}, {{"name", "ui"}}}},
                                   {"draft", "yes"}},
                                  "acme/web");
  EXPECT_EQ(pull["pullRequest"], true);
  EXPECT_EQ(pull["labels"], Json({"bug", "ui"}));
  EXPECT_EQ(pull["draft"], false);
  EXPECT_EQ(pull["author"], "zir");
  EXPECT_EQ(pull["body"], "");
  EXPECT_EQ(pull["url"], nullptr);
  EXPECT_EQ(issue_to_item({{"merged_at", nullptr}}, "a/b")["pullRequest"], true);
  // Input that isn't an object still yields the full set of 15 fields, so later steps can rely on
  // the item's shape.
  const Json odd = issue_to_item(Json::array(), "a/b");
  EXPECT_EQ(odd["repo"], "a/b");
  EXPECT_EQ(odd["pullRequest"], false);
  EXPECT_EQ(odd["service"], "github");
  EXPECT_EQ(odd.size(), 15u);

  // This is 20,001 characters but 20,003 bytes, since each é takes two. The clipped text keeps
  // 19,999 x's and one whole é, 20,000 characters, before the cut marker, so a character is never
  // split here.
  const std::string long_text = std::string(19'999, 'x') + "éé";
  EXPECT_EQ(clip_long_text(std::string(20'000, 'x')), std::string(20'000, 'x'));
  EXPECT_EQ(clip_long_text(long_text), std::string(19'999, 'x') + "é\n[… cut]");

  // Blank names are dropped but repeats are kept. The checks below cover the caps: 25 names become
  // 20, and a 60-letter name becomes 50.
  EXPECT_EQ(split_label_names("bug, , triage ,bug"), (std::vector<std::string>{"bug", "triage", "bug"}));
  std::string many;
  for (int i = 0; i < 25; ++i) many += "l" + std::to_string(i) + ",";
  EXPECT_EQ(split_label_names(many).size(), 20u);
  EXPECT_EQ(split_label_names(std::string(60, 'a')), (std::vector<std::string>{std::string(50, 'a')}));

  struct Case {
    Json settings;
    std::vector<std::string> problems;
  } checks[] = {{Json::object(), {"Repository is empty"}},
                {{{"repo", "   "}}, {"Repository is empty"}},
                {{{"repo", 5}}, {"Repository is empty"}},
                {{{"repo", "acme"}}, {"“acme” isn't a repository. Write it as owner/name, such as octocat/hello-world."}},
                {{{"repo", "acme/web"}}, {}}};
  for (const auto& c : checks) EXPECT_EQ(check_repo_setting(c.settings), c.problems) << c.settings.dump();
}

TEST(GitHubCatalog, TypesInOrderWithTheirSettings) {
  const auto types = github_catalog();
  std::vector<std::string> ids;
  for (const auto& t : types) ids.emplace_back(t.type_id);
  // The numeric indexes below depend on this order: 2 to 5 are triggers and 6 to 9 are actions.
  // Inserting a type means renumbering them.
  EXPECT_EQ(ids, (std::vector<std::string>{"github.provider", "github.account", "github.trigger.new_issue",
                                           "github.trigger.new_pull_request", "github.trigger.new_release",
                                           "github.trigger.new_push", "github.action.create_issue", "github.action.comment",
                                           "github.action.add_labels", "github.action.close_issue"}));
  for (const auto& t : types)
    EXPECT_TRUE(registry::validate_settings(t.config_schema, t.default_config).empty()) << t.type_id;
  EXPECT_EQ(types[6].default_config, Json({{"repo", ""}, {"title", ""}, {"body", ""}, {"labels", ""},
                                           {"confirm", true}, {"practice", false}, {"retries", 0}}));
  EXPECT_EQ(types[8].config_schema["order"], Json({"repo", "number", "labels", "retries"}));
  EXPECT_EQ(types[9].config_schema["order"], Json({"repo", "number", "reason", "retries"}));
  EXPECT_EQ(types[9].config_schema["required"], Json({"reason"}));
  EXPECT_EQ(types[9].default_config["reason"], "completed");
  EXPECT_EQ(types[4].config_schema["order"], Json({"repo", "titleContains", "every"}));
  // The release trigger's defaults hold a label that its schema doesn't declare, so the validation
  // above has to accept undeclared keys.
  EXPECT_FALSE(types[4].config_schema["properties"].contains("label"));
  EXPECT_EQ(types[4].default_config["label"], "");
  EXPECT_EQ(types[4].output_fields.size(), 13u);
  EXPECT_EQ(types[2].output_fields.size(), 16u);
  for (int i : {2, 3, 4}) {
    EXPECT_EQ(types[i].default_config["every"], "5");
    EXPECT_EQ(types[i].check_fn(Json{{"repo", ""}}), (std::vector<std::string>{"Repository is empty"}));
    // An assertion rather than an expectation, because the next line dereferences check_schedule.
    // The default "5" gives 5 × 60,000 = 300,000.
    ASSERT_TRUE(types[i].check_schedule);
    EXPECT_EQ(types[i].check_schedule->interval(types[i].default_config), 300'000u);
  }
  EXPECT_EQ(types[6].link_field, "url");
  EXPECT_EQ(types[7].link_field, "url");
  EXPECT_FALSE(types[8].link_field);
  const auto& push = types[5];
  EXPECT_EQ(push.config_schema["order"].size(), 12u);
  EXPECT_EQ(push.default_config["firstDays"], "0");
  EXPECT_EQ(push.output_fields.size(), 21u);
  EXPECT_TRUE(push.runs_again && push.private_by_default);
  // Counts characters rather than bytes by skipping UTF-8 continuation bytes, which have the form
  // 10xxxxxx; a two-byte é counts once. Editing the description means updating the total.
  EXPECT_EQ(std::count_if(push.description.begin(), push.description.end(),
                          [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }),
            472);
  EXPECT_EQ(types[0].provider, "github");
  EXPECT_FALSE(types[6].provider);

  engine::TriggerWatchers watchers;
  add_github_watchers(watchers);
  // Each trigger type needs a watcher registered under the same id, so a new trigger has to be
  // added in both places.
  for (int i : {2, 3, 4, 5}) EXPECT_NE(watchers.find(types[i].type_id), nullptr) << types[i].type_id;
}

TEST(GitHubCatalog, MatchesTheGoldenFile) {
  registry::Registry r{{}, github_catalog()};
  // The passes run before serialization, so the golden text reflects the finished registry and not
  // the raw catalog. The newline added below is part of the compared text.
  registry::apply_finishing_passes(r);
  const std::string actual = registry::registry_json_text(r) + "\n";
  TALVICK_EXPECT_GOLDEN("pipelines/nodes/github/testdata/catalog.json", actual);
}

TEST(GitHubItems, ListingRequestsAndWhatCounts) {
  const auto issues = github_items_request(GitHubItemKind::Issue, "acme/web");
  EXPECT_TRUE(issues.path.ends_with("/repos/acme/web/issues"));
  EXPECT_EQ(issues.query, (engine::Pairs{{"per_page", "30"}, {"state", "all"}, {"sort", "created"}, {"direction", "desc"}}));
  EXPECT_EQ(github_items_request(GitHubItemKind::Release, "a/b").query, (engine::Pairs{{"per_page", "30"}}));
  // A null pull_request still marks a pull request, so the same entry is dropped from issues and
  // kept for pull requests.
  EXPECT_FALSE(github_item_listed(GitHubItemKind::Issue, {{"pull_request", nullptr}}));
  EXPECT_TRUE(github_item_listed(GitHubItemKind::PullRequest, {{"pull_request", nullptr}}));
  EXPECT_FALSE(github_item_listed(GitHubItemKind::Release, {{"draft", true}}));
  // Only a boolean true hides a draft release in these checks; the string "true" doesn't.
  EXPECT_TRUE(github_item_listed(GitHubItemKind::Release, {{"draft", "true"}}));
  EXPECT_TRUE(github_item_listed(GitHubItemKind::Issue, 5));
  // Matching ignores case and looks at name as well as title, but a match in tag_name alone isn't
  // enough.
  EXPECT_TRUE(github_item_passes_settings({{"titleContains", "LOGIN"}}, {{"title", "Login form"}}));
  EXPECT_TRUE(github_item_passes_settings({{"titleContains", "v2"}}, {{"name", "V2 launch"}}));
  EXPECT_FALSE(github_item_passes_settings({{"titleContains", "x"}}, {{"tag_name", "x"}}));
  // Keys compare as signed numbers: -3 sorts before 1, whereas an unsigned conversion would turn
  // it into a huge value.
  EXPECT_TRUE(github_item_key_less(GitHubItemKind::Issue, {{"number", -3}}, {{"number", 1}}));
  EXPECT_FALSE(github_item_key_less(GitHubItemKind::Release, {{"id", 2.5}}, {{"number", 1}}));
}

}  // namespace
}  // namespace talvick::pipelines::nodes::github
