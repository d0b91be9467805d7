/*
 * Runs the push helpers against tables of cases, some read from JSON files in the source tree and
 * some written inline. A failing case names itself in the message, so one loop can cover many. The
 * build has to define TALVICK_SOURCE_DIR, because the files are opened at run time.
 */
#include "pipelines/nodes/github/push_parts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace talvick::pipelines::nodes::github {
namespace {

// A file that can't be opened makes the parse throw, so a lost table fails its test instead of
// passing with no cases.
Json read_cases(const char* name) {
  std::ifstream in(std::filesystem::path(TALVICK_SOURCE_DIR) / "pipelines/nodes/github/testdata" / name);
  return Json::parse(in);
}

TEST(PushParts, LockAndGeneratedFiles) {
  for (const Json& c : read_cases("lock_or_generated.json"))
    EXPECT_EQ(is_lock_or_generated(c["path"].get<std::string>()), c["left_out"].get<bool>()) << c["path"];
}

TEST(PushParts, CodeChangesTextAndFilesSummary) {
  for (const Json& c : read_cases("code_changes.json")) {
    // Ties a failure of either check below to the name of its case.
    SCOPED_TRACE(c["name"].get<std::string>());
    const std::vector<Json> files = c["files"].get<std::vector<Json>>();
    EXPECT_EQ(code_changes_text(files), c["text"].get<std::string>());
    EXPECT_EQ(summarize_files(files), c["summary"]);
  }
}

TEST(PushParts, WhichActivityEntriesAreWanted) {
  for (const Json& c : read_cases("push_wanted.json"))
    EXPECT_EQ(push_wanted(c["settings"], c["entry"], c["watched"].get<std::string>()), c["wanted"].get<bool>())
        << c["name"];
  // A full entry: the login becomes `pusher`, the timestamp becomes `at`, and `forced` follows
  // from the kind.
  const Json forced = push_from_activity({{"activity_type", "force_push"}, {"actor", {{"login", "zir"}}},
                                          {"before", "a"}, {"after", "b"}, {"timestamp", "t"}});
  EXPECT_EQ(forced, Json({{"pusher", "zir"}, {"at", "t"}, {"before", "a"}, {"after", "b"}, {"forced", true},
                          {"kind", "force_push"}}));
  // With nothing in the entry, the copied members are null, while `forced` and `kind` still get
  // their defaults.
  EXPECT_EQ(push_from_activity(Json::object()),
            Json({{"pusher", nullptr}, {"at", nullptr}, {"before", nullptr}, {"after", nullptr}, {"forced", false},
                  {"kind", "push"}}));
}

TEST(PushParts, BareIssueKeysOfKnownPrefixesOnly) {
  const std::vector<std::string> abc = {"ABC"};
  for (const Json& c : read_cases("issue_keys.json"))
    EXPECT_EQ(bare_issue_keys(c["word"].get<std::string>(), abc), c["keys"].get<std::vector<std::string>>())
        << c["word"];
  // "UTF-8" has the shape of an issue key, so only the list of known prefixes tells the two apart.
  // With no prefixes even "ABC-1" gives nothing.
  EXPECT_EQ(bare_issue_keys("UTF-8", {"UTF"}), (std::vector<std::string>{"UTF-8"}));
  EXPECT_TRUE(bare_issue_keys("ABC-1", {}).empty());
}

TEST(PushParts, SettingsRecord) {
  // The message quotes the setting, which is empty here.
  EXPECT_EQ(read_push_settings(Json::object()).error(),
            "“” isn't a repository. Write it as owner/name, such as octocat/hello-world.");
  const auto defaults = read_push_settings({{"repo", "acme/web"}});
  ASSERT_TRUE(defaults);
  EXPECT_TRUE(defaults->force_pushes && defaults->pr_merges && defaults->skip_bots && defaults->skip_merge_commits &&
              defaults->step_has_task);
  EXPECT_FALSE(defaults->per_push || defaults->include_code);
  EXPECT_FALSE(defaults->tracker);
  // White space goes first and the ref prefix second, repeatedly; a wildcard stays as written.
  struct Branch {
    const char* setting;
    const char* branch;
  } branches[] = {{"  refs/heads/main ", "main"}, {"refs/heads/refs/heads/main", "main"}, {"refs/heads/", ""},
                  {"release/*", "release/*"}};
  for (const auto& b : branches)
    EXPECT_EQ(read_push_settings({{"repo", "a/b"}, {"branch", b.setting}})->branch, b.branch) << b.setting;
  // Only text made of digits with an optional sign counts. "3 " fails on its space, the number 3
  // on its type, and the last value on its size; "30" is cut to 7.
  struct Days {
    Json value;
    int days;
  } days[] = {{"0", 0}, {"1", 1}, {"+3", 3}, {"7", 7}, {"30", 7}, {"-2", 0}, {"3 ", 0}, {"", 0}, {3, 0},
              {"99999999999999999999", 0}};
  for (const auto& d : days)
    EXPECT_EQ(read_push_settings({{"repo", "a/b"}, {"firstDays", d.value}})->first_days, d.days) << d.value;
  EXPECT_FALSE(read_push_settings({{"repo", "a/b"}, {"taskLinks", "Jira"}})->tracker);
  EXPECT_EQ(read_push_settings({{"repo", "a/b"}, {"taskLinks", "jira"}})->tracker, "jira");
  // The text "false" isn't a boolean, so the default stays on.
  EXPECT_TRUE(read_push_settings({{"repo", "a/b"}, {"forcePushes", "false"}})->force_pushes);
  EXPECT_FALSE(read_push_settings({{"repo", "a/b"}, {"_taskAccount", "j1"}, {"linksOnly", true}})->task_account);
  // Here linksOnly is text and not the boolean true, so the account is kept, unlike in the check
  // above.
  EXPECT_EQ(read_push_settings({{"repo", "a/b"}, {"_taskAccount", "j1"}, {"linksOnly", "true"}})->task_account, "j1");
}

// The accepted cases show that slashes stay while the other characters are encoded. The refused
// ones cover dots, empty segments, control characters and the three signs a branch can't have
// here.
TEST(PushParts, BranchesEnterPathsOneSegmentAtATime) {
  struct Case {
    const char* branch;
    std::optional<std::string> path;
  } cases[] = {{"main", "main"},           {"release/1.2", "release/1.2"}, {"feat/ä b", "feat/%C3%A4%20b"},
               {"a%2Fb", "a%252Fb"},       {"../x", std::nullopt},        {"a/../x", std::nullopt},
               {"a..b", std::nullopt},     {"a//b", std::nullopt},        {"", std::nullopt},
               {"x?y", std::nullopt},      {"x#y", std::nullopt},         {"x*", std::nullopt},
               {"tab\tx", std::nullopt},   {"/lead", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(branch_path(c.branch), c.path) << c.branch;
  EXPECT_TRUE(is_commit_sha("0123456789abcdef0123456789ABCDEF01234567"));
  // One digit short, then the right length with a wrong last letter, then text that would change
  // the path.
  EXPECT_FALSE(is_commit_sha("0123456789abcdef0123456789abcdef0123456"));
  EXPECT_FALSE(is_commit_sha("0123456789abcdef0123456789abcdef0123456g"));
  EXPECT_FALSE(is_commit_sha("main...feature/../../../user"));
}

}  // namespace
}  // namespace talvick::pipelines::nodes::github
