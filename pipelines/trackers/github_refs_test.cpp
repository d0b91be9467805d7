/*
 * Checks how repository references are read, how trackers are worded and how long a hold lasts.
 * Repository cases live in a data file, while the other two tests carry their values inline.
 */
#include "pipelines/trackers/github_refs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "core/json.h"

namespace talvick::pipelines::trackers {
namespace {

// The path starts from the source directory given by the build, so the test doesn't depend on the
// working directory.
core::Json read_cases(const char* name) {
  std::ifstream in(std::filesystem::path(TALVICK_SOURCE_DIR) / "pipelines/trackers/testdata" / name);
  return core::Json::parse(in);
}

TEST(GitHubRepo, ReadsTheCasesOfItsDataFile) {
  const core::Json cases = read_cases("github_repos.json");
  // Guards against a data file cut short, with which the loop would pass after checking little or
  // nothing.
  ASSERT_GT(cases.size(), 20u);
  for (const auto& c : cases) {
    const std::string text = c["text"];
    const auto repo = parse_github_repo(text);
    // A case with "repo" must parse; any other must fail with exactly its "error" text.
    if (c.contains("repo")) {
      ASSERT_TRUE(repo) << text << ": " << repo.error();
      EXPECT_EQ(*repo, c["repo"].get<std::string>()) << text;
    } else {
      ASSERT_FALSE(repo) << text << " read as " << *repo;
      EXPECT_EQ(repo.error(), c["error"].get<std::string>()) << text;
    }
  }
}

TEST(TrackerNouns, EveryTrackerAndTheFallback) {
  EXPECT_EQ(tracker_nouns("trello"), (TrackerNouns{"Trello", "card", "Card"}));
  EXPECT_EQ(tracker_nouns("jira"), (TrackerNouns{"Jira", "issue", "Issue"}));
  EXPECT_EQ(tracker_nouns("todoist"), (TrackerNouns{"Todoist", "task", "Task"}));
  EXPECT_EQ(tracker_nouns("Asana"), (TrackerNouns{"Notion", "page", "Page"}));  // names compare exactly
}

TEST(HoldEnd, ClampsToOneSecondAndADayAndSaturates) {
  constexpr std::int64_t now = 1'000'000;
  EXPECT_EQ(hold_end(now, std::nullopt), now + 60'000);
  EXPECT_EQ(hold_end(now, 0), now + 1'000);
  EXPECT_EQ(hold_end(now, 600'000), now + 600'000);
  EXPECT_EQ(hold_end(now, 3ull * 86'400'000), now + 86'400'000);
  // The cap has to apply before the conversion to a signed number, or this value would turn
  // negative.
  EXPECT_EQ(hold_end(now, std::numeric_limits<std::uint64_t>::max()), now + 86'400'000);
  const std::int64_t end = std::numeric_limits<std::int64_t>::max();
  // Adding 5,000 to a time 10 short of the maximum would overflow, so the result stays at the
  // maximum.
  EXPECT_EQ(hold_end(end - 10, 5'000), end);
}

}  // namespace
}  // namespace talvick::pipelines::trackers
