/*
 * Fetches Jira issues and comments over REST and turns them into the followed items that the
 * tracker interface hands out. The list calls build a JQL query, page through the search, reduce
 * each issue to a few facts and make an item from those; a single issue goes from its JSON tree
 * through the same facts. A search page is read either from text by a one-pass scanner or from a
 * parsed tree. Both readers must give the same page, so a change in one needs its match in the
 * other.
 */
#include "pipelines/nodes/jira/followup.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstring>
#include <iterator>

#include "core/json_scan.h"
#include "core/time.h"
#include "core/unicode.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/jira/steps.h"
#include "pipelines/trackers/readers.h"

namespace talvick::pipelines::nodes::jira {
namespace {

using trackers::FollowedItem;
using trackers::TrackerComment;

// Null means the value is no object or lacks the member; a member that is present but JSON null
// still gives a pointer.
const Json* member(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(std::string(name));
  return it == value.end() ? nullptr : &*it;
}

// The value at the path, or null; read in place (issues are read field by field, 150 at a time).
const Json& at(const Json& value, std::initializer_list<std::string_view> path) {
  // Static, because a reference to it is returned. Any other result points into the value passed
  // in, which therefore has to outlive it.
  static const Json kNone;
  const Json* v = &value;
  for (auto name : path) {
    v = member(*v, name);
    if (!v) return kNone;
  }
  return *v;
}

// A missing member and one of another type both read as none; a number is not turned into text.
std::optional<std::string> text_at(const Json& value, std::initializer_list<std::string_view> path) {
  const Json& v = at(value, path);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<std::int64_t> time_of(const std::optional<std::string>& text) {
  return text ? parse_jira_time(*text) : std::nullopt;
}

std::optional<std::int64_t> time_at(const Json& value, std::initializer_list<std::string_view> path) {
  return time_of(text_at(value, path));
}

// Tests shape and ranges, not the calendar: "2026-02-31" passes, "2026-2-1" fails on its length.
// The length test comes first because the fixed positions after it rely on ten characters.
bool plain_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return false;
  const int month = (text[5] - '0') * 10 + (text[6] - '0');
  const int day = (text[8] - '0') * 10 + (text[9] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// An element without a usable id or a readable time gives none, and the caller passes over it. An
// integer id becomes its digits, so 10001 and "10001" match the same entry in the caller's skip
// set.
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

// A search answer's page, read by core's scanner on its one pass with parse_json's nesting limit
// (127 levels read, 128 do not). Of two members with one name the later is the one read, as in
// parse_json's tree: a member's facts are reset before its value is read.
class SearchScan {
 public:
  explicit SearchScan(std::string_view text) : scan_(text, 128) {}

  std::optional<JiraSearchPage> run() {
    // When the scan fails, whatever was gathered so far is dropped, so a caller gets a whole page
    // or none.
    if (!scan_.document(
            [this] { return scan_.object_or_skip([this](std::string_view name) { return top(name); }); }))
      return std::nullopt;
    return std::move(page_);
  }

 private:
  bool text(std::optional<std::string>& out) { return scan_.text(out); }

  bool top(std::string_view name) {
    if (name == "issues") {
      // Cleared before the type is looked at: with "issues" given first as a list and then as an
      // object, the page ends with no issues.
      page_.issues.clear();
      if (scan_.peek() != '[') return scan_.skip();
      // The entry is added before its element is read, so an element that is no object still
      // counts as one issue with no facts, as in jira_search_page.
      return scan_.array([this] { return issue(page_.issues.emplace_back()); });
    }
    if (name == "nextPageToken") return text(page_.next);
    if (name == "isLast") {
      // Only true begins with t in JSON, so one character settles the flag, and the value itself
      // is still read by the skip that follows.
      page_.last = scan_.peek() == 't';
      return scan_.skip();
    }
    return scan_.skip();
  }

  bool issue(JiraIssueFacts& f) {
    return scan_.object_or_skip([&](std::string_view name) {
      if (name == "id") return text(f.id);
      if (name == "key") return text(f.key);
      if (name != "fields") return scan_.skip();
      // A second "fields" replaces the first whole: {"summary":"a"} followed by {"created":"x"}
      // leaves no summary. The id and key sit outside "fields", so they are carried over.
      JiraIssueFacts fresh;
      fresh.id = std::move(f.id);
      fresh.key = std::move(f.key);
      f = std::move(fresh);
      return scan_.object_or_skip([&](std::string_view field) { return this->field(f, field); });
    });
  }

  bool field(JiraIssueFacts& f, std::string_view name) {
    if (name == "summary") return text(f.summary);
    if (name == "duedate") return text(f.due);
    if (name == "created") return text(f.created);
    if (name == "statuscategorychangedate") return text(f.category_changed);
    if (name == "resolutiondate") return text(f.resolved);
    if (name == "project") {
      // Needed for a repeated member: after {"name":"a"}, a later null never reaches the callback,
      // and the old name would stay.
      f.project.reset();
      return scan_.object_or_skip([&](std::string_view n) { return n == "name" ? text(f.project) : scan_.skip(); });
    }
    if (name == "assignee") {
      f.assignee_id.reset();
      f.assignee_name.reset();
      return scan_.object_or_skip([&](std::string_view n) {
        if (n == "accountId") return text(f.assignee_id);
        if (n == "displayName") return text(f.assignee_name);
        return scan_.skip();
      });
    }
    if (name == "status") {
      // The category is nested in the status, so a new status clears it too; otherwise a later
      // status without a category would keep the earlier one's done mark.
      f.status.reset();
      f.category_key.reset();
      f.category_id_done = false;
      return scan_.object_or_skip([&](std::string_view n) {
        if (n == "name") return text(f.status);
        if (n != "statusCategory") return scan_.skip();
        // Reset again because the category can repeat within one status: {"key":"done"} and then
        // {"id":"3"} must leave the id alone without the key.
        f.category_key.reset();
        f.category_id_done = false;
        return scan_.object_or_skip([&](std::string_view c) {
          if (c == "key") return text(f.category_key);
          if (c == "id") return category_id(f.category_id_done);
          return scan_.skip();
        });
      });
    }
    return scan_.skip();
  }

  // Whether the status category's id is 3 or "3".
  bool category_id(bool& done) {
    // Set first so that the last id decides: 3 followed by 4 ends as false, whichever type the
    // later one has.
    done = false;
    const char c = scan_.peek();
    if (c == '"') {
      std::optional<std::string> id;
      if (!text(id)) return false;
      done = id == "3";
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::optional<std::int64_t> n;
      if (!scan_.number(&n)) return false;
      // If n was left empty the comparison is false, so only an integer equal to 3 counts.
      done = n == 3;
      return true;
    }
    return scan_.skip();
  }

  core::JsonScanner scan_;
  JiraSearchPage page_;
};

}  // namespace

// Trims the text and puts the missing colon into a zone such as "+0200" before the RFC 3339 parser
// sees it. Every other form goes to that parser as it is, and what it refuses gives none.
std::optional<std::int64_t> parse_jira_time(std::string_view text) {
  const std::string_view t = core::trim_white_space(text);
  const std::size_t n = t.size();
  std::optional<core::Millis> ms;
  // At least six characters are required before t[n - 5] is read, so a bare "+0200" goes unchanged
  // to the parser. In "+02:00" the fifth character from the end is a digit, so no second colon is
  // added.
  if (n >= 6 && (t[n - 5] == '+' || t[n - 5] == '-') &&
      std::all_of(t.end() - 4, t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // "+0200" read as "+02:00"; a time of the usual length is put together on the stack.
    std::array<char, 64> buffer;
    std::string longer;
    std::string_view zoned;
    // The result is one character longer than the input, so 63 is the longest text that fits the
    // 64 bytes. For "2026-10-27T13:31:00.000+0200", n is 28: 26 characters are copied, the colon
    // goes to position 26 and the last two digits follow, making 29.
    if (n < buffer.size()) {
      std::memcpy(buffer.data(), t.data(), n - 2);
      buffer[n - 2] = ':';
      std::memcpy(buffer.data() + n - 1, t.data() + n - 2, 2);
      zoned = std::string_view(buffer.data(), n + 1);
    } else {
      longer = std::string(t);
      longer.insert(n - 2, ":");
      zoned = longer;
    }
    ms = core::parse_rfc3339(zoned);
  } else {
    ms = core::parse_rfc3339(t);
  }
  if (!ms) return std::nullopt;
  return static_cast<std::int64_t>(*ms);
}

// Both floors round towards the past, also for moments before 1970, so the literal is never later
// than the moment given: 20:30:59 becomes 20:30. The quotes are part of the result, ready to be
// put into a query.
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

// The tree's counterpart of SearchScan::issue. A member that is absent or of the wrong type leaves
// its fact empty rather than failing the issue.
JiraIssueFacts jira_issue_facts(const Json& issue) {
  JiraIssueFacts f;
  const Json& fields = at(issue, {"fields"});
  f.id = text_at(issue, {"id"});
  f.key = text_at(issue, {"key"});
  f.summary = text_at(fields, {"summary"});
  f.project = text_at(fields, {"project", "name"});
  f.status = text_at(fields, {"status", "name"});
  f.assignee_id = text_at(fields, {"assignee", "accountId"});
  f.assignee_name = text_at(fields, {"assignee", "displayName"});
  f.due = text_at(fields, {"duedate"});
  f.created = text_at(fields, {"created"});
  const Json& category = at(fields, {"status", "statusCategory"});
  f.category_key = text_at(category, {"key"});
  const Json& category_id = at(category, {"id"});
  // The type is tested along with the value so that a float such as 3.0 does not count; the string
  // has to be exactly "3".
  f.category_id_done = (category_id.is_number_integer() && category_id == Json(3)) ||
                       (category_id.is_string() && category_id == Json("3"));
  f.category_changed = text_at(fields, {"statuscategorychangedate"});
  f.resolved = text_at(fields, {"resolutiondate"});
  return f;
}

// Makes the item from the facts, which are taken by value so their strings can be moved out. With
// forced_done the caller vouches that the issue is done, whatever the category facts say.
FollowedItem jira_issue_item(JiraIssueFacts f, const std::optional<std::string>& site, bool forced_done) {
  FollowedItem item;
  std::string key = f.key.value_or("");
  // Without an id the key stands in. The key is copied here and moved into the item only after the
  // link has been built from it.
  item.id = f.id ? std::move(*f.id) : key;
  if (site && !key.empty()) item.link = trackers::issue_page_link(*site, key);
  item.key = std::move(key);
  item.title = std::move(f.summary).value_or("");
  item.project = std::move(f.project).value_or("");
  item.status = std::move(f.status).value_or("");
  // The account id decides whether there is an assignee: a display name alone adds nobody, while
  // an id without a name is kept with an empty one.
  if (f.assignee_id)
    item.assignees.push_back({std::move(*f.assignee_id), std::move(f.assignee_name).value_or(""), std::nullopt});
  if (f.due) {
    const std::string_view trimmed = core::trim_white_space(*f.due);
    if (plain_date(trimmed)) item.due = std::string(trimmed);
  }
  // A creation time that is missing or unreadable becomes 0.
  item.created_at = time_of(f.created).value_or(0);
  item.done = forced_done || f.category_key == "done" || f.category_id_done;
  if (item.done) {
    // The category change is preferred, and the resolution date serves only when that is missing
    // or unreadable. If neither reads, done_at stays empty and done_since drops the item.
    // Cancellation is looked at only for done items.
    item.done_at = time_of(f.category_changed);
    if (!item.done_at) item.done_at = time_of(f.resolved);
    item.cancelled = is_cancelled_status(item.status);
  }
  return item;
}

FollowedItem jira_issue_to_item(const Json& issue, const std::optional<std::string>& site, bool forced_done) {
  return jira_issue_item(jira_issue_facts(issue), site, forced_done);
}

// Issues that are no array give an empty list, and "isLast" counts only as the boolean true, not
// as the string "true".
JiraSearchPage jira_search_page(const Json& answer) {
  JiraSearchPage page;
  if (const Json* issues = member(answer, "issues"); issues && issues->is_array()) {
    page.issues.reserve(issues->size());
    for (const Json& i : *issues) page.issues.push_back(jira_issue_facts(i));
  }
  page.next = text_at(answer, {"nextPageToken"});
  page.last = at(answer, {"isLast"}) == Json(true);
  return page;
}

std::optional<JiraSearchPage> scan_jira_search_page(std::string_view text) { return SearchScan(text).run(); }

// Follows the page tokens and gathers the issues in the order Jira gives them. An error on any
// page fails the whole call, and the pages already read are dropped.
ApiOr<JiraSearch> search_jira_issues(PipelineHost& host, const std::string& account, const std::string& jql,
                                     std::optional<std::size_t> limit) {
  JiraSearch out;
  std::optional<std::string> token;
  for (int page = 0;; ++page) {
    engine::ApiRequest r = jira_request("GET", "rest/api/3/search/jql");
    r.query = {{"jql", jql}, {"fields", std::string(kIssueFields)}, {"maxResults", "100"}};
    if (token) r.query.emplace_back("nextPageToken", *token);
    // The page is read from its text in one pass: the issues' few members, never the whole tree.
    r.answer_as_text = true;
    auto answer = host.account_call(account, std::move(r));
    if (!answer) return std::unexpected(std::move(answer.error()));
    // The site is taken from the first answer's headers and kept for all later pages.
    if (page == 0) out.site = jira_site_of_answer(answer->headers);
    // A text that is not JSON reads as an answer with nothing in it, as a tree that is not an
    // object does.
    JiraSearchPage read = answer->text ? scan_jira_search_page(*answer->text).value_or(JiraSearchPage{})
                                       : jira_search_page(answer->body);
    if (out.issues.empty()) out.issues = std::move(read.issues);
    else std::move(read.issues.begin(), read.issues.end(), std::back_inserter(out.issues));
    // The limit stops the paging but does not cut the list: with a limit of 150 and full pages of
    // 100, two pages are read and 200 issues returned. The comparison is strict, so a caller can
    // tell more than the limit from exactly the limit.
    if (!read.next || read.next->empty() || read.last || (limit && out.issues.size() > *limit)) return out;
    // Reached only when Jira still offers another page after the twentieth, since a final page has
    // already returned above. Twenty pages of 100 give the 2000 in the message.
    if (page == 19)
      return std::unexpected(ApiError::plain(
          fmt::format("Jira has more than {} issues to read here. Pick a smaller project or sprint.", 2000), 400));
    token = std::move(read.next);
  }
}

ApiOr<std::vector<FollowedItem>> JiraFollowupTracker::list_open_items(PipelineHost& host, const std::string& account,
                                                                     const Json& settings) const {
  auto scope = jira_scope_jql(settings);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // Oldest issues come first, so when the search stops at the limit it is the newest that are left
  // out. The list can exceed max_open_items() and is not cut here.
  auto found = search_jira_issues(host, account, *scope + " AND statusCategory != Done ORDER BY created ASC",
                                  max_open_items());
  if (!found) return std::unexpected(std::move(found.error()));
  std::vector<FollowedItem> items;
  items.reserve(found->issues.size());
  for (JiraIssueFacts& i : found->issues) items.push_back(jira_issue_item(std::move(i), found->site, false));
  return items;
}

ApiOr<FollowedItem> JiraFollowupTracker::fetch_followed_item(PipelineHost& host, const std::string& account,
                                                             const std::string& task) const {
  // A reference that doesn't read is refused before any request is made.
  auto ref = trackers::parse_jira_issue_ref(task);
  if (!ref) return std::unexpected(ApiError::plain("That isn't a Jira issue link or key (such as ABC-123).", 400));
  engine::ApiRequest r = jira_request("GET", "rest/api/3/issue/" + ref->key);
  r.query = {{"fields", std::string(kIssueFields)}};
  auto answer = host.account_call(account, std::move(r));
  if (!answer) return std::unexpected(std::move(answer.error()));
  const auto site = jira_site_of_answer(answer->headers);
  // The account's site is known only from the answer, so the check has to follow the call. A bare
  // key names no site, and a site missing on either side skips the check.
  if (ref->site && site && *ref->site != *site)
    return std::unexpected(ApiError::plain(
        fmt::format("That link is on {0}, but this Jira account is on {1}. Use an account on {0}, or a link on {1}.",
                    *ref->site, *site),
        400));
  return jira_issue_to_item(answer->body, site, false);
}

// Gives the newest comment whose id is not in skip, or an empty optional when there is none.
// Comments are asked for newest first, so the first that qualifies is the answer.
ApiOr<std::optional<TrackerComment>> JiraFollowupTracker::comments_since(PipelineHost& host,
                                                                        const std::string& account,
                                                                        const FollowedItem& item,
                                                                        const std::set<std::string>& skip,
                                                                        std::int64_t) const {
  // A key or id from an answer reaches the path only when it reads as a key or is all digits.
  std::string reference = item.key.value_or(item.id);
  // Emptiness needs its own test, because all_of is true for an empty string and would let an
  // empty path segment through.
  if (!trackers::parse_issue_key(reference) &&
      (reference.empty() || !std::all_of(reference.begin(), reference.end(), [](char c) { return c >= '0' && c <= '9'; })))
    return std::optional<TrackerComment>{};
  // Further pages matter when every comment on one is skipped or unreadable. Ten pages of ten
  // bound the search to the 100 newest comments.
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
    // Stops at a short page, at the reported total, or when the total is unusable. With a total of
    // 20, the second page gives 10 + 10 >= 20 and ends the loop without a request for an empty
    // third page.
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
  // No limit is passed, so a scope with too many issues fails with the search's page error instead
  // of giving a partial list.
  auto found = search_jira_issues(host, account, jql, std::nullopt);
  if (!found) return std::unexpected(std::move(found.error()));
  std::vector<FollowedItem> items;
  for (JiraIssueFacts& i : found->issues) {
    FollowedItem item = jira_issue_item(std::move(i), found->site, true);
    // Removes what the earlier query bound let in. A moment equal to since is kept; an item
    // without a readable done time is dropped, since it cannot be placed.
    if (item.done_at && *item.done_at >= since) items.push_back(std::move(item));
  }
  return items;
}

// A missing, blank, "none" or "*" sprint means the whole project; any other text, such as
// "active", means a sprint.
std::string JiraFollowupTracker::scope_kind(const Json& settings) const {
  const std::string sprint(core::trim_white_space(text_at(settings, {"sprint"}).value_or("")));
  return sprint.empty() || sprint == "none" || sprint == "*" ? "project" : "sprint";
}

ApiOr<std::optional<std::string>> JiraFollowupTracker::own_account_id(PipelineHost& host,
                                                                     const std::string& account) const {
  auto answer = engine::call_service_json(host, account, jira_request("GET", "rest/api/3/myself"));
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto id = text_at(*answer, {"accountId"});
  // An empty id is treated like a missing one, so a successful result holds a non-empty id even
  // though the type allows none.
  if (!id || id->empty()) return std::unexpected(ApiError::plain("Jira didn't say which user this account is.", 502));
  return std::optional<std::string>{*id};
}

}  // namespace talvick::pipelines::nodes::jira
