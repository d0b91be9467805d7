// What the Ask chat knows about the user's pipelines: a JSON picture taken fresh for each
// question, either of one pipeline (its steps, recent runs and console) or of up to 20 of them,
// with the services the user has connected and the steps the catalog offers. Nothing here writes.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "pipelines/engine/pipelines_state.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/field_flow.h"
#include "pipelines/store/records.h"

namespace talvick::pipelines::ask {

using core::Json;

// One field a step's settings use that neither the step before nor the trigger hands on.
struct FieldNotHandedOn {
  std::string name;
  bool from_trigger = false;
  friend bool operator==(const FieldNotHandedOn&, const FieldNotHandedOn&) = default;
};

// Sorted by name, each name once.
// Reads what the step can name with the engine's fields_available_to_step.
[[nodiscard]] std::vector<FieldNotHandedOn> fields_not_handed_on(
    registry::FieldFlow& index, std::span<const store::Edge> edges, std::string_view node_id);

// One pipeline described for the model.
[[nodiscard]] Json ask_step_explanations(const registry::Registry& registry,
                                         const store::Workflow& workflow,
                                         const std::optional<store::RunSummary>& run,
                                         const std::vector<std::string>& problems, bool open);

// Category id → the names of its offered step types, in catalog order.
[[nodiscard]] Json available_steps(const registry::Registry& registry);

// The focused picture of one pipeline, or a failure text ("That pipeline was deleted.", the
// store's own failures).
[[nodiscard]] core::Result<Json> ask_pipeline_context(engine::Pipelines& p,
                                                      std::string_view workflow_id,
                                                      std::uint64_t now_ms);
[[nodiscard]] std::string append_pipeline_json(const Json& context);

// Up to 20 pipelines, the open one first.
[[nodiscard]] core::Result<Json> ask_pipelines_overview(engine::Pipelines& p,
                                                        const std::optional<std::string>& open_id,
                                                        std::uint64_t now_ms);
// The overview chat's system text: its instructions, then the overview's JSON.
[[nodiscard]] std::string pipelines_overview_text(const Json& overview);

}  // namespace talvick::pipelines::ask
