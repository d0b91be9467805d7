// Todoist's "New or completed task" trigger: Todoist's incremental sync of task items, with the
// sync token, the last check and the delivered keys kept in the trigger memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::todoist {

using core::Json;

// How one sync answer is read: the first answer (token "*") only gives the next token.
struct TodoistSyncFilter {
  bool first = false;
  bool completed = false;  // "completed" tasks, else "new" ones
  std::int64_t since = 0;  // tasks added (or completed) before this are old
  std::string title_contains;
  std::optional<std::string> project;
  std::optional<std::string> user;
  std::string project_name;  // for the items
};
struct TodoistSyncChanges {
  std::string token;  // "*" when the answer gave none
  std::vector<Json> items;
};
// The items of a sync answer not yet in `seen` (which gains their keys, the newest 200 kept); at
// most the newest 25 per answer.
[[nodiscard]] TodoistSyncChanges todoist_sync_changes(const Json& answer, const TodoistSyncFilter& filter,
                                                      std::vector<std::string>& seen);

class TodoistTaskPoll final : public engine::TriggerState {
 public:
  TodoistTaskPoll(Json settings, const std::string& trigger_key, std::optional<std::string> account,
                  std::shared_ptr<engine::PipelineHost> host);
  [[nodiscard]] engine::TriggerItems poll(std::uint64_t at_ms) override;
  [[nodiscard]] std::optional<std::uint64_t> retry_at() override;

 private:
  Json settings_;
  std::string memory_key_;
  std::optional<std::string> account_;
  std::shared_ptr<engine::PipelineHost> host_;
  bool looked_up_ = false;
  std::optional<std::string> project_;
  std::optional<std::string> user_;
  bool waiting_ = false;
  std::int64_t wait_until_ = 0;
  std::string wait_text_;
};

[[nodiscard]] registry::StepOutcome todoist_task_trigger_run(const registry::StepContext& context,
                                                             const Json& settings, const Json& input);
void add_todoist_watchers(engine::TriggerWatchers& watchers);

}  // namespace talvick::pipelines::nodes::todoist
