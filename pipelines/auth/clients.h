// Which OAuth client a sign-in uses: the user's own client of a provider (its row in
// `oauth_clients`, its secret in the keychain) or the one built into this build, and the rule that
// reading Gmail needs the user's own Google client.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/auth/renew.h"

namespace talvick::pipelines::auth {

// The client this build carries for the provider (google, microsoft, fastmail; values of the
// build's configuration, checked here): none for the rest, and for a value that is empty or
// fails its check.
[[nodiscard]] std::optional<OAuthClient> builtin_oauth_client(std::string_view provider);
// The same check over given values (the build's own ones go through it).
[[nodiscard]] std::optional<OAuthClient> checked_builtin_client(std::string_view provider,
                                                                std::string_view id,
                                                                std::string_view secret);

// Five groups of 8, 4, 4, 4 and 12 hexadecimal digits joined by "-", nothing around them.
[[nodiscard]] bool is_guid(std::string_view text);

// The provider's own-client row under the store lock.
[[nodiscard]] core::Result<std::optional<OwnClient>> own_oauth_client_row(
    AccountsContext& accounts, std::string_view provider);

// The user's own client with its secret; none when there is no row, or when the provider needs
// a secret that the row says it hasn't. "Your {} client secret is missing from the keychain.
// Enter it again in Settings → Accounts." when the entry is gone and the provider needs it.
[[nodiscard]] core::Result<std::optional<OAuthClient>> load_own_oauth_client(
    AccountsContext& accounts, const Provider& provider);

// The client of a new sign-in for every provider but Google: the own client, else the built-in.
[[nodiscard]] core::Result<OAuthClient> own_or_builtin_client(AccountsContext& accounts,
                                                              const Provider& provider);

// The client of a new sign-in asking for the scopes (Google: the built-in client first, the own
// one alone when a Gmail scope is asked for).
[[nodiscard]] core::Result<OAuthClient> sign_in_client(AccountsContext& accounts,
                                                       const Provider& provider,
                                                       const std::vector<std::string>& scopes);

struct ChosenClient {
  OAuthClient client;
  std::vector<std::string> scopes;  // the merged list, adjusted to what the client may ask for
};

// The client of a sign-in (a reconnect of `existing` when given) and the merged scope list it
// asks for.
[[nodiscard]] core::Result<ChosenClient> choose_sign_in_client(
    AccountsContext& accounts, const Provider& provider, const std::optional<Account>& existing,
    const std::vector<std::string>& requested, std::vector<std::string> merged);

// The accounts of the provider with the subject, oldest first (ties by id); under the store lock.
[[nodiscard]] core::Result<std::vector<Account>> find_accounts_by_subject(
    AccountsContext& accounts, std::string_view provider, std::string_view subject);

}  // namespace talvick::pipelines::auth

namespace talvick::pipelines::auth {

// Saves, replaces or clears (an empty client id) the user's own client of the provider: the
// `oauth_clients` row and the secret's keychain entry. The refusal texts of the shape checks, or
// "Saved the client ID. {} also needs the client secret." when a provider that needs a secret got
// none (the row is written then).
[[nodiscard]] core::Status set_oauth_client(AccountsContext& accounts, std::string_view provider,
                                            std::string_view client_id,
                                            const std::optional<std::string>& client_secret);

}  // namespace talvick::pipelines::auth
