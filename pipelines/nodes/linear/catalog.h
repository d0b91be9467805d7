// Linear's entries of the node catalog: provider, account, "Add comment (Linear)", the three
// follow-up triggers and "Set status (Linear)"; their watchers and the "linear" option lists.
#pragma once

#include <memory>
#include <vector>

#include "core/result.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/engine/pipelines_state.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/choices.h"

namespace talvick::pipelines::nodes::linear {

// Provider, account and the comment step, then the tracker entries (triggers before the step).
[[nodiscard]] std::vector<registry::NodeType> linear_catalog();

void add_linear_watchers(engine::TriggerWatchers& watchers);
void add_linear_option_sources(engine::Pipelines& pipelines);

[[nodiscard]] core::Result<std::vector<registry::CloudOption>> load_linear_options(
    engine::PipelineHost& host, const registry::OptionListRequest& request);

[[nodiscard]] std::vector<std::string> check_linear_followup_settings(const core::Json& settings);
[[nodiscard]] std::vector<std::string> check_linear_set_status_settings(const core::Json& settings);

}  // namespace talvick::pipelines::nodes::linear
