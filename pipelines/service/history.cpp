#include "pipelines/service/history.h"

#include <algorithm>
#include <string>
#include <utility>

#include "pipelines/engine/scheduler.h"
#include "pipelines/registry/registry.h"
#include "pipelines/service/readiness.h"
#include "pipelines/store/run_store.h"
#include "pipelines/store/store.h"

namespace talvick::pipelines::service {

using core::ErrorKind;
using core::Json;
using core::Result;
using store::RunStatus;
using store::StepStatus;

namespace {

// The mark the run store writes in place of a value the run kept private.
constexpr std::string_view kHiddenMark = "‹hidden›";

// The catalog the engine runs this process's pipelines with.

bool can_run_again(RunStatus status) {
  return status == RunStatus::Expired || status == RunStatus::Interrupted ||
         status == RunStatus::Cancelled;
}

// What history keeps when it could not keep the value itself: nothing to start a run with.
bool stands_for_lost_value(const Json& value) {
  return value.is_object() && (value.contains("unreadable") || value.contains("keptOut"));
}

}  // namespace

Result<std::vector<store::RunSummary>> runs_page(engine::Pipelines& p, std::string_view workflow_id,
                                                 std::optional<std::uint64_t> limit,
                                                 std::optional<std::uint64_t> before) {
  auto lock = TRY(store::lock_open_store(*p.store));
  return store::runs_page(*lock->db, workflow_id, limit, before);
}

Result<std::optional<store::RunRecord>> load_run(engine::Pipelines& p, std::string_view run_id) {
  auto lock = TRY(store::lock_open_store(*p.store));
  return store::load_run(*lock->db, lock->history_key(), run_id);
}

core::Status clear_runs(engine::Pipelines& p, std::string_view workflow_id) {
  {
    auto lock = TRY(store::lock_open_store(*p.store));
    TRY(store::delete_pipeline_runs(*lock->db, workflow_id));
  }
  // Also what was queued meanwhile.
  store::forget_pipeline_runs(*p.store, workflow_id);
  return {};
}

Result<Json> run_again_event(const registry::Registry& registry,
                             const std::vector<store::Node>& nodes, const store::RunRecord& run) {
  if (!can_run_again(run.status)) {
    return core::fail(
        ErrorKind::InvalidInput,
        "Only a run that expired, was interrupted or was cancelled can be run again.");
  }
  auto node = std::find_if(nodes.begin(), nodes.end(),
                           [&](const store::Node& n) { return n.id == run.trigger_node_id; });
  // A trigger type is one the scheduler checks: its catalog entry says how.
  const registry::NodeType* type =
      node == nodes.end() ? nullptr : registry::find_type(registry, node->type_id);
  if (!type || !type->check_schedule)
    return core::fail(ErrorKind::NotFound, "The trigger of that run is no longer in the pipeline.");

  auto step = std::find_if(run.steps.begin(), run.steps.end(), [&](const store::StepLog& s) {
    return s.node_id == run.trigger_node_id && s.status == StepStatus::Succeeded;
  });
  if (step == run.steps.end() || step->output.is_null() || stands_for_lost_value(step->output))
    return core::fail(ErrorKind::NotFound, "Run history doesn't have what that run started with.");

  if (type->runs_again) return Json{{"runAgain", step->output}};
  if (core::to_json_text(step->output).find(kHiddenMark) != std::string::npos) {
    return core::fail(ErrorKind::InvalidInput,
                      "Its text was kept out of run history, so Talvick can't run it again.");
  }
  return step->output;
}

core::Status run_again(engine::Pipelines& p, std::string_view run_id) {
  std::optional<store::RunRecord> run;
  {
    auto lock = TRY(store::lock_open_store(*p.store));
    run = TRY(store::load_run(*lock->db, lock->history_key(), run_id));
  }
  if (!run) return core::fail(ErrorKind::NotFound, "That run is no longer in history.");

  std::optional<store::Workflow> workflow;
  {
    auto lock = TRY(store::lock_open_store(*p.store));
    workflow = TRY(store::load_workflow(*lock->db, run->workflow_id));
  }
  if (!workflow) return core::fail(ErrorKind::NotFound, "That pipeline no longer exists.");

  // One catalog for both questions: the one the engine will run the pipeline with.
  const registry::Registry& catalog = engine::pipelines_catalog(p);
  Json event = TRY(run_again_event(catalog, workflow->nodes, *run));

  // The readiness check takes the store lock by itself.
  auto problems = pipeline_problems(p, catalog, *workflow);
  if (!problems.empty()) return core::fail(ErrorKind::InvalidInput, joined_problems(problems));

  if (p.scheduler) {
    p.scheduler->send(
        engine::RunAgain{std::move(*workflow), std::move(run->trigger_node_id), std::move(event)});
  }
  return {};
}

}  // namespace talvick::pipelines::service
