/*
 * Seals run-history text for storage, opens it again, and keeps the key for both as base64 text in
 * the keychain. ensure_history_key turns an error from load_or_create_history_key into a log line
 * and an empty optional, and seal_history_value answers a missing key with the note instead of the
 * text. Copies of a HistoryKey share one buffer, which is wiped when the last copy goes.
 */
#include "pipelines/store/history_crypt.h"

#include <openssl/crypto.h>

#include "core/crypto.h"
#include "core/diag.h"
#include "core/random.h"
#include "core/text.h"

namespace talvick::pipelines::store {

namespace {

// A plain memset just before a free may be optimised away; OPENSSL_cleanse is not.
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace

HistoryKey::HistoryKey(std::string bytes)
    : bytes_(new std::string(std::move(bytes)), [](const std::string* s) {
        // The cast is well defined because the string was created non-const; only the shared
        // pointer's view of it is const.
        wipe(*const_cast<std::string*>(s));
        delete s;
      }) {}

std::optional<HistoryKey> HistoryKey::from_bytes(std::string bytes) {
  if (bytes.size() != kBytes) {
    wipe(bytes);
    return std::nullopt;
  }
  return HistoryKey(std::move(bytes));
}

HistoryKey HistoryKey::generate() { return HistoryKey(core::random_bytes(kBytes)); }

core::Result<std::string> encrypt_history_value(const HistoryKey& key, std::string_view text) {
  auto sealed = core::aes256gcm_seal(key.bytes(), text);
  if (!sealed) return core::fail("encryption failed");
  std::string out(kSealedPrefix);
  out += core::base64_encode(*sealed);
  return out;
}

std::optional<std::string> decrypt_history_value(const HistoryKey& key, std::string_view stored) {
  if (!stored.starts_with(kSealedPrefix)) return std::nullopt;
  auto bytes = core::base64_decode(stored.substr(kSealedPrefix.size()));
  if (!bytes) return std::nullopt;
  auto plain = core::aes256gcm_open(key.bytes(), *bytes);
  // A value can pass authentication and still hold bytes that are not text, so UTF-8 is checked
  // separately.
  if (!plain || !core::is_valid_utf8(*plain)) return std::nullopt;
  return plain;
}

std::string seal_history_value(const HistoryKey* key, std::string_view text) {
  if (text.starts_with(kSealedPrefix)) return std::string(text);
  if (key) {
    if (auto sealed = encrypt_history_value(*key, text)) return std::move(*sealed);
  }
  return std::string(kKeptOutNote);
}

core::Result<HistoryKey> load_or_create_history_key(platform::SecretStore& keychain) {
  auto stored = keychain.get(kHistoryKeyEntry);
  // An unreadable keychain is not "no key": making a new one here would orphan every value
  // sealed with the key it could not read.
  if (!stored) return std::unexpected(stored.error());
  if (*stored) {
    auto bytes = core::base64_decode(core::trim(**stored));
    // Wiped before the checks below, so the damaged-entry returns leave no encoded copy here
    // either.
    wipe(**stored);
    if (!bytes) return core::fail(core::ErrorKind::InvalidInput, "the run history key in the keyring is damaged");
    auto key = HistoryKey::from_bytes(std::move(*bytes));
    if (!key) return core::fail(core::ErrorKind::InvalidInput, "the run history key in the keyring is damaged");
    return std::move(*key);
  }
  auto key = HistoryKey::generate();
  std::string text = core::base64_encode(key.bytes());
  auto saved = keychain.set(kHistoryKeyEntry, text);
  wipe(text);
  // A key that was not saved is not handed out: values sealed with it could not be opened after a
  // restart.
  if (!saved) return std::unexpected(saved.error());
  return key;
}

std::optional<HistoryKey> ensure_history_key(platform::SecretStore& keychain) {
  auto key = load_or_create_history_key(keychain);
  if (!key) {
    core::diag("pipelines: ", "run history key unavailable (" + key.error().message +
                                  "); step data won't be saved");
    return std::nullopt;
  }
  return std::move(*key);
}

}  // namespace talvick::pipelines::store
