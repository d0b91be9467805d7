// Todoist's Create task and Complete task steps. Both act at once (Todoist undoes either with one
// click); a test run only describes what it would send.
#include "pipelines/nodes/todoist/actions.h"

#include <fmt/format.h>

#include "core/text.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/todoist/todoist.h"
#include "pipelines/registry/schema.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::todoist {

namespace {

using registry::StepFailed;
using registry::StepOutcome;
using registry::StepOutput;

constexpr std::string_view kNoAccount =
    "Choose a Todoist account in this step's settings, or put it after a Todoist trigger.";

std::string text_of(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(std::string(key));
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

StepOutcome plain(std::string_view message) { return StepFailed{registry::not_retryable(std::string(message))}; }

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

ApiOr<std::optional<std::string>> find_todoist_project(engine::PipelineHost& host, const std::string& account,
                                                       std::string_view name) {
  const std::string wanted(core::trim(name));
  if (wanted.empty()) return std::optional<std::string>{};
  auto projects = todoist_projects(host, account);
  if (!projects) return std::unexpected(std::move(projects.error()));
  for (const auto& [id, project_name] : *projects)
    if (same_name(project_name, wanted)) return std::optional<std::string>{id};
  return std::unexpected(engine::ApiError::plain(fmt::format("There's no Todoist project called “{}”.", wanted), 404));
}

Json todoist_new_task_body(const Json& settings, const Json& input) {
  auto rendered = [&](const char* key) { return store::render_template(text_of(settings, key), input); };
  Json body = {{"content", std::string(core::trim(rendered("title")))}};
  if (std::string notes = rendered("notes"); !core::trim(notes).empty()) body["description"] = std::move(notes);
  if (std::string due(core::trim(rendered("due"))); !due.empty()) body["due_string"] = std::move(due);
  const std::string priority = text_of(settings, "priority");
  body["priority"] = priority == "p1" ? 4 : priority == "p2" ? 3 : priority == "p3" ? 2 : 1;
  return body;
}

StepOutcome todoist_create_task_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  if (!context.account || context.account->empty()) return plain(kNoAccount);
  Json body = todoist_new_task_body(settings, input);
  if (body["content"].get<std::string>().empty()) return plain("The task is empty.");
  if (context.testing == registry::DryRun::Yes) return StepOutput{{{"dryRun", true}, {"wouldCreate", body}}, {}};
  engine::PipelineHost& host = engine::pipeline_host(context);
  const std::string project = text_of(settings, "project");
  auto project_id = find_todoist_project(host, *context.account, project);
  if (!project_id) return StepFailed{engine::step_error_from_api(std::move(project_id.error()))};
  if (*project_id) body["project_id"] = **project_id;
  engine::ApiRequest request;
  request.method = "POST";
  request.path = "tasks";
  request.body = engine::JsonBody{std::move(body)};
  auto created = todoist_call(host, *context.account, std::move(request));
  // A send that got no answer may have made the task: not sent again on its own.
  if (!created) return StepFailed{engine::send_error_from_api(std::move(created.error()))};
  return StepOutput{todoist_task_item(*created, project, "new"), {}};
}

std::vector<std::string> todoist_create_task_check(const Json& settings) {
  if (core::trim(text_of(settings, "title")).empty()) return {"Task is empty"};
  return {};
}

StepOutcome todoist_complete_task_run(const registry::StepContext& context, const Json&, const Json& input) {
  if (!context.account || context.account->empty()) return plain(kNoAccount);
  auto id = todoist_task_from_input(input);
  if (!id) return StepFailed{std::move(id.error())};
  if (context.testing == registry::DryRun::Yes) return StepOutput{{{"dryRun", true}, {"wouldComplete", *id}}, {}};
  engine::PipelineHost& host = engine::pipeline_host(context);
  engine::ApiRequest request;
  request.method = "POST";
  // The reader lets only ASCII letters and digits through.
  request.path = "tasks/" + *id + "/close";
  auto closed = todoist_call(host, *context.account, std::move(request));
  if (!closed) return StepFailed{engine::send_error_from_api(std::move(closed.error()))};
  Json out = input.is_object() ? input : Json::object();
  out["completed"] = true;
  out["change"] = "completed";
  return StepOutput{std::move(out), {}};
}

}  // namespace talvick::pipelines::nodes::todoist
