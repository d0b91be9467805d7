#include "pipelines/nodes/jira/followup.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/jira_search_check.h"

namespace talvick::pipelines::nodes::jira {
namespace {

// One search page with the given issues and the rest of the answer's members.
std::string page(const std::string& issues, const std::string& rest = R"("isLast":false)") {
  return R"({"issues":[)" + issues + "]," + rest + "}";
}

const std::string kFull =
    R"({"id":"10000","key":"ABC-1","expand":"names","fields":{"summary":"Fix login","status":{"id":"10001",)"
    R"("name":"Done","statusCategory":{"id":3,"key":"done","name":"Done"}},"project":{"key":"ABC",)"
    R"("name":"ABC project"},"created":"2026-01-01T00:00:00.000+0000","duedate":" 2026-02-01 ",)"
    R"("statuscategorychangedate":"2026-03-01T10:00:00.000+0200","resolutiondate":null,)"
    R"("assignee":{"accountId":"acc-ann","displayName":"Ann","avatarUrls":{"48x48":"x"}}}})";

// The scanner reads each page as the tree does: valid texts with every member the follow-ups
// read, in every type, twice, escaped and nested; and texts the reader refuses.
TEST(JiraSearchScan, ReadsAsTheTreeDoes) {
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  const std::string too_deep = std::string(127, '[') + std::string(127, ']');
  const std::vector<std::string> texts = {
      page(kFull, R"("nextPageToken":"p100","isLast":false)"),
      page(kFull + "," + kFull, R"("nextPageToken":"p\u0031","isLast":true)"),
      // Escapes in every string that is read.
      page(R"({"id":"\u0031","key":"A\u002D1","fields":{"summary":"Won\u2019t \"do\"\n","status":{"name":"Won\u2019t Do",)"
           R"("statusCategory":{"id":"\u0033","key":"d\u006Fne"}},"assignee":{"accountId":"\ud83d\ude00",)"
           R"("displayName":"A\\B"},"project":{"name":"\/P"},"created":"2026-01-01T00:00:00Z\u0020"}})"),
      // A member twice: the later one is read, whole.
      page(R"({"id":"1","id":"2","key":"A-1","fields":{"summary":"a"},"fields":{"created":"x"}})"),
      page(R"({"fields":{"status":{"name":"A","statusCategory":{"key":"done","id":3}},"status":{"name":"B"}}})"),
      page(R"({"fields":{"status":{"statusCategory":{"key":"done"},"statusCategory":{"id":"3"}}}})"),
      page(R"({"fields":{"status":{"statusCategory":{"id":3,"id":4}}}})"),
      page(R"({"fields":{"assignee":{"accountId":"a","displayName":"b"},"assignee":{"accountId":"c"}}})"),
      page(R"({"fields":{"project":{"name":"a"},"project":null,"summary":"s","summary":7}})"),
      page(R"({"fields":{"status":{"name":"x"}}},{"fields":{"status":{"statusCategory":{"key":"done"}}}})"),
      R"({"issues":[{"id":"1"}],"issues":{"id":"2"},"nextPageToken":"a","nextPageToken":5,"isLast":true,"isLast":1})",
      R"({"issues":[{"id":"1"}],"issues":[{"id":"2"},{"id":"3"}],"isLast":false,"isLast":true})",
      // Members of other types, and elements that are no objects.
      page(R"(1,null,"x",[],{},true,{"fields":[]},{"fields":"f"},{"id":1,"key":["A-1"]})"),
      page(R"({"fields":{"status":"Done","assignee":"a","project":["p"],"duedate":20260101,"created":null}})"),
      page(R"({"fields":{"status":{"statusCategory":{"id":3.0}}}},{"fields":{"status":{"statusCategory":{"id":3e0}}}})"),
      page(R"({"fields":{"status":{"statusCategory":{"id":-3}}}},{"fields":{"status":{"statusCategory":{"id":"3 "}}}})"),
      page(R"({"fields":{"status":{"statusCategory":{"id":18446744073709551619}}}})"),
      page(R"({"fields":{"status":{"statusCategory":{"id":true}}}},{"fields":{"status":{"statusCategory":[3]}}})"),
      R"({"issues":"none","nextPageToken":"p"})", R"({"nextPageToken":"","isLast":"true"})", "{}", "[]",
      R"([{"issues":[{"id":"1"}]}])", R"("issues")", "3", "null", " \n{} \t",
      // Deep values where nothing is read and inside an issue, at the limit and past it.
      page("{\"fields\":{\"x\":" + deep.substr(3, deep.size() - 6) + "}}"),
      page("{\"x\":" + deep + "}"), page("{\"x\":" + too_deep + "}"),
      "{\"y\":" + too_deep + "}",
      // Texts the reader refuses.
      "", " ", page(kFull).substr(0, 120), page(kFull) + "x", page(R"({"id":"1",})"),
      page(R"({"fields":{"summary":"a\u00"}})"), page(R"({"fields":{"summary":")" "\xff" R"("}})"),
      page(R"({"fields":{"summary":"a)" "\x01" R"("}})"), page(R"({"fields":{"status":{"statusCategory":{"id":03}}}})"),
      page(R"({"fields":{"status":{"statusCategory":{"id":1e999}}}})"), page(R"({"id":"\ud800"})"),
      R"({"issues":[{"id":"1"}],"isLast":tru})", R"({"issues":[{"id":"1"}]})" "}",
  };
  for (const std::string& text : texts)
    EXPECT_EQ(test::jira_search_difference(text), std::nullopt) << text;
}

// What the scanner notes of one full issue, and the item it makes.
TEST(JiraSearchScan, NotesTheIssueAndItsItem) {
  auto read = scan_jira_search_page(page(kFull, R"("nextPageToken":"p100","isLast":false)"));
  ASSERT_TRUE(read);
  ASSERT_EQ(read->issues.size(), 1u);
  EXPECT_EQ(read->next, "p100");
  EXPECT_FALSE(read->last);
  const JiraIssueFacts& f = read->issues[0];
  EXPECT_EQ(f.key, "ABC-1");
  EXPECT_EQ(f.status, "Done");
  EXPECT_EQ(f.assignee_name, "Ann");
  EXPECT_EQ(f.project, "ABC project");
  EXPECT_TRUE(f.category_id_done);
  EXPECT_EQ(f.resolved, std::nullopt);
  const trackers::FollowedItem item = jira_issue_item(f, std::string("acme.atlassian.net"), false);
  EXPECT_EQ(item, jira_issue_to_item(Json::parse(kFull), std::string("acme.atlassian.net"), false));
  EXPECT_EQ(item.link, "https://acme.atlassian.net/browse/ABC-1");
  EXPECT_EQ(std::get<std::string>(item.due), "2026-02-01");
  EXPECT_TRUE(item.done);
  EXPECT_EQ(item.done_at, parse_jira_time("2026-03-01T08:00:00.000+0000"));
  EXPECT_FALSE(item.cancelled);
  EXPECT_EQ(scan_jira_search_page(page(kFull).substr(1)), std::nullopt);
}

// Jira's times with and without the zone's colon, blanks around, and ones that don't read.
TEST(JiraTimes, ZonesWithoutColonsRead) {
  const struct {
    std::string text;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"2026-10-27T13:31:00.000+0200", 1'793'100'660'000},
      {"2026-10-27T13:31:00.000+02:00", 1'793'100'660'000},
      {" 2026-10-27T11:31:00.000Z\t", 1'793'100'660'000},
      {"\xC2\xA0" "2026-10-27T11:31:00.000-0000", 1'793'100'660'000},
      {"2026-10-27T13:31:00.000000000000000000000000000000000000000000000000000000000000+0200", 1'793'100'660'000},
      {"2026-10-27T13:31:00.000+02", std::nullopt},
      {"2026-10-27", std::nullopt},
      {"+0200", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_jira_time(c.text), c.ms) << c.text;
}

}  // namespace
}  // namespace talvick::pipelines::nodes::jira
