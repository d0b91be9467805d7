// Discord's addresses as the steps use them: the id rule for every id that goes into a request
// path or a link, the channel and message links, recognising a pasted message link, the channels
// the bot sees and a channel's server. Nothing is cached: every listing asks Discord afresh.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::discord {

using core::Json;
template <class T>
using StepOr = std::expected<T, registry::StepError>;

// Discord's web host, where its channel and message links open.
inline constexpr std::string_view kDiscordWebHost = "discord.com";

// A guild, channel or message id: non-empty, ASCII digits only. Anything else never reaches a
// request path or a link.
[[nodiscard]] bool is_discord_id(std::string_view text);

// The channel's link (`message` empty) or the message's link; none unless the guild is given
// and every id is valid.
[[nodiscard]] std::optional<std::string> discord_link(const std::optional<std::string>& guild,
                                                      std::string_view channel,
                                                      std::string_view message);
// The trimmed text when it is a message link on Discord's web host into `channel` (and, when
// `message` is not empty, at that message): path /channels/{guild or @me}/{channel}/{message},
// no query, a fragment ignored.
[[nodiscard]] std::optional<std::string> matching_discord_link(std::string_view text,
                                                               std::string_view channel,
                                                               std::string_view message);

// The text channels the bot sees, guild by guild ({"id", "name", "guild", "guildId"}), through
// the step's account; a failed request fails the whole listing.
[[nodiscard]] StepOr<Json> list_discord_channels(engine::PipelineHost& host,
                                                 const std::string& account);
// The guild of a channel; none for an invalid id (no request), a failed request or a direct
// message channel.
[[nodiscard]] std::optional<std::string> discord_channel_guild(engine::PipelineHost& host,
                                                               const std::string& account,
                                                               std::string_view channel);

// Members read leniently: a missing member reads as null, a member that is no text as "".
[[nodiscard]] inline const Json& member_of(const Json& object, std::string_view key) {
  return core::json_member(object, key);
}
[[nodiscard]] inline std::string text_of(const Json& object, std::string_view key) {
  return registry::text_setting(object, key);
}

}  // namespace talvick::pipelines::nodes::discord
