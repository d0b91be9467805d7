/*
 * Tests how the steps wired after a push trigger shape its hidden settings and its explanation,
 * and how issue-key prefixes are kept between checks. The first test edits one small graph in
 * place and looks at the derived results after the edits. The second moves a made-up clock past
 * the day and hour limits while a scripted account call counts requests. Its checks depend on
 * their order, because the stored record and the counter carry over from one load to the next.
 */
#include "pipelines/nodes/github/task_links.h"

#include <gtest/gtest.h>

#include "pipelines/engine/host.h"

namespace talvick::pipelines::nodes::github {
namespace {

store::Node node(std::string id, std::string type, Json config, std::optional<std::string> account = std::nullopt) {
  store::Node n;
  n.id = std::move(id);
  n.type_id = std::move(type);
  n.config = std::move(config);
  n.account_ref = std::move(account);
  return n;
}
store::Edge edge(std::string from, std::string to) {
  store::Edge e;
  // The id must be put together before the two moves below, which may leave both strings empty.
  e.id = from + "-" + to;
  e.from_node = std::move(from);
  e.to_node = std::move(to);
  return e;
}

TEST(PushTaskLinks, TheStepsAfterTheTriggerDecideItsHiddenSettings) {
  store::Workflow w;
  // The five other nodes differ in wiring and in what they name: c1 only refers to a {{gid}}
  // field, c2 holds a full task link, and "loose" holds one too but has no edge leading to it.
  w.nodes = {node("push", "github.trigger.new_push", {{"taskLinks", "asana"}, {"firstDays", "1"}}),
             node("if", "logic.if", Json::object()),
             node("c1", "asana.action.add_comment", {{"task", " {{gid}} "}}),
             node("c2", "asana.action.add_comment", {{"task", "https://app.asana.com/0/1/2"}}),
             node("loose", "asana.action.add_comment", {{"task", "https://app.asana.com/0/1/3"}}),
             node("t1", "trello.action.comment", {{"card", "AbCd1234"}})};
  w.edges = {edge("push", "if"), edge("if", "c1"), edge("c1", "c2"), edge("push", "t1")};
  EXPECT_EQ(task_link_settings(w, "push")->at("_stepHasTask"), true);  // two edges away still counts
  EXPECT_FALSE(task_link_settings(w, "push")->contains("_taskAccount"));
  EXPECT_EQ(task_link_settings(w, "none"), std::nullopt);
  // Removes the edge to t1, then the one from c1 to c2. What remains is push to if to c1, and c1's
  // lone {{gid}}, even with blanks around it, doesn't count as a task of its own.
  w.edges.pop_back();
  w.edges.erase(w.edges.begin() + 2);  // c2 no longer after the trigger; the unwired one never was
  EXPECT_EQ(task_link_settings(w, "push")->at("_stepHasTask"), false);
  EXPECT_EQ(push_trigger_explanation(w, "push"),
            "watches the repository's main branch; pushes made while the pipeline or Talvick was off are reported at "
            "the next check after it's back on (up to 30 days back), all in one run; its very first check also "
            "reports the pushes from the last 1 day; makes one run per Asana task linked in the commit messages (a "
            "full link; a bare number or #123 isn't one); commits that link none are left out, because no step after "
            "it names a task of its own, so a push whose commits link no task starts no run");

  // Three fallbacks at once: "Asana" with a capital isn't taken as a tracker, so the task sentence
  // disappears; a branch of only blanks still reads as the main branch; and without firstDays
  // nothing is said about the very first check.
  w.nodes[0].config = {{"taskLinks", "Asana"}, {"branch", "  "}};
  EXPECT_EQ(push_trigger_explanation(w, "push"),
            "watches the repository's main branch; pushes made while the pipeline or Talvick was off are reported at "
            "the next check after it's back on (up to 30 days back), all in one run");
}

TEST(PushTaskLinks, KeyPrefixesAreFetchedOnceADayAndAnHourAfterAFailure) {
  engine::TestHost host;
  int calls = 0;
  bool fail = false;
  // Plays a Jira account with two pages. A successful fetch therefore adds 2 to the counter, while
  // a failed one stops at its first request and adds 1.
  host.on_account_call = [&](const std::string& account, engine::ApiRequest r) -> engine::ApiResult {
    ++calls;
    EXPECT_EQ(account, "j1");
    if (fail) return std::unexpected(engine::ApiError::plain("down", 503));
    engine::ApiResponse answer;
    answer.status = 200;
    answer.headers = {{"X-Talvick-Jira-Site", "https://acme.atlassian.net"}};
    // The page start is found by position, as the second query parameter, so reordering the
    // parameters of the request would break this fake. Page one has "abc", expected back in
    // capitals, and an empty key, expected to be dropped.
    const bool first = r.query[1].second == "0";
    answer.body = {{"isLast", !first},
                   {"values", first ? Json::array({{{"key", "abc"}}, {{"key", ""}}}) : Json::array({{{"key", "OPS"}}})}};
    return answer;
  };
  auto settings = read_push_settings({{"repo", "a/b"}, {"taskLinks", "jira"}, {"_taskAccount", "j1"}});
  ASSERT_TRUE(settings);
  constexpr std::int64_t now = 1'800'000'000'000;
  // The same settings object goes through the following loads as well, so a load that appended to
  // the list instead of replacing it would show up as repeated keys in the later check.
  load_key_prefixes(*settings, host, "github/wf/n/gh", now);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(settings->key_prefixes.keys, (std::vector<std::string>{"ABC", "OPS"}));
  EXPECT_EQ(settings->key_prefixes.web, "https://acme.atlassian.net");

  load_key_prefixes(*settings, host, "github/wf/n/gh", now + 86'399'000);
  EXPECT_EQ(calls, 2);  // within the day: from the record
  fail = true;
  // Exactly 86,400 seconds is already too old, while one second less was still answered from the
  // record. The count goes from 2 to 3 because the failure ends the fetch at page one.
  load_key_prefixes(*settings, host, "github/wf/n/gh", now + 86'400'000);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(settings->key_prefixes.keys, (std::vector<std::string>{"ABC", "OPS"}));  // kept through the outage
  load_key_prefixes(*settings, host, "github/wf/n/gh", now + 86'400'000 + 3'599'000);
  EXPECT_EQ(calls, 3);  // the next try comes an hour later
  // The wait runs from the failed try, not from the last good fetch: 3,599 seconds after it
  // nothing is sent, at 3,600 the fourth call goes out.
  load_key_prefixes(*settings, host, "github/wf/n/gh", now + 86'400'000 + 3'600'000);
  EXPECT_EQ(calls, 4);

  // With linksOnly bare keys don't count, so no fetch is made. The memory key is a new one, so the
  // unchanged count can't come from an earlier record.
  auto links_only = read_push_settings({{"repo", "a/b"}, {"taskLinks", "jira"}, {"_taskAccount", "j1"}, {"linksOnly", true}});
  load_key_prefixes(*links_only, host, "github/wf/m/gh", now);
  EXPECT_EQ(calls, 4);
  EXPECT_TRUE(links_only->key_prefixes.keys.empty());
}

}  // namespace
}  // namespace talvick::pipelines::nodes::github
