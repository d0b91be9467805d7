// Jira's entries of the node catalog: provider, account, "Add comment (Jira)" and "Set status
// (Jira)" (the finishing passes hide the Jira category), and the "jira" option lists.
#pragma once

#include <vector>

#include "core/result.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/engine/pipelines_state.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/choices.h"

namespace talvick::pipelines::nodes::jira {

// Provider, account, comment, the three follow-up triggers, then set status.
[[nodiscard]] std::vector<registry::NodeType> jira_catalog();
void add_jira_watchers(engine::TriggerWatchers& watchers);
[[nodiscard]] std::vector<std::string> jira_followup_check(const core::Json& settings);
void add_jira_option_sources(engine::Pipelines& pipelines);
[[nodiscard]] core::Result<std::vector<registry::CloudOption>> load_jira_options(
    engine::PipelineHost& host, const registry::OptionListRequest& request);
[[nodiscard]] std::vector<std::string> jira_set_status_check(const core::Json& settings);

}  // namespace talvick::pipelines::nodes::jira
