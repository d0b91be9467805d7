// The browser sign-in: the provider's page opened in the user's browser, the answer received
// through a loopback redirect or a code the user pastes, the code exchanged for tokens with PKCE,
// the signed-in person found out and the account stored. At most one sign-in waits at a time:
// starting one cancels the one before.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/asio.h"
#include "core/oauth.h"
#include "core/result.h"
#include "pipelines/auth/check.h"
#include "pipelines/auth/renew.h"

namespace talvick::pipelines::auth {

// "Talvick doesn't ask for {}." for the first scope that no node type declares.
[[nodiscard]] core::Status check_requested_scopes(const std::vector<std::string>& scopes);

// The whole sign-in; the stored account, or the one line the user sees ("sign-in cancelled"
// exactly when the user cancelled it or a later sign-in took its place).
[[nodiscard]] core::asio::awaitable<core::Result<Account>> oauth_sign_in(
    std::shared_ptr<AccountsContext> accounts, std::string provider_id,
    std::optional<std::string> reconnect, std::vector<std::string> scopes, std::uint64_t start_ms);

// Sets the pending sign-in's cancel flag, if there is one.
void cancel_sign_in(AccountsContext& accounts);

// Hands the pasted text to the sign-in waiting for a code.
[[nodiscard]] core::Status paste_sign_in_code(AccountsContext& accounts, std::string_view code);

// The authorization address: the provider's, with client_id, redirect_uri, response_type,
// scope, the S256 challenge, state, the provider's own parameters and, on a reconnect, the
// login hint appended.
[[nodiscard]] core::Result<std::string> oauth_authorize_url(
    const Provider& provider, const OAuthClient& client, std::string_view redirect_uri,
    const std::vector<std::string>& scopes, std::string_view challenge, std::string_view state,
    const std::optional<std::string>& login_hint);

// Each member from the fetched profile where it has one, else from the id token's.
[[nodiscard]] Profile merge_profiles(Profile fetched, const Profile& from_id_token);

// Writes the account's keychain entry, then its row. A new account whose row can't be written
// loses its entry again, a renewed one gets its earlier entry back (the failure is a plain
// sentence; the database's text goes to the log); an account signed in anew forgets the tokens
// cached for it.
[[nodiscard]] core::Status store_account_with_secret(AccountsContext& accounts, const Account& account,
                                                     const std::string& secret, bool is_new);

// Stores a finished sign-in: among the provider's accounts of the profile's subject, the one of
// the same client signed in anew, else the reconnected one (for Google not across the line
// between the own client and the built-in one), else the first (for Google with an own client:
// the first on the credential's side of that line), else a new account; the credential in its keychain entry
// first, then the row (a new account whose row can't be written loses its entry again). `record`
// is the keychain text of a larger record that carries the credential (a Jira site's), written
// in its place.
[[nodiscard]] core::Result<Account> store_new_sign_in(AccountsContext& accounts,
                                                      const Provider& provider,
                                                      const OAuthCredential& credential,
                                                      const Profile& profile,
                                                      std::optional<std::string> picture,
                                                      const std::optional<std::string>& reconnect,
                                                      std::uint64_t now_ms,
                                                      std::optional<std::string> record = std::nullopt);

// Google's file picker for a Google account: an authorization of the account's client that
// asks only for the files the user chooses, whose tokens serve only to ask Drive who chose them;
// the chosen files (at most 25) are then read with the account's own sign-in. The pick counts
// against the account (Google keeps 100 of them per sign-in). `mime_types` is the picker's
// comma-separated filter. The result: {"files", "unreadable", "picksSinceSignIn", "signInSoon"}.
[[nodiscard]] core::asio::awaitable<core::Result<core::Json>> pick_drive_files_sign_in(
    std::shared_ptr<AccountsContext> accounts, std::string account_id, std::string mime_types,
    std::uint64_t now_ms);

}  // namespace talvick::pipelines::auth
