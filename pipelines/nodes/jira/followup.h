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

struct JiraSearch {
  std::vector<Json> issues;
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
