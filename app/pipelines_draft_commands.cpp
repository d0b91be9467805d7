#include "app/pipelines_draft_commands.h"
#include "app/ai_apps_commands.h"

#include "pipelines/mcp/services.h"

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ai/ai.h"
#include "app/dialog_wait.h"
#include "core/time.h"
#include "pipelines/engine/pipelines_state.h"
#include "pipelines/service/drafts.h"
#include "pipelines/service/exchange.h"
#include "pipelines/service/gallery.h"
#include "pipelines/service/service.h"
#include "shell/app.h"

namespace talvick::app {

namespace {

namespace engine = pipelines::engine;
namespace service = pipelines::service;
namespace fs = std::filesystem;
using core::Json;

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::max<core::Millis>(0, core::now_ms()));
}

std::vector<shell::FileFilter> pipeline_file_filters() {
  return {shell::FileFilter{std::string(service::kPipelineFilterName), {"*.json"}}};
}

}  // namespace

Answer pipelines_templates(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  return Json(service::gallery_json(engine::pipelines_catalog(*p), service::gallery_templates()));
}

Answer pipelines_template_draft(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  auto id = TRY(in.arg<std::string>("template"));
  return service::draft_from_template(*p, id, now_ms());
}

Answer pipelines_draft_discard(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  auto id = TRY(in.arg<std::string>("draftId"));
  service::discard_draft(*p, id);
  // A draft opened from an AI app's suggestion: the card waits again.
  note_ai_app_draft_closed(in.states(), id);
  return nullptr;
}

Answer pipelines_export_preview(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  auto id = TRY(in.arg<std::string>("workflowId"));
  auto exported = TRY(service::build_pipeline_export(*p, id, in.app().info().version));
  return Json(service::export_preview_json(exported));
}

Answer pipelines_export_save(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  const std::string window = in.window();
  auto id = TRY(in.arg<std::string>("workflowId"));
  auto clear = TRY(in.arg_as("clear", service::read_clear_list));
  auto save = TRY(service::prepare_export_save(*p, id, clear, in.app().info().version));

  shell::SaveDialogSettings dialog;
  dialog.title = "Export pipeline";
  dialog.suggested_name = save.suggested_name;
  dialog.filters = pipeline_file_filters();
  dialog.parent = window;
  shell::App& app = in.app();
  auto path = wait_for_dialog(
      [&](shell::SaveDialogDone done) { app.pick_save_path(dialog, std::move(done)); });
  if (!path) return nullptr;
  TRY(service::write_export_file(*path, save.text));
  return Json(path->string());
}

Answer pipelines_import_open(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  shell::OpenDialogSettings dialog;
  dialog.title = "Import pipeline";
  dialog.filters = pipeline_file_filters();
  dialog.parent = in.window();
  shell::App& app = in.app();
  auto path = wait_for_dialog(
      [&](shell::OpenDialogDone done) { app.pick_open_path(dialog, std::move(done)); });
  if (!path) return nullptr;
  return service::draft_from_file(*p, *path);
}

Answer pipelines_draft_finish(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  service::FinishRequest request;
  request.draft_id = TRY(in.arg<std::string>("draftId"));
  request.bindings = TRY(in.arg<std::map<std::string, service::Binding>>("bindings"));
  request.into = TRY(in.optional_arg<std::string>("into"));
  request.positions = TRY(in.optional_arg_as("positions", service::read_draft_positions));
  // Servers that can't be read count as none.
  if (auto mcp = in.state<pipelines::mcp::McpClient>("mcp"); mcp && *mcp && (*mcp)->manager)
    request.mcp_servers = pipelines::mcp::approved_servers((*mcp)->manager->store());
  auto item = TRY(service::finish_draft({&in.app(), in.window()}, *p, request, now_ms()));
  // A draft opened from an AI app's suggestion: the suggestion is added.
  note_ai_app_draft_added(in.states(), request.draft_id, item.workflow.name);
  return Json(service::list_item_json(item));
}

}  // namespace talvick::app
