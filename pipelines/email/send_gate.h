// The one gate every email-sending step passes just before it hands the message to its transport:
// a test run or practice mode describes the email ("wouldSend"), a step with confirmation off
// sends at once, and otherwise the email is shown as an approval card and the step waits up to
// 24 hours; the user may edit the email on the card and the edited email is the one sent. Kept
// apart from the catalog's general confirm-or-practice gate: its texts, its result keys and the
// edits it applies are its own.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "pipelines/email/composer.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::email {

inline constexpr std::string_view kNotSentRefused = "You chose not to send it";
inline constexpr std::string_view kNotSentExpired = "No answer within 24 hours; not sent";
inline constexpr std::chrono::seconds kSendApprovalLimit{86'400};

// Go ahead with this email (the one given, or as the user edited it on the card).
struct SendIt {
  OutgoingEmail email;
};
// End the step with this outcome and send nothing.
struct FinishStep {
  registry::StepOutcome outcome;
};
using SendDecision = std::variant<SendIt, FinishStep>;

// {"to", "cc", "bcc", "subject", "body"} as the email holds them.
[[nodiscard]] core::Json sent_email_fields(const OutgoingEmail& email);

[[nodiscard]] SendDecision confirm_send(const registry::StepContext& context,
                                        const core::Json& settings, std::string_view title,
                                        OutgoingEmail email,
                                        std::optional<std::string> link = std::nullopt);

// Adds "confirm" (default true) and "practice" (default false) to a schema and its defaults.
void send_confirm_settings(core::Json& config_schema, core::Json& default_config);

// "sent", "to", "cc", "subject", then the caller's fields.
[[nodiscard]] std::vector<registry::OutputField> sent_email_output_fields(
    std::vector<registry::OutputField> extra = {});

}  // namespace talvick::pipelines::email
