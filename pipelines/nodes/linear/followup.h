// Linear's follow-up tracker: open issues of a team (with the times of their first and last
// comment, so the quiet check rarely reads comments), one followed issue, the newest comment,
// and issues finished since a time.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pipelines/nodes/linear/linear.h"
#include "pipelines/trackers/followup.h"

namespace talvick::pipelines::nodes::linear {

// head and tail ask for one comment from each end, which gives the time of the latest comment
// without reading the thread. The 50 per page is part of the 1000-issue cap in list_linear_issues.
inline constexpr std::string_view kOpenIssuesQuery =
    "query($filter: IssueFilter!, $after: String) { issues(first: 50, after: $after, filter: "
    "$filter, orderBy: createdAt) { nodes { id identifier title url dueDate createdAt completedAt "
    "canceledAt assignee { id name displayName url } state { name type } team { name } project { "
    "name } head: comments(first: 1, orderBy: createdAt) { nodes { createdAt } } tail: "
    "comments(last: 1, orderBy: createdAt) { nodes { createdAt } } } pageInfo { hasNextPage "
    "endCursor } } }";
// The same issue fields without the comment ends, since finished issues are judged by completedAt
// and canceledAt. A field that read_linear_issue_node needs has to be added to this query, the one
// above and the one below.
inline constexpr std::string_view kDoneIssuesQuery =
    "query($filter: IssueFilter!, $after: String) { issues(first: 50, after: $after, filter: "
    "$filter, orderBy: createdAt) { nodes { id identifier title url dueDate createdAt completedAt "
    "canceledAt assignee { id name displayName url } state { name type } team { name } project { "
    "name }  } pageInfo { hasNextPage endCursor } } }";
// Adds trashed and the organization's urlKey, which fetch_followed_item uses to refuse deleted
// issues and links from another workspace.
inline constexpr std::string_view kFollowedIssueQuery =
    "query($id: String!) { issue(id: $id) { id identifier title url dueDate createdAt completedAt "
    "canceledAt assignee { id name displayName url } state { name type } team { name } project { "
    "name } trashed head: comments(first: 1, orderBy: createdAt) { nodes { createdAt } } tail: "
    "comments(last: 1, orderBy: createdAt) { nodes { createdAt } } } organization { urlKey } }";
// This query and the next form a pair with the same comment fields and opposite directions;
// read_linear_comment_page picks one and reads the paging fields that go with it.
inline constexpr std::string_view kCommentsOldestQuery =
    "query($id: String!, $after: String) { issue(id: $id) { comments(first: 50, after: $after, "
    "orderBy: createdAt) { nodes { id createdAt user { id name displayName url } } pageInfo { "
    "hasNextPage endCursor } } } }";
inline constexpr std::string_view kCommentsNewestQuery =
    "query($id: String!, $before: String) { issue(id: $id) { comments(last: 50, before: $before, "
    "orderBy: createdAt) { nodes { id createdAt user { id name displayName url } } pageInfo { "
    "hasPreviousPage startCursor } } } }";
inline constexpr std::string_view kViewerQuery = "query { viewer { id } }";

[[nodiscard]] trackers::FollowedItem read_linear_issue_node(const Json& node);
[[nodiscard]] std::optional<trackers::TrackerComment> read_linear_comment(const Json& node);

// Has no members and only const methods, so one instance can serve all accounts and pipelines.
// Host, account and settings come in with each call.
class LinearFollowupTracker final : public trackers::FollowupTracker {
 public:
  [[nodiscard]] std::string_view service_key() const override { return "linear"; }
  [[nodiscard]] std::string_view display_name() const override { return "Linear"; }
  // Fails when the settings give no valid scope, such as a missing team.
  [[nodiscard]] ApiOr<std::vector<trackers::FollowedItem>> list_open_items(
      PipelineHost& host, const std::string& account, const Json& settings) const override;
  [[nodiscard]] ApiOr<trackers::FollowedItem> fetch_followed_item(
      PipelineHost& host, const std::string& account, const std::string& task) const override;
  // Returns one comment at most, despite its name: the newest that isn't in skip. An empty result
  // is a normal answer, separate from an error.
  [[nodiscard]] ApiOr<std::optional<trackers::TrackerComment>> comments_since(
      PipelineHost& host, const std::string& account, const trackers::FollowedItem& item,
      const std::set<std::string>& skip, std::int64_t now) const override;
  // since is in milliseconds and inclusive. Cancelled and duplicate issues are returned along with
  // completed ones.
  [[nodiscard]] ApiOr<std::vector<trackers::FollowedItem>> done_since(
      PipelineHost& host, const std::string& account, const Json& settings,
      std::int64_t since) const override;
  [[nodiscard]] bool done_at_test(const trackers::FollowedItem& item, std::int64_t at) const override;
  // Returns "project", "cycle" or "team".
  [[nodiscard]] std::string scope_kind(const Json& settings) const override;
  // Asks Linear on each call; the id isn't kept.
  [[nodiscard]] ApiOr<std::optional<std::string>> own_account_id(
      PipelineHost& host, const std::string& account) const override;
};

}  // namespace talvick::pipelines::nodes::linear
