#include "pipelines/auth/accounts.h"

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/text.h"
#include "pipelines/store/test_support.h"

namespace talvick::pipelines::auth {
namespace {

using engine::AccountSummary;
using Scopes = std::vector<std::string>;

class AccountsTest : public ::testing::Test {
 protected:
  AccountsTest()
      : shared(store::make_shared_store(store::PipelinesStore::open(
            store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt))) {}

  void add(std::string_view id, std::string_view provider, std::string_view subject,
           std::string_view email, std::string_view scopes, std::string_view client,
           std::int64_t created) {
    auto lock = store::lock_open_store(*shared);
    ASSERT_TRUE(lock);
    auto done = (*lock)->db->execute(
        "INSERT INTO accounts (id, provider, subject, display_name, email, scopes, status, "
        "client_id, created_ms, updated_ms) VALUES (?1, ?2, ?3, ?1, ?4, ?5, 'connected', ?6, ?7, "
        "?7)",
        id, provider, subject, email, scopes, client, created);
    ASSERT_TRUE(done) << done.error().message;
  }

  void own_client(std::string_view provider, std::string_view client_id) {
    auto lock = store::lock_open_store(*shared);
    ASSERT_TRUE(lock);
    auto done = (*lock)->db->execute("INSERT OR REPLACE INTO oauth_clients VALUES (?1, ?2, 1)",
                                     provider, client_id);
    ASSERT_TRUE(done) << done.error().message;
  }

  store::testing::TempDir dir;
  std::shared_ptr<store::SharedStore> shared;
};

TEST(AddressKeyTest, HashesTheSubjectElseTheLowerCasedEmail) {
  const std::string key = google_address_key("1234", "Ann@Example.com");
  EXPECT_EQ(key, "google:" + core::to_hex(core::sha256("1234").substr(0, 8)));
  EXPECT_EQ(key.size(), 23u);
  EXPECT_EQ(google_address_key("", "ANN@example.com"), google_address_key("", "ann@EXAMPLE.com"));
  EXPECT_EQ(google_address_key("", "Ann@Example.com"),
            "google:" + core::to_hex(core::sha256("ann@example.com").substr(0, 8)));
}

TEST(SplitScopesTest, DropsEmptyPieces) {
  EXPECT_EQ(split_scopes("  a   b \t"), (Scopes{"a", "b"}));
  EXPECT_EQ(split_scopes(""), Scopes{});
}

TEST_F(AccountsTest, AnEmptyTableListsAsEmpty) {
  auto listed = list_accounts(*shared);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_TRUE(listed->empty());
}

TEST_F(AccountsTest, MarksTheClientsOfEveryAccountOldestFirst) {
  add("b-own", "google", "sub-1", "ann@example.com", "s1 s2", "own-id", 20);
  add("a-builtin", "google", "sub-1", "ann@example.com", " s1 ", "builtin-id", 20);
  add("old", "google", "sub-1", "ann@example.com", "", "gone-id", 10);
  add("slack", "slack", "T1", "team@example.com", "bot:chat", "slack-app-tokens", 30);
  own_client("google", "own-id");
  own_client("slack", "slack-app-tokens");

  const std::string key = google_address_key("sub-1", "");
  const auto builtin = [](std::string_view provider) -> std::optional<std::string> {
    if (provider == "google") return "builtin-id";
    return std::nullopt;
  };
  auto listed = list_accounts(*shared, builtin);
  ASSERT_TRUE(listed) << listed.error().message;
  const std::vector<AccountSummary> expected{
      {"old", "ann@example.com", {}, key, false, true},
      {"a-builtin", "ann@example.com", {"s1"}, key, false, false},
      {"b-own", "ann@example.com", {"s1", "s2"}, key, true, false},
      // Only Google accounts share addresses or have earlier clients.
      {"slack", "team@example.com", {"bot:chat"}, "", true, false},
  };
  EXPECT_EQ(*listed, expected);
}

TEST_F(AccountsTest, WithoutABuiltInClientEveryOtherGoogleAccountIsEarlierOnceTheUserHasOne) {
  add("g1", "google", "s", "a@example.com", "", "some-id", 1);
  {
    auto listed = list_accounts(*shared);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_FALSE(listed->front().own_client);
    EXPECT_FALSE(listed->front().earlier_client);
  }
  own_client("google", "mine");
  auto listed = list_accounts(*shared);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->front().earlier_client);
}

TEST_F(AccountsTest, ReadsTheOwnClientRow) {
  own_client("google", "mine");
  auto lock = store::lock_open_store(*shared);
  ASSERT_TRUE(lock);
  auto row = read_oauth_client_row(*(*lock)->db, "google");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, (OwnClient{"mine", true}));
  auto none = read_oauth_client_row(*(*lock)->db, "microsoft");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(ListAccountsTest, StoreFailuresAreWordedForTheAccountsPage) {
  auto unavailable = store::make_shared_store(store::PipelinesStore::unavailable("disk full"));
  auto listed = list_accounts(*unavailable);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, "Pipelines are unavailable.");

  store::testing::TempDir dir;
  auto poisoned = store::make_shared_store(store::PipelinesStore::open(
      store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt));
  poisoned->poison();
  listed = list_accounts(*poisoned);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, "pipelines store poisoned");
}

}  // namespace
}  // namespace talvick::pipelines::auth
