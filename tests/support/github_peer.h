// A GitHub REST peer for tests: repositories with issues (pull requests among them, as GitHub's
// issue listing has them), pull requests, releases and comments; listings with ETags answered 304
// on a matching If-None-Match, an x-poll-interval header of the test's choice, GET /user with the
// token's scopes, a request log, a queue of faults to answer next (rate limits among them) and a
// check of the token. Serve it from a LoopbackTlsServer:
// `server(ca, [&](auto& x) { return peer.handle(x); })`.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/loopback_http.h"

namespace talvick::test {

// Answers a client's REST calls from repositories kept in memory. A repository comes into being
// when a test first names it. handle() logs each request, checks the token, gives a queued fault
// if one waits, and then routes by the parts of the path. Listings get their ETag from listing(),
// and posts and patches change the same store that the test reads back with issue() and
// comments(). Methods that touch this state share one plain mutex, so the private helpers run
// under handle()'s lock and must not take it again.
class GitHubPeer {
 public:
  explicit GitHubPeer(std::string token = "ghp-test-token") : token_(std::move(token)) {}

  // Opens an issue (or, with `pull`, a pull request) numbered after the repository's last one.
  nlohmann::json open_issue(const std::string& repo, const std::string& title,
                            std::vector<std::string> labels = {}, bool pull = false) {
    std::lock_guard guard(mutex_);
    auto& r = repos_[repo];
    // Issues and pull requests draw from one counter, as on GitHub: a pull request opened after
    // issue 1 is number 2, and no number is used twice in a repository.
    const std::uint64_t number = ++r.last_number;
    nlohmann::json issue = {{"id", 2600000000 + number},
                            {"number", number},
                            {"title", title},
                            {"body", "About " + title},
                            {"user", {{"login", "zir"}}},
                            {"state", "open"},
                            {"html_url", web_ + "/" + repo + (pull ? "/pull/" : "/issues/") + std::to_string(number)},
                            {"created_at", "2026-10-27T11:30:00Z"},
                            {"labels", nlohmann::json::array()}};
    for (const auto& l : labels) issue["labels"].push_back({{"name", l}});
    // This key alone marks a pull request: the pulls listing picks by it, and the issues listing
    // sends it along.
    if (pull) issue["pull_request"] = {{"url", "x"}};
    // The store and the caller each have a copy, so later changes show only through issue().
    r.issues.push_back(issue);
    return issue;
  }
  void add_release(const std::string& repo, nlohmann::json release) {
    std::lock_guard guard(mutex_);
    repos_[repo].releases.push_back(std::move(release));
  }
  // An activity entry (ids grow with each one) and the compare answer of "{base}...{head}".
  nlohmann::json push(const std::string& repo, nlohmann::json entry) {
    std::lock_guard guard(mutex_);
    auto& r = repos_[repo];
    // Replaces any id the entry came with; each repository counts from 1.
    entry["id"] = ++r.last_activity;
    r.activity.push_back(entry);
    return entry;
  }
  // Write `range` as it stands in the request's path, since handle() doesn't decode it: a branch
  // the client sends as "feature%2Fx" needs that text here.
  void set_compare(const std::string& repo, const std::string& range, nlohmann::json answer) {
    std::lock_guard guard(mutex_);
    repos_[repo].compares[range] = std::move(answer);
  }
  // Every compare answers with this status from now on (0: as set).
  void fail_compare_with(unsigned status) {
    std::lock_guard guard(mutex_);
    compare_status_ = status;
  }
  // handle() takes up to 40 characters after "sha=" as the key, so `sha` should be a full
  // 40-character hash; a shorter one matches only at the very end of the target.
  void set_branch_commits(const std::string& repo, const std::string& sha, nlohmann::json commits) {
    std::lock_guard guard(mutex_);
    repos_[repo].branch_commits[sha] = std::move(commits);
  }
  // The address the Link header's pages point at (the peer's own by default); and a "next" link
  // of this text on every activity page instead.
  void set_origin(std::string origin) {
    std::lock_guard guard(mutex_);
    origin_ = std::move(origin);
  }
  void set_next_link(std::optional<std::string> link) {
    std::lock_guard guard(mutex_);
    next_link_ = std::move(link);
  }
  // A branch's head commit, served by GET /repos/{repo}/branches/{name} with an ETag.
  void set_head(const std::string& repo, const std::string& branch, const std::string& sha) {
    std::lock_guard guard(mutex_);
    repos_[repo].heads[branch] = sha;
  }
  // The activity listing answers with this status (a token that can't read it), or normally.
  void deny_activity(std::optional<HttpReply> reply) {
    std::lock_guard guard(mutex_);
    activity_denied_ = std::move(reply);
  }
  void set_default_branch(const std::string& repo, const std::string& branch) {
    std::lock_guard guard(mutex_);
    repos_[repo].default_branch = branch;
  }
  // Links in answers point at this web site.
  void set_web(std::string web) {
    std::lock_guard guard(mutex_);
    web_ = std::move(web);
  }
  // Sent with every 2xx listing from now on; none stops it.
  void set_poll_interval(std::optional<std::string> seconds) {
    std::lock_guard guard(mutex_);
    poll_interval_ = std::move(seconds);
  }
  // The token's classic scopes; empty: a fine-grained token, whose /user answer has no such header.
  void set_scopes(std::string scopes) {
    std::lock_guard guard(mutex_);
    scopes_ = std::move(scopes);
  }
  // Faults go out in the order they were queued, one per request, whatever its address. A request
  // with a wrong token gets its 401 and leaves the queue alone.
  void fail_next(HttpReply reply) {
    std::lock_guard guard(mutex_);
    faults_.push_back(std::move(reply));
  }
  // A rate-limited 403 as GitHub sends it when the hour's requests are used up.
  static HttpReply rate_limited(std::uint64_t reset_seconds) {
    HttpReply r{403, R"({"message":"API rate limit exceeded for user ID 1."})"};
    r.headers = {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", std::to_string(reset_seconds)}};
    return r;
  }
  // "METHOD target" of every request, and the If-None-Match each one carried.
  [[nodiscard]] std::vector<std::string> targets() {
    std::lock_guard guard(mutex_);
    return targets_;
  }
  // One entry per request, empty where the header was missing, so index i here belongs to index i
  // of targets().
  [[nodiscard]] std::vector<std::string> etags_sent() {
    std::lock_guard guard(mutex_);
    return etags_sent_;
  }
  void clear_log() {
    std::lock_guard guard(mutex_);
    targets_.clear();
    etags_sent_.clear();
  }
  [[nodiscard]] std::vector<nlohmann::json> comments(const std::string& repo, std::uint64_t number) {
    std::lock_guard guard(mutex_);
    // An unknown name creates an empty repository here, which handle() then serves instead of
    // answering 404.
    return repos_[repo].comments[number];
  }
  // Gives a copy, or null JSON when neither an issue nor a pull request has the number.
  [[nodiscard]] nlohmann::json issue(const std::string& repo, std::uint64_t number) {
    std::lock_guard guard(mutex_);
    for (const auto& i : repos_[repo].issues)
      if (i["number"] == number) return i;
    return nullptr;
  }

  HttpReply handle(const HttpExchange& x) {
    std::lock_guard guard(mutex_);
    // Logged ahead of the token check, so refused requests and those given a fault are in the log
    // too.
    targets_.push_back(x.method + " " + x.target);
    etags_sent_.push_back(x.header("if-none-match"));
    const std::string auth = x.header("authorization");
    if (auth != "Bearer " + token_ && auth != "token " + token_)
      return {401, R"({"message":"Bad credentials","documentation_url":"https://docs.github.com/rest"})"};
    if (!faults_.empty()) {
      HttpReply r = faults_.front();
      faults_.erase(faults_.begin());
      return r;
    }
    // Routes go by the path alone; code that needs the query reads x.target again. Without a '?'
    // the find gives npos and the whole target remains.
    const std::string path = x.target.substr(0, x.target.find('?'));
    if (x.method == "GET" && path == "/user") {
      HttpReply r{200, R"({"login":"zir","id":1,"name":"Zir"})"};
      if (!scopes_.empty()) r.headers = {{"x-oauth-scopes", scopes_}};
      return r;
    }
    if (!path.starts_with("/repos/")) return not_found();
    // /repos/{owner}/{name}[/rest]
    std::vector<std::string> parts;
    // Starts after the seven characters of "/repos/": "/repos/o/n/issues/3" gives o, n, issues and
    // 3. With <= a trailing slash yields an empty last part, which keeps "/repos/o/n/" from
    // passing for the repository itself.
    for (std::size_t at = 7; at <= path.size();) {
      std::size_t end = path.find('/', at);
      if (end == std::string::npos) end = path.size();
      parts.push_back(path.substr(at, end - at));
      at = end + 1;
    }
    if (parts.size() < 2) return not_found();
    const std::string repo = parts[0] + "/" + parts[1];
    // find() and not [], so a request can't create the repository it asks for.
    auto found = repos_.find(repo);
    if (found == repos_.end()) return not_found();
    Repo& r = found->second;
    if (parts.size() == 2 && x.method == "GET")
      return {200, nlohmann::json{{"full_name", repo}, {"default_branch", r.default_branch}}.dump()};
    if (parts.size() == 3 && x.method == "GET" && parts[2] == "activity")
      return activity_denied_ ? *activity_denied_ : activity(x, repo, r);
    if (parts.size() >= 4 && x.method == "GET" && parts[2] == "branches") {
      // Cut from the path and not read from parts[3], as a branch name may hold slashes:
      // "feature/x" spans two parts.
      const std::string name = path.substr(path.find("/branches/") + 10);
      auto it = r.heads.find(name);
      if (it == r.heads.end()) return {404, R"({"message":"Branch not found"})"};
      const std::string body = nlohmann::json{{"name", name}, {"commit", {{"sha", it->second}}}}.dump();
      // Made from the body, so it changes when set_head() moves the branch, and a client that
      // sends the old tag gets a 200 with the new commit.
      const std::string etag = "\"" + std::to_string(std::hash<std::string>{}(body)) + "\"";
      if (x.header("if-none-match") == etag) return {304, ""};
      HttpReply reply{200, body};
      reply.headers = {{"ETag", etag}};
      return reply;
    }
    if (parts.size() >= 4 && x.method == "GET" && parts[2] == "compare") {
      // Comes before the lookup, so while it is on, even ranges that were set fail, in every
      // repository.
      if (compare_status_) return {compare_status_, R"({"message":"Server Error"})"};
      std::string range = path.substr(path.find("/compare/") + 9);
      if (auto it = r.compares.find(range); it != r.compares.end()) return {200, it->second.dump()};
      return {404, R"({"message":"Not Found"})"};
    }
    if (parts.size() == 3 && x.method == "GET" && parts[2] == "commits") {
      const auto q = x.target.find("sha=");
      const std::string sha = q == std::string::npos ? "" : x.target.substr(q + 4, 40);
      if (auto it = r.branch_commits.find(sha); it != r.branch_commits.end()) return {200, it->second.dump()};
      return {404, R"({"message":"No commit found for SHA"})"};
    }
    if (parts.size() == 3 && x.method == "GET" && parts[2] == "issues") {
      nlohmann::json list = nlohmann::json::array();
      // Walks backwards for newest first and stops at 30, GitHub's default page size. The query
      // isn't read, so closed issues stay in the list and there is no second page.
      for (auto it = r.issues.rbegin(); it != r.issues.rend() && list.size() < 30; ++it) list.push_back(*it);
      return listing(x, list);
    }
    if (parts.size() == 3 && x.method == "GET" && parts[2] == "pulls") {
      nlohmann::json list = nlohmann::json::array();
      // A pull is its issue with the marker taken off and a null "merged_at" put on. The limit of
      // 30 counts the pulls found, not the issues passed over.
      for (auto it = r.issues.rbegin(); it != r.issues.rend() && list.size() < 30; ++it)
        if (it->contains("pull_request")) {
          nlohmann::json pull = *it;
          pull.erase("pull_request");
          pull["merged_at"] = nullptr;
          list.push_back(pull);
        }
      return listing(x, list);
    }
    if (parts.size() == 3 && x.method == "GET" && parts[2] == "releases") {
      nlohmann::json list = nlohmann::json::array();
      for (auto it = r.releases.rbegin(); it != r.releases.rend() && list.size() < 30; ++it) list.push_back(*it);
      return listing(x, list);
    }
    if (parts.size() == 3 && x.method == "POST" && parts[2] == "issues") {
      // Parsing without exceptions turns broken JSON into a discarded value, which is no object
      // and so gets the 422.
      const auto body = nlohmann::json::parse(x.body, nullptr, false);
      if (!body.is_object() || !body.contains("title") || !body["title"].is_string())
        return {422, R"({"message":"Validation Failed"})"};
      const std::uint64_t number = ++r.last_number;
      nlohmann::json issue = {{"id", 2600000000 + number}, {"number", number}, {"title", body["title"]},
                              {"body", body.value("body", "")}, {"user", {{"login", "zir"}}}, {"state", "open"},
                              {"html_url", web_ + "/" + repo + "/issues/" + std::to_string(number)},
                              {"created_at", "2026-10-27T11:30:00Z"}, {"labels", nlohmann::json::array()}};
      // Labels arrive as plain strings and are stored as objects with a "name", the shape in which
      // GitHub lists them.
      for (const auto& l : body.value("labels", nlohmann::json::array())) issue["labels"].push_back({{"name", l}});
      r.issues.push_back(issue);
      return {201, issue.dump()};
    }
    if (parts.size() >= 4 && parts[2] == "issues") {
      // Points into r.issues so that the changes below reach the store. It stays valid because
      // nothing in this branch adds an issue.
      nlohmann::json* issue = nullptr;
      // Numbers are compared as text: a part such as "abc" or "03" finds nothing, and no
      // conversion can fail.
      for (auto& i : r.issues)
        if (std::to_string(i["number"].get<std::uint64_t>()) == parts[3]) issue = &i;
      if (!issue) return not_found();
      const auto body = nlohmann::json::parse(x.body, nullptr, false);
      const std::uint64_t number = (*issue)["number"];
      if (parts.size() == 5 && parts[4] == "comments" && x.method == "POST") {
        if (!body.is_object() || !body.contains("body")) return {422, R"({"message":"Validation Failed"})"};
        // One count for all repositories, so a comment's id is unique within the peer.
        const std::uint64_t id = ++comment_ids_;
        nlohmann::json comment = {{"id", id}, {"body", body["body"]},
                                  {"html_url", (*issue)["html_url"].get<std::string>() + "#issuecomment-" +
                                                   std::to_string(id)}};
        // Kept beside the issue under its number, where comments() looks; the issue's own JSON
        // doesn't change.
        r.comments[number].push_back(comment);
        return {201, comment.dump()};
      }
      if (parts.size() == 5 && parts[4] == "labels" && x.method == "POST") {
        if (!body.is_object() || !body.contains("labels")) return {422, R"({"message":"Validation Failed"})"};
        for (const auto& l : body["labels"]) (*issue)["labels"].push_back({{"name", l}});
        return {200, (*issue)["labels"].dump()};
      }
      if (parts.size() == 4 && x.method == "PATCH") {
        if (!body.is_object()) return {422, R"({"message":"Validation Failed"})"};
        // Only these two fields are taken over. A patch of another, such as the title, is answered
        // 200 and leaves the issue as it was.
        for (const char* k : {"state", "state_reason"})
          if (body.contains(k)) (*issue)[k] = body[k];
        return {200, issue->dump()};
      }
    }
    return not_found();
  }

 private:
  struct Repo {
    std::uint64_t last_number = 0;
    std::string default_branch = "main";
    std::vector<nlohmann::json> issues;
    std::vector<nlohmann::json> releases;
    std::map<std::uint64_t, std::vector<nlohmann::json>> comments;
    std::uint64_t last_activity = 0;
    std::vector<nlohmann::json> activity;  // oldest first
    std::map<std::string, nlohmann::json> compares;
    std::map<std::string, nlohmann::json> branch_commits;
    std::map<std::string, std::string> heads;
  };
  // Gives the undecoded text of the first pair that begins with the name and "=", or an empty
  // string. Comparing from the pair's start keeps "page" from matching inside "per_page=2".
  static std::string query_value(const std::string& target, const std::string& name) {
    const auto q = target.find('?');
    if (q == std::string::npos) return {};
    const std::string rest = target.substr(q + 1);
    for (std::size_t at = 0; at <= rest.size();) {
      std::size_t end = rest.find('&', at);
      if (end == std::string::npos) end = rest.size();
      const std::string pair = rest.substr(at, end - at);
      if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
      at = end + 1;
    }
    return {};
  }
  // Newest first, per_page at a time; "page" numbers the pages from 1.
  HttpReply activity(const HttpExchange& x, const std::string& repo, Repo& r) {
    // The leading zero makes a missing value parse as 0, which becomes 30 below; "50" turns into
    // "050", still fifty in base 10.
    const std::size_t per_page = std::stoul("0" + query_value(x.target, "per_page"));
    const std::string page_text = query_value(x.target, "page");
    const std::size_t page = page_text.empty() ? 1 : std::stoul(page_text);
    const std::size_t size = per_page == 0 ? 30 : per_page;
    nlohmann::json list = nlohmann::json::array();
    std::size_t index = 0;
    // Index 0 is the newest. Of five entries at two a page, page 2 takes indexes 2 and 3, which
    // are ids 3 and 2. Since 2 * 2 is below 5, a link to page 3 follows; page 3 gets none, as 3 *
    // 2 is not.
    for (auto it = r.activity.rbegin(); it != r.activity.rend(); ++it, ++index)
      if (index >= (page - 1) * size && index < page * size) list.push_back(*it);
    HttpReply reply = listing(x, list);
    // A 304 carries no Link. A link set by the test replaces just the address in "next", so it
    // shows only where another page exists.
    if (reply.status == 200 && page * size < r.activity.size()) {
      const std::string next = next_link_ ? *next_link_
                                          : origin_ + "/repos/" + repo + "/activity?direction=desc&per_page=" +
                                                std::to_string(size) + "&page=" + std::to_string(page + 1);
      // "first" stands ahead of "next", so a client has to choose by rel and not take the first
      // address it meets.
      reply.headers.emplace_back("Link", "<" + origin_ + "/repos/" + repo + "/activity?page=1>; rel=\"first\", <" +
                                             next + ">; rel=\"next\"");
    }
    return reply;
  }
  static HttpReply not_found() {
    return {404, R"({"message":"Not Found","documentation_url":"https://docs.github.com/rest"})"};
  }
  HttpReply listing(const HttpExchange& x, const nlohmann::json& list) {
    const std::string body = list.dump();
    // Hashes the text of the whole list, so a new item or a change to a listed one gives a new
    // tag. The client must send it back whole, W/ included, because the comparison is exact.
    const std::string etag = "W/\"" + std::to_string(std::hash<std::string>{}(body)) + "\"";
    // Goes out bare, without the ETag or the poll interval.
    if (x.header("if-none-match") == etag) return {304, ""};
    HttpReply reply{200, body};
    reply.headers = {{"ETag", etag}};
    if (poll_interval_) reply.headers.emplace_back("X-Poll-Interval", *poll_interval_);
    return reply;
  }

  std::string token_;
  std::mutex mutex_;
  std::string web_ = "https://github.com";
  // While empty, it makes the Link addresses bare paths such as "/repos/o/n/activity?page=1".
  std::string origin_;
  std::optional<std::string> next_link_;
  std::optional<HttpReply> activity_denied_;
  unsigned compare_status_ = 0;
  std::optional<std::string> poll_interval_;
  std::string scopes_ = "repo";
  std::map<std::string, Repo> repos_;
  std::vector<HttpReply> faults_;
  // Filled and cleared together with etags_sent_, which keeps the two equal in length.
  std::vector<std::string> targets_;
  std::vector<std::string> etags_sent_;
  std::uint64_t comment_ids_ = 0;
};

}  // namespace talvick::test
