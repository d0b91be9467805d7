// The system keychain: named secrets under the program's keychain service.
//
// Reading tells three outcomes apart: a value, no entry, and a keychain that could not be read.
// A locked, missing or silent keychain is always an error, never "no entry", so that no caller
// makes a new key (and loses the old one) because the keychain was unavailable for a moment.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace talvick::platform {

// The keychain service every entry of the program lives under.
inline constexpr std::string_view kSecretService = "app.talvick";

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The entry's value; none when there is no such entry; an error when the keychain could not
  // be read (locked, not running, not answering in time).
  [[nodiscard]] virtual core::Result<std::optional<std::string>> get(std::string_view name) = 0;

  // Stores `value` as the entry (replacing an earlier one). An empty value is stored as an
  // empty secret; remove() deletes.
  [[nodiscard]] virtual core::Status set(std::string_view name, std::string_view value) = 0;

  // Deletes the entry; an entry that does not exist is not an error.
  [[nodiscard]] virtual core::Status remove(std::string_view name) = 0;
};

struct SystemSecretStoreOptions {
  // The keychain service of the entries.
  std::string service = std::string(kSecretService);
  // How long one call may wait for the keychain. The Secret Service can block indefinitely (an
  // unlock prompt nobody answers, a daemon that hangs); past this the call fails.
  std::chrono::milliseconds time_limit{20'000};
};

// The Secret Service on the session bus (gnome-keyring, KWallet, KeePassXC), through libsecret.
// Safe to call from any thread. Without a Secret Service every call fails; no secret ever goes
// to a plain file instead.
[[nodiscard]] std::shared_ptr<SecretStore> make_system_secret_store(
    SystemSecretStoreOptions options = {});

}  // namespace talvick::platform
