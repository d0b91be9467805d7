// The four Discord triggers: a message in a channel, a mention, a direct message to the bot and a
// reaction, each fed by the bot's gateway connection.
#pragma once

#include "core/json.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::discord {

enum class DiscordTriggerKind { message, mention, dm, reaction };

[[nodiscard]] registry::StepOutcome discord_trigger_run(DiscordTriggerKind kind,
    const registry::StepContext& context, const core::Json& settings, const core::Json& input);
void add_discord_watchers(engine::TriggerWatchers& watchers);

}  // namespace talvick::pipelines::nodes::discord
