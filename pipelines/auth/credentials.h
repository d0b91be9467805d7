// The secrets of an account: its credential record in the keychain entry
// "pipelines-account-{id}", and the secret of the user's own OAuth client of a provider in
// "pipelines-client-{provider}". The accounts table holds no secret.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "platform/secret_store.h"

namespace talvick::pipelines::auth {

[[nodiscard]] std::string account_secret_entry(std::string_view account_id);
[[nodiscard]] std::string client_secret_entry(std::string_view provider);

// The stored sign-in of an account. The records of the other account kinds (bots, Slack app
// tokens, mail, AWS) embed these seven members at their top level beside their own.
struct OAuthCredential {
  std::string client_id;  // the OAuth client, or the account's credential kind
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::uint64_t expires_at_ms = 0;  // 0: no known expiry
  std::string scope;
  std::optional<std::string> account;  // the e-mail of the signed-in user
  std::optional<std::uint64_t> refresh_expires_at_ms;
  friend bool operator==(const OAuthCredential&, const OAuthCredential&) = default;
};

// Writes the seven members in their order ("clientId", "accessToken", "refreshToken",
// "expiresAtMs", "scope", "account", "refreshExpiresAtMs"), absent ones as null.
void write_oauth_credential_fields(const OAuthCredential& credential, core::OrderedJson& object);
[[nodiscard]] std::string write_oauth_credential(const OAuthCredential& credential);

// One JSON object, white space only after it; members in any order, unknown ones skipped,
// absent ones empty; a member given twice or of the wrong type makes the record unreadable.
[[nodiscard]] core::Result<OAuthCredential> parse_oauth_credential_json(std::string_view text);

// The account's credential: none when the keychain has no entry or the entry does not read as a
// credential; the keychain's error when it could not be read at all (a keychain that is locked
// for a moment must not pass for a missing sign-in).
[[nodiscard]] core::Result<std::optional<OAuthCredential>> load_account_credential(
    platform::SecretStore& secrets, std::string_view account_id);

// "telegram-bot", "discord-bot" and "discord-webhook", exactly.
[[nodiscard]] bool is_bot_account_kind(std::string_view client_id);

}  // namespace talvick::pipelines::auth
