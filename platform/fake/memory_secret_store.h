// An in-memory keychain for tests of the modules that keep secrets.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/secret_store.h"

namespace talvick::platform::fake {

enum class Keychain { Working, Failing };

class MemorySecretStore final : public SecretStore {
 public:
  // While failing, every call answers this error (an unreadable keychain, never "no entry").
  static constexpr std::string_view kFailureText = "The keyring didn't answer in time.";

  core::Result<std::optional<std::string>> get(std::string_view name) override;
  core::Status set(std::string_view name, std::string_view value) override;
  core::Status remove(std::string_view name) override;

  // Makes every following call fail (Keychain::Failing) or work again.
  void set_state(Keychain state);

  // What the store holds, for checks; not through the interface, so it works while failing.
  [[nodiscard]] std::map<std::string, std::string> entries() const;
  // Number of calls that reached the store (get, set and remove).
  [[nodiscard]] int calls() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;
  Keychain state_ = Keychain::Working;
  int calls_ = 0;
};

}  // namespace talvick::platform::fake
