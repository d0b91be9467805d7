/*
 * Reads issues and comments from Linear's GraphQL API and turns them into the tracker's own items.
 * A public method builds its filter or reference, sends a query through linear_graphql, and passes
 * the raw nodes to read_linear_issue_node or read_linear_comment; two helpers in between handle
 * paging. Request errors go back to the caller unchanged, while missing or oddly typed fields
 * become empty values or skipped entries. The tracker keeps nothing between calls, so each one
 * asks Linear afresh.
 */
#include "pipelines/nodes/linear/followup.h"

#include <fmt/format.h>

#include "core/time.h"
#include "core/unicode.h"
#include "pipelines/nodes/linear/steps.h"
#include "pipelines/trackers/readers.h"

namespace talvick::pipelines::nodes::linear {
namespace {

using trackers::FollowedItem;
using trackers::TrackerComment;

// The pointer leads into value and is valid only while value lives unchanged. A value that isn't
// an object has no members, so lookups can be chained without checking types first.
const Json* member(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(std::string(name));
  return it == value.end() ? nullptr : &*it;
}

// GraphQL sends null for unset fields; this treats null, a missing field and any other type alike,
// as no text.
std::optional<std::string> text_member(const Json& value, std::string_view name) {
  const Json* m = member(value, name);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// The value at the path, or null; read in place, never copied.
const Json& at(const Json& value, std::initializer_list<std::string_view> path) {
  // Static, so the reference returned for a missing path outlives the call. Callers can't tell a
  // missing value from a null one, and none of them needs to.
  static const Json kNone;
  const Json* v = &value;
  for (auto name : path) {
    v = member(*v, name);
    if (!v) return kNone;
  }
  return *v;
}

// The value at the path when there is one, to take from.
Json* taken_at(Json& value, std::initializer_list<std::string_view> path) {
  Json* v = &value;
  for (auto name : path) {
    if (!v->is_object()) return nullptr;
    auto it = v->find(name);
    if (it == v->end()) return nullptr;
    v = &*it;
  }
  return v;
}

// Gives milliseconds, or nothing when the field is missing or isn't a valid RFC 3339 time.
std::optional<std::int64_t> time_member(const Json& value, std::string_view name) {
  auto text = text_member(value, name);
  if (!text) return std::nullopt;
  auto ms = core::parse_rfc3339(*text);
  if (!ms) return std::nullopt;
  return static_cast<std::int64_t>(*ms);
}

// The createdAt of the first node of an alias ("head" or "tail").
std::optional<std::int64_t> end_time(const Json& node, std::string_view alias) {
  const Json& nodes = at(node, {alias, "nodes"});
  if (!nodes.is_array() || nodes.empty()) return std::nullopt;
  return time_member(nodes[0], "createdAt");
}

// Checks the form YYYY-MM-DD, a month from 1 to 12 and a day from 1 to 31, without looking at the
// length of the month. The size test comes first, so the fixed positions after it are within the
// text.
bool plain_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return false;
  const int month = (text[5] - '0') * 10 + (text[6] - '0');
  const int day = (text[8] - '0') * 10 + (text[9] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// Changes ASCII letters only and leaves the bytes of other UTF-8 characters alone.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Follows the cursor until Linear reports no further page or more than limit issues have been
// gathered. An empty limit leaves only the cap on requests.
ApiOr<std::vector<Json>> list_linear_issues(PipelineHost& host, const std::string& account,
                                            const Json& filter, bool with_comment_ends,
                                            std::optional<std::size_t> limit) {
  std::vector<Json> nodes;
  Json after = nullptr;
  for (int request = 0;; ++request) {
    // Twenty requests of 50 issues make the 1000 in the message, so the three numbers belong
    // together. Exactly 1000 issues still succeed, because the twentieth page reports no next one;
    // beyond that the call fails instead of returning part of the list.
    if (request == 20)
      return std::unexpected(ApiError::plain(
          fmt::format("Linear has more than {} issues to read here. Pick a smaller team or project.", 1000),
          400));
    auto data = linear_graphql(host, account, with_comment_ends ? kOpenIssuesQuery : kDoneIssuesQuery,
                               Json{{"filter", filter}, {"after", after}});
    if (!data) return std::unexpected(std::move(data.error()));
    // Taken out of the answer, not copied: the answer is read no further than its paging.
    if (Json* list = taken_at(*data, {"issues", "nodes"}); list && list->is_array()) {
      nodes.reserve(nodes.size() + list->size());
      for (Json& n : *list) nodes.push_back(std::move(n));
    }
    const Json& more = at(*data, {"issues", "pageInfo", "hasNextPage"});
    const Json& cursor = at(*data, {"issues", "pageInfo", "endCursor"});
    // Stops only once the limit is passed, not when it is reached, so the caller can tell "too
    // many" from "just enough". With a limit of 100, two full pages lead to a third request, and
    // the call returns up to 150 issues.
    if (more != Json(true) || !cursor.is_string() || (limit && nodes.size() > *limit)) break;
    // cursor refers into data, which ends with this round, so the value is copied out for the next
    // request.
    after = cursor;
  }
  return nodes;
}

// nodes stays an array even if the answer had none, so it can always be looped over. next is set
// only when there is another page in the direction being read.
struct CommentPage {
  Json nodes = Json::array();
  std::optional<std::string> next;
};

// Reads up to 50 comments from one end of the connection. From the oldest_end side it goes forward
// with "after"; from the other it goes backward with "before". A null cursor starts at that end,
// and page.next must be passed back with the same oldest_end value.
ApiOr<CommentPage> read_linear_comment_page(PipelineHost& host, const std::string& account,
                                            const std::string& issue, bool oldest_end,
                                            const Json& cursor) {
  auto data = linear_graphql(
      host, account, oldest_end ? kCommentsOldestQuery : kCommentsNewestQuery,
      oldest_end ? Json{{"id", issue}, {"after", cursor}} : Json{{"id", issue}, {"before", cursor}});
  if (!data) return std::unexpected(std::move(data.error()));
  CommentPage page;
  if (Json* nodes = taken_at(*data, {"issue", "comments", "nodes"}); nodes && nodes->is_array())
    page.nodes = std::move(*nodes);
  const Json& info = at(*data, {"issue", "comments", "pageInfo"});
  // Each direction has its own pair of paging fields, and each query asks only for its own pair.
  const Json& more = at(info, {oldest_end ? "hasNextPage" : "hasPreviousPage"});
  const Json& next = at(info, {oldest_end ? "endCursor" : "startCursor"});
  if (more == Json(true) && next.is_string()) page.next = next.get<std::string>();
  return page;
}

// Compares times instead of relying on the page's order, so it works whichever way Linear sorts.
// Of two comments with the same time, the later one in the page wins.
std::optional<TrackerComment> newest_comment_of_page(const Json& nodes,
                                                     const std::set<std::string>& skip) {
  std::optional<TrackerComment> best;
  for (const Json& n : nodes) {
    auto c = read_linear_comment(n);
    if (!c || skip.contains(c->id)) continue;
    if (!best || c->written_at >= best->written_at) best = std::move(c);
  }
  return best;
}

trackers::TrackerPerson person_of(const LinearPerson& p) { return p.person; }

}  // namespace

// A comment without an id can't be matched against the skip set, and one without a time can't be
// ranked, so either gives nothing. A missing author is accepted and left unset.
std::optional<TrackerComment> read_linear_comment(const Json& node) {
  auto id = text_member(node, "id");
  auto written = time_member(node, "createdAt");
  if (!id || !written) return std::nullopt;
  TrackerComment c;
  c.id = *id;
  c.written_at = *written;
  if (auto author = read_linear_person(at(node, {"user"}))) c.author = person_of(*author);
  return c;
}

// Never fails: absent fields become empty text, zero or unset values. Callers that need a real
// issue have to check the node first, as fetch_followed_item does with its id.
FollowedItem read_linear_issue_node(const Json& node) {
  FollowedItem item;
  const std::string type = text_member(at(node, {"state"}), "type").value_or("");
  item.done = type == "completed";
  // A duplicate counts as cancelled, so its finishing time is taken from canceledAt.
  item.cancelled = type == "canceled" || type == "duplicate";
  if (item.done) item.done_at = time_member(node, "completedAt");
  else if (item.cancelled) item.done_at = time_member(node, "canceledAt");
  item.created_at = time_member(node, "createdAt").value_or(0);
  const auto head = end_time(node, "head");
  const auto tail = end_time(node, "tail");
  // Head and tail are the two ends of the comment list, and the larger time is the newest
  // whichever way Linear orders them: 10:00 and 12:00 give 12:00. With no comments the creation
  // time is used, so an issue nobody answered still grows quiet. Nodes from kDoneIssuesQuery carry
  // neither end and get the creation time too.
  if (head) item.latest_comment_at = tail ? std::max(*head, *tail) : *head;
  else item.latest_comment_at = tail ? *tail : item.created_at;
  item.id = text_member(node, "id").value_or("");
  item.title = text_member(node, "title").value_or("");
  item.link = text_member(node, "url").value_or("");
  const Json& project = at(node, {"project"});
  // An issue outside any project shows its team's name here instead.
  if (auto name = text_member(project, "name")) item.project = *name;
  else item.project = text_member(at(node, {"team"}), "name").value_or("");
  item.status = text_member(at(node, {"state"}), "name").value_or("");
  if (auto p = read_linear_person(at(node, {"assignee"}))) item.assignees.push_back(p->person);
  item.key = text_member(node, "identifier");
  if (auto due = text_member(node, "dueDate")) {
    const std::string_view trimmed = core::trim_white_space(*due);
    // A due date in any other form is dropped, so item.due is either unset or a plain date.
    if (plain_date(trimmed)) item.due = std::string(trimmed);
  }
  return item;
}

ApiOr<std::vector<FollowedItem>> LinearFollowupTracker::list_open_items(
    PipelineHost& host, const std::string& account, const Json& settings) const {
  auto filter = linear_scope_filter(settings);
  if (!filter) return std::unexpected(std::move(filter.error()));
  (*filter)["state"] = {{"type", {{"nin", {"completed", "canceled", "duplicate"}}}}};
  // Asks for the comment ends, which the quiet check reads from latest_comment_at. The result can
  // be longer than max_open_items(), because paging stops only after passing it.
  auto nodes = list_linear_issues(host, account, *filter, true, max_open_items());
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  std::vector<FollowedItem> items;
  for (const Json& n : *nodes) items.push_back(read_linear_issue_node(n));
  return items;
}

ApiOr<FollowedItem> LinearFollowupTracker::fetch_followed_item(PipelineHost& host,
                                                              const std::string& account,
                                                              const std::string& task) const {
  auto ref = trackers::read_linear_issue_ref(task);
  if (!ref)
    return std::unexpected(
        ApiError::plain("That isn't a Linear issue link or ID (such as ENG-123).", 400));
  auto data = linear_graphql(host, account, kFollowedIssueQuery, Json{{"id", ref->key}});
  if (!data) return std::unexpected(std::move(data.error()));
  // Keys such as ENG-12 can exist in several workspaces, so a link from another one could match
  // the wrong issue here. The check applies only when the link names a workspace and Linear
  // returned its own; a bare key skips it. The link's workspace is compared as it stands, so it
  // has to be lower case already.
  if (auto url_key = text_member(at(*data, {"organization"}), "urlKey")) {
    const std::string lowered = ascii_lower(*url_key);
    if (ref->workspace && *ref->workspace != lowered)
      return std::unexpected(ApiError::plain(
          fmt::format("That link is in the Linear workspace “{0}”, but this account is in “{1}”. "
                      "Use an account in “{0}”.",
                      *ref->workspace, lowered),
          400));
  }
  const Json& issue = at(*data, {"issue"});
  // A null issue, a trashed one and one without an id all end as 404, so the caller sees a single
  // "gone" case.
  if (!issue.is_object() || at(issue, {"trashed"}) == Json(true) || !text_member(issue, "id"))
    return std::unexpected(ApiError::plain("That Linear issue is in the trash.", 404));
  return read_linear_issue_node(issue);
}

// Finds the newest comment whose id isn't in skip, or nothing. The time argument is ignored, so
// the comment may be of any age and the caller decides whether it is recent enough.
ApiOr<std::optional<TrackerComment>> LinearFollowupTracker::comments_since(
    PipelineHost& host, const std::string& account, const FollowedItem& item,
    const std::set<std::string>& skip, std::int64_t) const {
  auto first = read_linear_comment_page(host, account, item.id, true, nullptr);
  if (!first) return std::unexpected(std::move(first.error()));
  // Everything fits on one page, so the order doesn't matter and a single request is enough.
  if (!first->next) return newest_comment_of_page(first->nodes, skip);
  // Which way Linear orders the page decides from which end the walk starts.
  bool oldest_first = false;
  if (!first->nodes.empty()) {
    const auto a = time_member(first->nodes.front(), "createdAt");
    const auto b = time_member(first->nodes.back(), "createdAt");
    // Rising times mean this page holds the oldest comments. Equal or unreadable times count as
    // newest first, and the walk then goes on from the page already read.
    oldest_first = a && b && *a < *b;
  }
  CommentPage page = std::move(*first);
  if (oldest_first) {
    auto newest = read_linear_comment_page(host, account, item.id, false, nullptr);
    if (!newest) return std::unexpected(std::move(newest.error()));
    page = std::move(*newest);
  }
  for (int examined = 1;; ++examined) {
    if (auto found = newest_comment_of_page(page.nodes, skip)) return found;
    // Gives up after four pages, or 200 comments, and reports none. That is at most four requests
    // when the newest come first, and five when the first page turned out to be the old end.
    if (!page.next || examined == 4) return std::optional<TrackerComment>{};
    // The direction has to match the page in hand: backward if the walk began at the newest end
    // with "before", otherwise forward with "after". Either way it goes from newer to older, so
    // the first match is the newest.
    auto next = read_linear_comment_page(host, account, item.id, !oldest_first, *page.next);
    if (!next) return std::unexpected(std::move(next.error()));
    page = std::move(*next);
  }
}

ApiOr<std::vector<FollowedItem>> LinearFollowupTracker::done_since(PipelineHost& host,
                                                                  const std::string& account,
                                                                  const Json& settings,
                                                                  std::int64_t since) const {
  auto filter = linear_scope_filter(settings);
  if (!filter) return std::unexpected(std::move(filter.error()));
  const std::string t = core::rfc3339_ms(static_cast<core::Millis>(since));
  (*filter)["state"] = {{"type", {{"in", {"completed", "canceled", "duplicate"}}}}};
  (*filter)["or"] = Json::array({Json{{"completedAt", {{"gte", t}}}}, Json{{"canceledAt", {{"gte", t}}}}});
  // No limit is passed, so more than 1000 matches give an error, not a shortened list.
  auto nodes = list_linear_issues(host, account, *filter, false, std::nullopt);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  std::vector<FollowedItem> items;
  for (const Json& n : *nodes) {
    FollowedItem item = read_linear_issue_node(n);
    // The query accepts either time whatever the state, while done_at holds the one that fits the
    // present state. This drops an issue that matched only through the other time, and one with no
    // finishing time at all.
    if (item.done_at && *item.done_at >= since) items.push_back(std::move(item));
  }
  return items;
}

// Goes by the latest comment, or the creation time when there are none, and not by done_at. A time
// equal to at_ms counts; an item without one doesn't.
bool LinearFollowupTracker::done_at_test(const FollowedItem& item, std::int64_t at_ms) const {
  return item.latest_comment_at && *item.latest_comment_at <= at_ms;
}

// The narrowest setting wins: a project is reported even when the cycle is "current" as well.
// Blank text and "*" don't count as a project.
std::string LinearFollowupTracker::scope_kind(const Json& settings) const {
  const std::string project(core::trim_white_space(text_member(settings, "project").value_or("")));
  if (!project.empty() && project != "*") return "project";
  if (text_member(settings, "cycle") == "current") return "cycle";
  return "team";
}

ApiOr<std::optional<std::string>> LinearFollowupTracker::own_account_id(
    PipelineHost& host, const std::string& account) const {
  auto data = linear_graphql(host, account, kViewerQuery, Json::object());
  if (!data) return std::unexpected(std::move(data.error()));
  auto id = text_member(at(*data, {"viewer"}), "id");
  // The return type allows for no id, but here a missing or empty one is an error, so a successful
  // result always holds an id.
  if (!id || id->empty())
    return std::unexpected(ApiError::plain("Linear didn't say which user this account is.", 502));
  return std::optional<std::string>{*id};
}

}  // namespace talvick::pipelines::nodes::linear
