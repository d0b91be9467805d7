// The Outlook mail steps: send (to addresses or an email list), reply, forward, move, mark read
// and flag, each through Microsoft Graph as the step's Microsoft account. Sends pass the mail
// gate first; a send that got no answer is never tried again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "pipelines/email/composer.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::microsoft {

// The Graph message of an outgoing email: plain text body, recipients without names, Cc and Bcc
// only when they hold something.
[[nodiscard]] core::Json graph_message(const email::OutgoingEmail& email);

[[nodiscard]] std::vector<std::string> check_send_recipients(const core::Json& settings);

[[nodiscard]] registry::StepOutcome outlook_send_run(const registry::StepContext& context,
                                                     const core::Json& settings, const core::Json& input);
[[nodiscard]] registry::StepOutcome outlook_reply_run(const registry::StepContext& context,
                                                      const core::Json& settings, const core::Json& input);
[[nodiscard]] registry::StepOutcome outlook_forward_run(const registry::StepContext& context,
                                                        const core::Json& settings, const core::Json& input);
[[nodiscard]] std::vector<std::string> check_draft_recipients(const core::Json& settings);
[[nodiscard]] registry::StepOutcome outlook_draft_run(const registry::StepContext& context,
                                                      const core::Json& settings, const core::Json& input);
// The largest attachment saved (25 MiB): the download stops past it.
inline constexpr std::uint64_t kLargestAttachment = 26'214'400;
[[nodiscard]] registry::StepOutcome outlook_attachments_run(const registry::StepContext& context,
                                                            const core::Json& settings, const core::Json& input);
[[nodiscard]] registry::StepOutcome outlook_move_run(const registry::StepContext& context,
                                                     const core::Json& settings, const core::Json& input);
[[nodiscard]] registry::StepOutcome outlook_mark_read_run(const registry::StepContext& context,
                                                          const core::Json& settings, const core::Json& input);
[[nodiscard]] registry::StepOutcome outlook_flag_run(const registry::StepContext& context,
                                                     const core::Json& settings, const core::Json& input);

}  // namespace talvick::pipelines::nodes::microsoft
