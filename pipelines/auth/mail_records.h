// The keychain record of a mail account: the seven OAuth members (clientId "mail-password",
// accessToken the mail password) beside "mail", the account's servers and logins.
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

inline constexpr std::string_view kMailPasswordKind = "mail-password";

// One mail server.
struct MailServer {
  std::string host;
  std::uint16_t port = 0;
  std::string security;  // "tls": encrypted from the first byte; "startTls": upgraded
  friend bool operator==(const MailServer&, const MailServer&) = default;
};

// The servers and logins of a mail account.
struct MailSettings {
  std::string preset;  // the preset it was made from ("gmail", …, or "custom")
  std::string address;
  MailServer imap;
  MailServer smtp;
  std::string imap_login;
  std::string smtp_login;
  std::optional<std::string> pinned_cert;  // Base64 of the DER certificate of a local bridge
  friend bool operator==(const MailSettings&, const MailSettings&) = default;
};

struct MailCredential {
  core::OAuthCredential oauth;
  MailSettings mail;
  friend bool operator==(const MailCredential&, const MailCredential&) = default;
};

[[nodiscard]] core::OrderedJson write_server(const MailServer& server);
// Members in their order; "pinnedCert" only when there is one.
[[nodiscard]] core::OrderedJson write_mail_settings(const MailSettings& settings);
// "{", the seven OAuth members, "mail": the settings, "}".
[[nodiscard]] std::string write_mail_credential(const MailCredential& credential);

// "tls" or "startTls" exactly.
[[nodiscard]] core::Result<std::string> read_security(const core::Json& value);
// host, port (0..65535) and security, all required; unknown members skipped.
[[nodiscard]] core::Result<MailServer> read_server(const core::Json& value);
[[nodiscard]] core::Result<MailSettings> read_mail_settings(const core::Json& value);
// The whole record: one object, duplicates refused, only white space after it.
[[nodiscard]] core::Result<MailCredential> parse_mail_credential_json(std::string_view text);

// The mail record of an account's entry: none when there is no entry, when it does not read as a
// mail record or belongs to another kind of account; the keychain's error when it can't be read.
[[nodiscard]] core::Result<std::optional<MailCredential>> load_mail_account_secret(
    platform::SecretStore& secrets, std::string_view account_id);

}  // namespace talvick::pipelines::auth
