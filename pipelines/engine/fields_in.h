// The fields the settings form of one step offers for its "{{field}}" placeholders, for the
// pipeline as the editor holds it (saved or not): what the steps wired directly into it hand on,
// what the triggers above it hand on ("{{trigger.field}}"), and what the step itself produces.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/field_flow.h"
#include "pipelines/store/records.h"

namespace talvick::pipelines::engine {

// The text of the "own" group's only name.
inline constexpr std::string_view kThisStep = "this step";

// What a step's placeholders can name: the fields the steps wired into it hand on (none for a
// trigger or a step that merges its inputs), those of every trigger above it (as
// "trigger.{field}"), and its own fields.
struct FieldsAvailable {
  std::optional<registry::FieldsIn> before;
  std::optional<registry::FieldsIn> trigger;
  std::optional<registry::FieldsIn> own;
};
[[nodiscard]] FieldsAvailable fields_available_to_step(registry::FieldFlow& flow,
                                                       std::span<const store::Edge> edges,
                                                       const registry::NodeType& type,
                                                       std::string_view node_id);

// {"before", "trigger", "own"}, each a field group or null. Fails with the completion's message
// ("A pipeline can have at most 500 nodes.", "Unknown node type x.") or "That step is no longer
// in the pipeline.".
[[nodiscard]] core::Result<core::Json> step_fields_in(const registry::Registry& registry,
                                                      store::Workflow workflow,
                                                      std::string_view node_id);

}  // namespace talvick::pipelines::engine
