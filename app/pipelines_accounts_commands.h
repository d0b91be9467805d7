// The Accounts page's commands ("accounts": the accounts service state): the account list, the
// removal with revocation at the provider, and the service pages opened in the browser.
#pragma once

#include "app/dispatch.h"

namespace talvick::app {

[[nodiscard]] Answer pipelines_accounts(Invocation& in);
// Every provider with how it connects and which OAuth client a sign-in would use.
[[nodiscard]] Answer pipelines_providers(Invocation& in);
// "id", "force": a task; answers {"revoked", "note"} or the failure ("REVOKE_FAILED: …" when the
// provider refused and the user may remove it anyway).
[[nodiscard]] core::asio::awaitable<Answer> pipelines_remove_account(Invocation& in);
// "id": a task; answers the checked account's list record, or why it doesn't work.
[[nodiscard]] core::asio::awaitable<Answer> pipelines_check_account(Invocation& in);
// Option lists of step settings: "accountId", "what" (and "parent" for Asana). Tasks.
[[nodiscard]] core::asio::awaitable<Answer> pipelines_discord_options(Invocation& in);
[[nodiscard]] core::asio::awaitable<Answer> pipelines_slack_options(Invocation& in);
[[nodiscard]] core::asio::awaitable<Answer> pipelines_asana_options(Invocation& in);
// "provider", "reconnect" (optional), "scopes" (optional): the browser sign-in, a task; the
// event "pipelines_signin" follows it (waiting, then done, cancelled or failed). Answers the
// stored account's list record.
[[nodiscard]] core::asio::awaitable<Answer> pipelines_add_account(Invocation& in);
// Ends the waiting browser sign-in as cancelled. Null.
[[nodiscard]] Answer pipelines_cancel_sign_in(Invocation& in);
// "code": the code a paste-redirect sign-in waits for. Null.
[[nodiscard]] Answer pipelines_paste_sign_in_code(Invocation& in);
// "provider", "clientId", "clientSecret" (optional): the user's own OAuth client; answers the
// provider's list entry.
[[nodiscard]] Answer pipelines_set_oauth_client(Invocation& in);
// "provider", "token", "key", "site", "reconnect" (the last three optional): a pasted-token
// account, a task; answers the stored account's list record.
[[nodiscard]] core::asio::awaitable<Answer> pipelines_add_token_account(Invocation& in);
// "provider" ("telegram" or "discord"), "token", "reconnect" (optional): a bot account, a task.
[[nodiscard]] core::asio::awaitable<Answer> pipelines_add_bot_account(Invocation& in);
// "url", "reconnect" (optional): a Discord webhook account, a task.
[[nodiscard]] core::asio::awaitable<Answer> pipelines_add_discord_webhook(Invocation& in);
// "appToken", "botToken", "userToken", "reconnect" (optional): a Slack app's account, a task.
[[nodiscard]] core::asio::awaitable<Answer> pipelines_add_slack_account(Invocation& in);
// "accountId": opens Discord's page that adds the bot to a server. Null.
[[nodiscard]] Answer pipelines_discord_invite(Invocation& in);
// "provider", "page", "project" (optional).
// The Telegram phone link: start, open, wait, confirm and cancel (pipelines_telegram_commands.cpp).
[[nodiscard]] Answer pipelines_telegram_link_start(Invocation& in);
[[nodiscard]] Answer pipelines_telegram_link_open(Invocation& in);
[[nodiscard]] core::asio::awaitable<Answer> pipelines_telegram_link_wait(Invocation& in);
[[nodiscard]] core::asio::awaitable<Answer> pipelines_telegram_link_confirm(Invocation& in);
[[nodiscard]] Answer pipelines_telegram_link_cancel(Invocation& in);

// Google's file picker for a Google account (pipelines_telegram_commands.cpp).
[[nodiscard]] core::asio::awaitable<Answer> pipelines_pick_drive_files(Invocation& in);

[[nodiscard]] Answer pipelines_open_provider_page(Invocation& in);
// "key": Trello's authorize page for the API key.
[[nodiscard]] Answer pipelines_trello_authorize(Invocation& in);

}  // namespace talvick::app
