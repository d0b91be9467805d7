#include "pipelines/nodes/jira/followup.h"

#include <fmt/format.h>

#include <chrono>

#include "core/time.h"
#include "core/unicode.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/jira/steps.h"
#include "pipelines/trackers/readers.h"

namespace talvick::pipelines::nodes::jira {
namespace {

using trackers::FollowedItem;
using trackers::TrackerComment;

const Json* member(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(std::string(name));
  return it == value.end() ? nullptr : &*it;
}

// The value at the path, or null; read in place (issues are read field by field, 150 at a time).
const Json& at(const Json& value, std::initializer_list<std::string_view> path) {
  static const Json kNone;
  const Json* v = &value;
  for (auto name : path) {
    v = member(*v, name);
    if (!v) return kNone;
  }
  return *v;
}

std::optional<std::string> text_at(const Json& value, std::initializer_list<std::string_view> path) {
  const Json& v = at(value, path);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<std::int64_t> time_at(const Json& value, std::initializer_list<std::string_view> path) {
  auto text = text_at(value, path);
  return text ? parse_jira_time(*text) : std::nullopt;
}

bool plain_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return false;
  const int month = (text[5] - '0') * 10 + (text[6] - '0');
  const int day = (text[8] - '0') * 10 + (text[9] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

std::optional<TrackerComment> read_jira_comment(const Json& element) {
  const Json& id = at(element, {"id"});
  TrackerComment c;
  if (id.is_string()) c.id = id.get<std::string>();
  else if (id.is_number_integer()) c.id = id.dump();
  else return std::nullopt;
  auto written = time_at(element, {"created"});
  if (!written) return std::nullopt;
  c.written_at = *written;
  c.author = jira_person(at(element, {"author"}));
  return c;
}

}  // namespace

std::optional<std::int64_t> parse_jira_time(std::string_view text) {
  std::string t(core::trim_white_space(text));
  const std::size_t n = t.size();
  if (n >= 6 && (t[n - 5] == '+' || t[n - 5] == '-') &&
      std::all_of(t.end() - 4, t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    t.insert(n - 2, ":");
  auto ms = core::parse_rfc3339(t);
  if (!ms) return std::nullopt;
  return static_cast<std::int64_t>(*ms);
}

std::string jql_date_literal(std::int64_t ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> at{milliseconds{ms}};
  const auto day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<minutes>(at - day)};
  return fmt::format("\"{:04}/{:02}/{:02} {:02}:{:02}\"", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count());
}

FollowedItem jira_issue_to_item(const Json& issue, const std::optional<std::string>& site, bool forced_done) {
  FollowedItem item;
  const Json& fields = at(issue, {"fields"});
  const std::string key = text_at(issue, {"key"}).value_or("");
  item.key = key;
  item.id = text_at(issue, {"id"}).value_or(key);
  item.title = text_at(fields, {"summary"}).value_or("");
  if (site && !key.empty()) item.link = trackers::issue_page_link(*site, key);
  item.project = text_at(fields, {"project", "name"}).value_or("");
  item.status = text_at(fields, {"status", "name"}).value_or("");
  if (auto p = jira_person(at(fields, {"assignee"}))) item.assignees.push_back(*p);
  if (auto due = text_at(fields, {"duedate"})) {
    const std::string_view trimmed = core::trim_white_space(*due);
    if (plain_date(trimmed)) item.due = std::string(trimmed);
  }
  item.created_at = time_at(fields, {"created"}).value_or(0);
  const Json& category = at(fields, {"status", "statusCategory"});
  const Json& category_id = at(category, {"id"});
  item.done = forced_done || text_at(category, {"key"}) == "done" ||
              (category_id.is_number_integer() && category_id == Json(3)) ||
              (category_id.is_string() && category_id == Json("3"));
  if (item.done) {
    item.done_at = time_at(fields, {"statuscategorychangedate"});
    if (!item.done_at) item.done_at = time_at(fields, {"resolutiondate"});
    item.cancelled = is_cancelled_status(item.status);
  }
  return item;
}

ApiOr<JiraSearch> search_jira_issues(PipelineHost& host, const std::string& account, const std::string& jql,
                                     std::optional<std::size_t> limit) {
  JiraSearch out;
  std::optional<std::string> token;
  for (int page = 0;; ++page) {
    engine::ApiRequest r = jira_request("GET", "rest/api/3/search/jql");
    r.query = {{"jql", jql}, {"fields", std::string(kIssueFields)}, {"maxResults", "100"}};
    if (token) r.query.emplace_back("nextPageToken", *token);
    auto answer = host.account_call(account, std::move(r));
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (page == 0) out.site = jira_site_of_answer(answer->headers);
    // Taken out of the answer, not copied: the answer is read no further than its paging.
    if (answer->body.is_object())
      if (auto it = answer->body.find("issues"); it != answer->body.end() && it->is_array())
        for (Json& i : *it) out.issues.push_back(std::move(i));
    auto next = text_at(answer->body, {"nextPageToken"});
    if (!next || next->empty() || at(answer->body, {"isLast"}) == Json(true) ||
        (limit && out.issues.size() > *limit))
      return out;
    if (page == 19)
      return std::unexpected(ApiError::plain(
          fmt::format("Jira has more than {} issues to read here. Pick a smaller project or sprint.", 2000), 400));
    token = *next;
  }
}

ApiOr<std::vector<FollowedItem>> JiraFollowupTracker::list_open_items(PipelineHost& host, const std::string& account,
                                                                     const Json& settings) const {
  auto scope = jira_scope_jql(settings);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto found = search_jira_issues(host, account, *scope + " AND statusCategory != Done ORDER BY created ASC",
                                  max_open_items());
  if (!found) return std::unexpected(std::move(found.error()));
  std::vector<FollowedItem> items;
  for (const Json& i : found->issues) items.push_back(jira_issue_to_item(i, found->site, false));
  return items;
}

ApiOr<FollowedItem> JiraFollowupTracker::fetch_followed_item(PipelineHost& host, const std::string& account,
                                                             const std::string& task) const {
  auto ref = trackers::parse_jira_issue_ref(task);
  if (!ref) return std::unexpected(ApiError::plain("That isn't a Jira issue link or key (such as ABC-123).", 400));
  engine::ApiRequest r = jira_request("GET", "rest/api/3/issue/" + ref->key);
  r.query = {{"fields", std::string(kIssueFields)}};
  auto answer = host.account_call(account, std::move(r));
  if (!answer) return std::unexpected(std::move(answer.error()));
  const auto site = jira_site_of_answer(answer->headers);
  if (ref->site && site && *ref->site != *site)
    return std::unexpected(ApiError::plain(
        fmt::format("That link is on {0}, but this Jira account is on {1}. Use an account on {0}, or a link on {1}.",
                    *ref->site, *site),
        400));
  return jira_issue_to_item(answer->body, site, false);
}

ApiOr<std::optional<TrackerComment>> JiraFollowupTracker::comments_since(PipelineHost& host,
                                                                        const std::string& account,
                                                                        const FollowedItem& item,
                                                                        const std::set<std::string>& skip,
                                                                        std::int64_t) const {
  // A key or id from an answer reaches the path only when it reads as a key or is all digits.
  std::string reference = item.key.value_or(item.id);
  if (!trackers::parse_issue_key(reference) &&
      (reference.empty() || !std::all_of(reference.begin(), reference.end(), [](char c) { return c >= '0' && c <= '9'; })))
    return std::optional<TrackerComment>{};
  for (int page = 0; page < 10; ++page) {
    engine::ApiRequest r = jira_request("GET", "rest/api/3/issue/" + reference + "/comment");
    r.query = {{"orderBy", "-created"}, {"maxResults", "10"}, {"startAt", std::to_string(page * 10)}};
    auto answer = host.account_call(account, std::move(r));
    if (!answer) return std::unexpected(std::move(answer.error()));
    const Json& comments = at(answer->body, {"comments"});
    std::size_t count = 0;
    if (comments.is_array()) {
      count = comments.size();
      for (const Json& element : comments) {
        auto c = read_jira_comment(element);
        if (c && !skip.contains(c->id)) return std::optional<TrackerComment>{std::move(*c)};
      }
    }
    const Json& total = at(answer->body, {"total"});
    if (!total.is_number_integer() || total.get<std::int64_t>() < 0 || count < 10 ||
        static_cast<std::int64_t>(page * 10 + count) >= total.get<std::int64_t>())
      break;
  }
  return std::optional<TrackerComment>{};
}

ApiOr<std::vector<FollowedItem>> JiraFollowupTracker::done_since(PipelineHost& host, const std::string& account,
                                                                const Json& settings, std::int64_t since) const {
  auto scope = jira_scope_jql(settings);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // Jira reads the date literal in the user's own zone (±14 h): ask from 15 hours earlier and cut
  // the answer back to the exact time.
  const std::string jql = *scope + " AND statusCategory = Done AND statusCategoryChangedDate >= " +
                          jql_date_literal(since - 54'000'000) + " ORDER BY statusCategoryChangedDate ASC";
  auto found = search_jira_issues(host, account, jql, std::nullopt);
  if (!found) return std::unexpected(std::move(found.error()));
  std::vector<FollowedItem> items;
  for (const Json& i : found->issues) {
    FollowedItem item = jira_issue_to_item(i, found->site, true);
    if (item.done_at && *item.done_at >= since) items.push_back(std::move(item));
  }
  return items;
}

std::string JiraFollowupTracker::scope_kind(const Json& settings) const {
  const std::string sprint(core::trim_white_space(text_at(settings, {"sprint"}).value_or("")));
  return sprint.empty() || sprint == "none" || sprint == "*" ? "project" : "sprint";
}

ApiOr<std::optional<std::string>> JiraFollowupTracker::own_account_id(PipelineHost& host,
                                                                     const std::string& account) const {
  auto answer = engine::call_service_json(host, account, jira_request("GET", "rest/api/3/myself"));
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto id = text_at(*answer, {"accountId"});
  if (!id || id->empty()) return std::unexpected(ApiError::plain("Jira didn't say which user this account is.", 502));
  return std::optional<std::string>{*id};
}

}  // namespace talvick::pipelines::nodes::jira
