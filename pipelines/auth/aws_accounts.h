// AWS accounts: the keychain record of an access-key or IAM Identity Center account, the keys a
// request is signed with (the stored pair, or role keys kept fresh and cached), the accounts that
// share one IAM Identity Center sign-in, and the STS check of whose keys they are.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/asio.h"
#include "core/oauth.h"
#include "core/result.h"
#include "pipelines/auth/aws_sign.h"
#include "pipelines/auth/renew.h"
#include "platform/secret_store.h"

namespace talvick::pipelines::auth {

// clientId "aws-keys" (a pasted access key) or "aws-sso" (an IAM Identity Center sign-in;
// accessToken and refreshToken are its tokens).
struct AwsCredential {
  core::OAuthCredential oauth;
  std::string account_id;
  std::string access_key_id;
  std::string secret_access_key;
  std::string start_url;
  std::string sso_region;
  std::string oidc_client_id;
  std::string oidc_client_secret;
  std::uint64_t oidc_client_expires_at_ms = 0;
  std::string role_name;
  std::string session;  // accounts with the same non-empty session share one sign-in
};

[[nodiscard]] std::string write_aws_credential(const AwsCredential& credential);
// None when the text isn't one AWS record (duplicates, wrong types, another kind).
[[nodiscard]] std::optional<AwsCredential> parse_aws_credential(std::string_view text);
// The account's record; none when there is no entry or it isn't an AWS record; the keychain's
// error when it can't be read.
[[nodiscard]] core::Result<std::optional<AwsCredential>> load_aws_credential(
    platform::SecretStore& secrets, std::string_view account_id);

// The IAM Identity Center endpoints of a region, followed by the path. The portal takes an
// optional base address that replaces the region's own.
[[nodiscard]] std::string aws_portal_url(const std::optional<std::string>& base,
                                         std::string_view region, std::string_view path);
[[nodiscard]] std::string aws_oidc_url(std::string_view region, std::string_view path);

// The cached role keys of the account, or none (also with a poisoned cache).
[[nodiscard]] std::optional<CachedRoleKeys> cached_role_keys(AccountsContext& accounts,
                                                             std::string_view account_id);
void cache_role_keys(AccountsContext& accounts, std::string account_id, CachedRoleKeys keys);
// Takes the account's role keys out of the cache; nothing with a poisoned cache.
void forget_role_keys(AccountsContext& accounts, std::string_view account_id);

// Usable keys: the stored pair of an "aws-keys" account, or role keys of an "aws-sso" account.
// `fresh_role_keys` skips the cache; `renew_token` renews the IAM Identity Center token even
// while it stays valid for more than 60 s. Marks the account when its sign-in is missing from
// the keychain or has ended.
[[nodiscard]] core::asio::awaitable<AwsResult<AwsKeys>> aws_account_credentials(
    std::shared_ptr<AccountsContext> accounts, Account account, std::uint64_t now_ms,
    bool fresh_role_keys, bool renew_token);

// The "aws-sso" accounts whose record has this session, each with its record, in list order;
// empty for an empty session or an account list that can't be read.
[[nodiscard]] std::vector<std::pair<Account, AwsCredential>> aws_sso_accounts_sharing(
    AccountsContext& accounts, std::string_view session);

// The role keys IAM Identity Center hands out for the credential's account and role.
[[nodiscard]] core::asio::awaitable<AwsResult<CachedRoleKeys>> aws_sso_role_keys(
    core::HttpClient& http, const AwsCredential& credential, std::string access_token);

// An IAM Identity Center answer that means the sign-in is over (401, invalid_grant, …).
[[nodiscard]] bool is_sso_sign_in_ended(const AwsError& error);
struct RenewedToken {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::uint64_t expires_at_ms = 0;
};
// Renews the sign-in's access token with its refresh token.
[[nodiscard]] core::asio::awaitable<AwsResult<RenewedToken>> sso_refresh_token(
    core::HttpClient& http, const AwsCredential& credential, std::uint64_t now_ms);
// The role keys of the credential's account and role for this access token.
[[nodiscard]] core::asio::awaitable<AwsResult<CachedRoleKeys>> sso_role_credentials(
    core::HttpClient& http, const AwsCredential& credential, std::string access_token);
// Ends a sign-in AWS no longer accepts, for every account of its session; gives the message.
std::string end_sso_sign_in(AccountsContext& accounts, const Account& account, const std::string& session,
                            std::uint64_t now_ms);
// Writes the renewed tokens to the account and to every account of its session; the failure's
// message when a record can't be written.
[[nodiscard]] std::optional<std::string> save_renewed_sso_tokens(AccountsContext& accounts,
                                                                 const AwsCredential& credential,
                                                                 const std::string& account_id);

// STS GetCallerIdentity with the keys.
struct AwsCallerIdentity {
  std::string account;
  std::string arn;
};
[[nodiscard]] core::asio::awaitable<AwsResult<AwsCallerIdentity>> sts_caller_identity(
    std::shared_ptr<AccountsContext> accounts, const Provider& provider, AwsKeys keys,
    std::uint64_t now_ms);

// What the refused keys of an access-key account are told.
inline constexpr std::string_view kAwsKeyRefused =
    "AWS no longer accepts its access key (deactivated or deleted). Paste a new one.";
// A refusal of the keys that isn't about the keys themselves: our own signature or the clock.
[[nodiscard]] bool is_aws_signature_refusal(std::string_view code);

}  // namespace talvick::pipelines::auth
