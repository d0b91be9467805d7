/*
 * Reads and changes an Asana task's status, and fills the pick lists for its settings. Two
 * settings steer everything: the project, and a field that selects either the project's sections
 * or one dropdown field. asana_project_statuses turns either source into one list; sections come
 * out unordered, while dropdown options carry their index as position. fetch_state places a task
 * in that scheme, scope_check judges the result, and move_item writes the new section or option.
 * load_asana_options draws on the same listings for the form, so what a person picks there is an
 * id that move_item can send.
 */
#include "pipelines/nodes/asana/status.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/shared_text.h"
#include "core/text.h"
#include "pipelines/auth/options.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/asana/asana.h"
#include "pipelines/nodes/asana/followup.h"

namespace talvick::pipelines::nodes::asana {

namespace {

using engine::ApiError;
using engine::ApiRequest;

// asana_dropdown_fields filters on resource_subtype, and the options' name and enabled flag are
// read by asana_project_statuses. The gids are not asked for, because Asana includes them with
// every object.
constexpr std::string_view kFieldOptions =
    "custom_field.name,custom_field.resource_subtype,custom_field.enum_options.name,"
    "custom_field.enum_options.enabled";

// Gives a shared null for a missing key or a non-object, so lookups can be nested without checks
// between them. Otherwise the reference points into the object passed in, which must outlive it.
const Json& member_of(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(std::string(key));
  return it != object.end() ? *it : null_value;
}
// A missing key, a non-string and an empty string all come back as "", so callers that must tell
// them apart use member_of.
std::string text_of(const Json& object, std::string_view key) {
  const Json& v = member_of(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

ApiRequest get(std::string path, engine::Pairs query) {
  ApiRequest r;
  r.path = std::move(path);
  r.query = std::move(query);
  return r;
}

// None: the project's sections; else a dropdown field's gid.
std::optional<std::string> field_setting(const Json& settings) {
  // "section" is the default in asana_set_status_type and the first entry of the field list, so it
  // must stay the same word in all three places. Blank text counts as the same choice: "  " is
  // trimmed to "" and gives none.
  const std::string field(core::trim(text_of(settings, "field")));
  if (field.empty() || field == "section") return std::nullopt;
  return field;
}

// Fails before any request is sent when the setting doesn't read as a project reference. The value
// returned goes straight into request paths, so it is the parsed reference and not the raw
// setting.
ApiOr<std::string> project_setting(const Json& settings) {
  if (auto project = parse_asana_task_ref(text_of(settings, "project"), "project")) return *project;
  return std::unexpected(ApiError::plain("Choose a project in this step's settings.", 400));
}

}  // namespace

ApiOr<std::vector<Json>> asana_dropdown_fields(engine::PipelineHost& host, const std::string& account,
                                               const std::string& project) {
  auto answer = engine::call_service_json(
      host, account,
      get("projects/" + project + "/custom_field_settings", {{"opt_fields", std::string(kFieldOptions)}, {"limit", "100"}}));
  if (!answer) return std::unexpected(std::move(answer.error()));
  std::vector<Json> out;
  const Json& data = member_of(*answer, "data");
  // An answer without a data array counts as a project with no dropdown fields, not as an error.
  if (!data.is_array()) return out;
  for (const Json& setting : data) {
    const Json& field = member_of(setting, "custom_field");
    // A field without a subtype compares as null and is left out. Multi-select fields have another
    // subtype and are left out too, which fits fetch_state: it reads a single enum_value.
    if (field.is_object() && member_of(field, "resource_subtype") == "enum") out.push_back(field);
  }
  return out;
}

// The project is joined to the path as it stands, so callers pass what parse_asana_task_ref
// returned. The two branches fill TrackerStatus differently: a section is unordered with position
// 0, an option is ordered with its index.
ApiOr<std::vector<AsanaStatusOption>> asana_project_statuses(engine::PipelineHost& host, const std::string& account,
                                                             const std::string& project,
                                                             const std::optional<std::string>& field) {
  std::vector<AsanaStatusOption> out;
  if (!field) {
    auto answer = engine::call_service_json(
        host, account, get("projects/" + project + "/sections", {{"opt_fields", "name"}, {"limit", "100"}}));
    if (!answer) return std::unexpected(std::move(answer.error()));
    const Json& data = member_of(*answer, "data");
    // A section without a gid could not be a target and is dropped; one without a name stays, with
    // an empty name.
    if (data.is_array())
      for (const Json& s : data)
        if (member_of(s, "gid").is_string())
          out.push_back({{false, 0, s["gid"].get<std::string>(), text_of(s, "name")}, true});
    return out;
  }
  auto fields = asana_dropdown_fields(host, account, project);
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto found = std::find_if(fields->begin(), fields->end(),
                            [&](const Json& f) { return member_of(f, "gid") == *field; });
  // Reached when the field was removed from the project, and also when it is still there but is no
  // longer of the "enum" subtype, since the list holds only those.
  if (found == fields->end())
    return std::unexpected(ApiError::plain(
        "That field isn't a dropdown field of this project any more. Choose the field again.", 400));
  const Json& options = member_of(*found, "enum_options");
  if (!options.is_array()) return out;
  std::int64_t index = 0;
  for (const Json& o : options) {
    // The index counts every element, so the options after one without a gid keep their place.
    if (member_of(o, "gid").is_string()) {
      // Only an explicit false disables an option; a missing flag counts as enabled. Disabled
      // options stay in the list with their place: for A, B (disabled) and C the positions are 0,
      // 1 and 2.
      const Json& enabled = member_of(o, "enabled");
      out.push_back({{true, index, o["gid"].get<std::string>(), text_of(o, "name")},
                     !enabled.is_boolean() || enabled.get<bool>()});
    }
    ++index;
  }
  return out;
}

// Drops the enabled flag but keeps the disabled options, because a task may still hold one and
// fetch_state looks up its position here.
ApiOr<std::vector<TrackerStatus>> AsanaStatusMover::list_statuses(engine::PipelineHost& host,
                                                                  const std::string& account,
                                                                  const Json& settings) const {
  const auto field = field_setting(settings);
  auto project = project_setting(settings);
  if (!project) return std::unexpected(std::move(project.error()));
  auto options = asana_project_statuses(host, account, *project, field);
  if (!options) return std::unexpected(std::move(options.error()));
  std::vector<TrackerStatus> out;
  for (AsanaStatusOption& o : *options) out.push_back(std::move(o.status));
  return out;
}

// Project membership is settled first, then the section or field is read. Being outside the
// project or having no value is reported as a state; a missing section or field is an error.
ApiOr<TrackerStatus> AsanaStatusMover::fetch_state(engine::PipelineHost& host, const std::string& account,
                                                   const std::string& task, const Json& settings) const {
  auto project = project_setting(settings);
  if (!project) return std::unexpected(std::move(project.error()));
  auto answer = engine::call_service_json(
      host, account,
      get("tasks/" + task,
          {{"opt_fields", "memberships.project.name,memberships.section.name,custom_fields.name,"
                          "custom_fields.enum_value.name"}}));
  if (!answer) return std::unexpected(std::move(answer.error()));
  const Json& data = member_of(*answer, "data");
  // This pointer, like held below, points into answer, which therefore has to stay unmoved until
  // the function returns.
  const Json* membership = nullptr;
  // An Asana task can be in several projects at once, each with its own section, so only the
  // membership of the step's project counts.
  if (const Json& all = member_of(data, "memberships"); all.is_array())
    for (const Json& m : all)
      if (member_of(member_of(m, "project"), "gid") == *project) {
        membership = &m;
        break;
      }
  // scope_check recognises this state by ordered being true together with kOutsideOrder, so the
  // two values must be kept as a pair.
  if (!membership) return TrackerStatus{true, trackers::kOutsideOrder, "", "another project"};
  const auto field = field_setting(settings);
  if (!field) {
    const Json& section = member_of(*membership, "section");
    if (!member_of(section, "gid").is_string())
      return std::unexpected(ApiError::plain("Asana didn't say which section of the step's project this task is in.", 400));
    return TrackerStatus{false, 0, section["gid"].get<std::string>(), text_of(section, "name")};
  }
  const Json* held = nullptr;
  if (const Json& fields = member_of(data, "custom_fields"); fields.is_array())
    for (const Json& f : fields)
      if (member_of(f, "gid") == *field) {
        held = &f;
        break;
      }
  // The field being absent from the task is an error, unlike a field that is present but empty,
  // which ends at the last return.
  if (!held)
    return std::unexpected(
        ApiError::plain("This task doesn't have the step's field. Is the field still on the project?", 400));
  const Json& value = member_of(*held, "enum_value");
  if (value.is_object() && member_of(value, "gid").is_string()) {
    // The task's answer names the option but not its place among the others, so the field's
    // options are fetched as well. A task with no value skips this second request.
    auto statuses = list_statuses(host, account, settings);
    if (!statuses) return std::unexpected(std::move(statuses.error()));
    const std::string id = value["gid"].get<std::string>();
    auto listed = trackers::find_status_by_id(std::move(*statuses), id);
    // An option found third in the list gives ordered true and position 2. One that is no longer
    // listed gives ordered false and position 0, where the 0 says nothing about its place; the id
    // and name still come from the task.
    return TrackerStatus{listed.has_value(), listed ? listed->position : 0, id, text_of(value, "name")};
  }
  const std::string name = text_of(*held, "name");
  // Position -1 lies below the first option's 0, so an unset field ranks before every option. A
  // field named "Priority" reads as "no Priority".
  return TrackerStatus{true, -1, "", name.empty() ? "no value" : "no " + name};
}

// Only target.id is used, as a section gid or an option gid depending on the field setting. The
// target must therefore come from a list made with the same settings.
ApiOr<std::monostate> AsanaStatusMover::move_item(engine::PipelineHost& host, const std::string& account,
                                                  const std::string& task, const Json& settings,
                                                  const TrackerStatus& target) const {
  ApiRequest r;
  const auto field = field_setting(settings);
  if (!field) {
    // The section's gid comes from Asana's own list; it reaches the path as one segment.
    r.method = "POST";
    r.path = "sections/" + core::encode_path_segment(target.id) + "/addTask";
    r.body = engine::JsonBody{Json{{"data", {{"task", task}}}}};
  } else {
    r.method = "PUT";
    r.path = "tasks/" + task;
    // For field 12 and option 34 the body is {"data":{"custom_fields":{"12":"34"}}}. Only that
    // field is named, so the task's other fields are left alone.
    r.body = engine::JsonBody{Json{{"data", {{"custom_fields", {{*field, target.id}}}}}}};
  }
  auto answer = engine::call_service_json(host, account, std::move(r));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::monostate{};
}

std::expected<std::string, registry::StepError> AsanaStatusMover::item_ref_from_input(const Json& settings,
                                                                                      const Json& input) const {
  // A task handed over in the input wins over the step's own settings. If it can't be read the
  // step fails without a retry, rather than falling back to the settings and moving a different
  // task.
  if (auto pushed = trackers::input_task_for_service(input, "asana")) {
    // A pushed reference reaches the path only when it reads as a task.
    if (auto ref = parse_asana_task_ref(*pushed, "task")) return *ref;
    return std::unexpected(registry::not_retryable(
        fmt::format("“{}” isn't an Asana task link or ID.", core::truncate_chars(*pushed, 80))));
  }
  return asana_step_task_gid(settings, input);
}

// Works from the current state alone, without a request, and ignores the target. Sections inside
// the project are unordered and so never match the test.
ApiOr<trackers::Verdict> AsanaStatusMover::scope_check(engine::PipelineHost&, const std::string&,
                                                       const std::string&, const Json&,
                                                       const TrackerStatus& current, const TrackerStatus&) const {
  if (current.ordered && current.position == trackers::kOutsideOrder)
    return trackers::Verdict{"This task is in another project, so Talvick left it."};
  return trackers::Verdict{};
}

ApiOr<trackers::ItemStatus> AsanaStatusMover::fetch_item(engine::PipelineHost& host, const std::string& account,
                                                         const std::string& task, const Json& settings) const {
  auto state = fetch_state(host, account, task, settings);
  if (!state) return std::unexpected(std::move(state.error()));
  return trackers::ItemStatus{std::move(*state), std::nullopt};
}

std::optional<std::string> AsanaStatusMover::item_url(const std::string& task, const Json& settings,
                                                      const Json& input) const {
  return asana_task_link(task, trackers::task_refs_from_input(settings, "task", input));
}

// Shown only while the field setting is "section". Dropdown options need no such marking, since
// their index already gives an order.
std::optional<Json> AsanaStatusMover::extra_setting() const {
  return Json{{"x-showIf", {{"field", "section"}}},
              {"title", "Sections that come before it"},
              {"description",
               "Asana doesn't say what order sections are in, so Talvick moves a task only from the sections you "
               "mark here."}};
}

// Looks at the settings alone, so a status that has since been deleted in Asana still passes. Both
// problems are reported together when both apply.
std::vector<std::string> asana_set_status_check(const Json& settings) {
  std::vector<std::string> problems;
  if (!parse_asana_task_ref(text_of(settings, "project"), "project")) problems.push_back("Choose a project");
  if (core::trim(text_of(settings, "status")).empty()) problems.push_back("Choose the status");
  return problems;
}

registry::NodeType asana_set_status_type() {
  // The mover has no fields and only const methods, so one instance can serve every node type
  // built here.
  static const auto mover = std::make_shared<const AsanaStatusMover>();
  trackers::ScopeSettings scope;
  // The mover reads project and field; workspace only narrows the project list in the form.
  scope.keys = {"workspace", "project", "field"};
  scope.properties = {
      {"workspace",
       {{"type", "string"},
        {"title", "Workspace"},
        {"description", "Listed from the connected Asana account. Projects and sections below come from it."},
        {"format", "asanaWorkspace"},
        {"maxLength", 40}}},
      {"project",
       {{"type", "string"},
        {"title", "Project"},
        {"description",
         "The project whose sections or field it moves tasks in. Listed from the connected Asana account."},
        {"format", "asanaProject"},
        {"maxLength", 300}}},
      {"field",
       {{"type", "string"},
        {"title", "Status field"},
        {"description",
         "Section: the task's section (column) in the project. Or one of the project's dropdown fields, whose "
         "options are in order."},
        {"needed", true},
        {"x-choices", {{"source", "asana"}, {"what", "fields"}, {"after", {"project"}}}}}}};
  scope.defaults = {{"workspace", ""}, {"project", ""}, {"field", "section"}};
  registry::NodeType t = trackers::set_status_node_type(mover, "asana.action.set_status", "Set status (Asana)", scope);
  // The "what" words and the names under "after" must match those load_asana_options tests and
  // looks up, or the list can't be loaded.
  Json choices = {{"source", "asana"}, {"what", "statuses"}, {"after", {"project", "field"}}};
  Json& props = t.config_schema["properties"];
  props["status"]["x-choices"] = choices;
  // Set after the copy into status, so only "before" takes several choices while status keeps to
  // one.
  choices["multiple"] = true;
  props["before"]["x-choices"] = std::move(choices);
  t.scopes = {"tasks:read", "tasks:write", "projects:read"};
  t.check_fn = asana_set_status_check;
  return t;
}

std::vector<registry::NodeType> asana_tracker_catalog() {
  std::vector<registry::NodeType> types = asana_followup_catalog();
  types.push_back(asana_set_status_type());
  return types;
}

// Picks the list by request.what, using the form's other values as parents. Each failure,
// including an unknown list name, is returned as a message for the person filling in the form.
core::Result<std::vector<registry::CloudOption>> load_asana_options(engine::PipelineHost& host,
                                                                    const registry::OptionListRequest& request) {
  if (!request.account_id) return core::fail(core::ErrorKind::Other, "Connect this step to an Asana account first.");
  const std::string& account = *request.account_id;
  // A parent value that wasn't sent reads as empty, the same as one left blank.
  auto parent = [&](const char* key) {
    auto it = request.parent.find(key);
    return it == request.parent.end() ? std::string() : it->second;
  };
  std::vector<registry::CloudOption> out;
  if (request.what == "workspaces" || request.what == "projects") {
    auto r = auth::asana_option_request(request.what, parent("workspace"));
    if (!r) return core::fail(core::ErrorKind::Other, r.error().message);
    auto answer = engine::call_service_json(host, account, std::move(*r));
    if (!answer) return core::fail(core::ErrorKind::Other, answer.error().message);
    const Json& data = member_of(*answer, "data");
    // An entry needs both a gid to store and a name to show; one lacking either is skipped.
    if (data.is_array())
      for (const Json& item : data)
        if (member_of(item, "gid").is_string() && member_of(item, "name").is_string())
          out.push_back({item["gid"].get<std::string>(), item["name"].get<std::string>(), std::nullopt});
    return out;
  }
  if (request.what == "fields" || request.what == "statuses") {
    auto project = parse_asana_task_ref(parent("project"), "project");
    if (!project) return core::fail(core::ErrorKind::Other, "Choose a project first.");
    if (request.what == "fields") {
      auto fields = asana_dropdown_fields(host, account, *project);
      if (!fields) return core::fail(core::ErrorKind::Other, fields.error().message);
      // Comes first and is offered even if the project has no dropdown fields; field_setting later
      // reads this id as the choice of sections.
      out.push_back({"section", "Section", std::nullopt});
      for (const Json& f : *fields)
        if (member_of(f, "gid").is_string() && member_of(f, "name").is_string())
          out.push_back({f["gid"].get<std::string>(), f["name"].get<std::string>(), std::nullopt});
      return out;
    }
    std::string field(core::trim(parent("field")));
    // Reads the field the way field_setting does, so the form lists the same statuses the step
    // will work with.
    auto statuses = asana_project_statuses(
        host, account, *project, field.empty() || field == "section" ? std::nullopt : std::optional(field));
    if (!statuses) return core::fail(core::ErrorKind::Other, statuses.error().message);
    // Disabled options are hidden from the choice here, though list_statuses still returns them.
    for (AsanaStatusOption& o : *statuses)
      if (o.enabled) out.push_back({std::move(o.status.id), std::move(o.status.name), std::nullopt});
    return out;
  }
  return core::fail(core::ErrorKind::Other, fmt::format("Asana has no {} to choose.", request.what));
}

registry::OptionSource asana_option_source(std::shared_ptr<engine::PipelineHost> host) {
  // The lambda holds its own shared pointer, which keeps the host alive as long as the option
  // source. It is dereferenced without a check, so the host must not be null.
  return {"asana", [host](const registry::OptionListRequest& request) { return load_asana_options(*host, request); }};
}

}  // namespace talvick::pipelines::nodes::asana
