// Asana's task steps (create, update, complete, add a subtask, move to a section), and the task fields (name, notes, due, assignee)
// the task steps read from their settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::asana {

using core::Json;

struct AsanaTaskFields {
  std::string name;      // rendered, trimmed
  std::string notes;     // rendered
  std::string due;       // rendered, trimmed
  std::string assignee;  // rendered, trimmed
};

[[nodiscard]] AsanaTaskFields asana_task_fields(const Json& settings, const Json& input);
[[nodiscard]] Json asana_task_preview(const AsanaTaskFields& fields);
[[nodiscard]] AsanaTaskFields asana_task_fields_from_preview(const Json& data);
// {"due_on": day} for a date, {"due_at": day and time with its offset} for a time (local time at
// the zone's offset on that date), {} for nothing.
[[nodiscard]] std::expected<Json, registry::StepError> asana_due_members(std::string_view due);
[[nodiscard]] std::expected<std::optional<std::string>, registry::StepError> asana_assignee_value(
    std::string_view assignee);
[[nodiscard]] std::expected<Json, registry::StepError> asana_new_task_data(const AsanaTaskFields& fields);

// What an update sends: the "data" object, and the comment to add when the notes don't replace
// the description. An empty field changes nothing.
struct AsanaTaskChanges {
  Json data = Json::object();
  std::optional<std::string> comment;
};
[[nodiscard]] std::expected<AsanaTaskChanges, registry::StepError> asana_task_changes(bool replace_description,
                                                                                     const AsanaTaskFields& fields);

[[nodiscard]] registry::StepOutcome asana_create_task_run(const registry::StepContext& context,
                                                          const Json& settings, const Json& input);
[[nodiscard]] std::vector<std::string> asana_create_task_check(const Json& settings);
[[nodiscard]] registry::StepOutcome asana_update_task_run(const registry::StepContext& context,
                                                          const Json& settings, const Json& input);
[[nodiscard]] registry::StepOutcome asana_add_subtask_run(const registry::StepContext& context,
                                                          const Json& settings, const Json& input);
[[nodiscard]] registry::StepOutcome asana_move_to_section_run(const registry::StepContext& context,
                                                              const Json& settings, const Json& input);
[[nodiscard]] registry::StepOutcome asana_complete_task_run(const registry::StepContext& context,
                                                            const Json& settings, const Json& input);

}  // namespace talvick::pipelines::nodes::asana
