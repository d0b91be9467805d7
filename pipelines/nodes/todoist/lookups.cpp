#include "pipelines/nodes/todoist/lookups.h"

#include <fmt/format.h>

#include <limits>

#include "core/local_time.h"
#include "core/shared_text.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/todoist/todoist.h"

namespace talvick::pipelines::nodes::todoist {

namespace {

constexpr std::int64_t kDayMs = 86'400'000;

// Returns a reference into object, or to one static null when there is nothing to find, so callers
// can test the type straight away. The reference is good only while object lives.
const Json& member_of(const Json& object, std::string_view key) {
  static const Json none;
  if (!object.is_object()) return none;
  auto it = object.find(std::string(key));
  return it == object.end() ? none : *it;
}

}  // namespace

// Indexing names_ creates the account's entry even for an empty list, so knows_account is true
// after a project without people was read.
void TodoistPeopleCache::put(const std::string& account, const std::vector<TrackerPerson>& people) {
  std::lock_guard guard(mutex_);
  auto& names = names_[account];
  for (const TrackerPerson& p : people) names[p.id] = p.name;
}

// Returns a copy made under the lock, since put may replace the stored string afterwards. An
// unknown user and one stored without a name both give an empty string.
std::string TodoistPeopleCache::name_of(const std::string& account, const std::string& user) const {
  std::lock_guard guard(mutex_);
  auto a = names_.find(account);
  if (a == names_.end()) return {};
  auto u = a->second.find(user);
  return u == a->second.end() ? std::string() : u->second;
}

bool TodoistPeopleCache::knows_account(const std::string& account) const {
  std::lock_guard guard(mutex_);
  return names_.contains(account);
}

TodoistPeopleCache& todoist_people_cache() {
  static TodoistPeopleCache cache;
  return cache;
}

std::string todoist_time_text(std::int64_t unix_ms) {
  // Integer division truncates toward zero, so negative values are floored by hand, here and for
  // the days: -1 ms becomes second -1, then day -1 with rest 86399, which prints as 23:59:59 on
  // 1969-12-31.
  const std::int64_t seconds = unix_ms >= 0 ? unix_ms / 1000 : -((-unix_ms + 999) / 1000);
  std::int64_t days = seconds >= 0 ? seconds / 86'400 : -((-seconds + 86'399) / 86'400);
  const std::int64_t rest = seconds - days * 86'400;
  const core::LocalDateTime d = core::civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", d.year, d.month, d.day, rest / 3600, rest % 3600 / 60,
                     rest % 60);
}

ApiOr<std::string> todoist_own_user_id(engine::PipelineHost& host, const std::string& account) {
  engine::ApiRequest get;
  get.path = "user";
  auto user = engine::call_service_json(host, account, std::move(get));
  if (!user) return std::unexpected(std::move(user.error()));
  if (!member_of(*user, "id").is_string())
    return std::unexpected(engine::ApiError::plain("Todoist didn't say which user this account is.", 502));
  return (*user)["id"].get<std::string>();
}

ApiOr<Json> fetch_todoist_task(engine::PipelineHost& host, const std::string& account, const std::string& id,
                               std::int64_t now_ms) {
  engine::ApiRequest get;
  get.path = "tasks/" + id;  // callers pass ids their reader let through: ASCII letters and digits
  auto task = todoist_call(host, account, std::move(get));
  // Only a 404 goes on to the search; a success or another error is returned as it is.
  if (task || task.error().status != 404) return task;
  // The window ends a minute after now_ms, so a completion stamped slightly ahead of this clock
  // still falls inside.
  auto done = todoist_list_all(host, account, "tasks/completed/by_completion_date",
                               {{"since", todoist_time_text(now_ms - 89 * kDayMs)},
                                {"until", todoist_time_text(now_ms + 60'000)}},
                               "items", std::numeric_limits<std::size_t>::max());
  if (!done) return std::unexpected(std::move(done.error()));
  for (const Json& item : *done)
    if (member_of(item, "id").is_string() && item["id"].get<std::string>() == id) return item;
  return task;
}

ApiOr<std::vector<TrackerPerson>> todoist_project_people(TodoistPeopleCache& cache, engine::PipelineHost& host,
                                                         const std::string& account, const std::string& project) {
  std::vector<TrackerPerson> people;
  auto listed = todoist_list_all(host, account, "projects/" + core::encode_path_segment(project) + "/collaborators",
                                 {}, "results", std::numeric_limits<std::size_t>::max());
  if (!listed && listed.error().status != 403 && listed.error().status != 404)
    return std::unexpected(std::move(listed.error()));
  if (listed)
    for (const Json& c : *listed) {
      if (!member_of(c, "id").is_string()) continue;
      const Json& name = member_of(c, "name");
      people.push_back({c["id"].get<std::string>(), name.is_string() ? name.get<std::string>() : "", std::nullopt});
    }
  // Also runs after a 403 or 404, with an empty list: names stored earlier stay.
  cache.put(account, people);
  return people;
}

TrackerPerson todoist_person_by_id(const std::vector<TrackerPerson>& people, const std::string& id) {
  for (const TrackerPerson& p : people)
    if (p.id == id) return p;
  // Someone who isn't among the collaborators keeps the id with an empty name, so the assignee
  // isn't lost.
  return {id, "", std::nullopt};
}

ApiOr<std::vector<TrackerPerson>> todoist_task_assignees(engine::PipelineHost& host, const std::string& account,
                                                         const std::string& task, std::int64_t now_ms) {
  auto found = fetch_todoist_task(host, account, task, now_ms);
  if (!found) {
    if (found.error().status == 404) return std::vector<TrackerPerson>{};
    return std::unexpected(std::move(found.error()));
  }
  const Json& responsible = member_of(*found, "responsible_uid");
  if (!responsible.is_string()) return std::vector<TrackerPerson>{};
  const Json& project = member_of(*found, "project_id");
  auto people = todoist_project_people(todoist_people_cache(), host, account,
                                       project.is_string() ? project.get<std::string>() : std::string());
  if (!people) return std::unexpected(std::move(people.error()));
  return std::vector<TrackerPerson>{todoist_person_by_id(*people, responsible.get<std::string>())};
}

}  // namespace talvick::pipelines::nodes::todoist
