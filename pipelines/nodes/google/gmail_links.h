// Gmail's part in the mail features shared with Outlook: the auto-reply trigger over Gmail's
// new-mail watch, search and raw send, and the send and draft steps' email-list mode.
#pragma once

#include <memory>

#include "core/json.h"
#include "pipelines/auto_reply/auto_reply.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::google {

[[nodiscard]] auto_reply::AutoReplyMailbox gmail_auto_reply_mailbox();
[[nodiscard]] registry::StepOutcome gmail_auto_reply_run(const registry::StepContext& context,
                                                         const core::Json& settings, const core::Json& input);
[[nodiscard]] std::unique_ptr<engine::TriggerState> new_gmail_auto_reply_checker(
    const engine::TriggerStart& start);
[[nodiscard]] registry::NodeType gmail_auto_reply_definition();

// The "sendTo" "list" runs: one email per the list mode through Gmail's raw send, one second
// apart; drafts saved in Drafts.
[[nodiscard]] bool sends_to_list(const core::Json& settings);
[[nodiscard]] registry::StepOutcome gmail_send_to_list(const registry::StepContext& context,
                                                       const core::Json& settings, const core::Json& input);
[[nodiscard]] registry::StepOutcome gmail_list_drafts(const registry::StepContext& context,
                                                      const core::Json& settings, const core::Json& input);

}  // namespace talvick::pipelines::nodes::google
