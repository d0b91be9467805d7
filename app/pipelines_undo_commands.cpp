#include "app/pipelines_undo_commands.h"

#include "pipelines/engine/pipelines_state.h"
#include "pipelines/service/undo.h"

namespace talvick::app {

namespace engine = pipelines::engine;
namespace service = pipelines::service;

Answer pipelines_undo_list(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  auto run_id = TRY(in.arg<std::string>("runId"));
  if (!p->step_writes) return core::Json::array();
  return service::undo_offers_json(service::undo_offers(*p->step_writes, run_id));
}

// A task-mode row: runs on the blocking pool, as the file checks and the Trash may take a while.
Answer pipelines_undo(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  auto run_id = TRY(in.arg<std::string>("runId"));
  auto node_id = TRY(in.arg<std::string>("nodeId"));
  if (!p->step_writes || !p->host) return core::fail(std::string(service::kUndoGone));
  auto sentence = TRY(service::undo_step(*p->step_writes, *p->host, run_id, node_id));
  return core::Json(std::move(sentence));
}

}  // namespace talvick::app
