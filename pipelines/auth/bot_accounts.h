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
#include "core/result.h"
#include "pipelines/auth/records.h"
#include "pipelines/auth/renew.h"

namespace talvick::pipelines::auth {

// The record in its fourteen members: the seven OAuth ones, then botId, username, appId,
// ownerId, meChat, meName and webhookUrl.
[[nodiscard]] std::string write_bot_credential(const BotCredential& bot);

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

}  // namespace talvick::pipelines::auth
