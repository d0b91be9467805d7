// Which Slack messages start a run of the message, mention and direct-message triggers.
#pragma once

#include <cstdint>

#include "core/json.h"

namespace talvick::pipelines::nodes::slack {

enum class SlackTriggerKind : std::uint8_t {
  Message = 0,
  Mention = 1,
  Dm = 2,
  Reaction = 3,
  Slash = 4
};

// `settings`: the node's settings (bots, mine, replies, contains); `identity`: the connection's
// {"teamId", "userId", "botUserId", "botId"}. The app's own posts never count; the reaction and
// slash-command triggers take no messages.
[[nodiscard]] bool slack_message_passes(SlackTriggerKind kind, const core::Json& settings,
                                        const core::Json& message, const core::Json& identity);

}  // namespace talvick::pipelines::nodes::slack
