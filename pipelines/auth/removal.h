// Removing an account: its sign-in ended at the provider where the provider lets an app do so
// (OAuth token revocation, Slack's auth.revoke), else a note of what still works and where to end
// it; then its keychain entry and row deleted, the new list published, and the steps that used it
// moved onto another sign-in of the same Google address when there is one. A revocation the
// provider refuses stops the removal unless the user forces it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/asio.h"
#include "core/result.h"
#include "pipelines/auth/renew.h"

namespace talvick::pipelines::auth {

inline constexpr std::string_view kRevokeFailed = "REVOKE_FAILED: ";

struct Removal {
  bool revoked = false;
  std::optional<std::string> note;
  // Pipelines whose steps moved onto another sign-in of the same Google address.
  std::size_t pipelines_moved = 0;
};

enum class Force { No, Yes };

[[nodiscard]] core::asio::awaitable<core::Result<Removal>> revoke_account(
    std::shared_ptr<AccountsContext> accounts, std::string account_id, Force force);

enum class Revocation { Revoked, AlreadyRevoked, CannotRevoke };

// RFC 7009 revocation of one token at the provider's revocation endpoint; the error text when
// the provider refused it or could not be reached.
[[nodiscard]] core::asio::awaitable<core::Result<Revocation>> revoke_oauth_token(
    core::HttpClient& http, std::string token, std::optional<OAuthClient> client,
    const Provider& provider);

}  // namespace talvick::pipelines::auth
