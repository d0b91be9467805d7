// Run-history encryption: the one AES-256-GCM key per computer (`HistoryKey`, kept in the
// keychain) and the stored form of every sealed run-history value: "enc1:" followed by base64 of
// nonce (12 bytes) ‖ ciphertext ‖ tag (16 bytes), with no associated data. When a value cannot
// be encrypted, step data is replaced by the keptOut note; it is never stored in the clear.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/secret_store.h"

namespace talvick::pipelines::store {

// The prefix of an encrypted run-history value.
inline constexpr std::string_view kSealedPrefix = "enc1:";
// What is stored in place of step data that could not be encrypted.
inline constexpr std::string_view kKeptOutNote =
    R"({"keptOut":"The system keychain wasn't available, so this wasn't saved."})";
// The keychain entry of the key: its 32 bytes as padded standard base64 (44 characters).
inline constexpr std::string_view kHistoryKeyEntry = "pipelines-history-key";

// 32 bytes, wiped when the last copy goes.
class HistoryKey {
 public:
  static constexpr std::size_t kBytes = 32;
  // None unless `bytes` holds exactly 32 bytes.
  [[nodiscard]] static std::optional<HistoryKey> from_bytes(std::string bytes);
  // A new key from the system's random source.
  [[nodiscard]] static HistoryKey generate();

  HistoryKey(const HistoryKey&) = default;
  HistoryKey(HistoryKey&&) = default;
  HistoryKey& operator=(const HistoryKey&) = default;
  HistoryKey& operator=(HistoryKey&&) = default;

  [[nodiscard]] std::string_view bytes() const { return *bytes_; }

 private:
  explicit HistoryKey(std::string bytes);
  std::shared_ptr<const std::string> bytes_;
};

// "enc1:" + base64(nonce ‖ ciphertext ‖ tag), or the error "encryption failed".
[[nodiscard]] core::Result<std::string> encrypt_history_value(const HistoryKey& key,
                                                              std::string_view text);
// The plaintext of an "enc1:" value; none for anything else (no prefix, bad base64, fewer than
// 28 bytes, another key, changed bytes, not UTF-8). A text without the prefix is never returned
// as it is.
[[nodiscard]] std::optional<std::string> decrypt_history_value(const HistoryKey& key,
                                                               std::string_view stored);

// The text to store for a run-history value: a text that already begins with "enc1:" as it is
// (it is not checked); else with a key its encrypted form; without a key, or when encryption
// fails, the keptOut note. Never fails.
[[nodiscard]] std::string seal_history_value(const HistoryKey* key, std::string_view text);
[[nodiscard]] inline std::string seal_history_value(const std::optional<HistoryKey>& key,
                                                    std::string_view text) {
  return seal_history_value(key ? &*key : nullptr, text);
}

// Reads the key from the keychain, or makes and stores one when there is truly no entry.
// Errors: "the run history key in the keyring is damaged" (ErrorKind::InvalidInput; the entry
// is left as it is), or the keychain's own error when it could not be read or could not keep a
// new key. A keychain that
// could not be read never leads to a new key: that would make every earlier value unreadable.
[[nodiscard]] core::Result<HistoryKey> load_or_create_history_key(platform::SecretStore& keychain);

// The same for the start-up: on an error writes "pipelines: run history key unavailable
// ({error}); step data won't be saved" to standard error and gives none.
[[nodiscard]] std::optional<HistoryKey> ensure_history_key(platform::SecretStore& keychain);

}  // namespace talvick::pipelines::store
