// The larger keychain records of some account kinds, which carry the seven OAuth members at their
// top level beside their own: bots and webhooks, Slack apps connected with their own tokens, and
// Jira sites; and the small helpers the request path builds from them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.h"
#include "core/http.h"
#include "core/oauth.h"
#include "core/result.h"
#include "core/url.h"
#include "pipelines/engine/account_port.h"
#include "platform/secret_store.h"

namespace talvick::pipelines::auth {

struct BotCredential {
  core::OAuthCredential oauth;  // clientId: "telegram-bot", "discord-bot" or "discord-webhook"
  std::string bot_id, username, app_id, owner_id, me_chat, me_name, webhook_url;
};

struct SlackCredential {
  core::OAuthCredential oauth;  // accessToken: the bot token
  std::string app_token, user_token, team_id, team, user_id, bot_user_id, bot_id;
};

struct JiraSite {
  std::string host;
  std::string cloud_id;
  bool gateway = false;
};

struct JiraCredential {
  core::OAuthCredential oauth;  // accessToken: the e-mail, ":" and the API token
  JiraSite site;
};

// The records of an account's entry; none when there is none or it does not read as that record
// (a bot record of another kind reads as none); the keychain's error when it can't be read.
[[nodiscard]] core::Result<std::optional<BotCredential>> load_bot_credential(
    platform::SecretStore& secrets, std::string_view account_id);
[[nodiscard]] core::Result<std::optional<SlackCredential>> load_slack_credential(
    platform::SecretStore& secrets, std::string_view account_id);
[[nodiscard]] core::Result<std::optional<JiraCredential>> load_jira_credential(
    platform::SecretStore& secrets, std::string_view account_id);
// The Jira record of an entry's text already read from the keychain; none as above.
[[nodiscard]] std::optional<JiraCredential> jira_credential_of(std::string_view stored);
// A Jira account whose entry holds no site facts.
inline constexpr std::string_view kJiraSiteMissing =
    "Its Jira site is missing from the keyring. Paste the token again.";

// The REST base of a site, ending in "/": the gateway form with the cloud id, or the site's root.
[[nodiscard]] std::string jira_api_base(const JiraSite& site);
// https, no port, no user, and the site's own host (or the gateway with the site's cloud id).
[[nodiscard]] bool jira_address_allowed(const JiraSite& site, const core::Url& address);

// The keychain text of a Jira account: the OAuth members, then "host", "cloudId" and "gateway".
[[nodiscard]] std::string write_jira_credential(const JiraCredential& jira);

// A Jira answer: its status, the login reason ("x-seraph-loginreason", when it is visible ASCII
// and tabs) and the body.
struct JiraAnswer {
  std::uint16_t status = 0;
  std::optional<std::string> login_reason;
  std::string body;
};
// One GET with Jira's Accept and User-Agent (and the Authorization value when given), 30 s at
// most; "Couldn't reach Jira: {}" when no answer came.
[[nodiscard]] core::asio::awaitable<std::expected<JiraAnswer, std::string>> jira_get(
    core::HttpClient& http, std::string address, std::optional<std::string> authorization);

// The owner of a Jira token as the site's "rest/api/3/myself" tells it, or the failure with the
// answer's status and login reason ("x-seraph-loginreason").
struct JiraMyself {
  std::string account_id;
  std::optional<std::string> email, display_name, avatar;
};
struct JiraFailure {
  std::string message;
  std::uint16_t status = 0;
  std::optional<std::string> login_reason;
};
[[nodiscard]] core::asio::awaitable<std::expected<JiraMyself, JiraFailure>> read_jira_myself(
    core::HttpClient& http, std::string base, std::string secret);

// The Authorization value of a pasted token by provider.
[[nodiscard]] std::string pasted_token_authorization(std::string_view provider,
                                                     std::string_view stored);

// Every part named `name` gets `text` as its data.
[[nodiscard]] std::vector<engine::MultipartPart> replace_multipart_part(
    std::vector<engine::MultipartPart> parts, std::string_view name, std::string_view text);

}  // namespace talvick::pipelines::auth
