// Telegram's text sends through the user's bot: the "To" setting, the Bot API call through the
// host (the accounts service puts the token into the address and "me"'s chat in place), the
// approval card and the output.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/registry/registry.h"

namespace talvick::pipelines::nodes::telegram {

using core::Json;

// "me" (blank or any case of me), a chat id as a JSON integer, or "@name"; else the "To" error.
[[nodiscard]] std::expected<Json, registry::StepError> resolve_chat_target(std::string_view text);
// Cuts at `limit` code points: after the last line break among them when it is past half the
// limit, else exactly at the limit.
[[nodiscard]] std::vector<std::string> split_message_parts(std::string_view text, std::size_t limit);
// "you" for "me", a name as itself, a chat id as "chat {id}".
[[nodiscard]] std::string chat_display_text(const Json& chat);
// The channel's public link for "@name", else none.
[[nodiscard]] std::optional<std::string> telegram_chat_link(const Json& data);
[[nodiscard]] Json pass_on_output_base(const Json& input);
// The length of a text in UTF-16 code units, as Telegram counts entity offsets.
[[nodiscard]] std::size_t utf16_length(std::string_view text);

[[nodiscard]] registry::StepOutcome run_send_message(const registry::StepContext& context, const Json& settings,
                                                     const Json& input);
[[nodiscard]] registry::StepOutcome run_notify_phone(const registry::StepContext& context, const Json& settings,
                                                     const Json& input);
[[nodiscard]] std::vector<std::string> check_send_message(const Json& settings);

[[nodiscard]] std::vector<registry::NodeType> telegram_catalog();

}  // namespace talvick::pipelines::nodes::telegram
