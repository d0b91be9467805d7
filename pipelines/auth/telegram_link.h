// A Telegram bot's incoming messages and the link of a bot to the user's own chat with it.
//
// The bot's messages come from the update hub of the live connections (AccountsContext's
// telegram_live), which the phone link's wait subscribes to under its own key. The phone link is
// one dialogue at a time in the whole process: start makes a one-time code and the bot's deep link, the wait watches the bot's messages until
// the user presses Start, confirm greets that chat and keeps it in the bot's credential.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.h"
#include "core/json.h"
#include "core/result.h"
#include "pipelines/auth/records.h"
#include "pipelines/auth/renew.h"

namespace talvick::pipelines::auth {

// A bot account's credential, for a caller that talks to the bot itself: the account's own
// failure, "{name} needs a new token (Pipelines → Accounts)." for one that needs a new one, or
// "Its token is missing from the keyring.".
[[nodiscard]] core::Result<BotCredential> load_account_token(AccountsContext& accounts,
                                                            std::string_view account_id);

// The scopes without "telegram:linked", in their order.
[[nodiscard]] std::vector<std::string> remove_linked_scope(std::vector<std::string> scopes);

// The phone link's commands.
struct PhoneLinkStart {
  std::string link, code, bot_username;
};
[[nodiscard]] core::Result<PhoneLinkStart> telegram_link_start(AccountsContext& accounts,
                                                               std::string_view account_id);
[[nodiscard]] core::Status telegram_link_open(AccountsContext& accounts, std::string_view account_id);
struct PhoneLinkFound {
  std::string name, username;
  bool via_code = false;
};
[[nodiscard]] core::asio::awaitable<core::Result<PhoneLinkFound>> telegram_link_wait(
    std::shared_ptr<AccountsContext> accounts, std::string account_id);
[[nodiscard]] core::asio::awaitable<core::Result<Account>> telegram_link_confirm(
    std::shared_ptr<AccountsContext> accounts, std::string account_id, std::uint64_t now_ms);
void telegram_link_cancel();

}  // namespace talvick::pipelines::auth
