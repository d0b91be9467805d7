#include "app/pipelines_commands.h"

#include "app/clipboard.h"
#include "pipelines/engine/approvals.h"
#include "pipelines/engine/console.h"
#include "pipelines/engine/fields_in.h"
#include "pipelines/engine/pipelines_state.h"
#include "pipelines/engine/trigger_health.h"
#include "pipelines/registry/catalog_json.h"
#include "pipelines/registry/registry.h"
#include "pipelines/service/service.h"
#include "pipelines/service/windows.h"
#include "pipelines/store/document.h"

namespace talvick::app {

Answer pipelines_registry(Invocation&) {
  // Read back into a value at each call and not kept: as a tree of values the catalog holds some
  // 5 MiB, and the page asks for it only when it loads.
  core::Result<core::Json> catalog = core::parse_json(
      pipelines::registry::registry_json_text(pipelines::registry::node_registry()));
  if (!catalog) return core::fail(catalog.error());
  return std::move(*catalog);
}

Answer pipelines_fields_in(Invocation& in) {
  auto workflow = TRY(in.arg<pipelines::store::Workflow>("workflow"));
  auto node_id = TRY(in.arg<std::string>("nodeId"));
  return pipelines::engine::step_fields_in(pipelines::registry::node_registry(),
                                           std::move(workflow), node_id);
}

namespace {

namespace engine = pipelines::engine;
namespace service = pipelines::service;
using core::Json;

service::Caller caller_of(Invocation& in) { return {&in.app(), in.window()}; }

Answer item_answer(core::Result<service::PipelineListItem> item) {
  if (!item) return std::unexpected(std::move(item).error());
  return Json(service::list_item_json(*item));
}

}  // namespace

Answer pipelines_list(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  auto items = TRY(service::list_pipelines(*p));
  return Json(service::list_items_json(items));
}

Answer pipelines_create(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  auto name = TRY(in.arg<std::string>("name"));
  return item_answer(service::create_pipeline(caller_of(in), *p, name));
}

Answer pipelines_duplicate(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  auto id = TRY(in.arg<std::string>("id"));
  return item_answer(service::duplicate_pipeline(caller_of(in), *p, id));
}

Answer pipelines_save(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  auto ai = TRY(in.state<ai::Ai>("ai"));
  auto workflow = TRY(in.arg<pipelines::store::Workflow>("workflow"));
  auto saved = service::save_pipeline(caller_of(in), *p, *ai, std::move(workflow));
  // The pipeline's own windows are titled by its name.
  if (saved) service::retitle_pipeline_windows(in.app(), saved->workflow);
  return item_answer(std::move(saved));
}

Answer pipelines_reorder(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  auto ids = TRY(in.arg<std::vector<std::string>>("ids"));
  TRY(service::reorder_pipelines(caller_of(in), *p, ids));
  return nullptr;
}

Answer pipelines_delete(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  auto id = TRY(in.arg<std::string>("id"));
  TRY(service::delete_pipeline(caller_of(in), *p, id));
  return nullptr;
}

Answer pipelines_run_now(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  auto id = TRY(in.arg<std::string>("id"));
  TRY(service::run_now(*p, id));
  return nullptr;
}

Answer pipelines_set_enabled(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  auto ai = TRY(in.state<ai::Ai>("ai"));
  auto id = TRY(in.arg<std::string>("id"));
  auto enabled = TRY(in.arg<bool>("enabled"));
  auto accept = TRY(in.optional_arg<bool>("accept"));
  // The permission keys of the lines the review showed.
  auto reviewed = TRY(in.optional_arg<std::vector<std::string>>("reviewed"));
  const auto given = !accept ? service::Accept::NotGiven
                     : *accept ? service::Accept::Yes
                               : service::Accept::No;
  return item_answer(service::set_enabled(caller_of(in), *p, *ai, id, enabled, given, reviewed));
}

Answer pipelines_console(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  auto id = TRY(in.arg<std::string>("workflowId"));
  core::OrderedJson lines = core::OrderedJson::array();
  if (p->console)
    for (const auto& line : engine::console_lines(*p->console, id))
      lines.push_back(engine::console_line_json(line));
  return Json(lines);
}

Answer pipelines_console_clear(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  auto id = TRY(in.arg<std::string>("workflowId"));
  if (p->console) engine::clear_console_lines(*p->console, id);
  return nullptr;
}

Answer pipelines_console_copy(Invocation& in) {
  auto text = TRY(in.arg<std::string>("text"));
  TRY(write_clipboard_text(in.app(), text));
  return nullptr;
}

Answer pipelines_trigger_health(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  if (!p->trigger_health) return Json::array();
  return Json(engine::trigger_health_list_json(engine::trigger_health_snapshot(*p->trigger_health)));
}

Answer pipelines_approvals(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  if (!p->approvals_state) return Json::array();
  return Json(engine::approval_cards_json(engine::pending_approvals(*p->approvals_state)));
}

Answer pipelines_decide(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  auto id = TRY(in.arg<std::string>("id"));
  auto approve = TRY(in.arg<bool>("approve"));
  auto data = TRY(in.optional_arg<Json>("data"));
  TRY(service::decide(*p, id, approve, std::move(data)));
  return nullptr;
}

}  // namespace talvick::app
