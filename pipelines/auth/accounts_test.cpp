/*
 * Checks how accounts are listed, read, saved and written as JSON, working on a fresh database in
 * a temporary directory. The fixtures put rows in with plain SQL, so a test picks the exact stored
 * values, and then call the account functions on the same shared store. Each helper holds the
 * store lock only for its own scope. The own_client and earlier_client flags aren't stored with an
 * account: they come from comparing its client id with the oauth_clients rows and with an optional
 * lookup of the built-in client id.
 */
#include "pipelines/auth/accounts.h"

#include <gtest/gtest.h>

#include <limits>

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

  // Binds ?1 to both id and display_name and ?7 to both created_ms and updated_ms, so add("old",
  // ..., 10) stores a row named "old" with both times at 10. The status is fixed to 'connected'; a
  // test that needs another one updates the row afterwards.
  void add(std::string_view id, std::string_view provider, std::string_view subject,
           std::string_view email, std::string_view scopes, std::string_view client,
           std::int64_t created) {
    auto lock = store::lock_open_store(*shared);
    // A fatal assertion returns from this helper only, and needs a void function; the calling test
    // carries on after it.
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
    // The values are positional, so they depend on the column order of oauth_clients. The trailing
    // 1 is what ReadsTheOwnClientRow gets back as true.
    auto done = (*lock)->db->execute("INSERT OR REPLACE INTO oauth_clients VALUES (?1, ?2, 1)",
                                     provider, client_id);
    ASSERT_TRUE(done) << done.error().message;
  }

  // Must stay declared before shared: members are built in this order, so the directory exists
  // when the constructor opens the database in it, and it is destroyed after the store.
  store::testing::TempDir dir;
  std::shared_ptr<store::SharedStore> shared;
};

TEST(AddressKeyTest, HashesTheSubjectElseTheLowerCasedEmail) {
  const std::string key = google_address_key("1234", "Ann@Example.com");
  EXPECT_EQ(key, "google:" + core::to_hex(core::sha256("1234").substr(0, 8)));
  // "google:" has 7 characters and the first 8 digest bytes give 16 hex digits, which makes 23.
  EXPECT_EQ(key.size(), 23u);
  // Two differently cased addresses giving one key shows that case is ignored; the next check pins
  // the hashed form to lower case.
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
  // This row goes in before "a-builtin" with the same created_ms of 20, yet is expected after it,
  // so ties in age are settled by id and not by insertion order.
  add("b-own", "google", "sub-1", "ann@example.com", "s1 s2", "own-id", 20);
  add("a-builtin", "google", "sub-1", "ann@example.com", " s1 ", "builtin-id", 20);
  add("old", "google", "sub-1", "ann@example.com", "", "gone-id", 10);
  add("slack", "slack", "T1", "team@example.com", "bot:chat", "slack-app-tokens", 30);
  own_client("google", "own-id");
  own_client("slack", "slack-app-tokens");

  // The email is left empty here on purpose: the subject alone decides the key, so it still equals
  // the key of rows that have an address.
  const std::string key = google_address_key("sub-1", "");
  const auto builtin = [](std::string_view provider) -> std::optional<std::string> {
    if (provider == "google") return "builtin-id";
    return std::nullopt;
  };
  auto listed = list_accounts(*shared, builtin);
  ASSERT_TRUE(listed) << listed.error().message;
  // The last two values are own_client and earlier_client. "gone-id" is neither the user's client
  // nor the built-in one, so "old" counts as earlier, while "builtin-id" matches the lookup and
  // gets neither flag.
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
    // With no client of the user's own and no built-in lookup there is nothing to compare
    // "some-id" with, so it isn't called earlier.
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
  // A provider without a row is a successful read holding an empty optional, which callers must
  // tell apart from a failed read.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(ListAccountsTest, StoreFailuresAreWordedForTheAccountsPage) {
  // The reason "disk full" must not reach the page; a general sentence takes its place, whereas a
  // poisoned store's error text is passed on as it is.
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

// ---------------------------------------------------------------------------------------------
// Whole records

class AccountRecordsTest : public AccountsTest {
 protected:
  // Runs SQL text without bound values, for states that add can't produce, such as a negative time
  // or another status.
  void raw(std::string_view sql) {
    auto lock = store::lock_open_store(*shared);
    ASSERT_TRUE(lock);
    auto done = (*lock)->db->exec(sql);
    ASSERT_TRUE(done) << done.error().message;
  }
  // Reads the stored value straight from the database, so a check on it doesn't pass through the
  // reading rules of load_account.
  std::string column(std::string_view sql) {
    auto lock = store::lock_open_store(*shared);
    return store::testing::query_text(*(*lock)->db, sql);
  }
};

TEST_F(AccountRecordsTest, ReadsRowsWithTheReadingRules) {
  // Row 'a' has a negative created_ms and a status with a capital N; row 'b' has negative expiry
  // and refresh times. Negative times are read as 0, while a NULL reminded_ms stays an empty
  // optional.
  raw("INSERT INTO accounts (id, provider, subject, display_name, email, avatar, scopes, status, "
      "status_message, client_id, created_ms, updated_ms, sign_in_expires_ms, last_refreshed_ms, "
      "reminded_ms, picks, signed_in_ms) VALUES "
      "('a', 'slack', 'T1', 'Team', 't@x', NULL, '  bot:a   bot:b ', 'NeedsRelogin', 'kept', "
      "'slack-app-tokens', -5, 7, NULL, 9, 11, 4294967295, 13),"
      "('b', 'slack', 'T2', 'Team', 't@x', 'data:image/png;base64,AA==', '', 'needsRelogin', "
      "NULL, 'slack-app-tokens', 8, 8, -1, -3, NULL, 0, 0)");
  auto listed = list_account_records(*shared);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u);
  const Account& a = (*listed)[0];
  EXPECT_EQ(a.id, "a");
  EXPECT_EQ(a.created_ms, 0u);
  EXPECT_EQ(a.scopes, (Scopes{"bot:a", "bot:b"}));
  // Only the exact word reads as needing a new sign-in.
  EXPECT_FALSE(a.needs_relogin);
  // A Slack account keeps its message while connected.
  EXPECT_EQ(a.status_message, "kept");
  EXPECT_EQ(a.reminded_ms, 11u);
  EXPECT_EQ(a.picks, 4294967295u);
  EXPECT_EQ(a.address_key, "");
  const Account& b = (*listed)[1];
  EXPECT_TRUE(b.needs_relogin);
  EXPECT_EQ(b.avatar, "data:image/png;base64,AA==");
  EXPECT_EQ(b.sign_in_expires_ms, 0u);
  EXPECT_EQ(b.last_refreshed_ms, 0u);
  EXPECT_EQ(b.reminded_ms, std::nullopt);
}

TEST_F(AccountRecordsTest, PicksOutsideTheirRangeFailTheWholeList) {
  add("ok", "google", "s", "a@x", "", "c", 1);
  // 4294967296 is one more than the largest 32-bit value, which the previous test reads without
  // trouble. Such a count is neither clamped nor skipped, so one bad row fails both list
  // functions.
  raw("UPDATE accounts SET picks = 4294967296");
  EXPECT_FALSE(list_account_records(*shared));
  EXPECT_FALSE(list_accounts(*shared));
}

TEST_F(AccountRecordsTest, TheUpsertKeepsWhoTheAccountIs) {
  Account a;
  a.id = "a1";
  a.provider = "google";
  a.subject = "sub";
  a.display_name = "Ann";
  a.email = "ann@x";
  a.scopes = {"s1", "s2"};
  a.client_id = "c";
  a.created_ms = 5;
  // The column holds signed 64-bit numbers, so the largest unsigned value is stored as
  // 9223372036854775807 instead of wrapping to a negative one.
  a.updated_ms = std::numeric_limits<std::uint64_t>::max();
  a.reminded_ms = 40;
  a.own_client = true;  // computed, never stored
  ASSERT_TRUE(save_account(*shared, a));
  EXPECT_EQ(column("SELECT updated_ms FROM accounts"), "9223372036854775807");
  EXPECT_EQ(column("SELECT scopes FROM accounts"), "s1 s2");
  EXPECT_EQ(column("SELECT status FROM accounts"), "connected");

  // The second save uses the same id. Provider, subject and created_ms keep their first values,
  // while the name, status, message and reminder are overwritten, and an empty reminder clears the
  // stored 40.
  Account changed = a;
  changed.provider = "slack";
  changed.subject = "other";
  changed.created_ms = 99;
  changed.display_name = "Ann B";
  changed.needs_relogin = true;
  changed.status_message = "Sign in again.";
  changed.reminded_ms.reset();
  ASSERT_TRUE(save_account(*shared, changed));
  EXPECT_EQ(column("SELECT provider || '/' || subject || '/' || created_ms FROM accounts"),
            "google/sub/5");
  auto back = load_account(*shared, "a1");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->display_name, "Ann B");
  EXPECT_TRUE(back->needs_relogin);
  EXPECT_EQ(back->status_message, "Sign in again.");
  EXPECT_EQ(back->reminded_ms, std::nullopt);
  // The saved struct had this set to true, but oauth_clients has no row here, so the computed
  // value is false.
  EXPECT_FALSE(back->own_client);
}

TEST_F(AccountRecordsTest, LoadingAnUnknownIdSaysTheAccountWasRemoved) {
  // An unknown id is an error with its own wording, not an empty result, and differs from the
  // error for an unavailable store.
  auto none = load_account(*shared, "nobody");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "That account was removed.");
  auto unavailable = store::make_shared_store(store::PipelinesStore::unavailable("disk full"));
  auto failed = load_account(*unavailable, "a");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Pipelines are unavailable.");
}

TEST_F(AccountRecordsTest, AConnectedGoogleAccountShowsOnlyTheTestingNotice) {
  add("builtin", "google", "s1", "a@x", "", "builtin-id", 1);
  add("own", "google", "s1", "a@x", "", "own-id", 2);
  add("marked", "google", "s2", "a@x", "", "own-id", 3);
  own_client("google", "own-id");
  // All three rows get the same stored message and expiry, so the different results below come
  // only from the client and the status: the built-in client shows nothing, the user's own client
  // shows the notice, and a row needing a new sign-in keeps its stored text.
  raw("UPDATE accounts SET status_message = 'stored', sign_in_expires_ms = 100");
  raw("UPDATE accounts SET status = 'needsRelogin' WHERE id = 'marked'");
  const auto builtin = [](std::string_view) -> std::optional<std::string> { return "builtin-id"; };
  auto listed = list_account_records(*shared, builtin);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ((*listed)[0].status_message, std::nullopt);
  EXPECT_EQ((*listed)[1].status_message, std::string(kGoogleTestingNotice));
  EXPECT_EQ((*listed)[2].status_message, "stored");
  EXPECT_TRUE((*listed)[1].own_client);
  EXPECT_EQ((*listed)[0].address_key, google_address_key("s1", ""));
}

TEST_F(AccountRecordsTest, WritesTheAccountListForTheAccountsPage) {
  EXPECT_EQ(write_account_list_json({}), "[]");
  Account a;
  a.id = "a1";
  a.provider = "slack";
  a.display_name = "Team";
  a.email = "t@x";
  a.scopes = {"bot:chat"};
  a.created_ms = 1;
  a.updated_ms = 2;
  a.picks = 3;
  // The missing avatar, message and sign-in expiry are written as null instead of being left out,
  // and the members come in a fixed order because the whole text is compared.
  EXPECT_EQ(write_account_list_json({a}),
            R"([{"id":"a1","provider":"slack","displayName":"Team","email":"t@x",)"
            R"("avatarUrl":null,"scopes":["bot:chat"],"status":"connected","statusMessage":null,)"
            R"("ownClient":false,"addressKey":"","earlierClient":false,"signInExpiresAt":null,)"
            R"("picksSinceSignIn":3,"createdAt":1,"updatedAt":2}])");
  a.needs_relogin = true;
  a.status_message = "Sign in again.";
  a.sign_in_expires_ms = 9;
  const std::string text = write_account_list_json({a});
  EXPECT_NE(text.find(R"("status":"needsRelogin","statusMessage":"Sign in again.")"),
            std::string::npos);
  EXPECT_NE(text.find(R"("signInExpiresAt":9)"), std::string::npos);
}

}  // namespace
}  // namespace talvick::pipelines::auth
