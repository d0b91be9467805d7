// Jira's follow-up tracker: open issues of a project (or sprint) from the JQL search, one
// followed issue, the newest comment, and issues whose status category became Done since a time.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pipelines/nodes/jira/jira.h"
#include "pipelines/trackers/followup.h"

namespace talvick::pipelines::nodes::jira {

inline constexpr std::string_view kIssueFields =
    "summary,status,assignee,duedate,created,project,statuscategorychangedate,resolutiondate";

// Jira's times ("2026-10-27T13:31:00.000+0200") in ms; none without a zone.
[[nodiscard]] std::optional<std::int64_t> parse_jira_time(std::string_view text);
// "\"2026/10/26 20:30\"": the UTC minute of a moment as JQL's date literal.
[[nodiscard]] std::string jql_date_literal(std::int64_t ms);
[[nodiscard]] trackers::FollowedItem jira_issue_to_item(const Json& issue, const std::optional<std::string>& site,
                                                        bool forced_done);

// The members of one issue the follow-ups read, each a string when it is one (else none): the
// same whether read from an issue's tree or from a search answer's text.
struct JiraIssueFacts {
  std::optional<std::string> id, key;
  // fields.summary, fields.project.name, fields.status.name, fields.assignee's accountId and
  // displayName, fields.duedate, fields.created.
  std::optional<std::string> summary, project, status, assignee_id, assignee_name, due, created;
  // fields.status.statusCategory.key; whether its id is 3 or "3".
  std::optional<std::string> category_key;
  bool category_id_done = false;
  // fields.statuscategorychangedate, fields.resolutiondate.
  std::optional<std::string> category_changed, resolved;
  friend bool operator==(const JiraIssueFacts&, const JiraIssueFacts&) = default;
};
[[nodiscard]] JiraIssueFacts jira_issue_facts(const Json& issue);
[[nodiscard]] trackers::FollowedItem jira_issue_item(JiraIssueFacts facts, const std::optional<std::string>& site,
                                                     bool forced_done);

// One page of the JQL search's answer: its issues (an element that is no object gives one with
// no facts), the next page's token and whether Jira says it is the last.
struct JiraSearchPage {
  std::vector<JiraIssueFacts> issues;
  std::optional<std::string> next;
  bool last = false;
  friend bool operator==(const JiraSearchPage&, const JiraSearchPage&) = default;
};
// From the answer's tree (a value that is no object has nothing).
[[nodiscard]] JiraSearchPage jira_search_page(const Json& answer);
// From the answer's text in one pass that builds no tree, under parse_json's rules and nesting
// limit: the same page as jira_search_page(parse_json(text)); none when parse_json refuses it.
[[nodiscard]] std::optional<JiraSearchPage> scan_jira_search_page(std::string_view text);

struct JiraSearch {
  std::vector<JiraIssueFacts> issues;
  std::optional<std::string> site;
};
// The paged JQL search (100 a page, at most 20 pages); stops once more than `limit` are read.
[[nodiscard]] ApiOr<JiraSearch> search_jira_issues(PipelineHost& host, const std::string& account,
                                                   const std::string& jql, std::optional<std::size_t> limit);

class JiraFollowupTracker final : public trackers::FollowupTracker {
 public:
  [[nodiscard]] std::string_view service_key() const override { return "jira"; }
  [[nodiscard]] std::string_view display_name() const override { return "Jira"; }
  [[nodiscard]] ApiOr<std::vector<trackers::FollowedItem>> list_open_items(
      PipelineHost& host, const std::string& account, const Json& settings) const override;
  [[nodiscard]] ApiOr<trackers::FollowedItem> fetch_followed_item(
      PipelineHost& host, const std::string& account, const std::string& task) const override;
  [[nodiscard]] ApiOr<std::optional<trackers::TrackerComment>> comments_since(
      PipelineHost& host, const std::string& account, const trackers::FollowedItem& item,
      const std::set<std::string>& skip, std::int64_t now) const override;
  [[nodiscard]] ApiOr<std::vector<trackers::FollowedItem>> done_since(
      PipelineHost& host, const std::string& account, const Json& settings,
      std::int64_t since) const override;
  [[nodiscard]] std::string scope_kind(const Json& settings) const override;
  [[nodiscard]] ApiOr<std::optional<std::string>> own_account_id(
      PipelineHost& host, const std::string& account) const override;
};

}  // namespace talvick::pipelines::nodes::jira
