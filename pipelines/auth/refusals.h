// How the services' refusals read for the user: Slack's Web API codes, Telegram's and Discord's
// bot answers, Jira's sign-in refusals, and any other service's own error sentence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace talvick::pipelines::auth {

[[nodiscard]] bool is_slack_auth_error(std::string_view code);
[[nodiscard]] std::uint16_t slack_error_status(std::string_view code);
[[nodiscard]] std::string slack_error_message(std::string_view code, const core::Json& body,
                                              std::string_view display_name, bool as_user);

// The service's own sentence in an error answer (`body` null when the body was no JSON).
[[nodiscard]] std::optional<std::string> service_error_text(const core::Json& body,
                                                            std::string_view raw);

[[nodiscard]] bool is_gmail_api_disabled(const core::Json& body, std::string_view address);
[[nodiscard]] bool is_meta_rate_limit_code(std::int64_t code);

[[nodiscard]] std::string telegram_refusal_message(std::uint16_t status, std::string_view description);
[[nodiscard]] std::string discord_refusal_message(std::uint16_t status, std::uint64_t code,
                                                  std::string_view text);
// The wait a Discord refusal asks for, from its body's "retry_after" or the Retry-After header.
[[nodiscard]] std::optional<std::uint64_t> discord_retry_after_ms(
    const core::Json& body, const std::optional<std::string>& header);

[[nodiscard]] bool is_jira_scope_mismatch(const core::Json& body);
[[nodiscard]] std::string jira_error_message(const std::optional<std::string>& login_reason);
inline constexpr std::string_view kJiraScopeMismatch =
    "This Jira token's scopes don't allow that. Make a token with the scopes read:jira-user, "
    "read:jira-work and write:jira-work, and paste it in Pipelines → Accounts.";

// The reasons of a Google error body's error.{member}[].reason.
[[nodiscard]] std::vector<std::string> google_error_reasons(const core::Json& body,
                                                            std::string_view member);

}  // namespace talvick::pipelines::auth
