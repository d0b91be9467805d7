// Asana's "Task assigned to me" and "Task due soon" triggers: one poll over the open tasks of
// the account's user, and the trigger memory (last check, delivered keys) the Asana triggers keep.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::asana {

using core::Json;

enum class MineVariant : std::uint8_t { Assigned = 0, DueSoon = 1 };

inline constexpr std::size_t kMostSeenKeys = 5000;

struct AsanaTriggerState {
  std::int64_t at = 0;
  std::vector<std::string> seen;
  std::optional<std::string> sync;
};
[[nodiscard]] std::optional<AsanaTriggerState> load_asana_trigger_state(const std::optional<std::string>& stored);
// True when the key was new; at most 5000 keys are kept, the oldest dropped.
bool asana_state_remember(AsanaTriggerState& state, const std::string& key);
[[nodiscard]] std::string asana_trigger_state_text(const AsanaTriggerState& state);
[[nodiscard]] bool asana_name_filter(const Json& settings, const Json& item);

class AsanaMinePoll final : public engine::TriggerState {
 public:
  AsanaMinePoll(MineVariant variant, Json settings, const std::string& trigger_key,
                std::optional<std::string> account, std::shared_ptr<engine::PipelineHost> host);
  [[nodiscard]] engine::TriggerItems poll(std::uint64_t at_ms) override;
  [[nodiscard]] std::optional<std::uint64_t> retry_at() override;

 private:
  MineVariant variant_;
  Json settings_;
  std::string memory_key_;
  std::optional<std::string> account_;
  std::shared_ptr<engine::PipelineHost> host_;
  bool waiting_ = false;
  std::int64_t wait_until_ = 0;
  std::string wait_text_;
};

[[nodiscard]] registry::StepOutcome asana_mine_run(MineVariant variant, const registry::StepContext& context,
                                                   const Json& settings, const Json& input);

// The twenty output fields of the Asana task item.
[[nodiscard]] std::vector<registry::OutputField> task_fields();

// "Task assigned to me (Asana)" and "Task due soon (Asana)".
[[nodiscard]] std::vector<registry::NodeType> asana_mine_types();
void add_asana_watchers(engine::TriggerWatchers& watchers);

}  // namespace talvick::pipelines::nodes::asana
