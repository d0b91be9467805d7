/*
 * Tests the kept account reads at two levels. The fixture tests send requests to a loopback TLS
 * server, change the store, the keychain or the sign-in in between, and look at the token that
 * arrived or at what is still kept. The unit tests drive AccountReads and store_stamp directly,
 * with chosen stamps and times. The server's handler and the test body share the recorded tokens
 * and the refused token, so both sides take the fixture's mutex.
 */
#include "pipelines/auth/account_reads.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/http.h"
#include "core/runtime.h"
#include "core/sqlite.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/renew.h"
#include "pipelines/auth/requests.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/loopback_http.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace talvick::pipelines::auth {
namespace {

using platform::fake::MemorySecretStore;
using test::HttpExchange;
using test::HttpReply;
using test::LoopbackTlsServer;

// A fixed time, passed in wherever the tests need a "now", so that the age of a kept secret never
// depends on the real clock.
constexpr std::uint64_t kNow = 1'800'000'000'000;

// A GitHub account with a pasted token, the store in a real file that a second connection of the
// program writes to, and a TLS server that records which token each request sent.
class AccountReadsTest : public ::testing::Test {
 public:
  // The initializers depend on the order of the members: shared opens its file in dir, server
  // needs ca, and scoped reads the origin and certificate of both. The second connection is opened
  // last, when the file and the account's row exist.
  AccountReadsTest()
      : shared(store::make_shared_store(store::PipelinesStore::open(
            store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt))),
        server(ca, [this](const HttpExchange& x) { return handle(x); }),
        scoped([this](core::Endpoints& e) {
          e.github_api = server.origin();
          e.test.extra_ca_pem = ca.ca_pem();
        }) {
    accounts->store = shared;
    accounts->secrets = keychain;
    accounts->http = std::make_shared<core::HttpClient>(runtime);
    Account a;
    a.id = "gh";
    a.provider = "github";
    a.subject = "1";
    a.display_name = "Ann";
    a.email = "ann@example.com";
    a.client_id = "personal-access-token";
    a.created_ms = a.updated_ms = 1000;
    a.last_refreshed_ms = a.signed_in_ms = kNow;
    EXPECT_TRUE(save_account(*shared, a));
    set_token("t1");
    auto other = core::Database::open(dir.db_file());
    // A constructor cannot use ASSERT, which returns from the function. When opening fails, second
    // stays empty.
    EXPECT_TRUE(other) << other.error().message;
    if (other) second.emplace(std::move(*other));
  }
  // Members are destroyed in reverse order, so runtime goes before accounts. The HTTP client was
  // built on that runtime and is let go here, while it still exists.
  ~AccountReadsTest() override { accounts->http.reset(); }

  // The refusal is checked first, so a refused token never gets into tokens. Only the path that
  // request() asks for is recorded; a call to another path gets the same 200 answer but leaves no
  // trace.
  HttpReply handle(const HttpExchange& x) {
    std::lock_guard guard(mutex);
    const std::string auth = x.header("authorization");
    if (refused && auth == "Bearer " + *refused) return HttpReply{401, R"({"message":"Bad credentials"})"};
    if (x.target == "/repos/a/b") tokens.push_back(auth);
    return HttpReply{200, R"({"login":"ann"})"};
  }
  // The token goes into the JSON text as it stands, so it must not contain quotes or backslashes.
  // A different token gives a different stored text, which is what a kept secret is compared with.
  void set_token(const std::string& token) {
    ASSERT_TRUE(keychain->set(account_secret_entry("gh"),
                              R"({"clientId":"personal-access-token","accessToken":")" + token + "\"}"));
  }
  // The token the request sent, or the request's failure.
  std::string request(std::uint64_t now_ms = kNow) {
    engine::ApiRequest r;
    r.path = "repos/a/b";
    auto answer = runtime.block_on(send_account_request(accounts, "gh", r, now_ms));
    if (!answer) return "failed: " + answer.error().message;
    // Taken only after block_on has returned: handle needs the same mutex to answer, so holding it
    // during the request would block both sides.
    std::lock_guard guard(mutex);
    return tokens.empty() ? std::string("none") : tokens.back();
  }

  store::testing::TempDir dir;
  std::shared_ptr<store::SharedStore> shared;
  test::TestCa ca;
  LoopbackTlsServer server;
  test::ScopedEndpoints scoped;
  std::optional<core::Database> second;
  std::shared_ptr<MemorySecretStore> keychain = std::make_shared<MemorySecretStore>();
  std::shared_ptr<AccountsContext> accounts = std::make_shared<AccountsContext>();
  core::Runtime runtime{2, 1};
  std::mutex mutex;
  std::optional<std::string> refused;
  std::vector<std::string> tokens;
};

TEST_F(AccountReadsTest, AnAccountChangedByAnotherConnectionIsReadAgain) {
  ASSERT_TRUE(second);
  ASSERT_EQ(load_account(*accounts, "gh")->display_name, "Ann");
  // The reads before the write give the record a chance to be kept. Without them, the new name
  // would show even if nothing were ever dropped.
  ASSERT_EQ(load_account(*accounts, "gh")->display_name, "Ann");

  ASSERT_TRUE(second->execute("UPDATE accounts SET display_name = 'Bea' WHERE id = 'gh'"));
  EXPECT_EQ(load_account(*accounts, "gh")->display_name, "Bea");

  // A change of another table that the read's marks come from: the user's own client.
  ASSERT_FALSE(load_account(*accounts, "gh")->own_client);
  // own_client is true only when this row's client id equals the account's, so the inserted id
  // must be the one the fixture gave the account. The accounts row itself stays untouched.
  ASSERT_TRUE(second->execute(
      "INSERT INTO oauth_clients (provider, client_id, has_secret) VALUES ('github', 'personal-access-token', 0)"));
  EXPECT_TRUE(load_account(*accounts, "gh")->own_client);

  ASSERT_TRUE(second->execute("UPDATE accounts SET status = 'needsRelogin' WHERE id = 'gh'"));
  EXPECT_TRUE(load_account(*accounts, "gh")->needs_relogin);
  EXPECT_EQ(request(), "failed: ann@example.com needs a new token (Pipelines → Accounts).");

  ASSERT_TRUE(second->execute("DELETE FROM accounts WHERE id = 'gh'"));
  auto gone = load_account(*accounts, "gh");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, kAccountRemoved);
}

TEST_F(AccountReadsTest, AnAccountChangedThroughTheServiceIsReadAgain) {
  auto first = load_account(*accounts, "gh");
  ASSERT_TRUE(first);
  Account changed = *first;
  changed.display_name = "Bea";
  // This write goes through the shared store's own connection, where the test before used the
  // second one.
  ASSERT_TRUE(save_account(*shared, changed));
  EXPECT_EQ(load_account(*accounts, "gh")->display_name, "Bea");

  mark_account_needs_relogin(*accounts, changed, "Gone.", kNow);
  EXPECT_TRUE(load_account(*accounts, "gh")->needs_relogin);

  {
    // The block ends the lock before load_account reads the same store again.
    auto lock = store::lock_open_store(*shared);
    ASSERT_TRUE(lock);
    ASSERT_TRUE((*lock)->db->execute("DELETE FROM accounts WHERE id = 'gh'"));
  }
  EXPECT_FALSE(load_account(*accounts, "gh"));
}

TEST_F(AccountReadsTest, AKeptSecretIsUsedOnlyWhileTheKeychainHoldsTheSameText) {
  ASSERT_EQ(request(), "Bearer t1");
  EXPECT_TRUE(accounts->reads.holds_secret("gh"));
  EXPECT_EQ(request(), "Bearer t1");
  // The test changes only the keychain and the time stays at kNow, so age cannot end the entry.
  // The different text does, and the request after it may use the newly kept one.
  set_token("t2");
  EXPECT_EQ(request(), "Bearer t2");
  EXPECT_EQ(request(), "Bearer t2");
}

// Each case begins with a kept secret for t1, makes one change, and expects the secret to be gone
// after the next read of the account.
TEST_F(AccountReadsTest, TheKeptSecretIsDroppedWhenTheSignInChanges) {
  struct Case {
    const char* what;
    std::function<void(AccountReadsTest&)> happen;
  };
  const std::vector<Case> cases = {
      {"the account was saved",
       [](AccountReadsTest& t) { ASSERT_TRUE(save_account(*t.shared, *load_account(*t.accounts, "gh"))); }},
      {"another connection wrote",
       [](AccountReadsTest& t) { ASSERT_TRUE(t.second->execute("UPDATE accounts SET picks = 1 WHERE id = 'gh'")); }},
      {"the account's tokens were forgotten", [](AccountReadsTest& t) { forget_cached_tokens(*t.accounts, "gh"); }},
      {"the service refused the token",
       [](AccountReadsTest& t) {
         {
           // The inner block frees the mutex before request(), whose handler locks it. With t1
           // refused, the server answers 401 and the request must report a failure.
           std::lock_guard guard(t.mutex);
           t.refused = "t1";
         }
         EXPECT_TRUE(t.request().starts_with("failed: "));
       }},
      {"the account must sign in again",
       [](AccountReadsTest& t) { mark_account_needs_relogin(*t.accounts, *load_account(*t.accounts, "gh"), "Gone.", kNow); }},
      {"the sign-in was dropped",
       [](AccountReadsTest& t) { drop_account_sign_in(*t.accounts, *load_account(*t.accounts, "gh"), "Gone.", kNow); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The cases share one fixture, so each turn first undoes what an earlier one may have left:
      // a refused token, a needsRelogin status or a changed keychain entry. These writes come
      // before the request, because a later one would drop the secret it keeps.
      std::lock_guard guard(mutex);
      refused.reset();
    }
    {
      auto lock = store::lock_open_store(*shared);
      ASSERT_TRUE(lock);
      ASSERT_TRUE((*lock)->db->execute("UPDATE accounts SET status = 'connected' WHERE id = 'gh'"));
    }
    set_token("t1");
    ASSERT_EQ(request(), "Bearer t1");
    // Without this check a case would also pass if the secret had never been kept.
    ASSERT_TRUE(accounts->reads.holds_secret("gh"));
    // A write by another connection drops nothing by itself. The entry goes when the next read
    // observes the new stamp, which is why the account is loaded before the final check.
    c.happen(*this);
    (void)load_account(*accounts, "gh");  // the next request's read
    EXPECT_FALSE(accounts->reads.holds_secret("gh"));
  }
}

TEST(AccountReadsUnitTest, AKeptSecretLastsAShortTimeAndOnlyForItsText) {
  AccountReads reads;
  const StoreStamp stamp{1, 1, 0};
  // Needed first: a new AccountReads has seen no stamp, and keep_secret ignores an offer whose
  // stamp is not the one seen.
  reads.observe(stamp);
  core::OAuthCredential c;
  c.access_token = "secret";
  reads.keep_secret("a", "text", c, stamp, kNow);
  EXPECT_TRUE(reads.secret("a", "text", kNow + kSecretKeptMs - 1));
  // An age of 29,999 ms is still served and one of 30,000 ms is not. The failed read also erases
  // the entry, so it is kept afresh before each further condition.
  EXPECT_FALSE(reads.secret("a", "text", kNow + kSecretKeptMs));
  EXPECT_FALSE(reads.holds_secret("a"));
  reads.keep_secret("a", "text", c, stamp, kNow);
  EXPECT_FALSE(reads.secret("a", "text", kNow - 1));  // the clock went back
  reads.keep_secret("a", "text", c, stamp, kNow);
  EXPECT_FALSE(reads.secret("a", "other text", kNow));
  EXPECT_FALSE(reads.holds_secret("a"));
}

TEST(AccountReadsUnitTest, AStampDiffersAfterAnyWriteOfEitherConnection) {
  store::testing::TempDir dir;
  auto one = store::testing::open_fresh(dir);
  auto two = core::Database::open(dir.db_file());
  ASSERT_TRUE(two);
  const StoreStamp before = store_stamp(one);
  EXPECT_EQ(store_stamp(one), before);
  // Reads change nothing, through either connection.
  ASSERT_TRUE(two->exec("SELECT count(*) FROM accounts"));
  ASSERT_TRUE(one.exec("SELECT count(*) FROM accounts"));
  EXPECT_EQ(store_stamp(one), before);
  ASSERT_TRUE(two->exec("CREATE TABLE t (x)"));
  const StoreStamp after_other = store_stamp(one);
  EXPECT_NE(after_other, before);
  ASSERT_TRUE(one.exec("INSERT INTO t VALUES (1)"));
  EXPECT_NE(store_stamp(one), after_other);
  // A transaction still open changes the stamp of its own connection at each write, and the
  // other connection's at its commit.
  const StoreStamp other_before = store_stamp(*two);
  auto tx = one.begin();
  ASSERT_TRUE(tx);
  // Taken after begin, so that the difference found below comes from the insert and not from
  // opening the transaction.
  const StoreStamp in_tx = store_stamp(one);
  ASSERT_TRUE(one.exec("INSERT INTO t VALUES (2)"));
  EXPECT_NE(store_stamp(one), in_tx);
  EXPECT_EQ(store_stamp(*two), other_before);
  ASSERT_TRUE(tx->commit());
  EXPECT_NE(store_stamp(*two), other_before);
  // Two connections to one file never share a stamp.
  EXPECT_NE(store_stamp(one).connection, store_stamp(*two).connection);
}

TEST(AccountReadsUnitTest, KeepsNothingReadBeforeAWrite) {
  AccountReads reads;
  // The two stamps differ in commits alone, which is enough to make them unequal.
  const StoreStamp s1{1, 1, 0};
  const StoreStamp s2{1, 2, 0};
  reads.observe(s1);
  core::OAuthCredential c;
  c.client_id = "personal-access-token";
  c.access_token = "secret";
  reads.keep_secret("a", "text", c, s1, kNow);
  ASSERT_TRUE(reads.secret("a", "text", kNow));
  reads.observe(s2);
  EXPECT_FALSE(reads.holds_secret("a"));
  // Read at s1, offered after s2 was seen: it may predate the write.
  reads.keep_secret("a", "text", c, s1, kNow);
  EXPECT_FALSE(reads.holds_secret("a"));
  Account a;
  a.id = "a";
  // Ignored, since s2 was observed last; the lookup at s2 therefore finds nothing until the record
  // is offered with s2.
  reads.keep_account(a, s1);
  EXPECT_FALSE(reads.account("a", s2));
  reads.keep_account(a, s2);
  EXPECT_TRUE(reads.account("a", s2));
  // The record is there, but account compares the caller's stamp with the last one observed, so an
  // older stamp gets nothing.
  EXPECT_FALSE(reads.account("a", s1));
}

}  // namespace
}  // namespace talvick::pipelines::auth
