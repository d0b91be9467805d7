// The mail triggers' node types as every mail service shares them: "New email" and "Email
// flagged" with their settings (folder, sender and subject filters, attachments, unread, check
// period, private text), output documentation and check period. Each mail family takes them,
// renames them for its service where it must, and sets its own run function and poll state.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/json.h"
#include "pipelines/registry/catalog.h"

namespace talvick::pipelines::email {

// "mail.trigger.new_email" and "mail.trigger.flagged" without their run functions and
// how-it-works texts (the email-account family sets those).
[[nodiscard]] registry::NodeType email_trigger_type();
[[nodiscard]] registry::NodeType flagged_trigger_type();

// The check period of "every": "2", "5", "10", "15", "30" or "60" minutes; none otherwise.
[[nodiscard]] std::optional<std::uint64_t> email_check_interval_ms(const core::Json& settings);
// Makes every mail trigger with a valid "every" check at this period instead (0: as "every"
// says). Only the end-to-end build's test setup calls it.
void set_email_check_period_for_tests(std::uint64_t period_ms);

// The 25 documented fields every mail trigger's item shares (when is derived from receivedAt).
[[nodiscard]] std::vector<registry::OutputField> shared_email_output_fields();

}  // namespace talvick::pipelines::email
