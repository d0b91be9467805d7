// Adding a mail account: what the user chose and typed turned into the settings to try, a login
// to the IMAP server and then the SMTP server, and the account stored only after both passed.
// The same road reconnects a stored account with a new password.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/auth/mail_presets.h"
#include "pipelines/auth/renew.h"
#include "pipelines/mailbox/mail_settings.h"

namespace talvick::pipelines::mailbox {

struct TypedServers {
  std::optional<Server> imap;
  std::optional<Server> smtp;
  std::optional<std::string> login;
};

// What the sign-in form gives.
struct SignIn {
  std::string preset;  // a preset id, or "custom" for typed servers
  bool organization = false;  // Zoho: a business plan's mailbox
  TypedServers typed;
  std::string address;
  std::optional<std::string> region;  // Zoho's region key
};

struct AddMailAccount {
  SignIn sign_in;
  std::string password;
  std::optional<std::string> certificate_path;
  std::optional<std::string> reconnect;
};

// The command's arguments ("signIn", "password", "certificatePath", "reconnect"); unknown
// members are skipped, a missing required one or a wrong type fails with the reader's text.
[[nodiscard]] core::Result<AddMailAccount> read_add_mail_account(const core::Json& args);

[[nodiscard]] bool looks_like_email_address(std::string_view text);
// The host trimmed, without trailing dots and in lower case; "That {label} server name can't be
// used." or "Enter the {label} port.".
[[nodiscard]] core::Result<Server> check_typed_server(Server server, std::string_view label);
// The settings to try, in order (two for a preset that first logs in with the local part).
[[nodiscard]] core::Result<std::vector<MailSettings>> mail_account_presets(const SignIn& sign_in);
// The preset's name, or the first candidate's IMAP host for typed servers.
[[nodiscard]] std::string mail_provider_name(const auth::MailPreset* preset,
                                             const std::vector<MailSettings>& candidates);

// The whole road; answers the stored account. The change notice has been sent.
[[nodiscard]] asio::awaitable<core::Result<auth::Account>> add_mail_account(
    std::shared_ptr<auth::AccountsContext> accounts, AddMailAccount args, MailLimits limits,
    std::uint64_t now_ms);

// The check of a stored mail account: the IMAP login with its stored password (a refused login
// empties the password and marks the account), then LOGOUT; the account's times are saved and
// the change notice sent.
[[nodiscard]] asio::awaitable<core::Result<auth::Account>> check_mail_account(
    std::shared_ptr<auth::AccountsContext> accounts, std::string account_id, MailLimits limits,
    std::uint64_t now_ms);

}  // namespace talvick::pipelines::mailbox
