// Until the gateway's triggers land: a run passes its item on, and a check finds nothing.
#include "pipelines/nodes/discord/trigger.h"

namespace talvick::pipelines::nodes::discord {

namespace {

class QuietTrigger final : public engine::TriggerState {
 public:
  [[nodiscard]] engine::TriggerItems poll(std::uint64_t) override {
    return std::vector<core::Json>{};
  }
  [[nodiscard]] std::optional<std::uint64_t> retry_at() override { return std::nullopt; }
};

}  // namespace

registry::StepOutcome discord_trigger_run(DiscordTriggerKind, const registry::StepContext&,
                                          const core::Json&, const core::Json& input) {
  if (input.is_null()) return registry::StepOutput{core::Json{{"sample", true}}, {}};
  return registry::StepOutput{input, {}};
}

void add_discord_watchers(engine::TriggerWatchers& watchers) {
  for (const char* type : {"discord.trigger.message", "discord.trigger.mention",
                           "discord.trigger.dm", "discord.trigger.reaction"})
    watchers.add(type, [](const engine::TriggerStart&) -> std::unique_ptr<engine::TriggerState> {
      return std::make_unique<QuietTrigger>();
    });
}

}  // namespace talvick::pipelines::nodes::discord
