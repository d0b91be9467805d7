// IAM Identity Center sign-in of AWS accounts: the access portal address, the accounts and roles
// a signed-in user may use, the sign-in's messages, and the device sign-in itself (start, wait
// for the approval in the browser, finish with the chosen role, cancel).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.h"
#include "core/json.h"
#include "core/result.h"
#include "pipelines/auth/aws_sign.h"
#include "pipelines/auth/renew.h"

namespace talvick::pipelines::auth {

// The trimmed address without trailing "/" and "#", or the refusal sentence.
[[nodiscard]] std::expected<std::string, std::string> is_aws_portal_url(std::string_view text);

struct SsoRoleChoice {
  std::string account_id;
  std::string account_name;
  std::string email;
  std::string role_name;
  friend bool operator==(const SsoRoleChoice&, const SsoRoleChoice&) = default;
};
[[nodiscard]] core::OrderedJson sso_choices_json(const std::vector<SsoRoleChoice>& choices);

// At most 2 pages of accounts and 3 pages of roles for each of the first 200; sorted by account
// name (case folded), then role name.
[[nodiscard]] core::asio::awaitable<AwsResult<std::vector<SsoRoleChoice>>> sso_list_accounts_roles(
    core::HttpClient& http, std::string region, std::string access_token);

[[nodiscard]] std::string sso_error_message(const AwsError& error, std::string_view region);
// The poll interval (seconds) after a slow-down answer: 5 more, at most 30.
[[nodiscard]] std::uint64_t sso_slow_down_interval(std::uint64_t interval_s);
// The device answer's "interval": 5 when missing, 1 to 30.
[[nodiscard]] std::uint64_t sso_poll_interval(const core::Json& device_answer);

struct SsoTokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::uint64_t expires_at_ms = 0;
};

// The one pending sign-in (renew.h's AccountsContext holds it).
struct AwsSsoPending {
  std::string start_url;
  std::string region;
  std::string oidc_client_id;
  std::string oidc_client_secret;
  std::uint64_t oidc_client_expires_at_ms = 0;
  std::string device_code;
  std::vector<SsoRoleChoice> choices;
  std::optional<std::string> reconnect;
  std::optional<SsoTokens> tokens;
  std::optional<std::string> session;
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t interval_s = 5;
  std::uint64_t deadline_ms = 0;
};

struct SsoStart {
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  std::uint64_t expires_in_s = 0;
  // The browser couldn't be opened: the form shows the code and the address to copy.
  std::optional<std::string> open_failure;
};
[[nodiscard]] core::OrderedJson sso_start_json(const SsoStart& start);

[[nodiscard]] core::asio::awaitable<core::Result<SsoStart>> aws_sso_start(
    std::shared_ptr<AccountsContext> accounts, std::string start_url, std::string region,
    std::optional<std::string> reconnect, std::uint64_t now_ms);
[[nodiscard]] core::asio::awaitable<core::Result<std::vector<SsoRoleChoice>>> aws_sso_wait(
    std::shared_ptr<AccountsContext> accounts);
[[nodiscard]] core::asio::awaitable<core::Result<Account>> aws_sso_finish(
    std::shared_ptr<AccountsContext> accounts, std::string account_id, std::string role_name,
    std::uint64_t now_ms);
void aws_sso_cancel(AccountsContext& accounts);

// The access portals (with their regions) that usable IAM Identity Center accounts were signed
// in to, each once, in account order.
struct SsoSession {
  std::string start_url;
  std::string region;
  friend bool operator==(const SsoSession&, const SsoSession&) = default;
};
[[nodiscard]] std::vector<SsoSession> aws_sso_sessions(AccountsContext& accounts);
[[nodiscard]] core::OrderedJson sso_sessions_json(const std::vector<SsoSession>& sessions);
// Makes the pending sign-in from a stored sign-in of that portal and region (renewed when it is
// about to end) and gives its choices; none when there is no usable one, and the user signs in
// in the browser instead.
[[nodiscard]] core::asio::awaitable<core::Result<std::optional<std::vector<SsoRoleChoice>>>> aws_sso_reuse(
    std::shared_ptr<AccountsContext> accounts, std::string start_url, std::string region, std::uint64_t now_ms);

}  // namespace talvick::pipelines::auth
