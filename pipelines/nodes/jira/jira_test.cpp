/*
 * Feeds literal JSON, settings and headers to the Jira parsing helpers and compares the results;
 * no host or account takes part, so nothing here reaches the network. The tables pin which input
 * wins when several could apply, and which malformed values are refused rather than repaired.
 * Refusal sentences are compared word for word, so rewording one in the code means changing it
 * here too.
 */
#include "pipelines/nodes/jira/jira.h"

#include <gtest/gtest.h>

namespace talvick::pipelines::nodes::jira {
namespace {

// The expected values read as ordered, position, id, name. A numeric category id beats the key:
// "indeterminate" alone gives position 1, but with id 2 it gives 0. Ids 2, 4 and 3 map to
// positions 0, 1 and 2, so the order isn't numeric. A negative or unknown id leaves the status
// unordered at position 0.
TEST(JiraStatus, CategoryDecidesTheOrder) {
  struct Case {
    const char* json;
    // Empty when the value can't be a status at all: it isn't an object, or its id isn't a string.
    // A missing or non-string name is milder, and the id stands in for it.
    std::optional<TrackerStatus> want;
  } cases[] = {
      {R"j({"id": "1", "name": "Open", "statusCategory": {"key": "new", "id": 2}})j",
       TrackerStatus{true, 0, "1", "Open"}},
      {R"j({"id": "3", "name": "Doing", "statusCategory": {"key": "indeterminate"}})j",
       TrackerStatus{true, 1, "3", "Doing"}},
      {R"j({"id": "3", "statusCategory": {"key": "indeterminate", "id": 2}})j",
       TrackerStatus{true, 0, "3", "3"}},
      {R"j({"id": "9", "name": "Shipped", "statusCategory": {"key": "done", "id": 4}})j",
       TrackerStatus{true, 1, "9", "Shipped"}},
      {R"j({"id": "9", "name": "x", "statusCategory": {"id": "3"}})j", TrackerStatus{true, 2, "9", "x"}},
      {R"j({"id": "9", "name": "x", "statusCategory": {"id": "+3"}})j", TrackerStatus{true, 2, "9", "x"}},
      {R"j({"id": "9", "name": "x", "statusCategory": {"id": "-3"}})j", TrackerStatus{false, 0, "9", "x"}},
      {R"j({"id": "9", "name": "x", "statusCategory": {"id": -3}})j", TrackerStatus{false, 0, "9", "x"}},
      {R"j({"id": "9", "name": "x", "statusCategory": {"key": "undefined", "id": 1}})j",
       TrackerStatus{false, 0, "9", "x"}},
      {R"j({"id": "9", "name": 5})j", TrackerStatus{false, 0, "9", "9"}},
      {R"j({"id": 9, "name": "x"})j", std::nullopt},
      {R"j("Open")j", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_jira_status(Json::parse(c.json)), c.want) << c.json;
}

// Statuses are listed per issue type, so one id can come up several times. Of the five entries
// below, the one without an id is dropped and the second "3" is skipped, which leaves three. The
// name "In Progress" stays and "In Progress (bug)" is lost.
TEST(JiraStatus, ProjectListKeepsFirstOccurrence) {
  const Json answer = Json::parse(R"j([
    {"name": "Task", "statuses": [
      {"id": "1", "name": "To Do", "statusCategory": {"key": "new", "name": "To Do"}},
      {"id": "3", "name": "In Progress", "statusCategory": {"key": "indeterminate", "name": "In Progress"}},
      {"name": "no id"}]},
    {"name": "Bug", "statuses": [
      {"id": "3", "name": "In Progress (bug)", "statusCategory": {"key": "indeterminate"}},
      {"id": "10001", "name": "Done", "statusCategory": {"key": "done"}}]}])j");
  const auto list = project_statuses_from_answer(answer);
  // ASSERT rather than EXPECT, because the indexing below would run past the end of a shorter
  // list.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].status.name, "To Do");
  EXPECT_EQ(list[0].category_name, "To Do");
  EXPECT_EQ(list[1].status.name, "In Progress");
  EXPECT_EQ(list[2].status.id, "10001");
  // A category without a name gives an empty string, not an error.
  EXPECT_EQ(list[2].category_name, "");
  // An answer that isn't an array yields an empty list.
  EXPECT_TRUE(project_statuses_from_answer(Json::object()).empty());
}

// The first transition leading to the status decides, even when its id is unusable. For "3" the
// numeric 21 comes back as the text "21" and "31" is not considered; for "5" the boolean id gives
// no result although "41" leads there too.
TEST(JiraStatus, FirstTransitionToTheStatusWins) {
  const Json answer = Json::parse(R"j({"transitions": [
    {"id": "11", "to": {"id": "1"}}, {"id": 21, "to": {"id": "3"}},
    {"id": "31", "to": {"id": "3"}}, {"id": true, "to": {"id": "5"}}, {"id": "41", "to": {"id": "5"}}]})j");
  EXPECT_EQ(transition_to_from_answer(answer, "3"), "21");
  EXPECT_EQ(transition_to_from_answer(answer, "1"), "11");
  EXPECT_EQ(transition_to_from_answer(answer, "5"), std::nullopt);
  EXPECT_EQ(transition_to_from_answer(answer, "7"), std::nullopt);
}

// Both settings are trimmed before they are checked. Sprint "*" and "none" add no clause, "active"
// becomes openSprints(), and a number is written without quotes. A project key that starts with a
// digit or holds a hyphen or a quote is refused, so it can't break out of the quoted JQL string.
TEST(JiraScope, ProjectAndSprintClauses) {
  struct Case {
    Json settings;
    std::string want;  // the JQL, or the refusal
  } cases[] = {
      {{{"project", "ENG"}}, "project = \"ENG\""},
      {{{"project", " MY_PROJ2 "}, {"sprint", "*"}}, "project = \"MY_PROJ2\""},
      {{{"project", "ENG"}, {"sprint", "none"}}, "project = \"ENG\""},
      {{{"project", "ENG"}, {"sprint", "active"}}, "project = \"ENG\" AND sprint in openSprints()"},
      {{{"project", "ENG"}, {"sprint", " 12345 "}}, "project = \"ENG\" AND sprint = 12345"},
      {{{"project", "ENG"}, {"sprint", "12a"}}, "Choose a sprint again in this trigger's settings."},
      {{{"project", "ENG"}, {"sprint", "1234567890123456789"}},
       "Choose a sprint again in this trigger's settings."},
      {{{"project", "2PROJ"}}, "Choose a project in this trigger's settings."},
      {{{"project", "AB-C"}}, "Choose a project in this trigger's settings."},
      {{{"project", "EN\"G"}}, "Choose a project in this trigger's settings."},
      {{{"project", ""}}, "Choose a project in this trigger's settings."},
      {Json::object(), "Choose a project in this trigger's settings."},
  };
  for (const auto& c : cases) {
    auto got = jira_scope_jql(c.settings);
    if (got) {
      EXPECT_EQ(*got, c.want) << c.settings.dump();
    } else {
      // The same column holds the refusal, so a row that fails when it should succeed shows up
      // here as a text mismatch.
      EXPECT_EQ(got.error().message, c.want) << c.settings.dump();
      EXPECT_EQ(got.error().status, 400);
    }
  }
}

// Case is ignored, the curly and the straight apostrophe count alike, and longer names such as
// "Duplicate of another" match. "Won't fix" is deliberately in the second list: it doesn't count
// as cancelled.
TEST(JiraStatus, CancelledNames) {
  for (const char* name : {"Cancelled", "Canceled", "Won’t Do", "WON'T DO", "Declined",
                           "Duplicate of another", "CANCELLATION"})
    EXPECT_TRUE(is_cancelled_status(name)) << name;
  for (const char* name : {"Done", "Closed", "Won't fix", "Resolved", ""})
    EXPECT_FALSE(is_cancelled_status(name)) << name;
}

// The setting comes before anything in the input. A setting that can't be read is an error and
// doesn't fall back to the input, so a typing mistake can't send the step to another issue. Keys
// come back in upper case: "abc-7" becomes ABC-7.
TEST(JiraIssue, SourcesInOrder) {
  const Json push = {{"service", "github"},
                     {"task", {{"tool", "jira"}, {"id", "ABC-5"},
                               {"link", "https://acme.atlassian.net/browse/ABC-5"}}}};
  const Json from_jira = {{"service", "jira"}, {"issue", {{"key", "abc-7"}}}};
  const Json followup = {{"change", "done"}, {"key", "ABC-3"}, {"link", "https://acme.atlassian.net/browse/ABC-3"}};
  struct Case {
    Json settings;
    Json input;
    // Holds the expected reference, or the exact refusal sentence.
    std::variant<JiraIssueRef, std::string> want;
  } cases[] = {
      {Json::object(), push, JiraIssueRef{"ABC-5", "acme.atlassian.net"}},
      {{{"task", "ABC-9"}}, from_jira, JiraIssueRef{"ABC-9", std::nullopt}},
      {Json::object(), from_jira, JiraIssueRef{"ABC-7", std::nullopt}},
      {{{"task", "x/../../databases/1"}}, from_jira,
       "“x/../../databases/1” isn't a Jira issue link or key (such as ABC-123)."},
      {{{"task", "ABC-1?x=1"}}, from_jira,
       "“ABC-1?x=1” isn't a Jira issue link or key (such as ABC-123)."},
      {Json::object(), Json::object(),
       "There's no Jira issue here. Paste the issue's link or key (such as ABC-123) in Issue."},
      // A follow-up's item: its link, when it is a Jira issue's.
      {Json::object(), followup, JiraIssueRef{"ABC-3", "acme.atlassian.net"}},
      {{{"task", "ABC-9"}}, followup, JiraIssueRef{"ABC-9", std::nullopt}},
      {Json::object(), Json{{"change", "done"}, {"key", "ABC-3"}, {"link", "https://example.com/ABC-3"}},
       "There's no Jira issue here. Paste the issue's link or key (such as ABC-123) in Issue."},
  };
  for (const auto& c : cases) {
    auto got = find_jira_issue(c.settings, "task", c.input);
    if (auto* ref = std::get_if<JiraIssueRef>(&c.want)) {
      // Stops the test before a failed result is dereferenced, which std::expected leaves
      // undefined.
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *ref);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, std::get<std::string>(c.want));
    }
  }
}

// The doubled scheme is stripped and the host lowercased. The header is looked up by its lowercase
// name, so the mixed-case spelling finds nothing.
TEST(JiraSite, AnswerHeaderNamesTheSite) {
  EXPECT_EQ(jira_site_of_answer({{"content-type", "x"}, {"x-talvick-jira-site", "https://https://ACME.atlassian.net"}}),
            "acme.atlassian.net");
  EXPECT_EQ(jira_site_of_answer({{"X-Talvick-Jira-Site", "https://a.atlassian.net"}}), std::nullopt);
}

}  // namespace
}  // namespace talvick::pipelines::nodes::jira
