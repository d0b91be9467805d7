/*
 * Answers the run history calls of a window: each handler reads its arguments and the shared
 * pipelines state, hands the work to the service or the store, and turns the result into JSON. TRY
 * leaves a handler at the first failure, so where arguments are read first, a bad one is refused
 * before the state is looked up.
 */
#include "app/pipelines_history_commands.h"

#include <cstdint>
#include <string>

#include "pipelines/engine/pipelines_state.h"
#include "pipelines/service/history.h"
#include "pipelines/store/document.h"
#include "pipelines/store/run_history.h"
#include "pipelines/store/store.h"

namespace talvick::app {

namespace engine = pipelines::engine;
namespace service = pipelines::service;
namespace store = pipelines::store;

// Whole numbers only: the reader of unsigned numbers refuses negative numbers, fractions, numbers
// written with an exponent (they arrive as floating point), texts and lists.
Answer pipelines_runs(Invocation& in) {
  auto workflow_id = TRY(in.arg<std::string>("workflowId"));
  // Neither number gets a default or a cap here; an absent one is passed on as absent.
  auto limit = TRY(in.optional_arg<std::uint64_t>("limit"));
  auto before = TRY(in.optional_arg<std::uint64_t>("before"));
  auto p = TRY(in.state<engine::Pipelines>("p"));
  auto runs = TRY(service::runs_page(*p, workflow_id, limit, before));
  return core::Json(store::run_summaries_json(runs));
}

Answer pipelines_latest_runs(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  auto runs = TRY(store::latest_runs(*p->store));
  return core::Json(store::run_summaries_json(runs));
}

Answer pipelines_run(Invocation& in) {
  auto id = TRY(in.arg<std::string>("id"));
  auto p = TRY(in.state<engine::Pipelines>("p"));
  auto run = TRY(service::load_run(*p, id));
  // An unknown id is no error: the caller gets null in place of a run.
  if (!run) return nullptr;
  return core::Json(store::run_record_json(*run));
}

Answer pipelines_clear_runs(Invocation& in) {
  auto workflow_id = TRY(in.arg<std::string>("workflowId"));
  auto p = TRY(in.state<engine::Pipelines>("p"));
  TRY(service::clear_runs(*p, workflow_id));
  return nullptr;
}

Answer pipelines_run_again(Invocation& in) {
  auto run_id = TRY(in.arg<std::string>("runId"));
  auto p = TRY(in.state<engine::Pipelines>("p"));
  // Success carries no id of the new run, so a caller has to look for it in the history.
  TRY(service::run_again(*p, run_id));
  return nullptr;
}

}  // namespace talvick::app
