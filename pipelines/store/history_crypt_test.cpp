/*
 * Pins the sealed layout byte by byte, the refusal to open altered values, and how the key is
 * made, read back and protected in the keychain. The in-memory store can be switched to a failing
 * state and counts its calls, which shows that a failed read is not followed by a write. The local
 * keychain double covers the opposite case, where reading works but saving the new key does not.
 */
#include "pipelines/store/history_crypt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "platform/fake/memory_secret_store.h"

namespace talvick::pipelines::store {
namespace {

using platform::fake::Keychain;
using platform::fake::MemorySecretStore;
using ::testing::StartsWith;

// Dereferencing without a check works because the string is 32 bytes long for any fill character.
// Another fill gives a different key.
HistoryKey test_key(char fill = 'k') { return *HistoryKey::from_bytes(std::string(32, fill)); }

// A keychain that reads but cannot keep anything (a read-only or full keyring).
class RefusingKeychain final : public platform::SecretStore {
 public:
  core::Result<std::optional<std::string>> get(std::string_view) override {
    // A successful result holding an empty optional means there is no entry, so the loader goes on
    // to generate a key and reaches set.
    return std::optional<std::string>();
  }
  core::Status set(std::string_view, std::string_view) override {
    return core::fail("The keyring refused the entry.");
  }
  core::Status remove(std::string_view) override { return {}; }
};

TEST(HistoryCrypt, EncryptedFormIsPrefixAndBase64OfNonceCiphertextTag) {
  auto key = test_key();
  for (std::string text : {std::string(), std::string("{\"a\":1}"), std::string(1000, 'z')}) {
    auto sealed = encrypt_history_value(key, text);
    ASSERT_TRUE(sealed);
    ASSERT_THAT(*sealed, StartsWith("enc1:"));
    // Base64 writes four characters for each started group of three bytes, hence the rounding up.
    // For the 7-byte text, 28 + 7 = 35 bytes make 12 groups, so 48 characters, and 53 with the
    // prefix.
    EXPECT_EQ(sealed->size(), 5 + 4 * ((28 + text.size() + 2) / 3));
    auto raw = core::base64_decode(sealed->substr(5));
    ASSERT_TRUE(raw);
    ASSERT_EQ(raw->size(), 12 + text.size() + 16);
    // The layout is plain AES-256-GCM with no associated data.
    EXPECT_EQ(core::aes256gcm_decrypt(key.bytes(), raw->substr(0, 12), raw->substr(12)), text);
    EXPECT_EQ(decrypt_history_value(key, *sealed), text);
  }
  EXPECT_EQ(encrypt_history_value(key, "")->size(), 45u);  // "enc1:" + 40 characters
}

TEST(HistoryCrypt, FreshNonceEachTime) {
  auto key = test_key();
  auto a = encrypt_history_value(key, "same");
  auto b = encrypt_history_value(key, "same");
  // Equal texts must give different values, because reusing a nonce under one GCM key reveals how
  // the plaintexts relate.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(decrypt_history_value(key, *a), "same");
  EXPECT_EQ(decrypt_history_value(key, *b), "same");
}

TEST(HistoryCrypt, OpeningGivesNothingForAnythingButAGoodValue) {
  auto key = test_key();
  auto good = *encrypt_history_value(key, "secret");
  auto raw = *core::base64_decode(good.substr(5));
  // One flipped bit keeps the length and the base64 valid, so only the tag check can refuse this
  // value.
  raw.back() ^= 0x01;  // the tag's last byte
  auto changed = "enc1:" + core::base64_encode(raw);
  // Sealed directly with the right key, so the tag matches and only the UTF-8 check is left to
  // refuse it.
  auto not_utf8 = "enc1:" + core::base64_encode(*core::aes256gcm_seal(key.bytes(), "\xff\xfe"));
  // The values fail at different stages: no bytes after the prefix, bad base64, 27 bytes where
  // nonce and tag alone need 28, a wrong tag, and a missing or cut prefix.
  for (const std::string& bad :
       {std::string("enc1:"), std::string("enc1:!!!!"),
        "enc1:" + core::base64_encode(std::string(27, 'x')), changed, std::string("{\"a\":1}"),
        std::string("enc1"), not_utf8, good.substr(1)}) {
    EXPECT_EQ(decrypt_history_value(key, bad), std::nullopt) << bad;
  }
  EXPECT_EQ(decrypt_history_value(test_key('o'), good), std::nullopt);
}

TEST(HistoryCrypt, SealKeepsSealedTextsAndNeverStoresPlaintext) {
  auto key = test_key();
  EXPECT_EQ(seal_history_value(&key, "enc1:not even base64"), "enc1:not even base64");
  EXPECT_EQ(seal_history_value(nullptr, "enc1:x"), "enc1:x");
  // "enc1" lacks the colon, so it counts as ordinary text and is sealed. An empty text is sealed
  // too, not passed through.
  for (std::string text : {std::string("enc1"), std::string(), std::string("{\"mail\":\"hi\"}")}) {
    auto with_key = seal_history_value(&key, text);
    EXPECT_THAT(with_key, StartsWith("enc1:"));
    EXPECT_EQ(decrypt_history_value(key, with_key), text);
    EXPECT_EQ(seal_history_value(nullptr, text), kKeptOutNote);
  }
  EXPECT_EQ(kKeptOutNote.size(), 73u);
}

TEST(HistoryKeyLoading, MakesAndStoresAKeyOnlyWhenThereIsNone) {
  MemorySecretStore keychain;
  auto key = load_or_create_history_key(keychain);
  ASSERT_TRUE(key) << key.error().message;
  auto entries = keychain.entries();
  ASSERT_EQ(entries.count("pipelines-history-key"), 1u);
  const std::string stored = entries["pipelines-history-key"];
  EXPECT_EQ(stored.size(), 44u);
  EXPECT_EQ(core::base64_decode(stored), std::string(key->bytes()));
  // The next start reads the same key back.
  auto again = load_or_create_history_key(keychain);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes(), key->bytes());
  EXPECT_EQ(keychain.entries()["pipelines-history-key"], stored);
}

TEST(HistoryKeyLoading, AcceptsSurroundingWhiteSpace) {
  MemorySecretStore keychain;
  std::string bytes(32, '\x07');
  // Without trimming, the newline would reach the base64 decoder along with the key.
  ASSERT_TRUE(keychain.set(kHistoryKeyEntry, core::base64_encode(bytes) + "\n"));
  auto key = load_or_create_history_key(keychain);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->bytes(), bytes);
}

TEST(HistoryKeyLoading, DamagedEntryIsReportedAndLeftAsItIs) {
  // The 31- and 33-byte entries decode and then fail the length check. The last entry is a good
  // key without its closing "=", 43 characters instead of 44, and must be refused by the decoder.
  for (std::string damaged :
       {core::base64_encode(std::string(31, 'a')), core::base64_encode(std::string(33, 'a')),
        std::string("not base64!"), core::base64_encode(std::string(32, 'a')).substr(0, 43)}) {
    MemorySecretStore keychain;
    ASSERT_TRUE(keychain.set(kHistoryKeyEntry, damaged));
    auto key = load_or_create_history_key(keychain);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message, "the run history key in the keyring is damaged");
    EXPECT_EQ(keychain.entries()["pipelines-history-key"], damaged);
  }
}

TEST(HistoryKeyLoading, UnreadableKeychainNeverMakesANewKey) {
  MemorySecretStore keychain;
  ASSERT_TRUE(keychain.set(kHistoryKeyEntry, core::base64_encode(std::string(32, 'o'))));
  // Switched only after the entry is stored, so there is an old key that could be lost.
  keychain.set_state(Keychain::Failing);
  ::testing::internal::CaptureStderr();
  auto key = ensure_history_key(keychain);
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(key, std::nullopt);
  EXPECT_EQ(err,
            "pipelines: run history key unavailable (The keyring didn't answer in time.); "
            "step data won't be saved\n");
  keychain.set_state(Keychain::Working);
  // The old key is still there, untouched.
  EXPECT_EQ(keychain.entries()["pipelines-history-key"], core::base64_encode(std::string(32, 'o')));
  EXPECT_EQ(keychain.calls(), 2);  // the first set and the one get: nothing was written
}

TEST(HistoryKeyLoading, KeychainThatCannotKeepTheKeyGivesNoKey) {
  RefusingKeychain keychain;
  ::testing::internal::CaptureStderr();
  // A key is generated here, but it is dropped when set fails.
  auto key = ensure_history_key(keychain);
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(key);
  EXPECT_EQ(err,
            "pipelines: run history key unavailable (The keyring refused the entry.); step "
            "data won't be saved\n");
}

}  // namespace
}  // namespace talvick::pipelines::store
