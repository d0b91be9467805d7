// Telegram bots, Discord bots and Discord webhooks connected by pasting their secret: the shape is
// checked here, the service says whose secret it is, and the account is stored with its
// `BotCredential`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/asio.h"
#include "core/json.h"
#include "core/result.h"
#include "pipelines/auth/records.h"
#include "pipelines/auth/renew.h"

namespace talvick::pipelines::auth {

// The record in its fourteen members: the seven OAuth ones, then botId, username, appId,
// ownerId, meChat, meName and webhookUrl.
[[nodiscard]] std::string write_bot_credential(const BotCredential& bot);

// One call of a bot API (30 s): the answer's JSON (Telegram's "result"), or a failure worded by
// the service, with the answer's status, and without the token the call sent (in its path or its
// Authorization header).
[[nodiscard]] core::asio::awaitable<core::Result<core::Json>> bot_call(core::HttpClient& http,
                                                                      core::HttpRequest request,
                                                                      bool telegram, std::string service,
                                                                      std::string token);

// "@{username} · sends to {meName}", or "@{username} · not linked to your phone yet".
[[nodiscard]] std::string telegram_link_line(std::string_view username, std::string_view me_name);

// "telegram" or "discord" with a bot token.
[[nodiscard]] core::asio::awaitable<core::Result<Account>> add_bot_account(
    std::shared_ptr<AccountsContext> accounts, std::string provider, std::string token,
    std::optional<std::string> reconnect, std::uint64_t now_ms);

// A Discord webhook address.
[[nodiscard]] core::asio::awaitable<core::Result<Account>> add_discord_webhook(
    std::shared_ptr<AccountsContext> accounts, std::string url, std::optional<std::string> reconnect,
    std::uint64_t now_ms);

// Discord's page that adds the bot of a "discord-bot" account to a server, with the bot's
// permissions: reactions, viewing channels, sending, embedding links, attaching files and reading
// the history. "Only a bot can be added to a server." for other accounts.
[[nodiscard]] core::Result<std::string> discord_invite_address(AccountsContext& accounts,
                                                               std::string_view account_id);

// The name a Telegram user or chat goes by: first and last name, else the title, else
// "@{username}", else empty.
[[nodiscard]] std::string telegram_person_name(const core::Json& person);

}  // namespace talvick::pipelines::auth
