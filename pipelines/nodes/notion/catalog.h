// Notion's node types: provider, account, "New database item", the item and page steps, and
// "Set status (Notion)"; the scheduler's watcher of the trigger; the "notion" option lists.
#pragma once

#include <memory>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/engine/pipelines_state.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/choices.h"

namespace talvick::pipelines::nodes::notion {

[[nodiscard]] std::vector<registry::NodeType> notion_catalog();
void add_notion_watchers(engine::TriggerWatchers& watchers);

// "properties" (of a kind), "options" and "statuses" of the step's database.
[[nodiscard]] core::Result<std::vector<registry::CloudOption>> load_notion_options(
    engine::PipelineHost& host, const registry::OptionListRequest& request);
void add_notion_option_sources(engine::Pipelines& pipelines);

// Quiet, past due and done, over the one Notion follow-up tracker.
[[nodiscard]] std::vector<registry::NodeType> notion_followup_catalog();
[[nodiscard]] std::vector<std::string> notion_followup_check(const core::Json& settings);

// The settings check of "Set status (Notion)".
[[nodiscard]] std::vector<std::string> notion_set_status_check(const core::Json& settings);

}  // namespace talvick::pipelines::nodes::notion
