// A Todoist API v1 peer for tests: projects and sections, tasks read, made, moved and closed, comments, project people, a scripted Sync log, in pages of its own size with cursors,
// a request log, a queue of faults to answer next (a 429 with "error_extra") and a check of the
// Bearer token. Serve it from a LoopbackTlsServer: `server(ca, [&](auto& x) { return peer.handle(x); })`.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/url.h"
#include "tests/support/loopback_http.h"

namespace talvick::test {

// Answers HTTP requests from data held in memory, standing in for the task service. A test first
// fills it with projects, sections, tasks, people and scripted answers, then the server passes
// each request to handle(), which logs it, checks the token, serves a queued fault if there is
// one, and otherwise routes by method and path. Afterwards the test reads back what was sent
// through the logs. One mutex guards all of this state, since the test and the server may run on
// different threads.
class TodoistPeer {
 public:
  // The default page of 2 makes a list of three items need a second request. The size must be at
  // least 1, because with 0 the next cursor would never advance.
  explicit TodoistPeer(std::string token = "td-tok", std::size_t page = 2) : token_(std::move(token)), page_(page) {}

  void add_project(nlohmann::json project) {
    std::lock_guard guard(mutex_);
    projects_.push_back(std::move(project));
  }
  void add_section(const std::string& project, nlohmann::json section) {
    std::lock_guard guard(mutex_);
    sections_[project].push_back(std::move(section));
  }
  // Every page answers with this "next_cursor" (for the paging limits).
  void set_endless_cursor(std::optional<std::string> cursor) {
    std::lock_guard guard(mutex_);
    endless_ = std::move(cursor);
  }
  // Each fault serves one request that carries the right token, oldest first and whatever its
  // path. That request still shows in targets() but has no other effect.
  void fail_next(HttpReply reply) {
    std::lock_guard guard(mutex_);
    faults_.push_back(std::move(reply));
  }
  // Returned by value, so the copy is made under the lock and later requests can't change it.
  [[nodiscard]] std::vector<std::string> targets() {
    std::lock_guard guard(mutex_);
    return targets_;
  }
  // The next answers of POST /sync, and the form bodies it was sent.
  void queue_sync(nlohmann::json answer) {
    std::lock_guard guard(mutex_);
    sync_answers_.push_back(std::move(answer));
  }
  [[nodiscard]] std::vector<std::string> syncs() {
    std::lock_guard guard(mutex_);
    return syncs_;
  }
  // An open task GET /tasks/{id} serves, a task completed lately, and a project's people.
  void add_task(nlohmann::json task) {
    std::lock_guard guard(mutex_);
    // The id has to be taken before the task is moved into the map, and must be a string or get()
    // throws. Adding the same id again replaces the task.
    const std::string id = task["id"].get<std::string>();
    tasks_[id] = std::move(task);
  }
  void add_done(nlohmann::json task) {
    std::lock_guard guard(mutex_);
    done_.push_back(std::move(task));
  }
  // The comments GET /comments lists for a task, in order.
  void add_task_comment(const std::string& task, nlohmann::json comment) {
    std::lock_guard guard(mutex_);
    task_comments_[task].push_back(std::move(comment));
  }
  void set_collaborators(const std::string& project, std::vector<nlohmann::json> people) {
    std::lock_guard guard(mutex_);
    collaborators_[project] = std::move(people);
  }
  [[nodiscard]] std::vector<nlohmann::json> comments() {
    std::lock_guard guard(mutex_);
    return comments_;
  }
  // "since until" of each completed-tasks query.
  [[nodiscard]] std::vector<std::string> completed_queries() {
    std::lock_guard guard(mutex_);
    return completed_queries_;
  }
  // The bodies of the tasks made, and the ids closed, in order.
  [[nodiscard]] std::vector<nlohmann::json> created() {
    std::lock_guard guard(mutex_);
    return created_;
  }
  [[nodiscard]] std::vector<std::string> closed() {
    std::lock_guard guard(mutex_);
    return closed_;
  }
  // The bodies of POST /tasks/{id}/move, as (task, body), in order.
  [[nodiscard]] std::vector<std::pair<std::string, nlohmann::json>> moves() {
    std::lock_guard guard(mutex_);
    return moves_;
  }
  // Shows the task as any moves have left it, so a test can check which section or project it
  // ended up in.
  [[nodiscard]] nlohmann::json task(const std::string& id) {
    std::lock_guard guard(mutex_);
    return tasks_[id];
  }
  void clear_log() {
    std::lock_guard guard(mutex_);
    // Clears the request lines alone; bodies, moves, closed ids and sync forms stay, and so does
    // the numbering of new ids.
    targets_.clear();
  }

  HttpReply handle(const HttpExchange& x) {
    std::lock_guard guard(mutex_);
    // Logged ahead of the token check, so requests answered with 401 or a fault are counted too.
    targets_.push_back(x.method + " " + x.target);
    if (x.header("authorization") != "Bearer " + token_) return {401, R"({"error":"Unauthorized"})"};
    if (!faults_.empty()) {
      HttpReply r = faults_.front();
      faults_.erase(faults_.begin());
      return r;
    }
    const std::string path = x.target.substr(0, x.target.find('?'));
    std::map<std::string, std::string> query;
    if (auto q = x.target.find('?'); q != std::string::npos) {
      const std::string rest = x.target.substr(q + 1);
      // Splits the query at each '&': for "a=1&b=2" the pairs start at 0 and 4, and the next
      // start, 8, is past the size of 7 and ends the loop. A pair without '=' is skipped, and a
      // repeated name keeps its last value.
      for (std::size_t at = 0; at <= rest.size();) {
        std::size_t end = rest.find('&', at);
        if (end == std::string::npos) end = rest.size();
        const std::string pair = rest.substr(at, end - at);
        if (auto eq = pair.find('='); eq != std::string::npos)
          query[core::percent_decode(pair.substr(0, eq))] = core::percent_decode(pair.substr(eq + 1));
        at = end + 1;
      }
    }
    if (x.method == "GET" && path == "/api/v1/projects") return page(projects_, query);
    if (x.method == "GET" && path == "/api/v1/comments") return page(task_comments_[query["task_id"]], query);
    if (x.method == "POST" && path == "/api/v1/tasks") {
      // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
      // gets the 400 below.
      nlohmann::json task = nlohmann::json::parse(x.body, nullptr, false);
      if (!task.is_object() || !task.contains("content")) return {400, R"({"error":"content is required"})"};
      // The body is kept as sent, before the served fields are added. Ids follow the log's size:
      // T1, then T2. The new task is not put in tasks_, so GET finds it only if the test adds it.
      created_.push_back(task);
      task["id"] = "T" + std::to_string(created_.size());
      task["checked"] = false;
      task["added_at"] = "2026-10-20T09:12:00Z";
      if (!task.contains("project_id")) task["project_id"] = "inbox";
      return {200, task.dump()};
    }
    // Has to come before the "/api/v1/tasks/" prefix route, which would otherwise take
    // "completed/by_completion_date" for a task id.
    if (x.method == "GET" && path == "/api/v1/tasks/completed/by_completion_date") {
      completed_queries_.push_back(query["since"] + " " + query["until"]);
      // The dates are only logged and filter nothing. This endpoint names its list "items", so the
      // shared page is parsed again and its "results" renamed, keeping the cursor.
      auto reply = page(done_, query);
      nlohmann::json out = nlohmann::json::parse(reply.body);
      out["items"] = out["results"];
      out.erase("results");
      return {200, out.dump()};
    }
    if (x.method == "GET" && path.starts_with("/api/v1/tasks/")) {
      const std::string id = path.substr(14);
      if (auto it = tasks_.find(id); it != tasks_.end()) return {200, it->second.dump()};
      return {404, R"({"error":"Task not found"})"};
    }
    // 17 is the length of "/api/v1/projects/". A further '/' means a sub-resource, which is left
    // to the collaborators route.
    if (x.method == "GET" && path.starts_with("/api/v1/projects/") && path.find('/', 17) == std::string::npos) {
      for (const auto& p : projects_)
        if (p.value("id", nlohmann::json()) == path.substr(17)) return {200, p.dump()};
      return {404, R"({"error":"Project not found"})"};
    }
    if (x.method == "GET" && path.starts_with("/api/v1/projects/") && path.ends_with("/collaborators")) {
      // Cuts off the 17 characters before the id and the 14 of "/collaborators": a path of 33
      // characters leaves an id of 2. A project whose people were never set gets 403, while one
      // set to an empty list gets an empty page.
      const std::string project = path.substr(17, path.size() - 17 - 14);
      if (auto it = collaborators_.find(project); it != collaborators_.end()) return page(it->second, query);
      return {403, R"({"error":"Forbidden"})"};
    }
    if (x.method == "POST" && path == "/api/v1/sync") {
      syncs_.push_back(x.body);
      // With nothing queued, a sync reports no changes, so a test need only script the syncs that
      // matter to it.
      if (sync_answers_.empty()) return {200, R"({"sync_token":"quiet","items":[]})"};
      nlohmann::json out = sync_answers_.front();
      sync_answers_.erase(sync_answers_.begin());
      return {200, out.dump()};
    }
    if (x.method == "GET" && path == "/api/v1/user") return {200, R"({"id":"u1","full_name":"Me"})"};
    if (x.method == "GET" && path == "/api/v1/tasks") {
      // Sends all matches at once, in id order, without page(), so neither the page size nor the
      // endless cursor applies. A task lacking a filtered field compares as null and is left out.
      nlohmann::json results = nlohmann::json::array();
      for (const auto& [id, task] : tasks_)
        if ((!query.contains("project_id") || task.value("project_id", nlohmann::json()) == query["project_id"]) &&
            (!query.contains("section_id") || task.value("section_id", nlohmann::json()) == query["section_id"]))
          results.push_back(task);
      return {200, nlohmann::json{{"results", results}, {"next_cursor", nullptr}}.dump()};
    }
    if (x.method == "POST" && path == "/api/v1/comments") {
      nlohmann::json comment = nlohmann::json::parse(x.body, nullptr, false);
      if (!comment.is_object() || !comment.contains("task_id")) return {400, R"({"error":"task_id is required"})"};
      // Goes to the log of posted comments, separate from the lists that GET /comments serves.
      comments_.push_back(comment);
      comment["id"] = "C" + std::to_string(comments_.size());
      return {200, comment.dump()};
    }
    if (x.method == "POST" && path.starts_with("/api/v1/tasks/") && path.ends_with("/move")) {
      const std::string id = path.substr(14, path.size() - 14 - 5);
      auto it = tasks_.find(id);
      if (it == tasks_.end()) return {404, R"({"error":"Task not found"})"};
      nlohmann::json body = nlohmann::json::parse(x.body, nullptr, false);
      if (!body.is_object()) return {400, R"({"error":"Bad body"})"};
      moves_.emplace_back(id, body);
      // Only these two keys are copied to the stored task; a key absent from the body keeps its
      // old value.
      for (const char* k : {"section_id", "project_id"})
        if (body.contains(k)) it->second[k] = body[k];
      return {204, ""};
    }
    if (x.method == "POST" && path.starts_with("/api/v1/tasks/") && path.ends_with("/close")) {
      // Just records the id: it need not belong to a known task, and a stored task stays readable
      // and unchanged.
      closed_.push_back(path.substr(14, path.size() - 14 - 6));
      return {204, ""};
    }
    if (x.method == "GET" && path == "/api/v1/sections") return page(sections_[query["project_id"]], query);
    return {404, R"({"error":"Not found"})"};
  }

 private:
  // Runs with the mutex already held by handle(), so it must not lock it again. A cursor is the
  // decimal offset of the next item: 5 items in pages of 2 give "2", "4", then null. An endless
  // cursor is ignored when it comes back, so every such page starts at the first item.
  HttpReply page(const std::vector<nlohmann::json>& all, std::map<std::string, std::string>& query) {
    const std::size_t from = query.contains("cursor") && !query["cursor"].empty() && !endless_
                                 ? std::stoul(query["cursor"])
                                 : 0;
    nlohmann::json results = nlohmann::json::array();
    for (std::size_t i = from; i < all.size() && i < from + page_; ++i) results.push_back(all[i]);
    nlohmann::json out = {{"results", results}, {"next_cursor", nullptr}};
    if (endless_)
      out["next_cursor"] = *endless_;
    else if (from + page_ < all.size())
      out["next_cursor"] = std::to_string(from + page_);
    return {200, out.dump()};
  }
  std::string token_;
  std::size_t page_;
  std::mutex mutex_;
  std::vector<nlohmann::json> projects_;
  std::map<std::string, std::vector<nlohmann::json>> sections_;
  std::optional<std::string> endless_;
  std::vector<HttpReply> faults_;
  std::vector<std::string> targets_;
  std::vector<nlohmann::json> created_;
  std::vector<std::string> closed_;
  std::map<std::string, nlohmann::json> tasks_;
  std::vector<nlohmann::json> done_;
  std::map<std::string, std::vector<nlohmann::json>> collaborators_;
  std::vector<nlohmann::json> comments_;
  std::vector<std::string> completed_queries_;
  std::vector<nlohmann::json> sync_answers_;
  std::vector<std::string> syncs_;
  std::vector<std::pair<std::string, nlohmann::json>> moves_;
  std::map<std::string, std::vector<nlohmann::json>> task_comments_;
};

}  // namespace talvick::test
