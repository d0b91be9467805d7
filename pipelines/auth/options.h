// The option lists of step settings that only the connected service knows: Discord and Slack
// channels, Asana workspaces, projects and sections, fetched through the account.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/asio.h"
#include "core/json.h"
#include "core/result.h"
#include "pipelines/auth/renew.h"
#include "pipelines/engine/account_port.h"

namespace talvick::pipelines::auth {

// The GET of an Asana list ("workspaces", "projects" of a workspace, "sections" of a project).
[[nodiscard]] core::Result<engine::ApiRequest> asana_option_request(std::string_view what,
                                                                    std::string_view parent);

// The lists as option records, or the sentence that says why there is none.
[[nodiscard]] core::asio::awaitable<core::Result<core::Json>> discord_options(
    std::shared_ptr<AccountsContext> accounts, std::string account_id, std::string what);
[[nodiscard]] core::asio::awaitable<core::Result<core::Json>> slack_options(
    std::shared_ptr<AccountsContext> accounts, std::string account_id, std::string what);
// The Slack channels the bot can see, public and private, archived ones left out, as option
// records {"id", "name", "isMember", "isPrivate"}: conversations.list followed by its cursor, at
// most five pages. The one reader of the list, for the option command and channel look-ups.
[[nodiscard]] core::asio::awaitable<core::Result<core::Json>> list_slack_channels(
    std::shared_ptr<AccountsContext> accounts, std::string account_id);
// One page of that list: the request (`cursor` empty for the first page) and the reader, which
// appends the page's channels to `out` and gives the next cursor (empty: the list ends). The
// channel look-ups of the Slack steps page through the same two.
inline constexpr int kSlackChannelPages = 5;
[[nodiscard]] engine::ApiRequest slack_channel_page_request(const std::string& cursor);
[[nodiscard]] std::string read_slack_channel_page(const core::Json& body, core::Json& out);
// The Discord text channels the bot sees, one reader for the option command and the steps: the
// guild list (its first `kDiscordGuildsListed` entries), then each guild's channels, text (0) and
// announcement (5) ones only, by position within the guild, as records {"id", "name", "guild",
// "guildId"}. A guild whose id isn't all digits is left out without a request: its id would go
// into the request's path.
inline constexpr std::size_t kDiscordGuildsListed = 25;
[[nodiscard]] engine::ApiRequest discord_guilds_request();
[[nodiscard]] std::vector<core::Json> read_discord_guilds(const core::Json& body);
[[nodiscard]] std::optional<std::string> listed_discord_guild_id(const core::Json& guild);
[[nodiscard]] engine::ApiRequest discord_guild_channels_request(const std::string& guild_id);
void append_discord_channels(const core::Json& guild, const core::Json& channels, core::Json& out);
[[nodiscard]] core::asio::awaitable<core::Result<core::Json>> asana_options(
    std::shared_ptr<AccountsContext> accounts, std::string account_id, std::string what,
    std::optional<std::string> parent);

}  // namespace talvick::pipelines::auth
