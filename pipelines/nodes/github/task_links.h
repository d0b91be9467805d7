// What the push trigger learns from the rest of its pipeline (whether a later comment step names
// a task of its own, and which account a Jira or Linear step after it uses), the sentence that
// explains it, and the project or team keys that make bare issue keys count.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/nodes/github/push_parts.h"
#include "pipelines/store/records.h"

namespace talvick::pipelines::nodes::github {

// The node's settings with "_stepHasTask" and, for Jira and Linear, "_taskAccount"; null when
// the pipeline has no such node.
[[nodiscard]] std::optional<Json> task_link_settings(const store::Workflow& pipeline, std::string_view node_id);
[[nodiscard]] std::optional<std::string> push_trigger_explanation(const store::Workflow& pipeline,
                                                                  std::string_view node_id);

// Fills the key prefixes of Jira or Linear routing from the record kept under
// "{memory key}#keys", fetching them again after a day (an hour after a failed fetch). Never fails.
void load_key_prefixes(PushSettings& settings, engine::PipelineHost& host, const std::string& memory_key,
                       std::int64_t now);

}  // namespace talvick::pipelines::nodes::github
