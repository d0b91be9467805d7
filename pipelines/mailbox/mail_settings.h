// What the mail transport reads of a mail account, and what it asks of the accounts core.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "pipelines/mailbox/connect.h"

namespace talvick::pipelines::mailbox {

// A mail account's settings as the accounts core stores them.
using MailSettings = auth::MailSettings;

// The 32-byte key of a cached session: SHA-256 of the settings' JSON, a zero byte and the
// password.
[[nodiscard]] std::string session_key(const MailSettings& settings, std::string_view password);

// The account row as the mail jobs read it.
struct MailAccountRow {
  std::string id;
  std::string provider;
  std::string email;
  std::vector<std::string> scopes;
  bool needs_relogin = false;
  std::optional<std::string> status_message;
};

// The keychain entry of a mail account: its settings and password (the other OAuth members the
// accounts core keeps beside them pass through unchanged).
struct MailSecret {
  MailSettings settings;
  std::string password;
  core::OAuthCredential oauth;  // the record's OAuth members, for writing it back
};

// The accounts core, as far as mail jobs need it.
class MailAccounts {
 public:
  virtual ~MailAccounts() = default;
  // "That account was removed.", "Pipelines are unavailable." or the database's text.
  [[nodiscard]] virtual core::Result<MailAccountRow> load_account(const std::string& id) = 0;
  // None when the keychain holds no entry for the account.
  [[nodiscard]] virtual core::Result<std::optional<MailSecret>> load_secret(const std::string& id) = 0;
  // Writes the entry with this password and everything else as it was.
  [[nodiscard]] virtual core::Status store_password(const std::string& id, const MailSecret& secret,
                                                    const std::string& password) = 0;
  virtual void mark_needs_relogin(const std::string& id, std::uint64_t now_ms,
                                  const std::string& message) = 0;
  // The display name of a provider preset ("Gmail"), none for an unknown id.
  [[nodiscard]] virtual std::optional<std::string> preset_name(std::string_view preset_id) = 0;
};

}  // namespace talvick::pipelines::mailbox
