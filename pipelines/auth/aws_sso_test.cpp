// IAM Identity Center sign-in against a loopback IAM Identity Center (OIDC and the access portal
// under their real host names, the run's CA): start, wait (pending, slow_down, declined,
// expired), finish, a newer start cancelling a wait, and an older account joining the session.
#include "pipelines/auth/aws_sso.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <mutex>

#include "core/http.h"
#include "core/runtime.h"
#include "core/time.h"
#include "pipelines/auth/aws_accounts.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/aws_peer.h"
#include "tests/support/test_endpoints.h"

namespace talvick::pipelines::auth {
namespace {

using core::Json;
using test::HttpExchange;
using test::HttpReply;

// Checks the sign-in functions first on plain values, then through whole sign-ins answered by a
// scripted service. The fixture stores accounts and secrets in a fresh database and a memory
// keychain, and `serve` answers the HTTP requests from fields that the tests set beforehand. A
// device sign-in runs `start`, `wait`, `finish`; `reuse` stands in for the first two when a stored
// sign-in will do. Tests steer `wait` by filling `token_answers`, then read the saved account and
// credential back. `start` takes the wall clock, while `finish`, `reuse` and the stored expiry
// times count from this fixed moment.
constexpr std::uint64_t kNow = 1'800'000'000'000;
constexpr const char* kPortal = "https://d-1234567890.awsapps.com/start";

TEST(AwsPortal, AddressesAndMessages) {
  const std::string no = "That isn't an AWS access portal address. It looks like https://d-1234567890.awsapps.com/start "
                         "(IAM Identity Center → Settings → AWS access portal URL).";
  // The prefix up to and including the slash has 33 characters, so 267 letters bring the address
  // to 300, the longest accepted length; the case with one more letter is refused.
  const std::string at300 = "https://d-1234567890.awsapps.com/" + std::string(300 - 33, 'a');
  ASSERT_EQ(at300.size(), 300u);
  // Accepted and refused inputs share one table, because the loop compares the cleaned address on
  // success and the sentence on failure. Trailing "/" and "#" go in any mix, so "/start/#/"
  // becomes "/start", but "#/x" stays since it ends in another character. "///" has nothing left
  // after that and is refused, as is a bare "?" with no query behind it.
  const std::pair<std::string, std::string> cases[] = {
      {"  https://d-1234567890.awsapps.com/start/#/ ", kPortal},
      {"https://d-1234567890.awsapps.com/start#/x", "https://d-1234567890.awsapps.com/start#/x"},
      {"http://d-1234567890.awsapps.com/start", no},
      {"HTTPS://d-1234567890.awsapps.com/start", no},
      {"https://portal/start", no},
      {"https://ann@d-1234567890.awsapps.com/start", no},
      {"https://ann:pw@d-1234567890.awsapps.com/start", no},
      {"https://d-1234567890.awsapps.com/start?", no},
      {"https://d-1234567890.awsapps.com/start?a=1", no},
      {"https://d-1234567890.awsapps.com/st art", no},
      {"https://d-1234567890.awsapps.com/st\tart", no},
      {at300, at300},
      {at300 + "a", no},
      {"///", no},
  };
  for (const auto& [text, expected] : cases) {
    auto r = is_aws_portal_url(text);
    EXPECT_EQ(r ? *r : r.error(), expected) << text;
  }
  // Each error is a code, a message and an HTTP status. An empty code passes the message through
  // unchanged, known codes get their own sentence, and status 429 decides for a code that isn't
  // known. What remains is quoted after "IAM Identity Center said:".
  const std::pair<AwsError, std::string> messages[] = {
      {{"", "Couldn't reach AWS: timed out", 0}, "Couldn't reach AWS: timed out"},
      {{"invalid_request", "bad url", 0}, "AWS refused the sign-in: bad url. Check the access portal URL and that IAM Identity Center is in eu-west-1."},
      {{"InvalidClientException", "x", 400}, "AWS no longer accepts Talvick's sign-in registration. Start again."},
      {{"Whatever", "x", 429}, "AWS asked Talvick to slow down. Try again in a minute."},
      {{"invalid_grant", "gone", 400}, "IAM Identity Center said: gone"},
  };
  for (const auto& [error, text] : messages) EXPECT_EQ(sso_error_message(error, "eu-west-1"), text);
  // 24 + 5 gives 29 and 25 + 5 gives 30; 30 + 5 would be 35 and is held at 30.
  for (auto [before, after] : {std::pair{24, 29}, std::pair{25, 30}, std::pair{30, 30}})
    EXPECT_EQ(sso_slow_down_interval(before), static_cast<std::uint64_t>(after));
  EXPECT_EQ(sso_poll_interval(Json::object()), 5u);
  EXPECT_EQ(sso_poll_interval(Json{{"interval", 0}}), 1u);
  EXPECT_EQ(sso_poll_interval(Json{{"interval", 45}}), 30u);
  // A fraction counts as missing and gives the default 5; it is neither rounded nor cut to 2.
  EXPECT_EQ(sso_poll_interval(Json{{"interval", 2.5}}), 5u);
}

// The helpers block until their coroutine has finished, so between calls a test may set the
// scripted answers without the mutex. Once a `wait` runs on another thread, the test has to lock.
class AwsSsoTest : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration, not of this list: `dir` has to come
  // before `shared`, `ca` before `peer`, and both `ca` and `peer` before `scoped`, whose lambda
  // uses them.
  AwsSsoTest()
      : shared(store::make_shared_store(store::PipelinesStore::open(
            store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt))),
        peer(ca),
        scoped([this](core::Endpoints& e) { peer.point(e, ca); }) {
    accounts->store = shared;
    accounts->secrets = keychain;
    accounts->http = std::make_shared<core::HttpClient>(runtime);
    // Shortens the polling pause: an interval of 1 lasts 2 ms instead of a second, and the 6 that
    // follows a slow-down answer lasts 12 ms.
    accounts->aws_sso_limits.interval_unit = std::chrono::milliseconds(2);
    // The address is recorded before the failure is returned, so `opened` counts attempts,
    // including those where the browser is broken.
    accounts->open_url = [this](std::string_view url) -> core::Status {
      std::lock_guard guard(mutex);
      opened.emplace_back(url);
      if (browser_broken) return core::fail("no browser");
      return {};
    };
    peer.set_service([this](const HttpExchange& x, const std::string& host) { return serve(x, host); });
  }
  // `runtime` is declared last and so destroyed first. The client was built on it and is let go
  // here, while the runtime still exists.
  ~AwsSsoTest() override { accounts->http.reset(); }

  // Runs while a test is inside a call or a wait on another thread, so it holds the mutex for the
  // whole answer. A host and path that match no branch give no reply from here.
  std::optional<HttpReply> serve(const HttpExchange& x, const std::string& host) {
    std::lock_guard guard(mutex);
    // Without a "?" `find` gives npos, and `substr` then keeps the whole target.
    const std::string path = x.target.substr(0, x.target.find('?'));
    if (host == "oidc.eu-west-1.amazonaws.com" && path == "/client/register")
      return HttpReply{200, R"({"clientId":"cid","clientSecret":"csecret","clientSecretExpiresAt":1900000000})"};
    // Built anew for each request, so a change to `device` takes effect at the next `start`.
    if (host == "oidc.eu-west-1.amazonaws.com" && path == "/device_authorization")
      return HttpReply{200, device.dump()};
    if (host == "oidc.eu-west-1.amazonaws.com" && path == "/token") {
      ++token_polls;
      // Queued answers are used up one per poll. With an empty queue the sign-in stays pending, so
      // a `wait` with nothing queued goes on until it is cancelled or its code runs out.
      if (!token_answers.empty()) {
        HttpReply r = token_answers.front();
        token_answers.pop_front();
        return r;
      }
      return HttpReply{400, R"({"error":"authorization_pending"})"};
    }
    // Has to stand before the default listing, which matches the same host and path and would
    // otherwise answer first.
    if (host == "portal.sso.eu-west-1.amazonaws.com" && path == "/assignment/accounts" && accounts_answer)
      return *accounts_answer;
    if (host == "portal.sso.eu-west-1.amazonaws.com" && path == "/assignment/accounts")
      return HttpReply{200, R"({"accountList":[{"accountId":"111111111111","accountName":"prod","emailAddress":"ops@example.com"},)"
                            R"({"accountId":"22222222222","accountName":"short id"}]})"};
    // The roles come out of order and one entry has no `roleName`. The tests expect two sorted
    // choices, so this covers both the sorting and the skipping of an incomplete entry.
    if (host == "portal.sso.eu-west-1.amazonaws.com" && path == "/assignment/roles")
      return HttpReply{200, R"({"roleList":[{"roleName":"ReadOnly"},{"roleName":"Admin"},{"nope":1}]})"};
    if (host == "portal.sso.eu-west-1.amazonaws.com" && path == "/federation/credentials")
      return HttpReply{200, R"({"roleCredentials":{"accessKeyId":"ASIAROLE","secretAccessKey":"s","sessionToken":"t","expiration":)" +
                                std::to_string(kNow + 3'600'000) + "}}"};
    return std::nullopt;
  }
  static HttpReply token_ok() {
    return HttpReply{200, R"({"accessToken":"sso-token","refreshToken":"rt","expiresIn":28800,"tokenType":"Bearer"})"};
  }

  core::Result<SsoStart> start(std::optional<std::string> reconnect = std::nullopt) {
    // The code's deadline is read against the wall clock while waiting.
    const auto now = static_cast<std::uint64_t>(core::system_clock().now_ms());
    return runtime.block_on(aws_sso_start(accounts, kPortal, "eu-west-1", std::move(reconnect), now));
  }
  core::Result<std::vector<SsoRoleChoice>> wait() { return runtime.block_on(aws_sso_wait(accounts)); }
  core::Result<Account> finish(std::string id, std::string role) {
    return runtime.block_on(aws_sso_finish(accounts, std::move(id), std::move(role), kNow));
  }

  test::TestCa ca;
  store::testing::TempDir dir;
  std::shared_ptr<store::SharedStore> shared;
  std::shared_ptr<platform::fake::MemorySecretStore> keychain = std::make_shared<platform::fake::MemorySecretStore>();
  std::shared_ptr<AccountsContext> accounts = std::make_shared<AccountsContext>();
  // Guards what `serve` and `open_url` share with the test thread: `device`, the scripted answers,
  // the poll count, and the browser's log and flag.
  std::mutex mutex;
  Json device{{"deviceCode", "dev"}, {"userCode", "ABCD-EFGH"}, {"verificationUri", "https://device.sso.eu-west-1.amazonaws.com/"},
              {"verificationUriComplete", "https://device.sso.eu-west-1.amazonaws.com/?user_code=ABCD-EFGH"},
              {"expiresIn", 600}, {"interval", 1}};
  std::deque<HttpReply> token_answers;
  std::optional<HttpReply> accounts_answer;
  int token_polls = 0;
  std::vector<std::string> opened;
  bool browser_broken = false;
  test::AwsPeer peer;
  test::ScopedEndpoints scoped;
  // Stays the last member, so that it is destroyed before the objects its work may still use.
  core::Runtime runtime{2, 1};
};

TEST_F(AwsSsoTest, StartWaitAndFinish) {
  // A browser that can't be opened still leaves the code to show.
  browser_broken = true;
  auto started = start();
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->user_code, "ABCD-EFGH");
  EXPECT_EQ(started->verification_uri_complete, "https://device.sso.eu-west-1.amazonaws.com/?user_code=ABCD-EFGH");
  EXPECT_EQ(started->open_failure, "no browser");
  EXPECT_EQ(opened.size(), 1u);
  // `start` alone isn't enough: without the tokens that `wait` obtains, `finish` refuses, and a
  // second try gets the same answer.
  EXPECT_EQ(finish("111111111111", "ReadOnly").error().message, "Start the AWS sign-in again.");
  EXPECT_EQ(finish("111111111111", "ReadOnly").error().message, "Start the AWS sign-in again.");

  ASSERT_TRUE(start());
  // Three answers make three polls: pending goes on at the interval of 1, slow_down goes on at 1 +
  // 5 = 6, and the third poll brings the tokens.
  token_answers = {HttpReply{400, R"({"error":"authorization_pending"})"}, HttpReply{400, R"({"error":"slow_down"})"}, token_ok()};
  auto choices = wait();
  ASSERT_TRUE(choices) << choices.error().message;
  EXPECT_EQ(token_polls, 3);
  // The account with an 11-digit id gets no roles; the roles sort by name.
  EXPECT_EQ(sso_choices_json(*choices).dump(),
            R"([{"accountId":"111111111111","accountName":"prod","email":"ops@example.com","roleName":"Admin"},)"
            R"({"accountId":"111111111111","accountName":"prod","email":"ops@example.com","roleName":"ReadOnly"}])");
  // The role is checked against the choices that `wait` returned, so a name outside the listing is
  // refused although the account id is right.
  EXPECT_EQ(finish("111111111111", "Nope").error().message, "Choose one of the roles listed.");

  ASSERT_TRUE(start());
  token_answers = {token_ok()};
  ASSERT_TRUE(wait());
  auto account = finish("111111111111", "ReadOnly");
  ASSERT_TRUE(account) << account.error().message;
  EXPECT_EQ(account->subject, "111111111111/ReadOnly");
  EXPECT_EQ(account->display_name, "prod (ReadOnly)");
  EXPECT_EQ(account->email, "111111111111 · ReadOnly");
  EXPECT_EQ(account->scopes, (std::vector<std::string>{"aws:read", "aws:sso"}));
  auto record = load_aws_credential(*keychain, account->id);
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->oauth.access_token, "sso-token");
  EXPECT_EQ((*record)->start_url, kPortal);
  // The registration answer gives 1900000000 in seconds; the record keeps milliseconds, hence the
  // factor of 1000.
  EXPECT_EQ((*record)->oidc_client_expires_at_ms, 1'900'000'000'000u);
  EXPECT_EQ((*record)->session.size(), 32u);
  // `finish` has also fetched the role's keys, so they are in the cache before anything asks for
  // them.
  EXPECT_TRUE(cached_role_keys(*accounts, account->id));

  // The same role again: the same account, a new session.
  ASSERT_TRUE(start());
  token_answers = {token_ok()};
  ASSERT_TRUE(wait());
  auto again = finish("111111111111", "ReadOnly");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, account->id);
  EXPECT_EQ(again->created_ms, account->created_ms);
}

TEST_F(AwsSsoTest, RefusalsWhileWaiting) {
  // Each answer ends the wait at once instead of being polled again. `invalid_client` has no
  // sentence of its own here, unlike `InvalidClientException`, and its description is quoted. The
  // last case shows that status 200 isn't enough: an empty access token is refused too.
  const std::pair<HttpReply, std::string> cases[] = {
      {HttpReply{400, R"({"error":"access_denied"})"}, "The sign-in was declined in the browser."},
      {HttpReply{400, R"({"error":"expired_token"})"}, "The code expired before it was approved. Start again."},
      {HttpReply{400, R"({"error":"invalid_client","error_description":"gone"})"}, "IAM Identity Center said: gone"},
      {HttpReply{200, R"({"accessToken":""})"}, "AWS didn't hand over a sign-in."},
  };
  for (const auto& [reply, text] : cases) {
    ASSERT_TRUE(start());
    token_answers = {reply};
    auto r = wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, text);
  }
  // Nothing pending, and a code already out of time.
  aws_sso_cancel(*accounts);
  EXPECT_EQ(wait().error().message, "Start the AWS sign-in again.");
  // The deadline is then the moment of the start itself, which has passed when `wait` looks at the
  // clock. The start still succeeds; it is `wait` that reports the end.
  device["expiresIn"] = 0;
  ASSERT_TRUE(start());
  EXPECT_EQ(wait().error().message, "The code expired before it was approved. Start again.");
  // `expiresIn` is still 0, which the start before accepted, so the refusal comes from the changed
  // address: a plain http one isn't passed on to the browser.
  device["verificationUriComplete"] = "http://device.example/";
  EXPECT_EQ(start().error().message, "AWS didn't start the sign-in.");
  // Calls the function directly because the `start` helper fixes the portal and region. The 42
  // characters compared reach just past the first sentence.
  EXPECT_EQ(runtime.block_on(aws_sso_start(accounts, "https://portal/start", "eu-west-1", std::nullopt, kNow)).error().message.substr(0, 42),
            "That isn't an AWS access portal address. I");
  EXPECT_EQ(runtime.block_on(aws_sso_start(accounts, kPortal, "EU", std::nullopt, kNow)).error().message,
            "Choose the region of your IAM Identity Center.");
}

TEST_F(AwsSsoTest, ANewerStartCancelsAWait) {
  ASSERT_TRUE(start());
  // Runs on its own thread because `wait` blocks, and the newer start has to come while it is
  // polling.
  auto first = std::async(std::launch::async, [this] { return wait(); });
  // The first wait polls (pending) until the newer start replaces its sign-in.
  for (int i = 0; i < 500; ++i) {
    {
      // The lock ends with the inner block, before the sleep; held any longer it would keep
      // `serve` from counting the poll this loop looks for.
      std::lock_guard guard(mutex);
      if (token_polls > 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(start());
  auto r = first.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "cancelled");
  // The newer sign-in is the pending one and can still be approved.
  {
    std::lock_guard guard(mutex);
    // Queued after the first wait has returned, so that the old sign-in can't take the answer
    // meant for the new one.
    token_answers = {token_ok()};
  }
  EXPECT_TRUE(wait());
}

TEST_F(AwsSsoTest, AnOlderAccountOfAListedRoleJoinsTheNewSession) {
  // Stores both halves of an account whose sign-in has ended: the account row with `needs_relogin`
  // set, and the credential in the keychain under the entry derived from its id. The token's end,
  // 1, lies far in the past.
  const auto add_old = [&](std::string id, std::string account_id, std::string role) {
    Account a;
    a.id = id;
    a.provider = "aws";
    a.subject = account_id + "/" + role;
    a.display_name = id;
    a.email = account_id + " · " + role;
    a.client_id = "aws-sso";
    a.scopes = {"aws:read", "aws:sso"};
    a.needs_relogin = true;
    a.status_message = "Your AWS sign-in (IAM Identity Center) has ended. Sign in again.";
    a.created_ms = 1;
    EXPECT_TRUE(save_account(*shared, a));
    AwsCredential c;
    c.oauth = {"aws-sso", "old", std::string("old-rt"), 1, "sso:account:access", account_id, std::nullopt};
    c.account_id = account_id;
    c.start_url = kPortal;
    c.sso_region = "eu-west-1";
    c.role_name = role;
    c.session = "old-session";
    EXPECT_TRUE(keychain->set(account_secret_entry(id), write_aws_credential(c)));
  };
  add_old("listed", "111111111111", "Admin");
  // Same portal, region and old session as the account above; the difference that counts is that
  // the new sign-in doesn't list this account and role.
  add_old("unlisted", "333333333333", "Gone");
  ASSERT_TRUE(start());
  token_answers = {token_ok()};
  ASSERT_TRUE(wait());
  // Finishes with ReadOnly, not Admin, so that the changes to "listed" come from joining the
  // session and not from being the chosen role.
  auto account = finish("111111111111", "ReadOnly");
  ASSERT_TRUE(account) << account.error().message;
  const auto session = (*load_aws_credential(*keychain, account->id))->session;
  const auto listed = *load_aws_credential(*keychain, "listed");
  EXPECT_EQ(listed->session, session);
  EXPECT_EQ(listed->oauth.access_token, "sso-token");
  // Joining replaces the tokens and the session but keeps the record's own role; otherwise the
  // account would silently change what it gives access to.
  EXPECT_EQ(listed->role_name, "Admin");
  EXPECT_FALSE(load_account(*accounts, "listed")->needs_relogin);
  EXPECT_EQ((*load_aws_credential(*keychain, "unlisted"))->session, "old-session");
  EXPECT_TRUE(load_account(*accounts, "unlisted")->needs_relogin);
}

// A stored IAM Identity Center account of the portal; its token ends at `expires`.
class AwsSsoReuseTest : public AwsSsoTest {
 protected:
  // The id also serves as the role name and the end of the subject, so "ReadOnly" and "Admin"
  // match roles of the service's listing, while an id such as "ended" doesn't.
  void add_stored(std::string id, std::string region, std::uint64_t expires, std::string session = "s1",
                  bool needs_relogin = false) {
    Account a;
    a.id = id;
    a.provider = "aws";
    a.subject = "111111111111/" + id;
    a.display_name = id;
    a.email = "111111111111 · " + id;
    a.client_id = "aws-sso";
    a.scopes = {"aws:read", "aws:sso"};
    a.needs_relogin = needs_relogin;
    a.created_ms = ++created;
    EXPECT_TRUE(save_account(*shared, a));
    AwsCredential c;
    c.oauth = {"aws-sso", "stored-token", std::string("stored-rt"), expires, "sso:account:access", "111111111111",
               std::nullopt};
    c.account_id = "111111111111";
    c.start_url = kPortal;
    c.sso_region = region;
    c.oidc_client_id = "cid";
    c.oidc_client_secret = "csecret";
    c.role_name = id;
    c.session = std::move(session);
    EXPECT_TRUE(keychain->set(account_secret_entry(id), write_aws_credential(c)));
  }
  // Three outcomes: an error for a refused address or a failed listing, an empty optional when the
  // browser is needed, or the choices of a new pending sign-in.
  core::Result<std::optional<std::vector<SsoRoleChoice>>> reuse(std::string url, std::string region = "eu-west-1") {
    return runtime.block_on(aws_sso_reuse(accounts, std::move(url), std::move(region), kNow));
  }
  int created = 0;
};

TEST_F(AwsSsoReuseTest, SessionsAndReuseWithoutTheBrowser) {
  EXPECT_EQ(sso_sessions_json(aws_sso_sessions(*accounts)).dump(), "[]");
  EXPECT_EQ(reuse(kPortal).value(), std::nullopt);

  // Its token still has an hour to run, so it is the `needs_relogin` flag alone that rules it out.
  add_stored("ended", "eu-west-1", kNow + 3'600'000, "s0", true);
  EXPECT_EQ(reuse(kPortal).value(), std::nullopt) << "an account to sign in again is not used";
  // One millisecond more than a minute is left, the shortest remainder still used without renewal;
  // the next test takes exactly 60,000 ms and is renewed.
  add_stored("ReadOnly", "eu-west-1", kNow + 60'001);
  add_stored("Admin", "eu-west-1", kNow + 60'001);
  add_stored("Other", "us-east-1", kNow + 60'001, "s2");
  // Three usable accounts give two entries, because the two of eu-west-1 share portal and region.
  EXPECT_EQ(sso_sessions_json(aws_sso_sessions(*accounts)).dump(),
            R"([{"startUrl":"https://d-1234567890.awsapps.com/start","region":"eu-west-1"},)"
            R"({"startUrl":"https://d-1234567890.awsapps.com/start","region":"us-east-1"}])");
  EXPECT_EQ(reuse(kPortal, "EU-WEST-1").value(), std::nullopt) << "the region is compared as typed";
  EXPECT_EQ(reuse("https://portal/start").error().message.substr(0, 40), "That isn't an AWS access portal address.");

  // A device sign-in that waits is replaced; the reused one is approved from the start.
  ASSERT_TRUE(start());
  // The trailing slash is removed before the address is compared with the stored one, so the
  // stored account is still found.
  auto choices = reuse(std::string(kPortal) + "/");
  ASSERT_TRUE(choices && *choices) << (choices ? "null" : choices.error().message);
  EXPECT_EQ((*choices)->size(), 2u);
  EXPECT_EQ(token_polls, 0) << "a token valid for more than a minute is used as it is";
  // The device code had 600 s to run, so this answer shows that the reused sign-in has taken its
  // place. It has no code to be approved.
  EXPECT_EQ(wait().error().message, "The code expired before it was approved. Start again.");
  ASSERT_TRUE(reuse(kPortal).value());
  // No `wait` comes before this `finish`, since `reuse` has already put the tokens and choices in
  // place.
  auto account = finish("111111111111", "Admin");
  ASSERT_TRUE(account) << account.error().message;
  // The account keeps the stored session; a device sign-in would have given it a new one.
  EXPECT_EQ((*load_aws_credential(*keychain, account->id))->session, "s1");
  EXPECT_EQ((*load_aws_credential(*keychain, account->id))->oauth.access_token, "stored-token");
}

TEST_F(AwsSsoReuseTest, RenewalAndEndedSessions) {
  add_stored("ReadOnly", "eu-west-1", kNow + 60'000, "");
  token_answers = {token_ok()};
  auto choices = reuse(kPortal);
  ASSERT_TRUE(choices && *choices);
  EXPECT_EQ(token_polls, 1) << "a token that ends within the minute is renewed";
  const auto record = *load_aws_credential(*keychain, "ReadOnly");
  EXPECT_EQ(record->oauth.access_token, "sso-token");
  EXPECT_EQ(record->session.size(), 32u) << "a record without a session gets one";
  auto account = finish("111111111111", "Admin");
  ASSERT_TRUE(account);
  // The new account shares the session of the record it was made from, which is why the 401
  // further down ends both.
  EXPECT_EQ((*load_aws_credential(*keychain, account->id))->session, record->session);

  // A listing refused with 403 fails with the service's sentence; one refused with 401 ends it.
  accounts_answer = HttpReply{403, R"({"__type":"ForbiddenException","message":"no"})"};
  EXPECT_EQ(reuse(kPortal).error().message.substr(0, 25), "IAM Identity Center said:");
  accounts_answer = HttpReply{401, R"({"__type":"UnauthorizedException","message":"Session token not found or invalid"})"};
  // An ended session is no error but an empty result, so the caller can go on to the browser
  // sign-in.
  EXPECT_EQ(reuse(kPortal).value(), std::nullopt);
  EXPECT_TRUE(load_account(*accounts, "ReadOnly")->needs_relogin);
  EXPECT_TRUE(load_account(*accounts, account->id)->needs_relogin) << "every account of the session ends";

  // A renewal answered invalid_grant ends the session too.
  accounts_answer.reset();
  // No time is left at `kNow`, so a renewal is due. The earlier accounts are marked for a new
  // sign-in, which leaves this one as the only candidate.
  add_stored("Late", "eu-west-1", kNow, "s9");
  token_answers = {HttpReply{400, R"({"error":"invalid_grant"})"}};
  EXPECT_EQ(reuse(kPortal).value(), std::nullopt);
  EXPECT_TRUE(load_account(*accounts, "Late")->needs_relogin);
  // The tokens are cleared in the keychain as well as the account being marked, so the ended token
  // can't be picked up from the record later.
  EXPECT_TRUE((*load_aws_credential(*keychain, "Late"))->oauth.access_token.empty());
}

}  // namespace
}  // namespace talvick::pipelines::auth
