#include "pipelines/nodes/todoist/followup.h"

#include <limits>
#include <memory>

#include "core/endpoints.h"
#include "core/local_time.h"
#include "core/shared_text.h"
#include "core/text.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/todoist/lookups.h"
#include "pipelines/nodes/todoist/status.h"
#include "pipelines/nodes/todoist/todoist.h"
#include "pipelines/registry/schema.h"
#include "pipelines/trackers/followup_types.h"

namespace talvick::pipelines::nodes::todoist {

namespace {

using engine::ApiError;

constexpr std::int64_t kDayMs = 86'400'000;

const Json& member_of(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(std::string(key));
  return it != object.end() ? *it : null_value;
}
std::string text_of(const Json& object, std::string_view key) {
  const Json& v = member_of(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}
std::optional<std::int64_t> time_of(const Json& object, std::string_view key) {
  const Json& v = member_of(object, key);
  if (!v.is_string()) return std::nullopt;
  return core::parse_timestamp_ms(v.get<std::string>());
}

engine::Pairs scope_query(const TodoistScope& scope) {
  engine::Pairs q = {{"project_id", scope.project}};
  if (scope.section) q.emplace_back("section_id", *scope.section);
  return q;
}

ApiOr<TodoistScopeNames> scope_names(engine::PipelineHost& host, const std::string& account,
                                     const std::string& project, const std::string& known_name) {
  TodoistScopeNames names;
  if (!core::trim(known_name).empty()) {
    names.project = known_name;
  } else {
    engine::ApiRequest r;
    r.path = "projects/" + core::encode_path_segment(project);
    auto answer = todoist_call(host, account, std::move(r));
    if (!answer) return std::unexpected(std::move(answer.error()));
    names.project = text_of(*answer, "name");
  }
  auto sections = todoist_sections(host, account, project);
  if (!sections) return std::unexpected(std::move(sections.error()));
  for (const Json& s : *sections)
    if (member_of(s, "id").is_string()) names.sections[s["id"].get<std::string>()] = text_of(s, "name");
  auto people = todoist_project_people(todoist_people_cache(), host, account, project);
  if (!people) return std::unexpected(std::move(people.error()));
  names.people = std::move(*people);
  return names;
}

// A date alone stays a day; a time with a zone is a moment; a floating time is read on this
// computer's clock, at the zone's offset on that date.
trackers::ItemDue due_of(const Json& task) {
  const Json& date = member_of(member_of(task, "due"), "date");
  if (!date.is_string()) return std::monostate{};
  const std::string text(core::trim(date.get<std::string>()));
  auto parts = core::parse_datetime_parts(text);
  if (!parts) return std::monostate{};
  switch (parts->kind) {
    case core::DateTimeKind::Date:
      return text;
    case core::DateTimeKind::ZonedDateTime:
      if (auto ms = core::parse_timestamp_ms(text)) return *ms;
      return std::monostate{};
    case core::DateTimeKind::LocalDateTime:
      return core::local_to_utc_ms(parts->fields);
  }
  return std::monostate{};
}

}  // namespace

FollowedItem todoist_followup_item(const Json& task, const TodoistScopeNames& names) {
  FollowedItem item;
  item.id = text_of(task, "id");
  item.title = text_of(task, "content");
  item.link = core::endpoints()->todoist_web + "/app/task/" + item.id;
  item.project = names.project;
  if (auto it = names.sections.find(text_of(task, "section_id")); it != names.sections.end())
    item.status = it->second;
  if (const Json& who = member_of(task, "responsible_uid"); who.is_string())
    item.assignees.push_back(todoist_person_by_id(names.people, who.get<std::string>()));
  item.due = due_of(task);
  item.created_at = time_of(task, "added_at").value_or(0);
  item.done_at = time_of(task, "completed_at");
  item.done = member_of(task, "checked") == Json(true) || item.done_at.has_value();
  return item;
}

ApiOr<std::vector<FollowedItem>> TodoistFollowupTracker::list_open_items(engine::PipelineHost& host,
                                                                         const std::string& account,
                                                                         const Json& settings) const {
  auto scope = todoist_project_and_section(settings);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto tasks = todoist_list_all(host, account, "tasks", scope_query(*scope), "results", max_open_items() + 1);
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  TodoistScopeNames names;
  // Past the limit the poll refuses the scope: no names are read for it.
  if (tasks->size() <= max_open_items()) {
    auto read = scope_names(host, account, scope->project, text_of(settings, "projectName"));
    if (!read) return std::unexpected(std::move(read.error()));
    names = std::move(*read);
  }
  std::vector<FollowedItem> out;
  for (const Json& task : *tasks) {
    FollowedItem item = todoist_followup_item(task, names);
    if (!item.done) out.push_back(std::move(item));
  }
  return out;
}

ApiOr<FollowedItem> TodoistFollowupTracker::fetch_followed_item(engine::PipelineHost& host,
                                                                const std::string& account,
                                                                const std::string& task) const {
  auto id = parse_todoist_task_ref(task);
  if (!id) return std::unexpected(ApiError::plain("That isn't a Todoist task link or ID.", 400));
  auto found = fetch_todoist_task(host, account, *id, clock_->now_ms());
  if (!found) return std::unexpected(std::move(found.error()));
  auto names = scope_names(host, account, text_of(*found, "project_id"), "");
  if (!names) return std::unexpected(std::move(names.error()));
  return todoist_followup_item(*found, *names);
}

ApiOr<std::optional<TrackerComment>> TodoistFollowupTracker::comments_since(engine::PipelineHost& host,
                                                                            const std::string& account,
                                                                            const FollowedItem& item,
                                                                            const std::set<std::string>& skip,
                                                                            std::int64_t) const {
  auto comments = todoist_list_all(host, account, "comments", {{"task_id", item.id}}, "results",
                                   std::numeric_limits<std::size_t>::max());
  if (!comments) return std::unexpected(std::move(comments.error()));
  const Json* newest = nullptr;
  std::int64_t newest_at = 0;
  for (const Json& c : *comments) {
    if (!member_of(c, "id").is_string() || member_of(c, "is_deleted") == Json(true)) continue;
    auto at = time_of(c, "posted_at");
    if (!at || skip.contains(c["id"].get<std::string>())) continue;
    // Among equal times the first listed stays.
    if (!newest || *at > newest_at) {
      newest = &c;
      newest_at = *at;
    }
  }
  if (!newest) return std::optional<TrackerComment>{};
  TrackerComment out{(*newest)["id"].get<std::string>(), std::nullopt, newest_at};
  if (const Json& by = member_of(*newest, "posted_uid"); by.is_string())
    out.author = TrackerPerson{by.get<std::string>(), todoist_people_cache().name_of(account, by.get<std::string>()),
                               std::nullopt};
  return std::optional<TrackerComment>{std::move(out)};
}

ApiOr<std::vector<FollowedItem>> TodoistFollowupTracker::done_since(engine::PipelineHost& host,
                                                                    const std::string& account,
                                                                    const Json& settings, std::int64_t since) const {
  auto scope = todoist_project_and_section(settings);
  if (!scope) return std::unexpected(std::move(scope.error()));
  engine::Pairs query = scope_query(*scope);
  query.emplace_back("since", todoist_time_text(since));
  query.emplace_back("until", todoist_time_text(since + 89 * kDayMs));
  auto tasks = todoist_list_all(host, account, "tasks/completed/by_completion_date", query, "items",
                                std::numeric_limits<std::size_t>::max());
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  std::vector<FollowedItem> out;
  if (tasks->empty()) return out;
  auto names = scope_names(host, account, scope->project, text_of(settings, "projectName"));
  if (!names) return std::unexpected(std::move(names.error()));
  for (const Json& task : *tasks) {
    FollowedItem item = todoist_followup_item(task, *names);
    if (item.done_at && *item.done_at >= since) out.push_back(std::move(item));
  }
  return out;
}

ApiOr<std::optional<std::string>> TodoistFollowupTracker::own_account_id(engine::PipelineHost& host,
                                                                         const std::string& account) const {
  auto id = todoist_own_user_id(host, account);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<std::string>{std::move(*id)};
}

std::vector<std::string> todoist_followup_check(const Json& settings) {
  auto target = trackers::followup_target(settings);
  if (target.one_task) {
    if (target.one_task->empty()) return {"Paste the link of the one to watch, or set Watch to every open one"};
    return {};
  }
  if (!todoist_project_and_section(settings)) return {"Choose a project"};
  return {};
}

namespace {

const std::shared_ptr<const TodoistFollowupTracker>& followup_tracker() {
  static const auto tracker = std::make_shared<const TodoistFollowupTracker>();
  return tracker;
}

}  // namespace

std::vector<registry::NodeType> todoist_followup_catalog() {
  trackers::ScopeSettings scope;
  scope.keys = {"project", "section"};
  Json project = todoist_choice_property("Project", "projects", std::nullopt);
  project["needed"] = true;
  project["description"] = "The tasks in this project. Listed from the connected Todoist account.";
  Json section = todoist_choice_property("Section", "sections", "project");
  section["x-choices"]["all"] = "All sections";
  section["description"] = "Only the tasks in this section, or All sections (empty is the same).";
  scope.properties = {{"project", std::move(project)}, {"section", std::move(section)}};
  scope.defaults = {{"project", ""}, {"section", ""}};

  const std::string web = core::endpoints()->todoist_web;
  trackers::FollowupTrackerTexts texts;
  texts.done_type_id = "todoist.trigger.done";
  texts.quiet_type_id = "todoist.trigger.quiet";
  texts.past_due_type_id = "todoist.trigger.past_due";
  texts.service_key = "todoist";
  texts.noun = "task";
  texts.scope_noun = "project";
  texts.display_name = "Todoist";
  texts.examples = {"6X7rM8997g3RQmvh",
                    "6X7rfFVPjhvv84XG",
                    registry::intern_text(web + "/app/task/6X7rM8997g3RQmvh"),
                    registry::intern_text(web + "/app/task/6X7rfFVPjhvv84XG"),
                    "Launch",
                    "In progress",
                    std::nullopt,
                    std::nullopt};
  registry::PollCost cost;
  cost.service = "Todoist";
  cost.unit = "requests";
  cost.item = "task";
  cost.per_check = 3;
  cost.per_item = 1;
  cost.free_per_day = 96000;
  cost.per_minute = false;
  texts.poll_cost = cost;

  std::vector<registry::NodeType> types = trackers::build_followup_trigger_types(followup_tracker(), texts, scope);
  for (registry::NodeType& t : types) {
    t.scopes = {"todoist:api"};
    t.summary = "{projectName}";
    t.check_fn = todoist_followup_check;
  }
  return types;
}

void add_todoist_followup_watchers(engine::TriggerWatchers& watchers) {
  trackers::add_followup_watchers(watchers, followup_tracker(),
                                 {{"todoist.trigger.quiet", trackers::FollowupKind::Quiet},
                                  {"todoist.trigger.past_due", trackers::FollowupKind::PastDue},
                                  {"todoist.trigger.done", trackers::FollowupKind::Done}});
}

}  // namespace talvick::pipelines::nodes::todoist
