#include "pipelines/auth/credentials.h"

namespace talvick::pipelines::auth {

std::string account_secret_entry(std::string_view account_id) {
  return "pipelines-account-" + std::string(account_id);
}

std::string client_secret_entry(std::string_view provider) {
  return "pipelines-client-" + std::string(provider);
}

namespace {

template <class T>
core::OrderedJson or_null(const std::optional<T>& value) {
  return value ? core::OrderedJson(*value) : core::OrderedJson();
}

core::Result<OAuthCredential> read_credential(const core::JsonIn& in) {
  if (!in->is_object()) return std::unexpected(in.invalid_type("struct OAuthCredential"));
  OAuthCredential c;
  using core::Absent;
  TRY(core::read_record(
      in, "OAuthCredential",
      {
          core::field("clientId", c.client_id, Absent::KeepsDefault),
          core::field("accessToken", c.access_token, Absent::KeepsDefault),
          core::field("refreshToken", c.refresh_token, Absent::KeepsDefault),
          core::field("expiresAtMs", c.expires_at_ms, Absent::KeepsDefault),
          core::field("scope", c.scope, Absent::KeepsDefault),
          core::field("account", c.account, Absent::KeepsDefault),
          core::field("refreshExpiresAtMs", c.refresh_expires_at_ms, Absent::KeepsDefault),
      },
      core::RecordOptions{.array_form = core::ArrayForm::Refused}));
  return c;
}

}  // namespace

void write_oauth_credential_fields(const OAuthCredential& c, core::OrderedJson& object) {
  object["clientId"] = c.client_id;
  object["accessToken"] = c.access_token;
  object["refreshToken"] = or_null(c.refresh_token);
  object["expiresAtMs"] = c.expires_at_ms;
  object["scope"] = c.scope;
  object["account"] = or_null(c.account);
  object["refreshExpiresAtMs"] = or_null(c.refresh_expires_at_ms);
}

std::string write_oauth_credential(const OAuthCredential& credential) {
  core::OrderedJson object = core::OrderedJson::object();
  write_oauth_credential_fields(credential, object);
  return core::to_json_text(object);
}

core::Result<OAuthCredential> parse_oauth_credential_json(std::string_view text) {
  return core::read_json_text_with(
      text, read_credential, core::JsonReadOptions{.duplicates = core::DuplicateMembers::Refused});
}

core::Result<std::optional<OAuthCredential>> load_account_credential(platform::SecretStore& secrets,
                                                                     std::string_view account_id) {
  auto stored = TRY(secrets.get(account_secret_entry(account_id)));
  if (!stored) return std::optional<OAuthCredential>{};
  auto parsed = parse_oauth_credential_json(*stored);
  // The reader's own error never reaches the user: an unreadable record is a missing sign-in.
  if (!parsed) return std::optional<OAuthCredential>{};
  return std::optional<OAuthCredential>{std::move(*parsed)};
}

bool is_bot_account_kind(std::string_view client_id) {
  return client_id == "telegram-bot" || client_id == "discord-bot" ||
         client_id == "discord-webhook";
}

}  // namespace talvick::pipelines::auth
