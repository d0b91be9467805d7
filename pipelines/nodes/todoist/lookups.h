// Todoist lookups several steps share: one task (also a recently completed one), the people of a
// project with the process's cache of their names, and one person among them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "pipelines/registry/step.h"
#include "pipelines/trackers/followup.h"
#include "pipelines/trackers/status.h"

namespace talvick::pipelines::nodes::todoist {

using core::Json;
using trackers::ApiOr;
using trackers::TrackerPerson;

// Names of Todoist users by account, filled whenever a project's people are read; entries are
// only added or replaced.
class TodoistPeopleCache {
 public:
  void put(const std::string& account, const std::vector<TrackerPerson>& people);
  [[nodiscard]] std::string name_of(const std::string& account, const std::string& user) const;
  [[nodiscard]] bool knows_account(const std::string& account) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, std::string>> names_;
};
[[nodiscard]] TodoistPeopleCache& todoist_people_cache();

// The connected account's own Todoist user id.
[[nodiscard]] ApiOr<std::string> todoist_own_user_id(engine::PipelineHost& host, const std::string& account);
// "2026-10-27T11:30:00Z", floored to the second.
[[nodiscard]] std::string todoist_time_text(std::int64_t unix_ms);
// The task by id; on a 404, the tasks completed in the last 89 days (from `now_ms`) are searched.
[[nodiscard]] ApiOr<Json> fetch_todoist_task(engine::PipelineHost& host, const std::string& account,
                                             const std::string& id, std::int64_t now_ms);
// A 403 or 404 counts as nobody.
[[nodiscard]] ApiOr<std::vector<TrackerPerson>> todoist_project_people(TodoistPeopleCache& cache,
                                                                       engine::PipelineHost& host,
                                                                       const std::string& account,
                                                                       const std::string& project);
[[nodiscard]] TrackerPerson todoist_person_by_id(const std::vector<TrackerPerson>& people, const std::string& id);
// None or one: the task's responsible user; a task that isn't there has nobody.
[[nodiscard]] ApiOr<std::vector<TrackerPerson>> todoist_task_assignees(engine::PipelineHost& host,
                                                                       const std::string& account,
                                                                       const std::string& task, std::int64_t now_ms);

}  // namespace talvick::pipelines::nodes::todoist
