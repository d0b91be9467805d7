// The item a Telegram message or channel post starts a run with.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace talvick::pipelines::nodes::telegram {

// {"change", "chat", "chatTitle", "chatType", "date", "fileId", "fileName", "fileSize", "from",
// "fromName", "link", "messageId", "text", "username"}; never fails on odd input.
[[nodiscard]] core::Json telegram_message_item(const core::Json& update, std::string_view bot_username);
// "First Last", else the title, else "@username", else empty.
[[nodiscard]] std::string telegram_display_name(const core::Json& value);

}  // namespace talvick::pipelines::nodes::telegram
