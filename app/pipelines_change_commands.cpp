#include "app/pipelines_change_commands.h"

#include <algorithm>
#include <optional>
#include <string>

#include "core/time.h"
#include "pipelines/engine/pipelines_state.h"
#include "pipelines/service/drafts.h"
#include "pipelines/service/service.h"
#include "shell/app.h"

namespace talvick::app {

namespace {

namespace engine = pipelines::engine;
namespace service = pipelines::service;
using core::Json;

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::max<core::Millis>(0, core::now_ms()));
}

}  // namespace

Answer pipelines_propose_draft(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  auto document = TRY(in.arg<Json>("document"));
  auto from_app = TRY(in.optional_arg<std::string>("fromApp"));
  return service::draft_from_proposal(*p, document, std::move(from_app));
}

Answer pipelines_change_share(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  auto id = TRY(in.arg<std::string>("workflowId"));
  auto shared = TRY(service::share_pipeline_for_change(*p, id));
  return Json::parse(shared.dump());
}

Answer pipelines_change_propose(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  auto handle = TRY(in.arg<std::string>("handle"));
  auto document = TRY(in.arg<Json>("document"));
  auto from_app = TRY(in.arg<std::string>("fromApp"));
  auto id = TRY(service::propose_change_to_share(*p, handle, std::move(document), from_app));
  return Json(id);
}

Answer pipelines_changes(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  auto list = TRY(service::proposed_changes_json(*p));
  return Json::parse(list.dump());
}

Answer pipelines_change_open(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  auto id = TRY(in.arg<std::string>("id"));
  auto view = TRY(service::open_proposed_change(*p, id));
  return Json::parse(view.dump());
}

Answer pipelines_change_dismiss(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  auto id = TRY(in.arg<std::string>("id"));
  service::dismiss_proposed_change(*p, id);
  return nullptr;
}

Answer pipelines_change_accept(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  auto id = TRY(in.arg<std::string>("id"));
  auto item = TRY(service::accept_proposed_change({&in.app(), in.window()}, *p, id, now_ms()));
  return Json(service::list_item_json(item));
}

Answer pipelines_change_undo(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  auto id = TRY(in.arg<std::string>("id"));
  auto item = TRY(service::undo_accepted_change({&in.app(), in.window()}, *p, id, now_ms()));
  return Json(service::list_item_json(item));
}

}  // namespace talvick::app
