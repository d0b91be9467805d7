// The item every Discord trigger passes on: a flat record of a Discord message (from the gateway
// or the HTTP API) with its ids, the author's display name, a readable text, the attachments,
// the time of sending read from the message id, and a link that opens the message in Discord.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "pipelines/nodes/discord/links.h"

namespace talvick::pipelines::nodes::discord {

// Discord's epoch, the start of 2015 in Unix milliseconds.
inline constexpr std::uint64_t kDiscordEpochMs = 1'420'070'400'000;

// The record: channel, channelName, guild, isDm, messageId, link, user, userName, text,
// attachments, date and change. Never fails; a value that isn't a message gives empty members.
[[nodiscard]] core::Json discord_message_record(const core::Json& message, std::string_view channel_name,
                                                std::string_view change);

// The content with Discord's tokens made readable: users and roles as "@name", channels as
// "#id", server emoji as ":name:"; anything else as it stands.
[[nodiscard]] std::string discord_readable_text(std::string_view content, const core::Json& mentions);

// "global_name" when it is a text (even empty), else "username", else "".
[[nodiscard]] std::string discord_display_name(const core::Json& user);

// {"name", "url", "size"} per attachment, in order; an empty list for a non-array.
[[nodiscard]] core::Json discord_attachment_records(const core::Json& attachments);

// The sending time of a snowflake id in Unix milliseconds; 0 when it isn't an unsigned decimal.
[[nodiscard]] std::uint64_t discord_snowflake_ms(std::string_view id);

// "https://discord.com/channels/{guild or @me}/{channel}/{message}"; "" unless the channel and
// message ids (and a guild given) are digits only.
[[nodiscard]] std::string discord_message_link(std::string_view guild, std::string_view channel,
                                               std::string_view message);

}  // namespace talvick::pipelines::nodes::discord
