// The secrets of an account: its credential record in the keychain entry
// "pipelines-account-{id}", and the secret of the user's own OAuth client of a provider in
// "pipelines-client-{provider}". The accounts table holds no secret.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/oauth.h"
#include "core/result.h"
#include "platform/secret_store.h"

namespace talvick::pipelines::auth {

[[nodiscard]] std::string account_secret_entry(std::string_view account_id);
[[nodiscard]] std::string client_secret_entry(std::string_view provider);

// The stored sign-in of an account (the OAuth record every sign-in of the program shares).
using core::OAuthCredential;
using core::parse_oauth_credential_json;
using core::write_oauth_credential;
using core::write_oauth_credential_fields;

// The account's credential: none when the keychain has no entry or the entry does not read as a
// credential; the keychain's error when it could not be read at all (a keychain that is locked
// for a moment must not pass for a missing sign-in).
[[nodiscard]] core::Result<std::optional<OAuthCredential>> load_account_credential(
    platform::SecretStore& secrets, std::string_view account_id);
// The credential of an entry's text as load_account_credential reads it (none when it does not
// read as one).
[[nodiscard]] std::optional<OAuthCredential> account_credential_of(std::string_view stored);

// "telegram-bot", "discord-bot" and "discord-webhook", exactly.
[[nodiscard]] bool is_bot_account_kind(std::string_view client_id);

}  // namespace talvick::pipelines::auth
