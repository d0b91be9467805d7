/*
 * Tests the upkeep pass, its task loop, the request task and the start-up wiring. The fixture puts
 * a real database, an in-memory keychain and a loopback token endpoint behind one AccountsContext,
 * with a clock that moves only when told to. A typical test saves accounts with times relative to
 * kNowMs, runs one pass to completion, then compares stored rows, keychain entries, token requests
 * and notifications. Notifications run inline in the fixture, so they can be checked as soon as a
 * pass returns; the last test uses the real wiring and has to poll.
 */
#include "pipelines/service/upkeep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/http.h"
#include "core/runtime.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/engine/startup.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "platform/fake/notifications.h"
#include "tests/support/loopback_http.h"
#include "tests/support/recording_app.h"

namespace talvick::pipelines::service {
namespace {

using auth::Account;
using auth::OAuthCredential;
using platform::fake::MemorySecretStore;
using test::HttpExchange;
using test::HttpReply;
using test::LoopbackHttpServer;

constexpr core::Millis kNow = 1'800'000'000'000;
constexpr std::uint64_t kHour = 3'600'000;
constexpr std::uint64_t kDay = 86'400'000;
// The same moment as kNow, unsigned like the account's time fields, so offsets can be added and
// compared without casts.
constexpr std::uint64_t kNowMs = static_cast<std::uint64_t>(kNow);

// Polls for results that arrive from another thread: up to 2000 tries 5 ms apart, about ten
// seconds, then one last check whose answer counts.
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

TEST(SignInEndsWhenTest, WordsTheTimeLeft) {
  struct Case {
    std::uint64_t left;
    std::string_view when;
  };
  // The pairs sit on either side of each switch in wording: one millisecond under an hour against
  // 90 minutes, and one millisecond under two days (47 whole hours) against exactly two days. 50
  // hours shows that the fraction of a day is dropped.
  const Case cases[] = {
      {0, "within the hour"},         {20 * 60'000, "within the hour"},
      {kHour - 1, "within the hour"}, {90 * 60'000, "in 1 hour"},
      {2 * kHour, "in 2 hours"},      {47 * kHour, "in 47 hours"},
      {2 * kDay - 1, "in 47 hours"},  {2 * kDay, "in 2 days"},
      {50 * kHour, "in 2 days"},      {3 * kDay, "in 3 days"},
  };
  for (const auto& c : cases) EXPECT_EQ(sign_in_ends_when(c.left), c.when) << c.left;
}

// The accounts of a real pipelines database, a keychain in memory, a token endpoint on loopback,
// desktop notifications recorded by the engine's test host, and a clock that stands still.
class UpkeepTest : public ::testing::Test {
 protected:
  UpkeepTest()
      : shared(store::make_shared_store(store::PipelinesStore::open(
            store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt))) {
    host->on_notify_desktop = [this](const std::string& title, const std::string& body) {
      std::lock_guard guard(mutex);
      // Recorded before the failure is decided, so a notification that fails still shows up in
      // notes.
      notes.emplace_back(title, body);
      return notification_failure ? core::Status(core::fail(*notification_failure))
                                  : core::Status();
    };
    accounts->store = shared;
    accounts->secrets = keychain;
    accounts->http = std::make_shared<core::HttpClient>(runtime);
    // Sends renewals to the loopback server, so its request list shows exactly which accounts were
    // asked about.
    accounts->token_url = [this](std::string_view provider) {
      return server.url("/token/" + std::string(provider));
    };
    // Only Google has a built-in client here; accounts of other providers must bring their own.
    accounts->builtin = [](std::string_view provider) -> std::optional<auth::OAuthClient> {
      if (provider == "google") return auth::OAuthClient{"builtin-id", "builtin-secret"};
      return std::nullopt;
    };
    // The second argument runs the work on the spot instead of on a thread of its own. Without it
    // a test could read the notes before they were written.
    accounts->notify = auth::account_notification_sender(
        [host = host](const std::string& title, const std::string& body) {
          return host->notify_desktop(title, body);
        },
        [](std::function<void()> work) { work(); });
    accounts->changed = [this](std::vector<Account> list) {
      std::lock_guard guard(mutex);
      changes.push_back(std::move(list));
    };
    upkeep->accounts = accounts;
    upkeep->clock = &clock;
  }

  // A connected Google account of the built-in client, refreshed an hour ago, with a valid
  // sign-in in the keychain.
  Account add(std::string id, std::string provider = "google",
              std::string client_id = "builtin-id") {
    Account a;
    a.id = std::move(id);
    a.provider = std::move(provider);
    a.subject = "sub-" + a.id;
    a.display_name = "Ann";
    a.email = a.id + "@example.com";
    a.client_id = std::move(client_id);
    // Each account is created later than the one before; tests that compare notifications in order
    // expect a pass to follow the order of adding.
    a.created_ms = created++;
    a.updated_ms = 1;
    // An hour is well within the day, so an account sends no renewal request unless a test moves
    // this time back.
    a.last_refreshed_ms = kNowMs - kHour;
    save(a);
    // The access token is good for another hour, so a token request can't be explained by an
    // expired token, only by a forced renewal.
    OAuthCredential c{a.client_id, "old-at", "old-rt", kNowMs + kHour, "", a.email, std::nullopt};
    EXPECT_TRUE(keychain->set(auth::account_secret_entry(a.id), auth::write_oauth_credential(c)));
    return a;
  }
  // ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper, not
  // the calling test.
  void save(const Account& a) { ASSERT_TRUE(auth::save_account(*shared, a)); }
  // The account's sign-in end, in its row and in its credential alike (as a renewal keeps them).
  void set_sign_in_end(Account& a, std::optional<std::uint64_t> end) {
    a.sign_in_expires_ms = end;
    save(a);
    OAuthCredential c{a.client_id, "old-at", "old-rt", kNowMs + kHour, "", a.email, end};
    ASSERT_TRUE(keychain->set(auth::account_secret_entry(a.id), auth::write_oauth_credential(c)));
  }
  Account stored(const std::string& id) {
    auto a = auth::load_account(*accounts, id);
    EXPECT_TRUE(a) << a.error().message;
    return a ? *a : Account{};
  }
  // Registers a client of the user's own. Accounts added with the same client id are then read
  // back with own_client set, although add never sets that field.
  void own_client(std::string_view provider, std::string_view client_id) {
    auto lock = store::lock_open_store(*shared);
    ASSERT_TRUE(lock);
    ASSERT_TRUE((*lock)->db->execute("INSERT OR REPLACE INTO oauth_clients VALUES (?1, ?2, 1)",
                                     provider, client_id));
    // Google's own clients are usable only with their secret.
    ASSERT_TRUE(keychain->set(auth::client_secret_entry(provider), "own-secret"));
  }
  // Members are destroyed in reverse order, so the runtime goes before accounts. The HTTP client
  // uses the runtime as it ends and must therefore be released here, while the runtime still
  // exists.
  ~UpkeepTest() override { accounts->http.reset(); }
  // Blocks until the pass is complete, so the checks after it see its final state.
  void pass() { runtime.block_on(account_upkeep_pass(upkeep)); }
  std::vector<std::pair<std::string, std::string>> notifications() {
    std::lock_guard guard(mutex);
    return notes;
  }
  // Replaces the answer for later token requests; locked because the server's handler reads it
  // while serving a request.
  void answer(unsigned status, std::string body) {
    std::lock_guard guard(mutex);
    reply = HttpReply{status, std::move(body)};
  }
  static std::string reminder(std::string_view email, std::string_view when) {
    return std::string(email) + " stops working " + std::string(when) +
           ". In Talvick, open Pipelines → Accounts and choose Sign in again.";
  }

  // Declared before the store so that it exists when the database is opened in it and is removed
  // only after the store has closed.
  store::testing::TempDir dir;
  std::shared_ptr<store::SharedStore> shared;
  std::shared_ptr<MemorySecretStore> keychain = std::make_shared<MemorySecretStore>();
  std::shared_ptr<engine::TestHost> host = std::make_shared<engine::TestHost>();
  std::shared_ptr<auth::AccountsContext> accounts = std::make_shared<auth::AccountsContext>();
  core::ManualClock clock{kNow};
  std::shared_ptr<UpkeepContext> upkeep = std::make_shared<UpkeepContext>();
  std::uint64_t created = 10;
  // Guards notes, changes and reply, which callbacks and the server's handler may touch while the
  // test thread waits.
  std::mutex mutex;
  std::optional<std::string> notification_failure;
  std::vector<std::pair<std::string, std::string>> notes;
  std::vector<std::vector<Account>> changes;
  // The default renewal succeeds and names no new end for the sign-in, so a test that wants the
  // end to move has to supply its own answer.
  HttpReply reply{200, R"({"access_token":"new-at","expires_in":3600})"};
  LoopbackHttpServer server{[this](const HttpExchange&) {
    std::lock_guard guard(mutex);
    return reply;
  }};
  core::Runtime runtime{2, 1};
};

TEST_F(UpkeepTest, WithNoAccountsAPassDoesNothing) {
  pass();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(notifications().empty());
  EXPECT_TRUE(changes.empty());
}

// Walks the renewal limit of 86,399,999 ms: an age of exactly that is left alone, and one
// millisecond more, a full day, is renewed.
TEST_F(UpkeepTest, RenewsSignInsNotRefreshedForADay) {
  struct Case {
    std::string id;
    std::uint64_t last_refreshed;
    bool renewed;
  };
  const Case cases[] = {
      {"two-hours", kNowMs - 2 * kHour, false},
      {"a-day", kNowMs - 86'399'999, false},
      {"a-day-and-a-ms", kNowMs - 86'400'000, true},
      {"25-hours", kNowMs - 25 * kHour, true},
      {"never", 0, true},
      // A refresh "in the future" was no time ago.
      {"future", kNowMs + kDay, false},
  };
  for (const auto& c : cases) {
    Account a = add(c.id);
    a.last_refreshed_ms = c.last_refreshed;
    // Overwrites the row add has just saved; the credential in the keychain stays as add wrote it.
    save(a);
  }
  pass();

  std::vector<std::string> asked;
  for (const auto& request : server.requests())
    asked.push_back(test::form_fields(request.body).at("refresh_token"));
  // All the accounts share the refresh token "old-rt", so only the number of requests tells
  // anything: "a-day-and-a-ms", "25-hours" and "never" make three.
  EXPECT_EQ(asked.size(), 3u);
  for (const auto& c : cases) {
    const Account after = stored(c.id);
    // The access token was still valid: the renewal was forced.
    EXPECT_EQ(after.last_refreshed_ms, c.renewed ? kNowMs : c.last_refreshed) << c.id;
    EXPECT_FALSE(after.needs_relogin) << c.id;
    auto credential = auth::load_account_credential(*keychain, c.id);
    ASSERT_TRUE(credential && *credential);
    // A renewal has to reach both places, the refresh time in the row and the new access token in
    // the keychain; accounts not due keep their old values in both.
    EXPECT_EQ((*credential)->access_token, c.renewed ? "new-at" : "old-at") << c.id;
  }
  EXPECT_TRUE(notifications().empty());
}

TEST_F(UpkeepTest, ARefusedRenewalLeavesTheAccountNeedingASignInWithTheProvidersMessage) {
  Account a = add("ann");
  a.last_refreshed_ms = kNowMs - 25 * kHour;
  // One day left is inside the three-day window. Only rereading the account after the refusal, and
  // finding it marked, keeps the pass from sending a reminder as well.
  a.sign_in_expires_ms = kNowMs + kDay;  // would be reminded if still connected
  save(a);
  answer(400,
         R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})");
  pass();

  constexpr std::string_view kText =
      "Google ended this sign-in (revoked, expired or the password changed). Sign in again.";
  const Account after = stored("ann");
  EXPECT_TRUE(after.needs_relogin);
  EXPECT_EQ(after.status_message, kText);
  EXPECT_EQ(after.reminded_ms, std::nullopt);
  EXPECT_FALSE(keychain->entries().contains("pipelines-account-ann"));
  // Comparing the whole list also proves that no reminder followed the sign-in notice.
  EXPECT_EQ(notifications(),
            (std::vector<std::pair<std::string, std::string>>{
                {"Sign in to Google again",
                 "ann@example.com: " + std::string(kText) +
                     " Pipelines that use it can't reach Google until you do (Pipelines → "
                     "Accounts)."}}));
  // The account list is announced once, and already carries the mark.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes[0].at(0).needs_relogin);
}

// Covers the variants of the closing message: the testing notice appears only for Google with the
// user's own client, and a provider without a known name becomes "the service".
TEST_F(UpkeepTest, ASignInWhoseTimeIsUpIsClosed) {
  struct Case {
    std::string id;
    std::string provider;
    std::string client;
    std::string title;
    std::string message;
  };
  // Makes "own-id" the registered client, so "own" counts as an own-client account while
  // "builtin", with another client id, doesn't.
  own_client("google", "own-id");
  const Case cases[] = {
      {"builtin", "google", "builtin-id", "Sign in to Google again",
       "Google ended this sign-in after the time it allows."},
      {"own", "google", "own-id", "Sign in to Google again",
       std::string(auth::kGoogleTestingNotice) +
           " Google ended this sign-in after the time it allows."},
      {"asana", "asana", "personal-access-token", "Sign in to Asana again",
       "Asana ended this sign-in after the time it allows."},
      {"odd", "nowhere", "c", "Sign in to the service again",
       "the service ended this sign-in after the time it allows."},
  };
  for (const auto& c : cases) {
    Account a = add(c.id, c.provider, c.client);
    a.sign_in_expires_ms = kNowMs;  // not after now: over
    a.last_refreshed_ms = 0;        // due for renewal too, which no longer happens
    save(a);
  }
  pass();

  // Every account was also due for renewal, so an empty request list shows that expiry is handled
  // first and ends the account's turn.
  EXPECT_TRUE(server.requests().empty());
  const auto shown = notifications();
  ASSERT_EQ(shown.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Account after = stored(c.id);
    EXPECT_TRUE(after.needs_relogin) << c.id;
    EXPECT_EQ(after.status_message, c.message) << c.id;
    EXPECT_EQ(after.updated_ms, kNowMs) << c.id;
    // A closed sign-in gets the sign-in notice only, never a reminder time.
    EXPECT_EQ(after.reminded_ms, std::nullopt) << c.id;
    EXPECT_FALSE(keychain->entries().contains("pipelines-account-" + c.id)) << c.id;
    EXPECT_EQ(shown[i].first, c.title);
    // Cuts the service's name out of the title: "Sign in to " is 11 characters and " again" is 6,
    // 17 together. For "Sign in to Google again", 23 characters long, that leaves the 6 of
    // "Google".
    const std::string service =
        c.provider == "nowhere" ? "the service" : c.title.substr(11, c.title.size() - 17);
    EXPECT_EQ(shown[i].second, c.id + "@example.com: " + c.message +
                                   " Pipelines that use it can't reach " + service +
                                   " until you do (Pipelines → Accounts).");
  }
}

// Exactly three days left is still reminded, and a single millisecond more is not. The cases
// inside the window also check that the wording reaches the notification.
TEST_F(UpkeepTest, RemindsWhenASignInEndsWithinThreeDays) {
  struct Case {
    std::string id;
    std::uint64_t left;
    std::optional<std::string> when;
  };
  const Case cases[] = {
      {"ninety-minutes", 90 * 60'000, "in 1 hour"},
      {"47-hours", 47 * kHour, "in 47 hours"},
      {"50-hours", 50 * kHour, "in 2 days"},
      {"twenty-minutes", 20 * 60'000, "within the hour"},
      {"three-days", 3 * kDay, "in 3 days"},
      {"three-days-and-a-ms", 3 * kDay + 1, std::nullopt},
      {"a-week", 7 * kDay, std::nullopt},
  };
  for (const auto& c : cases) {
    Account a = add(c.id);
    a.sign_in_expires_ms = kNowMs + c.left;
    save(a);
  }
  pass();

  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& c : cases) {
    if (c.when)
      expected.emplace_back("Google sign-in ends soon", reminder(c.id + "@example.com", *c.when));
    // The reminder time is saved only for accounts that were reminded; a stray value on the others
    // would hold back their first real reminder.
    EXPECT_EQ(stored(c.id).reminded_ms,
              c.when ? std::optional<std::uint64_t>(kNowMs) : std::nullopt)
        << c.id;
  }
  EXPECT_EQ(notifications(), expected);
  // The accounts were refreshed an hour ago, so reminding has to work without a renewal.
  EXPECT_TRUE(server.requests().empty());
}

// Uses the same kind of limit as renewal: 86,399,999 ms after the last reminder is too soon,
// 86,400,000 is not. A reminder time in the future counts as no time ago and so holds the next one
// back.
TEST_F(UpkeepTest, RemindsAtMostOnceADay) {
  struct Case {
    std::string id;
    std::optional<std::uint64_t> reminded;
    bool again;
  };
  const Case cases[] = {
      {"never", std::nullopt, true},           {"23-hours", kNowMs - 23 * kHour, false},
      {"a-day", kNowMs - 86'399'999, false},   {"a-day-and-a-ms", kNowMs - 86'400'000, true},
      {"25-hours", kNowMs - 25 * kHour, true}, {"future", kNowMs + kHour, false},
  };
  for (const auto& c : cases) {
    Account a = add(c.id);
    a.sign_in_expires_ms = kNowMs + kDay;
    a.reminded_ms = c.reminded;
    save(a);
  }
  pass();
  // The bodies begin with the email, which is the id followed by "@example.com", so the text
  // before the "@" says who was reminded.
  std::vector<std::string> reminded;
  for (const auto& [title, body] : notifications())
    reminded.push_back(body.substr(0, body.find('@')));
  EXPECT_EQ(reminded, (std::vector<std::string>{"never", "a-day-and-a-ms", "25-hours"}));
  for (const auto& c : cases)
    EXPECT_EQ(stored(c.id).reminded_ms, c.again ? std::optional<std::uint64_t>(kNowMs) : c.reminded)
        << c.id;

  // Another pass right away reminds nobody.
  pass();
  // The first pass stored kNowMs for the three it reminded and the clock hasn't moved, so their
  // last reminder is 0 ms old.
  EXPECT_EQ(notifications().size(), 3u);
}

// Ten days left would bring no reminder by itself. One comes only if the pass renews first and
// then judges the end that the renewal stored.
TEST_F(UpkeepTest, ARenewalThatMovesTheEndIsRemindedWithTheNewEnd) {
  Account a = add("ann");
  a.last_refreshed_ms = kNowMs - 25 * kHour;
  a.sign_in_expires_ms = kNowMs + 10 * kDay;
  save(a);
  // The provider now ends the refresh token in 30 hours.
  answer(200, R"({"access_token":"new-at","refresh_token_expires_in":108000})");
  pass();
  EXPECT_EQ(notifications(),
            (std::vector<std::pair<std::string, std::string>>{
                {"Google sign-in ends soon", reminder("ann@example.com", "in 30 hours")}}));
  EXPECT_EQ(stored("ann").sign_in_expires_ms, kNowMs + 30 * kHour);
}

TEST_F(UpkeepTest, UnknownProvidersAreNamedTheService) {
  Account a = add("odd", "nowhere", "c");
  a.sign_in_expires_ms = kNowMs + kHour;
  save(a);
  pass();
  EXPECT_EQ(notifications(),
            (std::vector<std::pair<std::string, std::string>>{
                {"the service sign-in ends soon", reminder("odd@example.com", "in 1 hour")}}));
}

// The renewal has to present the client the sign-in was made with, so the form must carry the
// registered id and its secret and not "builtin-id".
TEST_F(UpkeepTest, OwnClientAccountsRenewWithTheirOwnClient) {
  own_client("google", "own-id");
  Account a = add("own", "google", "own-id");
  a.last_refreshed_ms = kNowMs - 25 * kHour;
  save(a);
  // Confirms the setup first: if the account weren't recognised as an own-client one, the checks
  // on the form would mean little.
  ASSERT_TRUE(stored("own").own_client);
  pass();
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto form = test::form_fields(seen[0].body);
  EXPECT_EQ(form.at("client_id"), "own-id");
  EXPECT_EQ(form.at("client_secret"), "own-secret");
  EXPECT_EQ(stored("own").last_refreshed_ms, kNowMs);
}

// "marked" is both expired and due for renewal, and "soon" ends within the reminder window. Each
// would cause some action if the mark weren't tested before everything else.
TEST_F(UpkeepTest, AccountsThatAlreadyNeedASignInArePassedOver) {
  Account a = add("marked");
  a.needs_relogin = true;
  a.status_message = "Sign in again.";
  a.last_refreshed_ms = 0;
  a.sign_in_expires_ms = kNowMs - 1;
  save(a);
  Account b = add("soon");
  b.needs_relogin = true;
  b.sign_in_expires_ms = kNowMs + kHour;
  save(b);
  // Taken before the pass, to show that even the expired account's credential stays: removal
  // belongs to the step that marks an account, and that step is skipped.
  const auto before = keychain->entries();
  pass();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(notifications().empty());
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(keychain->entries(), before);
  // Still the 1 that add wrote, so the row wasn't marked a second time.
  EXPECT_EQ(stored("marked").updated_ms, 1u);
  EXPECT_EQ(stored("soon").reminded_ms, std::nullopt);
}

// The reminder time is stored whether or not the notification could be shown, so a desktop that
// can't show any isn't tried again at each hourly pass.
TEST_F(UpkeepTest, AFailedNotificationIsWrittenToStandardErrorAndTheReminderStillSaved) {
  Account a = add("ann");
  a.sign_in_expires_ms = kNowMs + kHour;
  save(a);
  notification_failure = "couldn't show the notification: no server";
  ::testing::internal::CaptureStderr();
  // The notifier runs inline, so its complaint is written while standard error is being captured.
  pass();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said,
            "pipelines: account notification failed: couldn't show the notification: no server\n");
  EXPECT_EQ(stored("ann").reminded_ms, kNowMs);
}

TEST_F(UpkeepTest, APassWhoseListCannotBeReadIsSkipped) {
  add("ann");
  // Done after the account is saved, so from here on it is reading the list that fails, and the
  // pass returns before looking at an account.
  shared->poison();
  pass();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(notifications().empty());
}

TEST_F(UpkeepTest, TheTaskWaitsAMinuteThenPassesEveryHour) {
  Account a = add("ann");
  // Two days and three hours are 51 hours. The end goes into the credential too, because the
  // passes also renew this account and the renewal must keep that end.
  set_sign_in_end(a, kNowMs + 2 * kDay + 3 * kHour);
  std::vector<std::chrono::milliseconds> waits;
  // Replaces the timer so that no real time passes. The lambda captures locals by reference, which
  // holds because block_on returns before they go out of scope.
  upkeep->sleep = [&](std::chrono::milliseconds wait) -> core::asio::awaitable<bool> {
    waits.push_back(wait);
    // Each wait moves the clock on by a day, so each pass reminds again; the fourth ends it.
    clock.advance(static_cast<core::Millis>(kDay));
    // The first three waits return true and allow a pass each; the fourth returns false, and the
    // loop ends without another pass.
    co_return waits.size() < 4;
  };
  runtime.block_on(account_upkeep_task(upkeep));
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{kUpkeepFirstWait, kUpkeepPassWait,
                                                           kUpkeepPassWait, kUpkeepPassWait}));
  // Three passes: a day, two days and three days after the start; the last found the sign-in over.
  const auto shown = notifications();
  // The day added before each pass takes 51 hours down to 27, then to 3, then to 21 hours past the
  // end. That gives two reminders and, at the third pass, the closing notice.
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].second, reminder("ann@example.com", "in 27 hours"));
  EXPECT_EQ(shown[1].second, reminder("ann@example.com", "in 3 hours"));
  EXPECT_EQ(shown[2].first, "Sign in to Google again");
  EXPECT_TRUE(stored("ann").needs_relogin);
}

// Checks the three outcomes of a request: the sender's answer and the sender's error both come
// through unchanged, and a missing sender gives an error of its own.
TEST(AccountRequestTaskTest, HandsTheSenderTheTimeItStarted) {
  core::ManualClock clock{kNow};
  core::Runtime runtime{1, 1};
  std::uint64_t seen_now = 0;
  std::string seen_id;
  // Echoes the path in its answer, so the test can tell that the request arrived and the response
  // came back.
  AccountRequestSender send = [&](std::string id, engine::ApiRequest request,
                                  std::uint64_t now) -> core::asio::awaitable<engine::ApiResult> {
    seen_now = now;
    seen_id = id;
    engine::ApiResponse response;
    response.body = core::Json{{"path", request.path}};
    co_return response;
  };
  engine::ApiRequest request;
  request.path = "https://gmail.googleapis.com/gmail/v1/users/me/profile";
  auto answered = runtime.block_on(account_request_task(send, clock, "a1", request));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->body["path"], request.path);
  EXPECT_EQ(seen_now, kNowMs);
  EXPECT_EQ(seen_id, "a1");

  AccountRequestSender refuse = [](std::string, engine::ApiRequest,
                                   std::uint64_t) -> core::asio::awaitable<engine::ApiResult> {
    co_return std::unexpected(engine::ApiError::plain("GitHub answered HTTP 404", 404));
  };
  auto refused = runtime.block_on(account_request_task(refuse, clock, "a1", request));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), engine::ApiError::plain("GitHub answered HTTP 404", 404));

  // nullptr becomes an empty AccountRequestSender, which the task must notice before calling it.
  auto none = runtime.block_on(account_request_task(nullptr, clock, "a1", request));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, engine::kAccountsNotReady);
}

// Runs the real start-up instead of the fixture, so it covers the callbacks that
// make_accounts_context installs: the notification by way of the engine host and the event by way
// of the app.
TEST(BackgroundTasksTest, TheAccountsServiceReachesTheUserThroughThePipelines) {
  store::testing::TempDir dir;
  auto recorded = std::make_shared<platform::fake::RecordingNotifications>();
  engine::NotificationSettings desktop{recorded};
  test::RecordingApp app;
  auto keychain = std::make_shared<MemorySecretStore>();
  // Before the pipelines, so that it outlives the accounts service they come to hold, whose
  // HTTP client reads the runtime's event loop as it ends.
  core::Runtime runtime{1, 1};
  engine::StartupParts startup;
  startup.data_dir = dir.path();
  startup.keychain = keychain;
  startup.app = &app;
  startup.notifications = &desktop;
  startup.watchdog = engine::ConsoleWatchdog::Skip;
  auto pipelines = engine::start_pipelines(std::move(startup));
  engine::wait_for_history_key(*pipelines);
  ASSERT_TRUE(pipelines->store);

  // Also spawns the upkeep task, whose first wait is a minute long, so no pass is expected to
  // touch the account during this test.
  auto accounts = start_pipelines_background_tasks(
      BackgroundParts{&runtime, pipelines, keychain, &app, &core::system_clock()});
  ASSERT_TRUE(accounts);
  EXPECT_EQ(accounts->store, pipelines->store);
  EXPECT_EQ(accounts->secrets, keychain);

  Account a;
  a.id = "a1";
  a.provider = "google";
  a.subject = "s";
  a.email = "ann@example.com";
  a.client_id = "c";
  ASSERT_TRUE(auth::save_account(*pipelines->store, a));
  // Called directly, because one mark sets off both the notification and the account list event.
  auth::mark_account_needs_relogin(*accounts, a, "It was revoked.", kNowMs);

  // Here the notification isn't sent inline as in the fixture, so it may appear a little after the
  // call returns.
  ASSERT_TRUE(eventually([&] { return !recorded->shown().empty(); }));
  EXPECT_EQ(recorded->shown().front().summary, "Sign in to Google again");

  std::optional<core::Json> payload;
  // Keeps the payload of the last matching event, which is the newest account list.
  for (const auto& event : app.events())
    if (event.name == "pipelines_accounts") payload = event.payload;
  ASSERT_TRUE(payload);
  ASSERT_TRUE(payload->is_array());
  ASSERT_EQ(payload->size(), 1u);
  EXPECT_EQ((*payload)[0]["status"], "needsRelogin");
  EXPECT_EQ((*payload)[0]["statusMessage"], "It was revoked.");
  // Stops the runtime while the pipelines and the accounts service still exist; the upkeep task
  // would otherwise still be waiting on it.
  runtime.shutdown();
}

}  // namespace
}  // namespace talvick::pipelines::service
