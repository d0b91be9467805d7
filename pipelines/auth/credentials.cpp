/*
 * Names the secret store entries of accounts and provider clients, with a prefix for each kind so
 * that equal IDs can't collide, and reads an account's stored credential back.
 */
#include "pipelines/auth/credentials.h"

namespace talvick::pipelines::auth {

std::string account_secret_entry(std::string_view account_id) {
  return "pipelines-account-" + std::string(account_id);
}

std::string client_secret_entry(std::string_view provider) {
  return "pipelines-client-" + std::string(provider);
}

// A missing entry and an unreadable one both come out as none; an error means that the secret
// store itself failed to answer.
core::Result<std::optional<OAuthCredential>> load_account_credential(platform::SecretStore& secrets,
                                                                     std::string_view account_id) {
  auto stored = TRY(secrets.get(account_secret_entry(account_id)));
  if (!stored) return std::optional<OAuthCredential>{};
  return account_credential_of(*stored);
}

std::optional<OAuthCredential> account_credential_of(std::string_view stored) {
  auto parsed = parse_oauth_credential_json(stored);
  // The reader's own error never reaches the user: an unreadable record is a missing sign-in.
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool is_bot_account_kind(std::string_view client_id) {
  return client_id == "telegram-bot" || client_id == "discord-bot" ||
         client_id == "discord-webhook";
}

}  // namespace talvick::pipelines::auth
