// An Asana REST 1.0 peer for tests: a state model of tasks (with assignees), their stories and
// attachments, projects' sections and fields, event streams with sync tokens, the routes the Asana steps use, a request log, a queue of faults to answer next
// and a check of the Bearer token. Multipart uploads are parsed into their parts. Serve it from
// a LoopbackTlsServer: `server(ca, [&](auto& x) { return peer.handle(x); })`.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/url.h"
#include "tests/support/loopback_http.h"
#include "tests/support/multipart.h"

namespace talvick::test {

// Plays the Asana API in memory: a test fills the model through the setters, the server passes
// each request to handle, and the test then reads back what arrived. Requests change the same
// model that later requests read, so a task created by POST is found by a following GET. Test
// thread and server thread share this state under one mutex, and the readers return copies, so a
// test may call them while requests are being answered. The private helpers take no lock and rely
// on handle holding it.
class AsanaPeer {
 public:
  // The handlers build a Task by position (gid, name, assignee, project gid, project name), so a
  // member added among the first five shifts those values. The later members have defaults and are
  // set by name.
  struct Task {
    std::string gid;
    std::string name;
    std::optional<std::pair<std::string, std::string>> assignee;  // gid, name
    std::string project_gid;
    std::string project_name;
    nlohmann::json extra = nlohmann::json::object();  // members laid over the answer (due_at, …)
    bool completed = false;
    std::string section_gid;  // its section in its project, when it has one
    std::string parent;
  };
  // A comment posted through the API. These records are separate from the stories that the GET
  // routes answer, which a test sets itself.
  struct Story {
    std::string gid;
    std::string task;
    std::string author;
    nlohmann::json data;  // what the request's "data" held
  };
  // An upload as its multipart parts gave it; parent is the gid of a task in the model.
  struct Attachment {
    std::string gid;
    std::string parent;
    std::string file_name;
    std::string content_type;
    std::string bytes;
  };

  explicit AsanaPeer(std::string token = "asana-tok") : token_(std::move(token)) {}

  // Adds the task, or replaces the one with the same gid. Reading task.gid for the key is fine
  // beside std::move, which is a mere cast here: the contents move in the assignment, after the
  // lookup.
  void add_task(Task task) {
    std::lock_guard guard(mutex_);
    tasks_[task.gid] = std::move(task);
  }
  // A project's sections in order (gid, name), and its custom fields as Asana lists them.
  void set_sections(const std::string& project, std::vector<std::pair<std::string, std::string>> sections) {
    std::lock_guard guard(mutex_);
    project_sections_[project] = std::move(sections);
  }
  // The fields are a JSON array. Each needs a "gid", and "enum_options" as well once a task holds
  // a value for it, because task_json reads both directly.
  void set_custom_fields(const std::string& project, nlohmann::json fields) {
    std::lock_guard guard(mutex_);
    custom_fields_[project] = std::move(fields);
  }
  // The stories GET /tasks/{gid}/stories answers for a task, newest first as given.
  void set_listed_stories(const std::string& task, nlohmann::json stories) {
    std::lock_guard guard(mutex_);
    listed_stories_[task] = std::move(stories);
  }
  // The event stream of a resource (a project or task gid); tokens are "e" and a position, and
  // positions before `expire_events` answer 412 with a fresh token, as a missing one does.
  void add_event(const std::string& resource, nlohmann::json event) {
    std::lock_guard guard(mutex_);
    events_[resource].push_back(std::move(event));
  }
  // Keeps the events and moves the oldest accepted position up to the present end, so positions
  // stay plain indexes into the stream. With 3 events, "e2" is refused afterwards while "e3" still
  // works and reads what is added next.
  void expire_events(const std::string& resource) {
    std::lock_guard guard(mutex_);
    expired_before_[resource] = events_[resource].size();
  }
  // Sets how many events one answer holds. It must be above 0, or a reader would get empty pages
  // with has_more true and the same token again.
  void set_events_page(std::size_t size) {
    std::lock_guard guard(mutex_);
    events_page_ = size;
  }
  // What GET /stories/{gid} answers.
  void set_story(const std::string& gid, nlohmann::json story) {
    std::lock_guard guard(mutex_);
    story_details_[gid] = std::move(story);
  }
  // The workspace's projects (gid, name), in order.
  void set_projects(std::vector<std::pair<std::string, std::string>> projects) {
    std::lock_guard guard(mutex_);
    projects_ = std::move(projects);
  }
  // The "data" of every PUT to a task, in order, as (task, data).
  [[nodiscard]] std::vector<std::pair<std::string, nlohmann::json>> updates() {
    std::lock_guard guard(mutex_);
    return updates_;
  }
  // An unknown gid gives an empty Task and also leaves it in the model under that gid, so later
  // requests find it. completed and complete look tasks up the same way.
  [[nodiscard]] Task task(const std::string& gid) {
    std::lock_guard guard(mutex_);
    return tasks_[gid];
  }
  void set_workspaces(std::vector<std::string> gids) {
    std::lock_guard guard(mutex_);
    workspaces_ = std::move(gids);
  }
  // The "data" of every created task, and the (section, task) pairs of addTask, in order.
  [[nodiscard]] std::vector<nlohmann::json> created() {
    std::lock_guard guard(mutex_);
    return created_;
  }
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> added_to_sections() {
    std::lock_guard guard(mutex_);
    return sections_;
  }
  [[nodiscard]] bool completed(const std::string& gid) {
    std::lock_guard guard(mutex_);
    return tasks_[gid].completed;
  }
  void complete(const std::string& gid) {
    std::lock_guard guard(mutex_);
    tasks_[gid].completed = true;
  }
  // The full targets of the requests, in order.
  [[nodiscard]] std::vector<std::string> targets() {
    std::lock_guard guard(mutex_);
    return targets_;
  }
  // Faults are answered in the order they were queued, one per request, whatever route the request
  // is for.
  void fail_next(HttpReply reply) {
    std::lock_guard guard(mutex_);
    faults_.push_back(std::move(reply));
  }
  [[nodiscard]] std::vector<Story> stories() {
    std::lock_guard guard(mutex_);
    return stories_;
  }
  [[nodiscard]] std::vector<Attachment> attachments() {
    std::lock_guard guard(mutex_);
    return attachments_;
  }
  // "METHOD /path" of every request, in order.
  [[nodiscard]] std::vector<std::string> log() {
    std::lock_guard guard(mutex_);
    return log_;
  }
  // Clears the "METHOD /path" log alone; targets keeps its full history.
  void clear_log() {
    std::lock_guard guard(mutex_);
    log_.clear();
  }

  // Answers one request under a single lock, from logging to the reply, so concurrent requests see
  // whole changes. Routes are tried from top to bottom by method and path segments, and a request
  // that fits none gets 404. The public methods must not be called from in here: they lock the
  // same mutex, which is not recursive.
  HttpReply handle(const HttpExchange& x) {
    std::lock_guard guard(mutex_);
    std::string path = x.target.substr(0, x.target.find('?'));
    log_.push_back(x.method + " " + path);
    targets_.push_back(x.method + " " + x.target);
    // The request is logged before this check, so a test sees refused ones too. A wrong token is
    // answered before the fault queue is looked at and so uses up no fault.
    if (x.header("authorization") != "Bearer " + token_)
      return {401, R"({"errors":[{"message":"Not Authorized"}]})"};
    // A fault replaces the whole answer: the route below does not run, so a failed POST or PUT
    // leaves the model unchanged and a retry starts from the same state.
    if (!faults_.empty()) {
      HttpReply r = faults_.front();
      faults_.erase(faults_.begin());
      return r;
    }
    const std::string prefix = "/api/1.0/";
    if (!path.starts_with(prefix)) return not_found();
    path = path.substr(prefix.size());
    std::vector<std::string> seg;
    // Splits the path at its slashes: "tasks/12/stories" gives three segments. Running while at <=
    // size keeps a trailing empty segment, so "tasks/" becomes {"tasks", ""} and does not match
    // the "tasks" route. At the last segment end is the size, and at = end + 1 ends the loop.
    for (std::size_t at = 0; at <= path.size();) {
      std::size_t end = path.find('/', at);
      if (end == std::string::npos) end = path.size();
      seg.push_back(path.substr(at, end - at));
      at = end + 1;
    }
    if (x.method == "GET" && seg == std::vector<std::string>{"users", "me"})
      return data({{"gid", me_}, {"name", "Me"}});
    if (x.method == "GET" && seg == std::vector<std::string>{"workspaces"}) {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& w : workspaces_) out.push_back({{"gid", w}, {"name", "Acme " + w}});
      return data(out);
    }
    if (x.method == "GET" && seg == std::vector<std::string>{"events"}) {
      const std::string resource = query_value(x.target, "resource");
      const std::string sync = query_value(x.target, "sync");
      // A resource without events gets an empty stream here, so its first request without a token
      // answers 412 with "e0", from which the caller can go on.
      auto& log = events_[resource];
      const std::string fresh = "e" + std::to_string(log.size());
      std::size_t from = 0;
      // The order of the tests matters: the number is parsed only after the leading "e" is seen,
      // and from is set here for the page below. A position equal to the stream's size is valid
      // and gives an empty page; one beyond it is refused.
      if (sync.empty() || sync[0] != 'e' || (from = std::stoul(sync.substr(1))) < expired_before_[resource] ||
          from > log.size())
        return {412, nlohmann::json{{"errors", {{{"message", "Sync token invalid or too old."}}}}, {"sync", fresh}}.dump()};
      nlohmann::json page = nlohmann::json::array();
      // The new token is the position after the last event sent. With 250 events and a page of
      // 100, "e0" leads to "e100", "e200" and "e250", and has_more is false on the last.
      std::size_t to = std::min(log.size(), from + events_page_);
      for (std::size_t i = from; i < to; ++i) page.push_back(log[i]);
      return {200, nlohmann::json{{"data", page}, {"sync", "e" + std::to_string(to)}, {"has_more", to < log.size()}}.dump()};
    }
    if (x.method == "GET" && seg.size() == 2 && seg[0] == "stories") {
      // Answers what set_story gave. A story posted to a task is not found here until the test
      // sets it under its gid.
      auto it = story_details_.find(seg[1]);
      if (it == story_details_.end()) return not_found();
      return data(it->second);
    }
    if (x.method == "GET" && seg == std::vector<std::string>{"projects"}) {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& [gid, name] : projects_) out.push_back({{"gid", gid}, {"name", name}});
      return data(out);
    }
    if (x.method == "GET" && seg == std::vector<std::string>{"tasks"}) {
      std::map<std::string, std::string> query;
      if (auto q = x.target.find('?'); q != std::string::npos) {
        std::string rest = x.target.substr(q + 1);
        for (std::size_t at = 0; at <= rest.size();) {
          std::size_t end = rest.find('&', at);
          if (end == std::string::npos) end = rest.size();
          const std::string pair = rest.substr(at, end - at);
          // A piece without "=" is dropped, and a repeated key keeps its last value. Splitting
          // comes before decoding, so an encoded "&" or "=" stays inside its value.
          if (auto eq = pair.find('='); eq != std::string::npos)
            query[core::percent_decode(pair.substr(0, eq))] = core::percent_decode(pair.substr(eq + 1));
          at = end + 1;
        }
      }
      if (query.contains("project")) {
        // A project's tasks: the open ones, and with a moment those completed since it too.
        nlohmann::json page = nlohmann::json::array();
        // A missing completed_since reads as empty text, and since any text is >= "", all the
        // project's completed tasks are then listed along with the open ones.
        const std::string since = query["completed_since"];
        for (const auto& [gid, t] : tasks_) {
          if (t.project_gid != query["project"]) continue;
          // Tests the type first because value with a std::string default throws when the member
          // is null. A null or missing completed_at counts as empty text.
          const std::string done_at = t.extra.value("completed_at", nlohmann::json("")).is_string()
                                          ? t.extra.value("completed_at", std::string())
                                          : std::string();
          // Times are compared as text, which orders them rightly when both have the same ISO 8601
          // form and zone. A completed task without completed_at is left out when a moment is
          // asked for; complete and PUT set no such time, so a test that needs one puts it in
          // extra.
          if (!t.completed || (since != "now" && done_at >= since)) page.push_back(task_json(t));
        }
        return {200, nlohmann::json{{"data", page}, {"next_page", nullptr}}.dump()};
      }
      if (query["assignee"] != "me" || query["completed_since"] != "now")
        return {400, R"({"errors":[{"message":"Must specify exactly one of project, tag, section or assignee + workspace"}]})"};
      // Collects the open tasks assigned to me_, in the text order of their gids ("10" before
      // "9"). Tasks created by POST have no assignee here and so are not among them.
      std::vector<nlohmann::json> mine;
      for (const auto& [gid, t] : tasks_)
        if (!t.completed && t.assignee && t.assignee->first == me_) mine.push_back(task_json(t));
      const std::size_t limit = std::stoul(query["limit"]);
      const std::size_t from = query.contains("offset") ? std::stoul(query["offset"]) : 0;
      nlohmann::json page = nlohmann::json::array();
      // The offset is an index into the list rebuilt for this request. With 5 tasks and a limit of
      // 2 the pages start at 0, 2 and 4, and the last has a null next_page as 4 + 2 is not below
      // 5. Completing a task between two pages shifts the later ones.
      for (std::size_t i = from; i < mine.size() && i < from + limit; ++i) page.push_back(mine[i]);
      nlohmann::json out = {{"data", page}, {"next_page", nullptr}};
      if (from + limit < mine.size()) out["next_page"] = {{"offset", std::to_string(from + limit)}};
      return {200, out.dump()};
    }
    if (x.method == "POST" && seg == std::vector<std::string>{"tasks"}) {
      // With exceptions turned off, a body that is not JSON parses to a discarded value; that is
      // no object, so it gets the 400 below.
      auto body = nlohmann::json::parse(x.body, nullptr, false);
      if (!body.is_object() || !body.contains("data") || !body["data"].is_object())
        return {400, R"({"errors":[{"message":"data: Missing input"}]})"};
      created_.push_back(body["data"]);
      // The size is taken after the push, so the first gid is 8001. Subtasks are pushed to the
      // same list, which keeps the two kinds from sharing a gid.
      Task t{std::to_string(8000 + created_.size()), body["data"].value("name", ""), std::nullopt, "", ""};
      // Takes the first project alone, and leaves its name empty.
      if (body["data"].contains("projects")) t.project_gid = body["data"]["projects"][0];
      for (const char* k : {"due_on", "due_at", "notes"})
        if (body["data"].contains(k)) t.extra[k] = body["data"][k];
      tasks_[t.gid] = t;
      return {201, nlohmann::json{{"data", task_json(t)}}.dump()};
    }
    if (x.method == "POST" && seg.size() == 3 && seg[0] == "sections" && seg[2] == "addTask") {
      auto body = nlohmann::json::parse(x.body, nullptr, false);
      sections_.emplace_back(seg[1], body["data"]["task"].get<std::string>());
      // The pair is recorded even when the task is unknown; a known task also moves to the
      // section, which task_json shows if the project lists it.
      if (auto t = tasks_.find(sections_.back().second); t != tasks_.end()) t->second.section_gid = seg[1];
      return {200, R"({"data":{}})"};
    }
    if (x.method == "GET" && seg.size() == 3 && seg[0] == "projects" && seg[2] == "sections") {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& [gid, name] : project_sections_[seg[1]]) out.push_back({{"gid", gid}, {"name", name}});
      return data(out);
    }
    if (x.method == "GET" && seg.size() == 3 && seg[0] == "projects" && seg[2] == "custom_field_settings") {
      nlohmann::json out = nlohmann::json::array();
      // A project without fields holds a null here, which iterates as empty, so the answer is an
      // empty list. The entry made by this lookup also gives the project's tasks an empty
      // custom_fields array from then on.
      for (const auto& f : custom_fields_[seg[1]]) out.push_back({{"custom_field", f}});
      return data(out);
    }
    if (x.method == "POST" && seg.size() == 3 && seg[0] == "tasks" && seg[2] == "subtasks") {
      if (!tasks_.contains(seg[1])) return not_found();
      auto body = nlohmann::json::parse(x.body, nullptr, false);
      if (!body.is_object() || !body.contains("data") || !body["data"].is_object())
        return {400, R"({"errors":[{"message":"data: Missing input"}]})"};
      created_.push_back(body["data"]);
      // A subtask takes its name and parent, not the parent's project, so its memberships are
      // empty. Its other data can be read through created.
      Task t{std::to_string(8000 + created_.size()), body["data"].value("name", ""), std::nullopt, "", ""};
      t.parent = seg[1];
      tasks_[t.gid] = t;
      return {201, nlohmann::json{{"data", task_json(t)}}.dump()};
    }
    if (x.method == "PUT" && seg.size() == 2 && seg[0] == "tasks") {
      auto t = tasks_.find(seg[1]);
      if (t == tasks_.end()) return not_found();
      auto body = nlohmann::json::parse(x.body, nullptr, false);
      if (!body.is_object() || !body.contains("data") || !body["data"].is_object())
        return {400, R"({"errors":[{"message":"data: Missing input"}]})"};
      // Recorded after the checks, so updates holds no PUT to an unknown task or with a bad body.
      updates_.emplace_back(seg[1], body["data"]);
      const nlohmann::json& d = body["data"];
      if (d.value("completed", false)) t->second.completed = true;
      if (d.contains("name")) t->second.name = d["name"];
      for (const char* k : {"notes", "due_on", "due_at"})
        if (d.contains(k)) t->second.extra[k] = d[k];
      if (d.contains("custom_fields") && d["custom_fields"].is_object())
        for (const auto& [field, option] : d["custom_fields"].items()) t->second.extra["cf:" + field] = option;
      return data(task_json(t->second));
    }
    if (x.method == "GET" && seg.size() == 2 && seg[0] == "tasks") {
      auto t = tasks_.find(seg[1]);
      if (t == tasks_.end()) return not_found();
      return data(task_json(t->second));
    }
    if (x.method == "GET" && seg.size() == 3 && seg[0] == "tasks" && seg[2] == "stories") {
      if (!tasks_.contains(seg[1])) return not_found();
      return data(listed_stories_[seg[1]]);
    }
    if (x.method == "POST" && seg.size() == 3 && seg[0] == "tasks" && seg[2] == "stories") {
      if (!tasks_.contains(seg[1])) return not_found();
      auto body = nlohmann::json::parse(x.body, nullptr, false);
      if (!body.is_object() || !body.contains("data") || !body["data"].is_object())
        return {400, R"({"errors":[{"message":"data: Missing input"}]})"};
      // The size is taken before the push, so the first story is 9000. Its author is the user that
      // users/me answers.
      Story s{std::to_string(9000 + stories_.size()), seg[1], me_, body["data"]};
      stories_.push_back(s);
      return {201, nlohmann::json{{"data", {{"gid", s.gid}, {"resource_type", "story"}}}}.dump()};
    }
    if (x.method == "POST" && seg == std::vector<std::string>{"attachments"}) {
      auto parts = parse_multipart(x.header("content-type"), x.body);
      if (!parts) return {400, R"({"errors":[{"message":"Bad multipart body"}]})"};
      Attachment a;
      a.gid = std::to_string(7000 + attachments_.size());
      // The parts may come in any order, so the parent is checked after the loop. An upload to an
      // unknown task gets 404 and is not stored.
      for (const auto& p : *parts) {
        if (p.name == "parent") a.parent = p.bytes;
        if (p.name == "file") {
          a.file_name = p.file_name;
          a.content_type = p.content_type;
          a.bytes = p.bytes;
        }
      }
      if (!tasks_.contains(a.parent)) return not_found();
      attachments_.push_back(a);
      return {200, nlohmann::json{{"data",
                                   {{"gid", a.gid},
                                    {"name", a.file_name},
                                    {"permanent_url", "https://app.asana.com/app/asana/-/get_asset?asset_id=" + a.gid}}}}
                       .dump()};
    }
    return not_found();
  }

 private:
  // Returns the first value of the key, decoded. A missing key and an empty value both give empty
  // text, which the events route takes as no token.
  static std::string query_value(const std::string& target, const std::string& key) {
    auto q = target.find('?');
    if (q == std::string::npos) return {};
    const std::string rest = target.substr(q + 1);
    for (std::size_t at = 0; at <= rest.size();) {
      std::size_t end = rest.find('&', at);
      if (end == std::string::npos) end = rest.size();
      const std::string pair = rest.substr(at, end - at);
      if (auto eq = pair.find('='); eq != std::string::npos && core::percent_decode(pair.substr(0, eq)) == key)
        return core::percent_decode(pair.substr(eq + 1));
      at = end + 1;
    }
    return {};
  }
  static HttpReply data(nlohmann::json value) { return {200, nlohmann::json{{"data", std::move(value)}}.dump()}; }
  static HttpReply not_found() { return {404, R"({"errors":[{"message":"Not found"}]})"}; }
  // Builds the task as the API shows it: defaults first, then what the model knows, then extra on
  // top. As extra comes last, a "completed" or "assignee" put there by a test wins over the task's
  // own member.
  nlohmann::json task_json(const Task& t) const {
    nlohmann::json j = {{"gid", t.gid},
                        {"name", t.name},
                        {"notes", ""},
                        {"completed", false},
                        {"due_on", nullptr},
                        {"due_at", nullptr},
                        {"permalink_url", "https://app.asana.com/0/" + t.project_gid + "/" + t.gid},
                        {"memberships", nlohmann::json::array()}};
    j["assignee"] = t.assignee ? nlohmann::json{{"gid", t.assignee->first}, {"name", t.assignee->second}}
                               : nlohmann::json(nullptr);
    if (!t.project_gid.empty()) {
      nlohmann::json m = {{"project", {{"gid", t.project_gid}, {"name", t.project_name}}}};
      // The section is shown if the project's list has its gid; otherwise the membership names the
      // project alone.
      for (const auto& [gid, name] : project_sections_.at_or_empty(t.project_gid))
        if (gid == t.section_gid) m["section"] = {{"gid", gid}, {"name", name}};
      j["memberships"].push_back(std::move(m));
    }
    if (!t.parent.empty()) j["parent"] = {{"gid", t.parent}, {"name", tasks_.contains(t.parent) ? tasks_.at(t.parent).name : ""}};
    // The project's dropdown fields, each with the option the task holds.
    if (custom_fields_.contains(t.project_gid)) {
      j["custom_fields"] = nlohmann::json::array();
      for (const auto& f : custom_fields_.at(t.project_gid)) {
        nlohmann::json value = nullptr;
        // Looks for the option whose gid the task holds, say "551" under "cf:55" for field "55".
        // Without a held value, or with one that no option matches, enum_value stays null.
        if (auto held = t.extra.find("cf:" + f.value("gid", std::string())); held != t.extra.end())
          for (const auto& o : f["enum_options"])
            if (o.contains("gid") && o["gid"] == *held) value = o;
        j["custom_fields"].push_back({{"gid", f["gid"]}, {"name", f.value("name", "")}, {"enum_value", value}});
      }
    }
    j["completed"] = t.completed;
    for (const auto& [k, v] : t.extra.items())
      if (!k.starts_with("cf:")) j[k] = v;
    return j;
  }
  std::string token_;
  // One gid serves users/me, the assignee=me listing and the author of posted stories, so a test
  // gives this gid as assignee to put a task in that listing.
  std::string me_ = "1100";
  std::mutex mutex_;
  std::map<std::string, Task> tasks_;
  std::vector<Story> stories_;
  std::vector<Attachment> attachments_;
  std::vector<HttpReply> faults_;
  std::vector<std::string> log_;
  std::vector<std::string> targets_;
  std::vector<std::string> workspaces_ = {"1000"};
  std::vector<nlohmann::json> created_;
  std::vector<std::pair<std::string, std::string>> sections_;
  // A map that can be read for a missing key from the const task_json, where operator[] is not
  // allowed and at would throw. The empty list is static, so the returned reference stays valid.
  struct Sections : std::map<std::string, std::vector<std::pair<std::string, std::string>>> {
    const mapped_type& at_or_empty(const std::string& key) const {
      static const mapped_type none;
      auto it = find(key);
      return it == end() ? none : it->second;
    }
  };
  Sections project_sections_;
  std::map<std::string, nlohmann::json> custom_fields_;
  std::map<std::string, std::vector<nlohmann::json>> events_;
  std::map<std::string, std::size_t> expired_before_;
  std::size_t events_page_ = 100;
  std::map<std::string, nlohmann::json> story_details_;
  std::map<std::string, nlohmann::json> listed_stories_;
  std::vector<std::pair<std::string, std::string>> projects_;
  std::vector<std::pair<std::string, nlohmann::json>> updates_;
};

}  // namespace talvick::test
