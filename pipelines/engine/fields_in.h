// The fields the settings form of one step offers for its "{{field}}" placeholders, for the
// pipeline as the editor holds it (saved or not): what the steps wired directly into it hand on,
// what the triggers above it hand on ("{{trigger.field}}"), and what the step itself produces.
#pragma once

#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/store/records.h"

namespace talvick::pipelines::engine {

// The text of the "own" group's only name.
inline constexpr std::string_view kThisStep = "this step";

// {"before", "trigger", "own"}, each a field group or null. Fails with the completion's message
// ("A pipeline can have at most 500 nodes.", "Unknown node type x.") or "That step is no longer
// in the pipeline.".
[[nodiscard]] core::Result<core::Json> step_fields_in(const registry::Registry& registry,
                                                      store::Workflow workflow,
                                                      std::string_view node_id);

}  // namespace talvick::pipelines::engine
