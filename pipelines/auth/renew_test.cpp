/*
 * Exercises the reading and writing of stored sign-in records, the renewal of account sign-ins,
 * the cache of resource tokens and the reporting of failed notifications. The renewal cases run
 * against a fresh store, an in-memory keychain and a loopback HTTP server that plays the token
 * endpoint, so each can compare the returned token with the account row, the keychain record, the
 * requests sent and the callbacks fired. A case first saves an account row, then usually a
 * keychain record under the same id, picks the server's answer and runs the renewal to its end.
 * The time is passed in as an argument, which lets expiry limits be checked to the millisecond.
 */
#include "pipelines/auth/renew.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/sign_in.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/loopback_http.h"

namespace talvick::pipelines::auth {
namespace {

using platform::fake::Keychain;
using platform::fake::MemorySecretStore;
using test::HttpExchange;
using test::HttpReply;
using test::LoopbackHttpServer;

// The present moment for all renewal cases, in milliseconds. Lifetimes in token answers are in
// seconds, so they are multiplied by 1000 before being added to it.
constexpr std::uint64_t kNow = 1'800'000'000'000;

// ---------------------------------------------------------------------------------------------
// Credentials

TEST(CredentialTest, AnEmptyObjectReadsAsAnEmptyCredential) {
  // Whitespace around the object is accepted, and absent members keep their defaults, so an empty
  // object is a valid record and not an error.
  auto read = parse_oauth_credential_json(" {} \n");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, OAuthCredential{});
}

// The nested "mail" object has to be skipped as a whole for the members after it to be read. A
// null refreshToken reads the same as an absent one.
TEST(CredentialTest, ReadsMembersInAnyOrderAndSkipsOthers) {
  auto read = parse_oauth_credential_json(
      R"({"mail":{"preset":"x"},"scope":"a b","refreshExpiresAtMs":7,"accessToken":"at",)"
      R"("clientId":"mail-password","refreshToken":null,"expiresAtMs":5,"account":"me@x"})");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, (OAuthCredential{"mail-password", "at", std::nullopt, 5, "a b", "me@x", 7}));
}

TEST(CredentialTest, RefusesWhatIsNotOneWellFormedRecord) {
  // In turn: a repeated member, text after the closing brace, a string where a number belongs, a
  // negative time, a number where a string belongs, and two valid JSON values that are not
  // objects. Each must fail the whole record instead of giving a partly filled credential.
  for (std::string_view text : {
           R"({"clientId":"a","clientId":"b"})",
           R"({"clientId":"a"} x)",
           R"({"expiresAtMs":"soon"})",
           R"({"expiresAtMs":-1})",
           R"({"refreshToken":5})",
           R"(["a","b"])",
           R"("text")",
       }) {
    EXPECT_FALSE(parse_oauth_credential_json(text)) << text;
  }
}

TEST(CredentialTest, WritesAllSevenMembersInOrder) {
  OAuthCredential c{"client", "at", std::nullopt, 12, "s", std::nullopt, std::nullopt};
  // Unset optionals are written as null and not left out, and the order is fixed. The exact text
  // matters because a kept token is matched against the keychain record it was read from.
  EXPECT_EQ(write_oauth_credential(c),
            R"({"clientId":"client","accessToken":"at","refreshToken":null,"expiresAtMs":12,)"
            R"("scope":"s","account":null,"refreshExpiresAtMs":null})");
  c.refresh_token = "rt";
  c.account = "ann@example.com";
  c.refresh_expires_at_ms = 99;
  auto back = parse_oauth_credential_json(write_oauth_credential(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

// Loading has three outcomes: a credential, a success holding nothing, and an error. A missing
// entry and text that can't be parsed both give nothing, while a keychain that fails to answer
// gives the error. Callers must keep these apart, because a missing sign-in marks the account and
// a failing keychain must not.
TEST(CredentialTest, AnUnreadableKeychainIsNotAMissingSignIn) {
  MemorySecretStore keychain;
  auto none = load_account_credential(keychain, "a1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(keychain.set("pipelines-account-a1", "{not json"));
  auto unreadable = load_account_credential(keychain, "a1");
  ASSERT_TRUE(unreadable);
  EXPECT_FALSE(unreadable->has_value());

  ASSERT_TRUE(keychain.set("pipelines-account-a1", R"({"accessToken":"at"})"));
  auto read = load_account_credential(keychain, "a1");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->access_token, "at");

  // The good record from the step above is still stored, so the error can come from nothing but
  // the keychain's state.
  keychain.set_state(Keychain::Failing);
  auto failing = load_account_credential(keychain, "a1");
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message, MemorySecretStore::kFailureText);
}

// The match is exact and case-sensitive. Slack's app tokens are a stored secret too, yet they
// don't count as a bot kind.
TEST(CredentialTest, BotKindsAreExactlyThree) {
  EXPECT_TRUE(is_bot_account_kind("telegram-bot"));
  EXPECT_TRUE(is_bot_account_kind("discord-bot"));
  EXPECT_TRUE(is_bot_account_kind("discord-webhook"));
  EXPECT_FALSE(is_bot_account_kind("Telegram-bot"));
  EXPECT_FALSE(is_bot_account_kind("slack-app-tokens"));
  EXPECT_FALSE(is_bot_account_kind(""));
}

// ---------------------------------------------------------------------------------------------
// Renewal

class RenewTest : public ::testing::Test {
 protected:
  // Wires the accounts context to the fixture's own store, keychain, runtime and server. The
  // callbacks capture this, so the context must not be used after the fixture is gone. Providers
  // other than mail get a token address whose path ends in their name, which lets a case check
  // which provider was asked. Google alone has a built-in client here.
  RenewTest()
      : shared(store::make_shared_store(store::PipelinesStore::open(
            store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt))) {
    accounts->store = shared;
    accounts->secrets = keychain;
    accounts->http = std::make_shared<core::HttpClient>(runtime);
    accounts->token_url = [this](std::string_view provider) {
      return provider == "mail" ? std::string() : server.url("/token/" + std::string(provider));
    };
    accounts->builtin = [](std::string_view provider) -> std::optional<OAuthClient> {
      if (provider == "google") return OAuthClient{"builtin-id", "builtin-secret"};
      return std::nullopt;
    };
    accounts->changed = [this](std::vector<Account> list) {
      std::lock_guard guard(mutex);
      changes.push_back(std::move(list));
    };
    accounts->notify = [this](std::string title, std::string body) {
      std::lock_guard guard(mutex);
      notes.emplace_back(std::move(title), std::move(body));
    };
  }

  // The HTTP client was built on the runtime, and the runtime, declared last, is destroyed before
  // the context that holds the client. Dropping the client here makes it go while the runtime
  // still exists.
  ~RenewTest() override { accounts->http.reset(); }

  // Saves an account whose last refresh and sign-in lie 25 hours back (90,000,000 ms), so a
  // refresh time of kNow proves that a renewal wrote it. The subject is derived from the id, which
  // keeps several accounts of one provider from colliding in the store. No keychain record is
  // written; a case that needs one calls store_credential.
  Account add(std::string id, std::string provider = "google",
              std::string client_id = "builtin-id") {
    Account a;
    a.id = std::move(id);
    a.provider = std::move(provider);
    a.subject = "sub-" + a.id;
    a.display_name = "Ann";
    a.email = "ann@example.com";
    a.scopes = {"openid", "email"};
    a.client_id = std::move(client_id);
    a.created_ms = 1000;
    a.updated_ms = 1000;
    a.last_refreshed_ms = kNow - 90'000'000;
    a.signed_in_ms = kNow - 90'000'000;
    EXPECT_TRUE(save_account(*shared, a));
    return a;
  }

  void store_credential(const std::string& id, OAuthCredential c) {
    // A failed ASSERT in a void helper leaves the helper only, so the calling case goes on with
    // the failure recorded.
    ASSERT_TRUE(keychain->set(account_secret_entry(id), write_oauth_credential(c)));
  }
  // By default the access token has an hour left, so an IfDue renewal would keep it and a request
  // is sent only when the renewal is forced.
  OAuthCredential google_credential(std::uint64_t expires_at = kNow + 3'600'000) {
    return OAuthCredential{"builtin-id",   "old-at",          "old-rt",    expires_at,
                           "openid email", "ann@example.com", std::nullopt};
  }
  // Registers a client of the user's own by writing the row directly. The store lock is held until
  // the helper returns. The secret is not part of the row; a case puts it into the keychain
  // separately.
  void own_client(std::string_view provider, std::string_view client_id) {
    auto lock = store::lock_open_store(*shared);
    ASSERT_TRUE(lock);
    ASSERT_TRUE((*lock)->db->execute("INSERT OR REPLACE INTO oauth_clients VALUES (?1, ?2, 1)",
                                     provider, client_id));
  }

  // Blocks until the renewal has finished, so its effects on the store and the keychain can be
  // checked right after. Forced is the default, which renews even a token that has plenty of time
  // left.
  core::Result<std::string> renew(const std::string& id, Renewal renewal = Renewal::Forced,
                                  std::uint64_t now = kNow) {
    return runtime.block_on(renew_account_sign_in(accounts, id, now, renewal));
  }
  Account stored(const std::string& id) {
    auto a = load_account(*accounts, id);
    EXPECT_TRUE(a) << a.error().message;
    return a ? *a : Account{};
  }
  // The answer stays in force for all later requests until it is replaced.
  void answer(unsigned status, std::string body) {
    std::lock_guard guard(mutex);
    reply = HttpReply{status, std::move(body)};
  }

  store::testing::TempDir dir;
  std::shared_ptr<store::SharedStore> shared;
  std::shared_ptr<MemorySecretStore> keychain = std::make_shared<MemorySecretStore>();
  std::shared_ptr<AccountsContext> accounts = std::make_shared<AccountsContext>();
  // Guards reply, changes and notes, which the server's handler and the context's callbacks touch,
  // possibly from other threads. It and reply are declared before the server so that they outlive
  // its handler.
  std::mutex mutex;
  HttpReply reply{200, R"({"access_token":"new-at","expires_in":3600})"};
  std::vector<std::vector<Account>> changes;
  std::vector<std::pair<std::string, std::string>> notes;
  LoopbackHttpServer server{[this](const HttpExchange&) {
    std::lock_guard guard(mutex);
    return reply;
  }};
  core::Runtime runtime{2, 1};
};

// The limit is inclusive: with 60,001 ms left the stored token is returned without a request, with
// 60,000 ms left it is renewed.
TEST_F(RenewTest, AnAccessTokenIsUsedAsItIsUntilItsLastMinute) {
  add("a1");
  store_credential("a1", google_credential(kNow + 60'001));
  auto kept = renew("a1", Renewal::IfDue);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(*kept, "old-at");
  EXPECT_TRUE(server.requests().empty());

  // Overwriting the keychain record is enough for the next renewal to see the new expiry, even
  // though the earlier record was already read.
  store_credential("a1", google_credential(kNow + 60'000));
  auto renewed = renew("a1", Renewal::IfDue);
  ASSERT_TRUE(renewed) << renewed.error().message;
  EXPECT_EQ(*renewed, "new-at");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(RenewTest, AForcedRenewalStoresTheNewTokenAndWhenItHappened) {
  add("a1");
  store_credential("a1", google_credential());
  // 1800 seconds become kNow + 1,800,000 ms for the access token, and 604,800 seconds (seven days)
  // become kNow + 604,800,000 ms for the end of the sign-in.
  answer(200, R"({"access_token":"new-at","expires_in":1800,"scope":"openid email gmail",)"
              R"("refresh_token_expires_in":604800})");

  auto renewed = renew("a1");
  ASSERT_TRUE(renewed) << renewed.error().message;
  EXPECT_EQ(*renewed, "new-at");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/token/google");
  EXPECT_EQ(test::form_fields(seen[0].body),
            (std::map<std::string, std::string>{{"grant_type", "refresh_token"},
                                                {"refresh_token", "old-rt"},
                                                {"client_id", "builtin-id"},
                                                {"client_secret", "builtin-secret"}}));

  auto credential = load_account_credential(*keychain, "a1");
  ASSERT_TRUE(credential && *credential);
  // The answer carries no refresh token, so the old one must be kept; losing it would end the
  // sign-in at the next renewal. The scope in the record does follow the answer, unlike the scopes
  // of the account row.
  EXPECT_EQ(**credential,
            (OAuthCredential{"builtin-id", "new-at", "old-rt", kNow + 1'800'000,
                             "openid email gmail", "ann@example.com", kNow + 604'800'000}));
  const Account after = stored("a1");
  EXPECT_EQ(after.last_refreshed_ms, kNow);
  EXPECT_EQ(after.sign_in_expires_ms, kNow + 604'800'000);
  EXPECT_FALSE(after.needs_relogin);
  // The granted scopes of the account are its sign-in's, not the refresh answer's.
  EXPECT_EQ(after.scopes, (std::vector<std::string>{"openid", "email"}));
  // The sign-in's end appeared: the accounts are told once.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].at(0).sign_in_expires_ms, kNow + 604'800'000);
  EXPECT_TRUE(notes.empty());
}

// The default answer says nothing about when the refresh token ends, so the account's sign-in end
// stays unset. The refresh time is still saved, but that alone doesn't call the changed callback.
TEST_F(RenewTest, AnUnchangedSignInEndTellsNobody) {
  add("a1");
  store_credential("a1", google_credential());
  ASSERT_TRUE(renew("a1"));
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(stored("a1").last_refreshed_ms, kNow);
}

// The account's client id selects the client, and here it matches the user's own row instead of
// the built-in client. The secret must then come from the keychain entry for that provider.
TEST_F(RenewTest, TheUsersOwnClientSendsItsSecretFromTheKeychain) {
  own_client("google", "own-id");
  ASSERT_TRUE(keychain->set(client_secret_entry("google"), "own-secret"));
  add("a1", "google", "own-id");
  OAuthCredential c = google_credential();
  c.client_id = "own-id";
  store_credential("a1", c);

  ASSERT_TRUE(renew("a1"));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto form = test::form_fields(seen[0].body);
  EXPECT_EQ(form.at("client_id"), "own-id");
  EXPECT_EQ(form.at("client_secret"), "own-secret");
}

// The form field must be absent, not present with an empty value.
TEST_F(RenewTest, AClientWithoutASecretSendsNone) {
  accounts->builtin = [](std::string_view provider) -> std::optional<OAuthClient> {
    if (provider == "microsoft") return OAuthClient{"ms-id", std::nullopt};
    return std::nullopt;
  };
  add("m1", "microsoft", "ms-id");
  OAuthCredential c = google_credential();
  c.client_id = "ms-id";
  store_credential("m1", c);
  ASSERT_TRUE(renew("m1"));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/token/microsoft");
  EXPECT_FALSE(test::form_fields(seen[0].body).contains("client_secret"));
}

// An invalid_grant answer is final: the keychain record is deleted, the row is marked with the
// message, and one notification and one change are sent. The refresh time stays as it was, because
// nothing was refreshed, while updated_ms moves to now.
TEST_F(RenewTest, ARefusedRefreshTokenEndsTheSignIn) {
  const Account a = add("a1");
  store_credential("a1", google_credential());
  answer(400,
         R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})");

  constexpr std::string_view kText =
      "Google ended this sign-in (revoked, expired or the password changed). Sign in again.";
  auto renewed = renew("a1");
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error().message, kText);

  EXPECT_FALSE(keychain->entries().contains("pipelines-account-a1"));
  const Account after = stored("a1");
  EXPECT_TRUE(after.needs_relogin);
  EXPECT_EQ(after.status_message, kText);
  EXPECT_EQ(after.updated_ms, kNow);
  EXPECT_EQ(after.last_refreshed_ms, a.last_refreshed_ms);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, "Sign in to Google again");
  EXPECT_EQ(notes[0].second,
            "ann@example.com: " + std::string(kText) +
                " Pipelines that use it can't reach Google until you do (Pipelines → Accounts).");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes[0].at(0).needs_relogin);

  // Marked now, so the next renewal fails without asking the provider.
  auto again = renew("a1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "ann@example.com needs you to sign in again.");
  EXPECT_EQ(server.requests().size(), 1u);
}

// For a Google client of the user's own, the hint depends on what is known of the sign-in's end. A
// recorded end gives the definite notice. Without one, a sign-in at least six days old (6 ×
// 86,400,000 = 518,400,000 ms) gives the cautious wording, and one millisecond less gives no hint.
TEST_F(RenewTest, AGoogleProjectInTestingIsNamedInFrontOfTheEndedSignIn) {
  constexpr std::string_view kEnded =
      "Google ended this sign-in (revoked, expired or the password changed). Sign in again.";
  constexpr std::string_view kProbablyTesting =
      "If your Google project is in Testing, Google ends this sign-in after 7 days. Publish it "
      "(Audience → Publish app) to stay signed in.";
  struct Case {
    std::optional<std::uint64_t> sign_in_expires;
    std::uint64_t signed_in_ago;
    std::string expected;
  };
  const Case cases[] = {
      {kNow + 1000, 0, std::string(kGoogleTestingNotice) + " " + std::string(kEnded)},
      {std::nullopt, 518'400'000, std::string(kProbablyTesting) + " " + std::string(kEnded)},
      {std::nullopt, 518'399'999, std::string(kEnded)},
  };
  own_client("google", "own-id");
  ASSERT_TRUE(keychain->set(client_secret_entry("google"), "own-secret"));
  answer(400, R"({"error":"invalid_grant"})");
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "g" + std::to_string(n++);
    Account a = add(id, "google", "own-id");
    a.sign_in_expires_ms = c.sign_in_expires;
    a.signed_in_ms = kNow - c.signed_in_ago;
    // Saves over the row that add wrote, now with the sign-in times of this case.
    ASSERT_TRUE(save_account(*shared, a));
    OAuthCredential cred = google_credential();
    cred.client_id = "own-id";
    store_credential(id, cred);
    auto renewed = renew(id);
    ASSERT_FALSE(renewed);
    EXPECT_EQ(renewed.error().message, c.expected) << id;
    // The message returned to the caller and the one kept on the account must be the same text.
    EXPECT_EQ(stored(id).status_message, c.expected) << id;
  }
}

TEST_F(RenewTest, WithoutARefreshTokenTheSignInEndsWithoutARequest) {
  add("a1");
  // An expiry of 0 makes the token due, so IfDue can't fall back on the old access token. With no
  // refresh token there is nothing to send, and the account ends up as if the provider had refused
  // it.
  OAuthCredential c = google_credential(0);
  c.refresh_token.reset();
  store_credential("a1", c);
  auto renewed = renew("a1", Renewal::IfDue);
  ASSERT_FALSE(renewed);
  EXPECT_TRUE(renewed.error().message.starts_with("Google ended this sign-in"));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(keychain->entries().contains("pipelines-account-a1"));
  EXPECT_TRUE(stored("a1").needs_relogin);
}

// A refused client or an unreachable server says nothing about whether the sign-in itself still
// holds, so neither may mark the account, delete its record or notify anyone. The keychain is
// compared as a whole with a copy taken beforehand.
TEST_F(RenewTest, OtherTokenFailuresLeaveTheAccountAsItWas) {
  const Account a = add("a1");
  store_credential("a1", google_credential());
  const auto entries = keychain->entries();

  answer(401,
         R"({"error":"invalid_client","error_description":"The OAuth client was not found."})");
  auto refused = renew("a1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The OAuth client was not found. (invalid_client, HTTP 401)");

  unsigned short closed_port = 0;
  {
    // Started just to obtain a port number. Once the block ends the server is gone, so a
    // connection to that port should fail.
    LoopbackHttpServer gone{[](const HttpExchange&) { return HttpReply{}; }};
    closed_port = gone.port();
  }
  accounts->token_url = [closed_port](std::string_view) {
    return "http://127.0.0.1:" + std::to_string(closed_port) + "/token";
  };
  auto unreachable = renew("a1");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message.starts_with("couldn't reach the sign-in server: "))
      << unreachable.error().message;

  EXPECT_FALSE(stored("a1").needs_relogin);
  EXPECT_EQ(stored("a1").last_refreshed_ms, a.last_refreshed_ms);
  EXPECT_EQ(keychain->entries(), entries);
  EXPECT_TRUE(notes.empty());
}

TEST_F(RenewTest, AnAccountThatNeedsASignInFailsWithoutTraffic) {
  struct Case {
    std::string provider;
    std::optional<std::string> message;
    std::string expected;
  };
  // Google accounts are told to sign in again and the earlier message is not repeated. GitHub
  // accounts hold a token the user typed in, so the text asks for a new one and appends the stored
  // message when there is one.
  const Case cases[] = {
      {"google", "It was revoked.", "ann@example.com needs you to sign in again."},
      {"github", "GitHub refused it.",
       "ann@example.com needs a new token (Pipelines → Accounts). GitHub refused it."},
      {"github", std::nullopt, "ann@example.com needs a new token (Pipelines → Accounts)."},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "n" + std::to_string(n++);
    Account a =
        add(id, c.provider, c.provider == "google" ? "builtin-id" : "personal-access-token");
    a.needs_relogin = true;
    a.status_message = c.message;
    ASSERT_TRUE(save_account(*shared, a));
    // A usable record is stored, so the failure can only come from the mark on the row and not
    // from a missing sign-in.
    store_credential(id, google_credential());
    auto renewed = renew(id);
    ASSERT_FALSE(renewed);
    EXPECT_EQ(renewed.error().message, c.expected);
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(notes.empty());
}

// The same account is tried twice with no record stored. While the keychain fails, its error is
// passed on and the row stays unmarked, since the sign-in may still be there. Once the keychain
// answers that there is no entry, the account is marked, and the single notification belongs to
// that second try.
TEST_F(RenewTest, AMissingSignInMarksTheAccountButALockedKeychainDoesNot) {
  add("a1");
  keychain->set_state(Keychain::Failing);
  auto locked = renew("a1");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message, MemorySecretStore::kFailureText);
  keychain->set_state(Keychain::Working);
  EXPECT_FALSE(stored("a1").needs_relogin);

  auto missing = renew("a1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Its sign-in is missing from the keyring.");
  EXPECT_EQ(stored("a1").status_message, "Its sign-in is missing from the keyring.");
  EXPECT_EQ(notes.size(), 1u);
}

TEST_F(RenewTest, AClientThatIsNoLongerThereMarksTheAccount) {
  // The keychain record still names builtin-id, which exists, so it is the client id on the
  // account row that decides. Sending the refresh token with a different client is avoided by
  // failing before any request.
  add("a1", "google", "retired-id");
  store_credential("a1", google_credential());
  auto changed = renew("a1");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message,
            "The Google OAuth client changed since this account signed in. Sign in again.");
  EXPECT_TRUE(stored("a1").needs_relogin);

  // Here the provider has neither a built-in client nor one of the user's own, so the message asks
  // for a client instead of a new sign-in.
  add("x1", "x", "someone-elses-id");
  store_credential("x1", google_credential());
  auto none = renew("x1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message,
            "To add a X account, enter your own OAuth client in Settings → Accounts first.");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(RenewTest, AccountsWithoutOAuthGiveTheirStoredSecret) {
  struct Case {
    std::string provider;
    std::string kind;
    std::string expected;
  };
  // The records all hold "old-at", yet mail and AWS accounts give an empty string: their secret
  // isn't a bearer token to hand out. The expiry of 0 must not count as due for these kinds, or
  // they would be sent for a renewal they can't have.
  const Case cases[] = {
      {"mail", "mail-password", ""},
      {"aws", "aws-keys", ""},
      {"github", "personal-access-token", "old-at"},
      {"telegram", "telegram-bot", "old-at"},
      {"slack", "slack-app-tokens", "old-at"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "k" + std::to_string(n++);
    add(id, c.provider, c.kind);
    OAuthCredential cred = google_credential(0);
    cred.client_id = c.kind;
    store_credential(id, cred);
    for (Renewal r : {Renewal::IfDue, Renewal::Forced}) {
      // A forced renewal asks the service (AwsRequestsTest, RequestsTest).
      if (c.provider != "mail" && r == Renewal::Forced) continue;
      auto token = renew(id, r);
      ASSERT_TRUE(token) << c.provider << ": " << token.error().message;
      EXPECT_EQ(*token, c.expected) << c.provider;
    }
  }
  EXPECT_TRUE(server.requests().empty());

  add("u1", "nope", "builtin-id");
  auto unknown = renew("u1");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown provider nope.");
  // No row was ever saved under this id, which is reported the same way as a removed account.
  auto gone = renew("never-there");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "That account was removed.");
}

TEST_F(RenewTest, AKeptTokenIsTakenAtOnceOnlyWhereTheRenewalWouldGiveItAsItIs) {
  // The first read goes through the renewal, which keeps the keychain record; the plain call then
  // gives what the renewal gives without its lock, and nothing where the renewal has more to do.
  struct Case {
    std::string provider;
    std::string kind;
    std::uint64_t expires_at;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {"google", "builtin-id", kNow + 3'600'000, "old-at"},
      {"google", "builtin-id", kNow + 60'000, std::nullopt},  // due: the renewal asks the provider
      {"github", "personal-access-token", 0, "old-at"},
      {"telegram", "telegram-bot", 0, "old-at"},
      {"mail", "mail-password", 0, ""},
      {"aws", "aws-keys", 0, std::nullopt},  // AWS keys have their own road
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "k" + std::to_string(n++);
    add(id, c.provider, c.kind);
    OAuthCredential cred = google_credential(c.expires_at);
    cred.client_id = c.kind;
    store_credential(id, cred);
    const Account account = stored(id);
    // The row and the record both exist, but kept_account_sign_in doesn't read a record for the
    // first time itself, so it gives nothing until a renewal has done so.
    EXPECT_EQ(kept_account_sign_in(*accounts, id, account, kNow), std::nullopt) << id << ": nothing read yet";
    auto first = renew(id, Renewal::IfDue);
    ASSERT_TRUE(first) << id << ": " << first.error().message;
    EXPECT_EQ(kept_account_sign_in(*accounts, id, account, kNow), c.kept) << id;
    if (!c.kept) continue;
    EXPECT_EQ(*first, *c.kept) << id;

    std::string read_from;
    // The optional last argument receives the exact keychain text the token was read from, so a
    // caller can tell which record it belongs to.
    EXPECT_EQ(kept_account_sign_in(*accounts, id, account, kNow, &read_from), c.kept) << id;
    if (c.kind != "mail-password") {
      EXPECT_EQ(read_from, write_oauth_credential(cred)) << id;
    }
    // The mark is set on the copy passed in and never saved. The account argument alone must be
    // enough to withhold a token that is otherwise still kept.
    Account marked = account;
    marked.needs_relogin = true;
    EXPECT_EQ(kept_account_sign_in(*accounts, id, marked, kNow), std::nullopt) << id;
    // A record changed in the keychain since it was read is read again, by the renewal.
    cred.access_token = "other-at";
    store_credential(id, cred);
    EXPECT_EQ(kept_account_sign_in(*accounts, id, account, kNow), std::nullopt) << id;
  }
}

// The token expired a millisecond ago, so both renewals find it due when they start. The one that
// comes second must return the token the first one stored instead of sending the same refresh
// token again, hence two equal results and one request.
TEST_F(RenewTest, RenewalsThatStartTogetherAskTheProviderOnce) {
  add("a1");
  store_credential("a1", google_credential(kNow - 1));
  auto first = core::asio::co_spawn(runtime.io(),
                                    renew_account_sign_in(accounts, "a1", kNow, Renewal::IfDue),
                                    core::asio::use_future);
  auto second = core::asio::co_spawn(runtime.io(),
                                     renew_account_sign_in(accounts, "a1", kNow, Renewal::IfDue),
                                     core::asio::use_future);
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, "new-at");
  EXPECT_EQ(*b, "new-at");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(NotificationSenderTest, AFailedNotificationIsOneLineOnStandardError) {
  std::vector<std::pair<std::string, std::string>> shown;
  // Runs the work on the spot, so the line on standard error is written before the capture is
  // read. A launcher that used another thread would make these checks a race.
  const auto inline_launch = [](std::function<void()> work) { work(); };
  auto sender = account_notification_sender(
      [&](const std::string& title, const std::string& body) -> core::Status {
        // Recorded before the failure is returned, which is why both attempts count at the end.
        shown.emplace_back(title, body);
        if (title == "refused") return core::fail("the server said no");
        return {};
      },
      inline_launch);
  ::testing::internal::CaptureStderr();
  sender("fine", "body");
  const std::string quiet = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(quiet, "");
  ::testing::internal::CaptureStderr();
  sender("refused", "body");
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "pipelines: account notification failed: the server said no\n");
  EXPECT_EQ(shown.size(), 2u);
}

}  // namespace
}  // namespace talvick::pipelines::auth

namespace talvick::pipelines::auth {
namespace {

// A sign-in stored again drops what was cached under the account's old sign-in; a new account
// whose row can't be written leaves no keychain entry behind.
TEST_F(RenewTest, StoringASignInAgainForgetsTheAccountsCachedTokens) {
  // The row already exists, so storing the secret again is an update. The cached token still has
  // an hour left, so its absence afterwards comes from being forgotten and not from expiry.
  Account a = add("a1");
  cache_resource_token(*accounts, "a1|dockerhub", "old-person's", kNow + 3'600'000);
  ASSERT_TRUE(store_account_with_secret(*accounts, a, write_oauth_credential(google_credential()), false));
  EXPECT_EQ(cached_resource_token(*accounts, "a1|dockerhub", kNow), std::nullopt);
  EXPECT_TRUE(keychain->get(account_secret_entry("a1")).value());

  Account fresh = a;
  // Copied from the first account instead of made with add, which would derive a new subject from
  // the id and let the row be accepted.
  fresh.id = "a2";  // the same provider, subject and client: the row is refused
  ASSERT_FALSE(store_account_with_secret(*accounts, fresh, write_oauth_credential(google_credential()), true));
  EXPECT_FALSE(keychain->get(account_secret_entry("a2")).value());
}

}  // namespace
}  // namespace talvick::pipelines::auth

namespace talvick::pipelines::auth {
namespace {

// Cached tokens follow the same last-minute rule as sign-ins: with an expiry of 1,000,000 a token
// is given at 939,999 and withheld at 940,000. Storing under an existing key replaces both the
// token and its expiry.
TEST(TokenCacheTest, KeepsTokensWhileTheyLastAndForgetsAnAccountsEntries) {
  AccountsContext accounts;
  cache_resource_token(accounts, "a1|dockerhub", "t1", 1'000'000);
  cache_resource_token(accounts, "a10|dockerhub", "t10", 1'000'000);
  EXPECT_EQ(cached_resource_token(accounts, "a1|dockerhub", 1'000'000 - 60'001), "t1");
  EXPECT_EQ(cached_resource_token(accounts, "a1|dockerhub", 1'000'000 - 60'000), std::nullopt);
  cache_resource_token(accounts, "a1|dockerhub", "t2", 2'000'000);
  EXPECT_EQ(cached_resource_token(accounts, "a1|dockerhub", 0), "t2");
  // Keys start with the account id and a bar. Forgetting must match the id up to that bar, because
  // a bare prefix match on "a1" would also drop the entries of "a10".
  forget_cached_tokens(accounts, "a1");
  EXPECT_EQ(cached_resource_token(accounts, "a1|dockerhub", 0), std::nullopt);
  EXPECT_EQ(cached_resource_token(accounts, "a10|dockerhub", 0), "t10") << "another account's";
  // With the cache's lock poisoned, storing and looking up must still return normally. The lookup
  // finds nothing, so a caller sees a cache miss and not a failure.
  accounts.token_cache.poison();
  cache_resource_token(accounts, "x|y", "z", 2'000'000);
  EXPECT_EQ(cached_resource_token(accounts, "x|y", 0), std::nullopt);
}

}  // namespace
}  // namespace talvick::pipelines::auth
