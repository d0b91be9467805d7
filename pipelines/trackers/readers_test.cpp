/*
 * Runs the readers over tables of literal inputs, where a row pairs a text or a piece of JSON with
 * the exact result wanted and nullopt stands for a refusal. The key reader is pinned first, then
 * the Linear and Jira readers that also take links, and between them the choice of a step's issue
 * among push, setting and input. Rows share no state, so a new case is one more row. Near misses
 * of accepted forms, such as another port or a host with a longer ending, hold the limits in
 * place, so loosening a reader should turn a row red.
 */
#include "pipelines/trackers/readers.h"

#include <gtest/gtest.h>

namespace talvick::pipelines::trackers {
namespace {

using core::Json;

// Both length limits are tested from each side: 18 digits pass and 19 fail, a prefix of 255 passes
// and one of 256 fails. The spaced rows fail because this reader leaves trimming to its callers.
// The row starting with a two-byte UTF-8 letter shows that only ASCII letters count; its literal
// is split in two because "B" would otherwise be read as another hex digit of the escape.
TEST(IssueKey, ReadsKeysAndRefusesTheRest) {
  // One "A" and 254 more letters make 255, the longest prefix accepted; the next line adds the one
  // letter too many.
  const std::string prefix255 = "A" + std::string(254, 'b');
  const std::string prefix256 = "A" + std::string(255, 'b');
  struct Case {
    std::string text;
    std::optional<std::string> key;
  } cases[] = {
      {"eng-42", "ENG-42"},
      {"A_1-7", "A_1-7"},
      {"ENG-123456789012345678", "ENG-123456789012345678"},  // 18 digits
      {"ENG-1234567890123456789", std::nullopt},             // 19 digits
      {"ENG-042", std::nullopt},
      {"ENG-0", std::nullopt},
      {"1AB-3", std::nullopt},
      {"_A-3", std::nullopt},
      {"-3", std::nullopt},
      {"AB-", std::nullopt},
      {"AB-1-2", std::nullopt},
      {"AB-12a", std::nullopt},
      {" AB-1", std::nullopt},
      {"AB-1 ", std::nullopt},
      {"\xC3\x84" "B-1", std::nullopt},
      {"AB", std::nullopt},
      {prefix255 + "-1", "A" + std::string(254, 'B') + "-1"},
      {prefix256 + "-1", std::nullopt},
  };
  // The streamed text names the row that failed, as every row reports from this same line.
  for (const auto& c : cases) EXPECT_EQ(parse_issue_key(c.text), c.key) << c.text;
}

TEST(LinearIssueRefReader, KeysAndLinks) {
  struct Case {
    std::string text;
    // A bare key says nothing of its workspace, so those rows expect nullopt there, while link
    // rows must fill it.
    std::optional<LinearIssueRef> ref;
  } cases[] = {
      {"eng-12", LinearIssueRef{"ENG-12", std::nullopt}},
      {"  ENG-12 \n", LinearIssueRef{"ENG-12", std::nullopt}},
      {"https://linear.app/acme/issue/ENG-7/fix-the-login", LinearIssueRef{"ENG-7", "acme"}},
      {"linear.app/acme/issue/ENG-7", LinearIssueRef{"ENG-7", "acme"}},
      {"https://linear.app/Acme/issue/eng-7?x=1#c", LinearIssueRef{"ENG-7", "acme"}},
      {"https://linear.app:443/acme/issue/ENG-7", LinearIssueRef{"ENG-7", "acme"}},
      {"https://LINEAR.app/acme/issue/ENG-7", LinearIssueRef{"ENG-7", "acme"}},
      {"http://linear.app/acme/issue/ENG-7", std::nullopt},
      {"https://linear.example/acme/issue/ENG-7", std::nullopt},
      {"https://www.linear.app/acme/issue/ENG-7", std::nullopt},
      {"https://linear.app:8443/acme/issue/ENG-7", std::nullopt},
      {"https://me@linear.app/acme/issue/ENG-7", std::nullopt},
      {"https://linear.app/acme/project/ENG-7", std::nullopt},
      {"https://linear.app/acme/issue/ENG-012", std::nullopt},
      {"https://linear.app//issue/ENG-7", std::nullopt},
      {"https://linear.app/acme/issue", std::nullopt},
      {"not a link", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_linear_issue_ref(c.text), c.ref) << c.text;
}

// The rows fix the precedence: a push's Linear task beats the setting, the setting beats the
// input's own issue, and an input's link serves when the setting comes out blank. A setting that
// has text but isn't an issue stops with an error quoting it, and doesn't fall through to the
// input.
TEST(LinearIssueFromInput, SourcesInOrder) {
  // The link and the ID agree on ENG-5, so the workspace "acme" can be taken from the link.
  const Json push = {{"service", "github"},
                     {"task", {{"tool", "linear"}, {"id", "ENG-5"},
                               {"link", "https://linear.app/acme/issue/ENG-5/x"}}}};
  // The link names ENG-6 but the ID is ENG-5. The ID wins and the workspace is dropped, since it
  // belongs to a link for another issue.
  const Json push_other_link = {{"service", "github"},
                                {"task", {{"tool", "linear"}, {"id", "ENG-5"},
                                          {"link", "https://linear.app/acme/issue/ENG-6"}}}};
  // A push linked to a Jira task is no source for a Linear step, even though "ENG-5" would parse
  // as a Linear key; the setting's ENG-8 is used instead.
  const Json push_for_jira = {{"service", "github"},
                              {"task", {{"tool", "jira"}, {"id", "ENG-5"}}}};
  // Service names are compared exactly, so "GitHub" isn't "github" and the linked task is passed
  // over.
  const Json push_other_case = {{"service", "GitHub"},
                                {"task", {{"tool", "linear"}, {"id", "ENG-5"}}}};
  // Holds two keys so a row can tell its source: "{{k}}" in the setting gives ENG-9, while a blank
  // setting falls back to the issue's own eng-7, in upper case.
  const Json from_linear = {{"service", "linear"}, {"issue", {{"key", "eng-7"}}}, {"k", "ENG-9"}};
  // The field is unknown and has spaces around it, so the rendered setting is only white space and
  // must count as empty, not as a bad value to quote.
  const Json blank = {{"task", " {{nothing}} "}};
  const Json followup = {{"id", "i-1"}, {"change", "quiet"}, {"link", "https://linear.app/acme/issue/ENG-1/fix-login"}};
  struct Case {
    Json settings;
    Json input;
    // Either the issue expected or the full error message expected.
    std::variant<LinearIssueRef, std::string> want;
  } cases[] = {
      {Json::object(), push, LinearIssueRef{"ENG-5", "acme"}},
      {Json::object(), push_other_link, LinearIssueRef{"ENG-5", std::nullopt}},
      {{{"task", "ENG-8"}}, push, LinearIssueRef{"ENG-5", "acme"}},
      {{{"task", "ENG-8"}}, push_for_jira, LinearIssueRef{"ENG-8", std::nullopt}},
      {Json::object(), push_other_case,
       "There's no Linear issue here. Paste the issue's link or ID (such as ENG-123) in Issue."},
      {{{"task", "{{k}}"}}, from_linear, LinearIssueRef{"ENG-9", std::nullopt}},
      {blank, from_linear, LinearIssueRef{"ENG-7", std::nullopt}},
      {{{"task", "nope"}}, from_linear, "“nope” isn't a Linear issue link or ID (such as ENG-123)."},
      {{{"task", std::string(200, 'x')}}, Json::object(),
       "“" + std::string(80, 'x') + "…” isn't a Linear issue link or ID (such as ENG-123)."},
      {{{"task", 5}}, Json{{"service", "jira"}, {"issue", {{"key", "ENG-7"}}}},
       "There's no Linear issue here. Paste the issue's link or ID (such as ENG-123) in Issue."},
      // A follow-up's item: its link, when it is a Linear issue's.
      {blank, followup, LinearIssueRef{"ENG-1", "acme"}},
      {{{"task", "ENG-4"}}, followup, LinearIssueRef{"ENG-4", std::nullopt}},
      {blank, Json{{"change", "quiet"}, {"link", "https://github.com/acme/app/issues/1"}},
       "There's no Linear issue here. Paste the issue's link or ID (such as ENG-123) in Issue."},
  };
  for (const auto& c : cases) {
    auto got = linear_issue_from_input(c.settings, "task", c.input);
    if (auto* ref = std::get_if<LinearIssueRef>(&c.want)) {
      // The ASSERT forms leave the test at once, which keeps the lines below from reading a value
      // or an error that isn't there; later rows then don't run.
      ASSERT_TRUE(got) << c.settings.dump() << " " << got.error().message;
      EXPECT_EQ(*got, *ref) << c.input.dump();
    } else {
      ASSERT_FALSE(got) << c.settings.dump();
      EXPECT_EQ(got.error().message, std::get<std::string>(c.want));
      // The same settings and input would fail the same way again, so a retry can't help.
      EXPECT_FALSE(got.error().retryable);
    }
  }
}

// "selectedIssue" wins over the key in the path: ABC-1 in the path with selectedIssue=ABC-2 gives
// ABC-2. It is percent-decoded first, so "abc%2D3" reads as ABC-3, and when it isn't a key the
// path is used after all. Here http is accepted, unlike for Linear links. The host needs a site
// name before "atlassian.net" and nothing after it.
TEST(JiraIssueRefReader, KeysAndSiteLinks) {
  struct Case {
    std::string text;
    std::optional<JiraIssueRef> ref;
  } cases[] = {
      {"ABC-123", JiraIssueRef{"ABC-123", std::nullopt}},
      {" abc-123\t", JiraIssueRef{"ABC-123", std::nullopt}},
      {"acme.atlassian.net/browse/ABC-1", JiraIssueRef{"ABC-1", "acme.atlassian.net"}},
      {"http://acme.atlassian.net/browse/ABC-1", JiraIssueRef{"ABC-1", "acme.atlassian.net"}},
      {"https://ACME.Atlassian.NET/browse/ABC-1", JiraIssueRef{"ABC-1", "acme.atlassian.net"}},
      {"https://acme.atlassian.net/browse/ABC-1?selectedIssue=ABC-2",
       JiraIssueRef{"ABC-2", "acme.atlassian.net"}},
      {"https://acme.atlassian.net/jira/software/projects/ABC/boards/1?selectedIssue=abc%2D3",
       JiraIssueRef{"ABC-3", "acme.atlassian.net"}},
      {"https://acme.atlassian.net/browse/ABC-1?selectedIssue=nope",
       JiraIssueRef{"ABC-1", "acme.atlassian.net"}},
      {"https://acme.atlassian.net/projects/ABC/issues/ABC-7",
       JiraIssueRef{"ABC-7", "acme.atlassian.net"}},
      {"https://acme.atlassian.net:443/browse/ABC-1", JiraIssueRef{"ABC-1", "acme.atlassian.net"}},
      {"https://acme.atlassian.net/browse", std::nullopt},
      {"https://acme.atlassian.net/browse/", std::nullopt},
      {"https://acme.example.net/browse/ABC-1", std::nullopt},
      {"https://atlassian.net/browse/ABC-1", std::nullopt},
      {"https://acme.atlassian.net.evil.example/browse/ABC-1", std::nullopt},
      {"https://acme.atlassian.net:8443/browse/ABC-1", std::nullopt},
      {"https://me@acme.atlassian.net/browse/ABC-1", std::nullopt},
      {"ftp://acme.atlassian.net/browse/ABC-1", std::nullopt},
      {"https://acme.atlassian.net/browse/ABC-01", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_jira_issue_ref(c.text), c.ref) << c.text;
  EXPECT_EQ(issue_page_link("acme.atlassian.net", "ABC-1"),
            "https://acme.atlassian.net/browse/ABC-1");
}

}  // namespace
}  // namespace talvick::pipelines::trackers
