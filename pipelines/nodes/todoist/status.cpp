#include "pipelines/nodes/todoist/status.h"

#include <fmt/format.h>

#include "core/endpoints.h"
#include "core/shared_text.h"
#include "core/text.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/todoist/followup.h"
#include "pipelines/nodes/todoist/todoist.h"

namespace talvick::pipelines::nodes::todoist {

namespace {

using engine::ApiError;
using engine::ApiRequest;

const Json& member_of(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(std::string(key));
  return it != object.end() ? *it : null_value;
}
// A number or null gives an empty string just like a missing key, so an id read through this
// counts only when it is a JSON string.
std::string text_of(const Json& object, std::string_view key) {
  const Json& v = member_of(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

ApiOr<std::string> step_project(const Json& settings) {
  const std::string project(core::trim(text_of(settings, "project")));
  if (project.empty() || project == "*")
    return std::unexpected(ApiError::plain("Choose a project in this step's settings.", 400));
  return project;
}

}  // namespace

// The "after" entry is an array even when no name is given: [] for nullopt, ["project"] for
// "project".
Json todoist_choice_property(std::string_view title, std::string_view what, std::optional<std::string_view> after) {
  Json list = Json::array();
  if (after) list.push_back(*after);
  return {{"type", "string"},
          {"title", title},
          {"maxLength", 300},
          {"x-choices", {{"source", "todoist"}, {"what", what}, {"after", std::move(list)}}}};
}

// The project is required and the section optional: project " 22 " with section "*" gives project
// 22 and no section, while "*" as the project is an error.
ApiOr<TodoistScope> todoist_project_and_section(const Json& settings) {
  const std::string project(core::trim(text_of(settings, "project")));
  if (project.empty() || project == "*")
    return std::unexpected(ApiError::plain("Choose a project in this trigger's settings.", 400));
  const std::string section(core::trim(text_of(settings, "section")));
  if (section.empty() || section == "*") return TodoistScope{project, std::nullopt};
  return TodoistScope{project, section};
}

ApiOr<std::vector<TrackerStatus>> TodoistStatusMover::list_statuses(engine::PipelineHost& host,
                                                                    const std::string& account,
                                                                    const Json& settings) const {
  auto project = step_project(settings);
  if (!project) return std::unexpected(std::move(project.error()));
  auto sections = todoist_sections(host, account, *project);
  if (!sections) return std::unexpected(std::move(sections.error()));
  std::vector<TrackerStatus> out;
  std::int64_t index = 0;
  // The index counts every element, so the sections after one without an id keep their place.
  for (const Json& s : *sections) {
    // For sections A, one without a string id, and C, the result is A at 0 and C at 2. A section
    // without a name stays, with an empty one.
    if (member_of(s, "id").is_string()) out.push_back({true, index, s["id"].get<std::string>(), text_of(s, "name")});
    ++index;
  }
  return out;
}

ApiOr<TrackerStatus> TodoistStatusMover::fetch_state(engine::PipelineHost& host, const std::string& account,
                                                     const std::string& task, const Json& settings) const {
  ApiRequest r;
  r.path = "tasks/" + task;
  auto answer = todoist_call(host, account, std::move(r));
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto project = step_project(settings);
  if (!project) return std::unexpected(std::move(project.error()));
  // Compared as JSON against a string, so a missing or numeric project_id also counts as another
  // project.
  if (member_of(*answer, "project_id") != *project)
    return TrackerStatus{true, trackers::kOutsideOrder, "", "another project"};
  const std::string section = text_of(*answer, "section_id");
  // -1 puts a task without a section before the first section, which list_statuses places at 0.
  if (section.empty()) return TrackerStatus{true, -1, "", "No section"};
  auto statuses = list_statuses(host, account, settings);
  if (!statuses) return std::unexpected(std::move(statuses.error()));
  if (auto found = trackers::find_status_by_id(std::move(*statuses), section)) return *found;
  // The section isn't in the list, so its place is unknown: ordered is false, the 0 carries no
  // meaning, and the id stands in for the name.
  return TrackerStatus{false, 0, section, section};
}

ApiOr<std::monostate> TodoistStatusMover::move_item(engine::PipelineHost& host, const std::string& account,
                                                    const std::string& task, const Json&,
                                                    const TrackerStatus& target) const {
  ApiRequest r;
  r.method = "POST";
  r.path = "tasks/" + task + "/move";
  // target.id has to be a section's id, as list_statuses fills it in.
  r.body = engine::JsonBody{Json{{"section_id", target.id}}};
  auto answer = engine::call_service_json(host, account, std::move(r));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::monostate{};
}

std::expected<std::string, registry::StepError> TodoistStatusMover::item_ref_from_input(const Json& settings,
                                                                                        const Json& input) const {
  if (auto pushed = trackers::input_task_for_service(input, "todoist")) {
    // A pushed reference reaches the path only when it reads as a task.
    if (auto ref = parse_todoist_task_ref(*pushed)) return *ref;
    return std::unexpected(registry::not_retryable(
        fmt::format("“{}” isn't a Todoist task link or ID.", core::truncate_chars(*pushed, 80))));
  }
  return todoist_task_for_step(settings, input);
}

ApiOr<trackers::Verdict> TodoistStatusMover::scope_check(engine::PipelineHost&, const std::string&,
                                                         const std::string&, const Json&,
                                                         const TrackerStatus& current, const TrackerStatus&) const {
  // Needs no request, since fetch_state already marked the case. ordered is tested too because the
  // position means nothing in an unordered status.
  if (current.ordered && current.position == trackers::kOutsideOrder)
    return trackers::Verdict{"This task is in another project, so Talvick left it."};
  return trackers::Verdict{};
}

ApiOr<trackers::ItemStatus> TodoistStatusMover::fetch_item(engine::PipelineHost& host, const std::string& account,
                                                           const std::string& task, const Json& settings) const {
  auto state = fetch_state(host, account, task, settings);
  if (!state) return std::unexpected(std::move(state.error()));
  return trackers::ItemStatus{std::move(*state), std::nullopt};
}

std::optional<std::string> TodoistStatusMover::item_url(const std::string& task, const Json&, const Json&) const {
  return core::endpoints()->todoist_web + "/app/task/" + task;
}

// Collects both problems so they can be shown together; an empty list means the settings pass. A
// status made of spaces counts as missing.
std::vector<std::string> todoist_set_status_check(const Json& settings) {
  std::vector<std::string> problems;
  if (!step_project(settings)) problems.push_back("Choose a project");
  if (core::trim(text_of(settings, "status")).empty()) problems.push_back("Choose the status");
  return problems;
}

registry::NodeType todoist_set_status_type() {
  // Created on the first call and shared by the node types that later calls build.
  static const auto mover = std::make_shared<const TodoistStatusMover>();
  trackers::ScopeSettings scope;
  scope.keys = {"project"};
  Json project = todoist_choice_property("Project", "projects", std::nullopt);
  project["needed"] = true;
  project["description"] = "The project whose sections it moves tasks between. Listed from the connected Todoist account.";
  scope.properties = {{"project", std::move(project)}};
  scope.defaults = {{"project", ""}};
  registry::NodeType t =
      trackers::set_status_node_type(mover, "todoist.action.set_status", "Set status (Todoist)", scope);
  t.scopes = {"todoist:api"};
  t.check_fn = todoist_set_status_check;
  return t;
}

std::vector<registry::NodeType> todoist_tracker_catalog() {
  std::vector<registry::NodeType> types = todoist_followup_catalog();
  types.push_back(todoist_set_status_type());
  return types;
}

core::Result<std::vector<registry::CloudOption>> load_todoist_options(engine::PipelineHost& host,
                                                                      const registry::OptionListRequest& request) {
  if (!request.account_id) return core::fail(core::ErrorKind::Other, "Connect this step to a Todoist account first.");
  const std::string& account = *request.account_id;
  std::vector<registry::CloudOption> out;
  if (request.what == "projects") {
    auto projects = todoist_projects(host, *request.account_id);
    if (!projects) return core::fail(core::ErrorKind::Other, projects.error().message);
    for (auto& [id, name] : *projects) out.push_back({std::move(id), std::move(name), std::nullopt});
    return out;
  }
  // Both names give the same list, since a status is a section here; the id offered is the one
  // list_statuses uses as the status id.
  if (request.what == "sections" || request.what == "statuses") {
    auto project = request.parent.find("project");
    if (project == request.parent.end() || project->second.empty())
      return core::fail(core::ErrorKind::Other, "Choose a project first.");
    auto sections = todoist_sections(host, account, project->second);
    if (!sections) return core::fail(core::ErrorKind::Other, sections.error().message);
    // Stricter than list_statuses: a section without a string name is left out too, as a choice
    // would have no label.
    for (const Json& s : *sections)
      if (member_of(s, "id").is_string() && member_of(s, "name").is_string())
        out.push_back({s["id"].get<std::string>(), s["name"].get<std::string>(), std::nullopt});
    return out;
  }
  return core::fail(core::ErrorKind::Other, fmt::format("Todoist has no {} to choose.", request.what));
}

registry::OptionSource todoist_option_source(std::shared_ptr<engine::PipelineHost> host) {
  // The lambda holds its own shared_ptr, so the host lives as long as a copy of this source does.
  // host must not be null, because each request dereferences it.
  return {"todoist",
          [host](const registry::OptionListRequest& request) { return load_todoist_options(*host, request); }};
}

}  // namespace talvick::pipelines::nodes::todoist
