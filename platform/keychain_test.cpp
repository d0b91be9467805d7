#include "platform/keychain.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/fake/memory_secret_store.h"

namespace talvick::platform {
namespace {

using fake::MemorySecretStore;

class KeychainTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemorySecretStore> current = std::make_shared<MemorySecretStore>();
  std::shared_ptr<MemorySecretStore> earlier = std::make_shared<MemorySecretStore>();
  Keychain keychain{current, earlier};
};

TEST(KeychainPartsTest, TheMarkerIsAWholePositiveNumber) {
  EXPECT_EQ(parts_marker_count("talvick-parts:3"), 3u);
  EXPECT_EQ(parts_marker_count("talvick-parts:+12"), 12u);
  for (const char* plain : {"talvick-parts:0", "talvick-parts:x", "talvick-parts:", "talvick-parts:-1",
                            "talvick-parts:99999999999999999999", "talvick-parts: 2", "secret"})
    EXPECT_EQ(parts_marker_count(plain), std::nullopt) << plain;
}

TEST(KeychainPartsTest, SlicesCountUtf16UnitsAndCutBetweenCharacters) {
  EXPECT_EQ(split_secret("abcde", 2), (std::vector<std::string>{"ab", "cd", "e"}));
  // "é" is one unit, "😀" two; a pair is never cut.
  EXPECT_EQ(split_secret("é😀a", 2), (std::vector<std::string>{"é", "😀", "a"}));
  EXPECT_EQ(split_secret("😀😀", 3), (std::vector<std::string>{"😀", "😀"}));
  EXPECT_EQ(split_secret("", 3), (std::vector<std::string>{""}));
}

TEST_F(KeychainTest, ALongSecretIsStoredInPartsAndReadWhole) {
  const std::string secret(2500, 'k');
  ASSERT_TRUE(keychain.set("openai-chatgpt-oauth", secret));
  auto stored = current->entries();
  EXPECT_EQ(stored.at("openai-chatgpt-oauth"), "talvick-parts:3");
  EXPECT_EQ(stored.at("openai-chatgpt-oauth#part1"), std::string(1200, 'k'));
  EXPECT_EQ(stored.at("openai-chatgpt-oauth#part3"), std::string(100, 'k'));

  Keychain fresh(current, earlier);  // no cache
  EXPECT_EQ(fresh.get("openai-chatgpt-oauth").value(), secret);

  // Shorter again: one entry, the old parts gone.
  ASSERT_TRUE(fresh.set("openai-chatgpt-oauth", "short"));
  EXPECT_EQ(current->entries(), (std::map<std::string, std::string>{{"openai-chatgpt-oauth", "short"}}));
  ASSERT_TRUE(fresh.set("openai-chatgpt-oauth", std::string(1300, 'x')));
  ASSERT_TRUE(fresh.remove("openai-chatgpt-oauth"));
  EXPECT_TRUE(current->entries().empty());
  EXPECT_EQ(fresh.get("openai-chatgpt-oauth").value(), std::nullopt);
}

TEST_F(KeychainTest, AMissingPartMakesTheSecretAbsent) {
  ASSERT_TRUE(current->set("e", "talvick-parts:2"));
  ASSERT_TRUE(current->set("e#part1", "a"));
  EXPECT_EQ(keychain.get("e").value(), std::nullopt);
  // An ordinary secret that only looks like a marker stays itself.
  ASSERT_TRUE(current->set("f", "talvick-parts:0"));
  EXPECT_EQ(keychain.get("f").value(), "talvick-parts:0");
}

TEST_F(KeychainTest, ReadsOnceAndAnUnreadableKeychainIsNeverCached) {
  ASSERT_TRUE(current->set("pipelines-account-a1", "v"));
  current->set_state(fake::Keychain::Failing);
  auto failed = keychain.get("pipelines-account-a1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, MemorySecretStore::kFailureText);
  current->set_state(fake::Keychain::Working);
  EXPECT_EQ(keychain.get("pipelines-account-a1").value(), "v");
  const int calls = current->calls();
  EXPECT_EQ(keychain.get("pipelines-account-a1").value(), "v");
  EXPECT_EQ(keychain.get("pipelines-account-a1").value(), "v");
  EXPECT_EQ(current->calls(), calls) << "answered from the cache";
  // A failed write drops the cached value, so the next read asks the system again.
  current->set_state(fake::Keychain::Failing);
  EXPECT_FALSE(keychain.set("pipelines-account-a1", "w"));
  EXPECT_FALSE(keychain.get("pipelines-account-a1"));
}

TEST_F(KeychainTest, AnEntryOfTheEarlierServiceMovesOnFirstRead) {
  ASSERT_TRUE(earlier->set("anthropic-api-key", "sk-old"));
  EXPECT_EQ(keychain.get("anthropic-api-key").value(), "sk-old");
  EXPECT_EQ(current->entries().at("anthropic-api-key"), "sk-old");
  EXPECT_TRUE(earlier->entries().empty());
  // When the current service has the entry, the earlier one is not consulted.
  ASSERT_TRUE(earlier->set("b", "old"));
  ASSERT_TRUE(current->set("b", "new"));
  EXPECT_EQ(keychain.get("b").value(), "new");
  EXPECT_EQ(earlier->entries().at("b"), "old");
  // A write cleans the earlier copy.
  ASSERT_TRUE(keychain.set("b", "newer"));
  EXPECT_FALSE(earlier->entries().contains("b"));
}

TEST_F(KeychainTest, AnEmptySecretIsStoredAndOnlyRemoveDeletes) {
  // A split secret replaced by an empty one: the entry holds the empty text, the parts go.
  ASSERT_TRUE(keychain.set("pipelines-client-google", std::string(1300, 'x')));
  ASSERT_TRUE(keychain.set("pipelines-client-google", ""));
  EXPECT_EQ(current->entries(), (std::map<std::string, std::string>{{"pipelines-client-google", ""}}));
  EXPECT_EQ(keychain.get("pipelines-client-google").value(), std::optional<std::string>(""));
  Keychain fresh(current, earlier);  // read from the system, not the cache
  EXPECT_EQ(fresh.get("pipelines-client-google").value(), std::optional<std::string>(""));
  // An empty secret is present, so the earlier service is not asked for it.
  ASSERT_TRUE(earlier->set("pipelines-client-google", "old"));
  Keychain again(current, earlier);
  EXPECT_EQ(again.get("pipelines-client-google").value(), std::optional<std::string>(""));
  EXPECT_EQ(earlier->entries().at("pipelines-client-google"), "old");
  ASSERT_TRUE(fresh.remove("pipelines-client-google"));
  EXPECT_TRUE(current->entries().empty());
  EXPECT_EQ(fresh.get("pipelines-client-google").value(), std::nullopt);
}

// Reads work, writes fail.
class WriteRefusing final : public SecretStore {
 public:
  core::Result<std::optional<std::string>> get(std::string_view name) override { return inner.get(name); }
  core::Status set(std::string_view, std::string_view) override { return core::fail("read only"); }
  core::Status remove(std::string_view) override { return core::fail("read only"); }
  MemorySecretStore inner;
};

TEST_F(KeychainTest, AFailedMoveStillGivesTheSecretAndKeepsTheEarlierCopy) {
  ASSERT_TRUE(earlier->set("k", "old"));
  Keychain moving(std::make_shared<WriteRefusing>(), earlier);
  EXPECT_EQ(moving.get("k").value(), "old");
  EXPECT_EQ(earlier->entries().at("k"), "old");
}

}  // namespace
}  // namespace talvick::platform
