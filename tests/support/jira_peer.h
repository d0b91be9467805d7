// A Jira Cloud REST 3 peer for tests, served as a site host (acme.atlassian.net) through the
// endpoints table's loopback map: a state model of projects, statuses with their categories,
// issues, a workflow of transitions, comments (Atlassian documents) and Service Management
// request comments; a request log, a queue of faults to answer next, and a check of the Basic
// sign-in (a refused one answers 401 with x-seraph-loginreason, as Jira does).
// Serve it from a LoopbackTlsServer issued for the site host.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <regex>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/time.h"
#include "core/url.h"
#include "tests/support/loopback_http.h"

namespace talvick::test {

// Answers Jira's REST calls from tables held in memory, which a test fills through the add and set
// methods and reads back through issue and log. handle logs each request, then lets a queued fault
// answer, then checks the sign-in, and only then routes by path to a handler that builds JSON from
// the tables. Posted transitions and comments change the stored issue, so later requests see them.
// One mutex covers the tables, so a test may change them while a server thread answers. Statuses
// and projects must be added before a request touches an issue that names them.
class JiraPeer {
 public:
  using Json = nlohmann::json;
  // The category must be one of the three keys status_json knows; its lookup throws on another.
  struct Status {
    std::string id;
    std::string name;
    std::string category;  // "new", "indeterminate", "done"
  };
  struct Project {
    std::string key;
    std::string type = "software";  // "service_desk" for Service Management
    // Status ids, answered in this order.
    std::vector<std::string> statuses;
  };
  // project holds a project's key and status a status's id, not their display names.
  struct Issue {
    std::string id;
    std::string key;
    std::string project;
    std::string summary;
    std::string status;
    std::optional<std::pair<std::string, std::string>> assignee;  // account id, display name
    bool request_type = true;  // Service Management: the issue is a request
    std::vector<Json> comments;  // {"id", "body", "created", "author"}
    std::vector<Json> request_comments;
    std::string created = "2026-01-05T09:00:00.000+0000";
    std::optional<std::string> duedate;
    std::optional<std::string> category_changed;  // "statuscategorychangedate"
    // Compared with the number in a "sprint = 7" clause; an unset one matches no number.
    std::optional<int> sprint;
    // The "sprint in openSprints()" clause reads this flag alone, not sprint or the states of the
    // board's sprints, so a test sets them to agree.
    bool sprint_open = false;
  };
  struct Transition {
    std::string id;
    std::string from;  // "" for any status
    std::string to;
  };

  JiraPeer(std::string email = "ann@example.com", std::string token = "jt")
      : email_(std::move(email)), token_(std::move(token)) {}

  // std::move is only a cast here: the key is read before the assignment empties s. Adding an id
  // again replaces the earlier entry, and the same holds for projects and issues.
  void add_status(Status s) { locked([&] { statuses_[s.id] = std::move(s); }); }
  void add_project(Project p) { locked([&] { projects_[p.key] = std::move(p); }); }
  void add_issue(Issue i) { locked([&] { issues_[i.key] = std::move(i); }); }
  void add_transition(Transition t) { locked([&] { transitions_.push_back(std::move(t)); }); }
  void remove_transitions_to(const std::string& to) {
    locked([&] { std::erase_if(transitions_, [&](const Transition& t) { return t.to == to; }); });
  }
  // Scrum boards of a project and their sprints (id, name, state).
  void add_board(int id, const std::string& project, std::vector<Json> sprints) {
    locked([&] { boards_.push_back({id, project, std::move(sprints)}); });
  }
  // The signed-in user's time zone, which Jira reads JQL date literals in.
  void set_user_zone_minutes(int minutes) { locked([&] { zone_minutes_ = minutes; }); }
  // Replaces the whole issue, so comments posted after the caller took its copy are lost.
  void set_issue(const Issue& i) { locked([&] { issues_[i.key] = i; }); }
  void set_comment_limit(std::size_t n) { locked([&] { comment_limit_ = n; }); }
  void set_cloud_id(std::string id) { locked([&] { cloud_id_ = std::move(id); }); }
  // The next request gets this answer instead.
  void fault(HttpReply reply) { locked([&] { faults_.push_back(std::move(reply)); }); }
  // Gives a copy, so changing it needs set_issue to take effect. An unknown key throws.
  [[nodiscard]] Issue issue(const std::string& key) {
    std::lock_guard guard(mutex_);
    return issues_.at(key);
  }
  // A copy, which the caller can walk while handle goes on appending.
  [[nodiscard]] std::vector<HttpExchange> log() {
    std::lock_guard guard(mutex_);
    return log_;
  }

  // The lock is held for the whole answer, so the handlers below use the tables without locking.
  // They must not call locked, issue or log, as the mutex isn't recursive and would be taken
  // twice.
  HttpReply handle(const HttpExchange& x) {
    std::lock_guard guard(mutex_);
    log_.push_back(x);
    // Stands before the sign-in check and the routing, so any request uses up one fault, whatever
    // its path or credentials. It is in the log already by then.
    if (!faults_.empty()) {
      HttpReply r = std::move(faults_.front());
      faults_.pop_front();
      return r;
    }
    // The site's cloud id, which Jira gives without a sign-in.
    if (x.target == "/_edge/tenant_info") return reply(Json{{"cloudId", cloud_id_}});
    if (x.header("authorization") != "Basic " + core::base64_encode(email_ + ":" + token_))
      return HttpReply{401, "", "text/html", {{"x-seraph-loginreason", "AUTHENTICATED_FAILED"}}};
    // Without a query, q is npos and substr keeps the whole target.
    const auto q = x.target.find('?');
    const std::string path = x.target.substr(0, q);
    // "/rest/api/3/issue/AB-1/comment" gives six parts: parts[3] is "issue", parts[4] the key and
    // parts[5] the action. The size tests below must come before the indexing.
    const auto parts = split(path);
    if (path == "/rest/api/3/project/search") return project_search(x.target);
    if (path == "/rest/api/3/search/jql" && x.method == "GET") return search(x.target);
    if (path == "/rest/api/3/myself") return reply(Json{{"accountId", "acc-ann"}, {"displayName", "Ann"}});
    if (path == "/rest/agile/1.0/board") return boards(x.target);
    if (parts.size() == 6 && parts[1] == "agile" && parts[3] == "board" && parts[5] == "sprint")
      return sprints(parts[4], x.target);
    if (parts.size() == 6 && parts[3] == "project" && parts[5] == "statuses" && x.method == "GET")
      return project_statuses(parts[4]);
    if (parts.size() >= 4 && parts[0] == "rest" && parts[1] == "api" && parts[2] == "3" && parts[3] == "issue") {
      // The key is checked first because operator[] on the next line would add an empty issue for
      // an unknown one.
      if (parts.size() < 5 || !issues_.contains(parts[4])) return not_found();
      Issue& issue = issues_[parts[4]];
      if (parts.size() == 5 && x.method == "GET") return reply(issue_json(issue));
      if (parts.size() == 6 && parts[5] == "transitions" && x.method == "GET") return transitions(issue);
      if (parts.size() == 6 && parts[5] == "transitions" && x.method == "POST") return transition(issue, x.body);
      if (parts.size() == 6 && parts[5] == "comment" && x.method == "POST") return comment(issue, x.body);
      if (parts.size() == 6 && parts[5] == "comment" && x.method == "GET") return comments(issue, x.target);
    }
    // Here the key is one place earlier: "/rest/servicedeskapi/request/SD-1/comment" has five
    // parts, with "SD-1" at parts[3].
    if (parts.size() == 5 && parts[1] == "servicedeskapi" && parts[2] == "request" && parts[4] == "comment" &&
        x.method == "POST") {
      auto it = issues_.find(parts[3]);
      if (it == issues_.end() || !it->second.request_type) return not_found();
      Json body = Json::parse(x.body, nullptr, false);
      Json c = {{"id", std::to_string(next_id_++)}, {"body", body.value("body", "")},
                {"public", body.value("public", true)}};
      // Kept apart from the issue's own comments, so the comment listing doesn't show it.
      it->second.request_comments.push_back(c);
      return reply(c, 201);
    }
    return not_found();
  }

 private:
  // For the test's side only; code reached from handle holds the mutex already.
  template <class F>
  void locked(F f) {
    std::lock_guard guard(mutex_);
    f();
  }
  static std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> out;
    // Starts past the leading slash. The loop runs while i <= size, so a trailing slash yields an
    // empty last part: "/a/" gives "a" and "", and no longer matches the route for "/a".
    std::size_t i = 1;
    while (i <= path.size()) {
      auto j = path.find('/', i);
      if (j == std::string::npos) j = path.size();
      out.push_back(path.substr(i, j - i));
      i = j + 1;
    }
    return out;
  }
  static HttpReply reply(const Json& body, unsigned status = 200) { return HttpReply{status, body.dump()}; }
  static HttpReply not_found() {
    return reply(Json{{"errorMessages", {"Issue does not exist or you do not have permission to see it."}}}, 404);
  }
  // The id must have been added: operator[] would make a blank status for an unknown one, and at()
  // then throws on its empty category.
  Json status_json(const std::string& id) {
    const Status& s = statuses_[id];
    static const std::map<std::string, std::pair<int, std::string>> categories = {
        {"new", {2, "To Do"}}, {"indeterminate", {4, "In Progress"}}, {"done", {3, "Done"}}};
    const auto& [cat_id, cat_name] = categories.at(s.category);
    return {{"id", s.id}, {"name", s.name},
            {"statusCategory", {{"id", cat_id}, {"key", s.category}, {"name", cat_name}}}};
  }
  Json issue_json(const Issue& i) {
    const Project& p = projects_[i.project];
    // An unset due date or category change is sent as null rather than left out.
    Json fields = {{"summary", i.summary}, {"status", status_json(i.status)},
                   {"project", {{"key", p.key}, {"name", p.key + " project"}, {"projectTypeKey", p.type}}},
                   {"created", i.created}, {"duedate", i.duedate ? Json(*i.duedate) : Json(nullptr)},
                   {"statuscategorychangedate", i.category_changed ? Json(*i.category_changed) : Json(nullptr)}};
    fields["assignee"] = i.assignee ? Json{{"accountId", i.assignee->first}, {"displayName", i.assignee->second}}
                                    : Json(nullptr);
    return {{"id", i.id}, {"key", i.key}, {"fields", fields}};
  }
  HttpReply project_statuses(const std::string& key) {
    auto it = projects_.find(key);
    if (it == projects_.end()) return reply(Json{{"errorMessages", {"No project could be found."}}}, 404);
    Json statuses = Json::array();
    // The list goes into both issue types below, so a reader that joins them meets each status
    // twice.
    for (const auto& id : it->second.statuses) statuses.push_back(status_json(id));
    // Two issue types sharing the list, as Jira's answer has them.
    return reply(Json::array({{{"name", "Task"}, {"statuses", statuses}}, {{"name", "Bug"}, {"statuses", statuses}}}));
  }
  HttpReply transitions(const Issue& issue) {
    Json list = Json::array();
    // Offers the moves open from the issue's present status, each named after the status it leads
    // to.
    for (const auto& t : transitions_)
      if (t.from.empty() || t.from == issue.status)
        list.push_back({{"id", t.id}, {"name", statuses_[t.to].name}, {"to", status_json(t.to)}});
    return reply(Json{{"transitions", list}});
  }
  HttpReply transition(Issue& issue, const std::string& body) {
    Json b = Json::parse(body, nullptr, false);
    // {"transition": {"id": "31"}} gives "31"; a body that isn't an object, or has no such id,
    // gives an empty id.
    const std::string id = b.is_object() ? b.value("/transition/id"_json_pointer, std::string()) : "";
    // The id must also be open from the present status, as in the listing above, else the answer
    // is 400. The first match wins.
    for (const auto& t : transitions_)
      if (t.id == id && (t.from.empty() || t.from == issue.status)) {
        // Only the status moves. category_changed stays as it was, so a test that then searches
        // for done issues since a date sets it through set_issue.
        issue.status = t.to;
        return HttpReply{204, ""};
      }
    return reply(Json{{"errorMessages", {"Transition id '" + id + "' is not valid for this issue."}}}, 400);
  }
  HttpReply comment(Issue& issue, const std::string& body) {
    // Checked before the body: with a limit of 2 the third comment gets 413, even a malformed one.
    // A limit of 0 refuses the first.
    if (comment_limit_ && issue.comments.size() >= *comment_limit_)
      return reply(Json{{"errorMessages", {"Issue has too many comments."}}}, 413);
    // Parsing without exceptions turns bad JSON into a value that isn't an object, so it ends in
    // the 400 below.
    Json b = Json::parse(body, nullptr, false);
    if (!b.is_object() || !b.contains("body") || b["body"].value("type", "") != "doc")
      return reply(Json{{"errorMessages", {"Comment body is not valid!"}}}, 400);
    // Each posted comment carries this same time. A test that depends on the order of comments
    // puts them into the issue with times of their own.
    Json c = {{"id", std::to_string(next_id_++)}, {"body", b["body"]}, {"created", "2026-06-01T00:00:00.000+0000"},
              {"author", {{"accountId", "acc-ann"}, {"displayName", "Ann"}}}};
    issue.comments.push_back(c);
    return reply(c, 201);
  }

  static std::string query_value(const std::string& target, const std::string& name) {
    const auto q = target.find('?');
    if (q == std::string::npos) return {};
    // The first parameter of that name counts; an absent one gives an empty text, the same as an
    // empty value.
    for (const auto& [k, v] : core::form_urldecode(target.substr(q + 1)))
      if (k == name) return v;
    return {};
  }
  static Json paged(const Json& all, const std::string& target) {
    // The leading "0" lets an absent parameter parse as 0, where stoul would throw on empty text,
    // and leaves "50" as 50. With three items, startAt=2 and maxResults=2 give one value and
    // isLast true, since 4 >= 3.
    const std::size_t start = std::stoul("0" + query_value(target, "startAt"));
    const std::size_t count = std::stoul("0" + query_value(target, "maxResults"));
    Json values = Json::array();
    for (std::size_t i = start; i < all.size() && i < start + count; ++i) values.push_back(all[i]);
    return {{"values", values}, {"startAt", start}, {"isLast", start + count >= all.size()}};
  }
  HttpReply project_search(const std::string& target) {
    Json all = Json::array();
    for (const auto& [key, p] : projects_) all.push_back({{"key", key}, {"name", key + " project"}});
    return reply(paged(all, target));
  }
  HttpReply boards(const std::string& target) {
    Json all = Json::array();
    // Only boards whose project equals the asked text exactly; an id in place of the key finds
    // none.
    for (const auto& b : boards_)
      if (b.project == query_value(target, "projectKeyOrId")) all.push_back({{"id", b.id}, {"type", "scrum"}});
    return reply(paged(all, target));
  }
  HttpReply sprints(const std::string& board, const std::string& target) {
    // The board's id comes from the path as text, so the numbers are compared as text. An unknown
    // board answers 404.
    for (const auto& b : boards_)
      if (std::to_string(b.id) == board) return reply(paged(Json(b.sprints), target));
    return not_found();
  }
  // The JQL shapes the steps send: a project, an optional sprint clause, open or done since a
  // date literal in the user's zone, and an order.
  HttpReply search(const std::string& target) {
    // Groups: 1 project, 2 sprint clause, 3 sprint number, 4 operator, 5 date clause, 6 to 10 year
    // to minute, 11 order. A new group shifts the numbers used below. The order field isn't read;
    // the sort follows the operator alone.
    static const std::regex shape(
        R"re(project = "(\w+)"( AND sprint in openSprints\(\)| AND sprint = (\d+))? AND statusCategory (!=|=) Done)re"
        R"re(( AND statusCategoryChangedDate >= "(\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d)")? ORDER BY (created|statusCategoryChangedDate) ASC)re");
    std::smatch m;
    // Must be a named string that lives as long as m, whose groups point into it.
    const std::string jql = query_value(target, "jql");
    // The whole query must fit, so a step that sends another shape gets a 400 instead of a guessed
    // result.
    if (!std::regex_match(jql, m, shape))
      return reply(Json{{"errorMessages", {"Error in the JQL Query: unexpected input."}}}, 400);
    const bool done = m[4] == "=";
    std::optional<std::int64_t> since;
    if (m[5].matched) {
      using namespace std::chrono;
      const auto day = sys_days{year{std::stoi(m[6])} / std::stoi(m[7]) / std::stoi(m[8])};
      // Reads the literal as UTC, then takes off the user's offset: with a zone of 120,
      // "2026/10/27 13:31" becomes 11:31 UTC.
      since = duration_cast<milliseconds>((day + hours{std::stoi(m[9])} + minutes{std::stoi(m[10])}).time_since_epoch())
                  .count() - std::int64_t{zone_minutes_} * 60'000;
    }
    std::vector<const Issue*> hits;
    for (const auto& [key, i] : issues_) {
      if (i.project != m[1].str()) continue;
      // Group 3 tells the two sprint clauses apart: matched means a given sprint, unmatched with
      // group 2 matched means the open sprints. Without group 2 neither line filters.
      if (m[2].matched && m[3].matched && i.sprint != std::stoi(m[3])) continue;
      if (m[2].matched && !m[3].matched && !i.sprint_open) continue;
      const bool is_done = statuses_[i.status].category == "done";
      if (is_done != done) continue;
      // An issue with no change time is left out once a date is asked for. One changed at exactly
      // that time stays in.
      if (since && (!i.category_changed || parse_time(*i.category_changed) < *since)) continue;
      hits.push_back(&i);
    }
    // Done issues go by when their category changed, open ones by creation, oldest first. A
    // missing time parses as 0 and so comes first.
    std::sort(hits.begin(), hits.end(), [&](const Issue* a, const Issue* b) {
      return done ? parse_time(a->category_changed.value_or("")) < parse_time(b->category_changed.value_or(""))
                  : parse_time(a->created) < parse_time(b->created);
    });
    const std::string token = query_value(target, "nextPageToken");
    // The token is "p" and the index to go on from. With 120 hits and maxResults=50 the pages
    // start at 0, 50 ("p50") and 100 ("p100"); the last has 20 issues and no token.
    const std::size_t start = token.empty() ? 0 : std::stoul(token.substr(1));
    // At most 100 issues a page, however many are asked for, so a caller must follow the token
    // rather than count on its own page size.
    const std::size_t count = std::min<std::size_t>(100, std::stoul("0" + query_value(target, "maxResults")));
    Json list = Json::array();
    for (std::size_t n = start; n < hits.size() && n < start + count; ++n) list.push_back(issue_json(*hits[n]));
    Json answer = {{"issues", list}, {"isLast", start + count >= hits.size()}};
    if (start + count < hits.size()) answer["nextPageToken"] = "p" + std::to_string(start + count);
    return reply(answer);
  }
  // "2026-10-27T13:31:00.000+0200" in ms.
  static std::int64_t parse_time(const std::string& t) {
    // Jira writes the offset without a colon, which RFC 3339 requires: "+0200" becomes "+02:00". A
    // sign in fifth place from the end marks that form; times ending in "Z" or "+02:00" pass
    // unchanged.
    std::string fixed = t;
    if (fixed.size() > 5 && (fixed[fixed.size() - 5] == '+' || fixed[fixed.size() - 5] == '-'))
      fixed.insert(fixed.size() - 2, ":");
    auto ms = core::parse_rfc3339(fixed);
    // Text that doesn't parse counts as 0, the oldest time in the sorts.
    return ms ? *ms : 0;
  }
  HttpReply comments(const Issue& issue, const std::string& target) {
    // Sorts a copy, as the stored list keeps the order of posting.
    std::vector<Json> newest_first = issue.comments;
    std::sort(newest_first.begin(), newest_first.end(), [](const Json& a, const Json& b) {
      return parse_time(a.value("created", "")) > parse_time(b.value("created", ""));
    });
    const std::size_t start = std::stoul("0" + query_value(target, "startAt"));
    const std::size_t count = std::stoul("0" + query_value(target, "maxResults"));
    Json list = Json::array();
    for (std::size_t n = start; n < newest_first.size() && n < start + count; ++n) list.push_back(newest_first[n]);
    // total counts all the issue's comments, not this page's, so the caller can tell whether more
    // follow.
    return reply(Json{{"comments", list}, {"startAt", start}, {"maxResults", count}, {"total", newest_first.size()}});
  }
  // Minutes ahead of UTC: 120 for +02:00, negative to the west.
  int zone_minutes_ = 0;

  struct Board {
    int id;
    std::string project;
    std::vector<Json> sprints;
  };
  std::vector<Board> boards_;

  std::string email_, token_;
  std::string cloud_id_ = "5f2e7a10-3c4b-4d5e-8f90-0a1b2c3d4e5f";
  std::mutex mutex_;
  // Ordered maps, so the project listing comes out by key whatever order the test added them in.
  std::map<std::string, Status> statuses_;
  std::map<std::string, Project> projects_;
  std::map<std::string, Issue> issues_;
  std::vector<Transition> transitions_;
  // Unset means no limit.
  std::optional<std::size_t> comment_limit_;
  // Answered first in, first out, one for each request.
  std::deque<HttpReply> faults_;
  std::vector<HttpExchange> log_;
  // Shared by issue comments and request comments, so no two posted ones get the same id; the
  // first gets "10042".
  int next_id_ = 10042;
};

}  // namespace talvick::test
