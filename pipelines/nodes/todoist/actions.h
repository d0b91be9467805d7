// Todoist's Create task, Complete task and Comment on task steps, the project lookup they use, and the Todoist
// entries of the node catalog.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/step.h"
#include "pipelines/trackers/status.h"

namespace talvick::pipelines::nodes::todoist {

using core::Json;
using trackers::ApiOr;

// The first project, in Todoist's order, whose name equals the trimmed name with A–Z compared
// without case; none for a blank name (no request); a 404 error when nothing matches.
[[nodiscard]] ApiOr<std::optional<std::string>> find_todoist_project(engine::PipelineHost& host,
                                                                     const std::string& account,
                                                                     std::string_view name);
// The task body Create task sends, without the project.
[[nodiscard]] Json todoist_new_task_body(const Json& settings, const Json& input);

[[nodiscard]] registry::StepOutcome todoist_create_task_run(const registry::StepContext& context,
                                                            const Json& settings, const Json& input);
[[nodiscard]] std::vector<std::string> todoist_create_task_check(const Json& settings);
[[nodiscard]] registry::StepOutcome todoist_complete_task_run(const registry::StepContext& context,
                                                              const Json& settings, const Json& input);
[[nodiscard]] registry::StepOutcome todoist_comment_run(const registry::StepContext& context, const Json& settings,
                                                        const Json& input);
[[nodiscard]] std::vector<std::string> todoist_comment_check(const Json& settings);
// The person's id as a JSON number when it reads whole as a signed 64-bit integer, else as text.
[[nodiscard]] Json todoist_uid_value(const std::string& id);

// Provider, account, Create task, Complete task and Comment on task.
[[nodiscard]] std::vector<registry::NodeType> todoist_catalog();

}  // namespace talvick::pipelines::nodes::todoist
