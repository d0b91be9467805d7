// The option lists of step settings that only the connected service knows: Discord and Slack
// channels, Asana workspaces, projects and sections, fetched through the account.
#pragma once

#include <memory>
#include <optional>
#include <string>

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
[[nodiscard]] core::asio::awaitable<core::Result<core::Json>> asana_options(
    std::shared_ptr<AccountsContext> accounts, std::string account_id, std::string what,
    std::optional<std::string> parent);

}  // namespace talvick::pipelines::auth
