// Slack apps connected by pasting their three tokens (app-level, bot, user): one Web API call
// helper, the check of the three tokens against Slack, and the add command's body.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.h"
#include "core/http.h"
#include "core/json.h"
#include "core/result.h"
#include "core/url.h"
#include "pipelines/auth/check.h"
#include "pipelines/auth/records.h"
#include "pipelines/auth/renew.h"

namespace talvick::pipelines::auth {

struct SlackAnswer {
  core::Json body;
  std::vector<std::string> scopes;  // from "x-oauth-scopes"
};

// POSTs the pairs to `{base}{method}` with the token; a failure's message is Slack's error code
// ("ratelimited" for 429, "Slack answered HTTP {}" without one, "Couldn't reach Slack: {}"), with
// the answer's status.
[[nodiscard]] core::asio::awaitable<core::Result<SlackAnswer>> slack_api_call(
    core::HttpClient& http, std::string base, std::string method, std::string token, core::FormPairs pairs);

// The record in its fourteen members: the seven OAuth ones, then appToken, userToken, teamId,
// team, userId, botUserId and botId.
[[nodiscard]] std::string write_slack_credential(const SlackCredential& slack);

struct CheckedSlackTokens {
  SlackCredential credential;
  Profile profile;
  std::vector<std::string> scopes;
};

// The three tokens' shapes, then Slack's word on each: the credential and the person, or one
// sentence.
[[nodiscard]] core::asio::awaitable<core::Result<CheckedSlackTokens>> check_slack_tokens(
    core::HttpClient& http, std::string base, std::string app_token, std::string bot_token,
    std::string user_token);

[[nodiscard]] core::asio::awaitable<core::Result<Account>> add_slack_account(
    std::shared_ptr<AccountsContext> accounts, std::string app_token, std::string bot_token,
    std::string user_token, std::optional<std::string> reconnect, std::uint64_t now_ms);

// A Slack account with its tokens, for every Slack request and check to start from: the
// account's own failure, "That isn't a Slack account.", "{name} needs new tokens (Pipelines →
// Accounts)." for one Slack refused, or "Its Slack tokens are missing from the keyring.".
struct SlackAccount {
  Account account;
  SlackCredential credential;
};
[[nodiscard]] core::Result<SlackAccount> load_slack_account(AccountsContext& accounts, std::string_view account_id);

}  // namespace talvick::pipelines::auth
