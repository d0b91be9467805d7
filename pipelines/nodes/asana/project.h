// Asana's project triggers ("New task in project", "Task completed", "Comment added on a task"):
// one poll over Asana's event stream for the project (or one task), with a catch-up from the
// project's task list when the event position expired or events are refused, and the runs that
// pass a trigger's item on or read a sample when the trigger is tried by hand.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/nodes/asana/mine.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/step.h"
#include "pipelines/trackers/followup.h"

namespace talvick::pipelines::nodes::asana {

using core::Json;

enum class AsanaProjectTriggerKind : std::uint8_t { NewTask = 0, TaskCompleted = 1, CommentAdded = 2 };

class AsanaProjectPoll final : public engine::TriggerState {
 public:
  AsanaProjectPoll(AsanaProjectTriggerKind kind, Json settings, const std::string& trigger_key,
                   std::optional<std::string> account, std::shared_ptr<engine::PipelineHost> host);
  [[nodiscard]] engine::TriggerItems poll(std::uint64_t at_ms) override;
  [[nodiscard]] std::optional<std::uint64_t> retry_at() override;

 private:
  [[nodiscard]] trackers::ApiOr<std::vector<Json>> events_check(std::int64_t now);
  [[nodiscard]] trackers::ApiOr<std::vector<Json>> task_list_catch_up(AsanaTriggerState& memory, std::int64_t now);
  [[nodiscard]] bool item_filter(const Json& item) const;
  void save(const AsanaTriggerState& memory);

  AsanaProjectTriggerKind kind_;
  Json settings_;
  std::string memory_key_;
  std::optional<std::string> account_;
  std::shared_ptr<engine::PipelineHost> host_;
  bool waiting_ = false;
  std::int64_t wait_until_ = 0;
  std::string wait_text_;
  std::optional<std::string> own_user_;
  bool events_refused_ = false;
};

// The items of one check as they go out: for completed tasks delivered as a list, one item.
[[nodiscard]] std::vector<Json> asana_deliver_items(const Json& settings, bool completed, std::vector<Json> items);
// "Choose a project" unless the project, or (comments) the one task, reads as a reference.
[[nodiscard]] std::vector<std::string> asana_project_trigger_check(const Json& settings);
[[nodiscard]] registry::StepOutcome asana_project_run(AsanaProjectTriggerKind kind,
                                                      const registry::StepContext& context, const Json& settings,
                                                      const Json& input);

// The three node types, in catalog order.
[[nodiscard]] std::vector<registry::NodeType> asana_project_types();
void add_asana_project_watchers(engine::TriggerWatchers& watchers);

}  // namespace talvick::pipelines::nodes::asana
