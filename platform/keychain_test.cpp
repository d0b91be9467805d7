#include "platform/keychain.h"

#include <gtest/gtest.h>

#include <functional>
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

TEST_F(KeychainTest, ASecretThatReadsAsAMarkerComesBackAsItself) {
  for (const char* secret : {"talvick-parts:1", "talvick-parts:09", "talvick-parts:2:b",
                             "talvick-parts:18446744071709551516"}) {
    ASSERT_TRUE(keychain.set("e", secret)) << secret;
    EXPECT_EQ(Keychain(current, earlier).get("e").value(), secret) << secret;
  }
  // Stored plainly again once it is an ordinary text, the part it took gone.
  ASSERT_TRUE(keychain.set("e", "plain"));
  EXPECT_EQ(current->entries(), (std::map<std::string, std::string>{{"e", "plain"}}));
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

TEST(KeychainPartsTest, TheMarkerNamesOneOfTwoSetsOfParts) {
  EXPECT_EQ(read_parts_marker("talvick-parts:3")->set, PartSet::First);
  auto second = read_parts_marker("talvick-parts:4:b");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->count, 4u);
  EXPECT_EQ(second->set, PartSet::Second);
  for (const char* plain : {"talvick-parts::b", "talvick-parts:0:b", "talvick-parts:2:c", "talvick-parts:2b"})
    EXPECT_EQ(read_parts_marker(plain), std::nullopt) << plain;
}

// A store whose writes fail from a chosen one on, and that lets a test look in before each write.
class InterruptedStore final : public SecretStore {
 public:
  core::Result<std::optional<std::string>> get(std::string_view name) override { return inner->get(name); }
  core::Status set(std::string_view name, std::string_view value) override {
    if (before_set) before_set(name);
    if (++sets == fail_at_set) return core::fail("The keyring didn't answer in time.");
    return inner->set(name, value);
  }
  core::Status remove(std::string_view name) override { return inner->remove(name); }
  std::shared_ptr<MemorySecretStore> inner = std::make_shared<MemorySecretStore>();
  int sets = 0;
  int fail_at_set = 0;  // 0: none fails
  std::function<void(std::string_view)> before_set;
};

TEST(KeychainPartsTest, AWriteThatFailsPartWayKeepsTheOldSecretWhole) {
  const std::string old_value = std::string(1200, 'a') + std::string(1200, 'b') + "c";
  const std::string new_value = std::string(1200, 'x') + std::string(1200, 'y') + "z";
  // Fail the first new part, the second, the last, and the marker (the fourth write).
  for (int fail_at : {1, 2, 3, 4}) {
    SCOPED_TRACE("failing write " + std::to_string(fail_at));
    auto store = std::make_shared<InterruptedStore>();
    ASSERT_TRUE(Keychain(store, nullptr).set("pipelines-account-a1", old_value));
    const auto before = store->inner->entries();
    store->sets = 0;
    store->fail_at_set = fail_at;
    EXPECT_FALSE(Keychain(store, nullptr).set("pipelines-account-a1", new_value));
    // What a later run reads is the old value, and nothing of the new one is left behind.
    EXPECT_EQ(Keychain(store, nullptr).get("pipelines-account-a1").value(), old_value);
    EXPECT_EQ(store->inner->entries(), before);
  }
}

TEST(KeychainPartsTest, ANewValueGoesToTheOtherPartsBeforeTheMarkerSwitches) {
  auto store = std::make_shared<InterruptedStore>();
  const std::string first(2500, 'a'), second(1300, 'b'), third(2500, 'c');
  ASSERT_TRUE(Keychain(store, nullptr).set("e", first));
  // A reader at every write of the next value sees one whole value, old or new, never a mix.
  std::vector<std::string> seen;
  store->before_set = [&](std::string_view) {
    seen.push_back(Keychain(store, nullptr).get("e").value().value_or("absent"));
  };
  ASSERT_TRUE(Keychain(store, nullptr).set("e", second));
  store->before_set = nullptr;
  ASSERT_EQ(seen.size(), 3u);  // two parts, then the marker
  for (const auto& value : seen) EXPECT_EQ(value, first);
  EXPECT_EQ(store->inner->entries(), (std::map<std::string, std::string>{{"e", "talvick-parts:2:b"},
                                                                         {"e#b-part1", std::string(1200, 'b')},
                                                                         {"e#b-part2", std::string(100, 'b')}}));
  EXPECT_EQ(Keychain(store, nullptr).get("e").value(), second);
  // And back to the first set.
  ASSERT_TRUE(Keychain(store, nullptr).set("e", third));
  auto entries = store->inner->entries();
  EXPECT_EQ(entries.at("e"), "talvick-parts:3");
  EXPECT_FALSE(entries.contains("e#b-part1"));
  EXPECT_EQ(Keychain(store, nullptr).get("e").value(), third);
  // A reader that finds a part gone while the marker changed reads the newer value.
  ASSERT_TRUE(store->inner->set("f", "talvick-parts:1"));
  ASSERT_TRUE(store->inner->set("f#b-part1", "new"));
  class Switching final : public SecretStore {
   public:
    explicit Switching(std::shared_ptr<MemorySecretStore> s) : inner(std::move(s)) {}
    core::Result<std::optional<std::string>> get(std::string_view name) override {
      auto value = inner->get(name);
      if (name == "f" && !switched) {
        switched = true;
        (void)inner->set("f", "talvick-parts:1:b");  // the writer switches after this read
      }
      return value;
    }
    core::Status set(std::string_view n, std::string_view v) override { return inner->set(n, v); }
    core::Status remove(std::string_view n) override { return inner->remove(n); }
    std::shared_ptr<MemorySecretStore> inner;
    bool switched = false;
  };
  EXPECT_EQ(Keychain(std::make_shared<Switching>(store->inner), nullptr).get("f").value(), "new");
}

}  // namespace
}  // namespace talvick::platform
