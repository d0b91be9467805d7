/*
 * Runs account requests, checks and removals end to end against a loopback TLS server that answers
 * under the AWS host names. Each test adds accounts straight to the store and the in-memory
 * keychain, queues the replies that should differ from the defaults, and then looks at three
 * things: the result, the requests the server saw, and what is left in store and keychain.
 * Signatures are judged by a Python script outside the code under test. The handler runs beside
 * the test, so replies, counts and notes share one mutex.
 */
#include "pipelines/auth/aws_requests.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/http.h"
#include "core/json.h"
#include "core/runtime.h"
#include "pipelines/auth/aws_accounts.h"
#include "pipelines/auth/check.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/removal.h"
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

// Passed in as the current time, so signatures and expiries don't depend on the real clock.
constexpr std::uint64_t kNow = 1'800'000'000'000;
constexpr const char* kLogs = "https://logs.eu-west-1.amazonaws.com/";
constexpr const char* kLambda = "https://lambda.eu-west-1.amazonaws.com/2015-03-31/functions/";
// Used twice: given to the TLS server, and mapped to its port in the endpoints. A service missing
// here has neither.
const std::vector<std::string> kHosts = {"sts.us-east-1.amazonaws.com", "logs.eu-west-1.amazonaws.com",
                                         "lambda.eu-west-1.amazonaws.com", "portal.sso.eu-west-1.amazonaws.com",
                                         "oidc.eu-west-1.amazonaws.com"};

// One loopback TLS server plays STS, CloudWatch Logs, Lambda and IAM Identity Center under their
// own host names; it records what it got, and botocore checks the signatures afterwards.
class AwsRequestsTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, not as listed here: the CA, the directory
  // and the store exist before the server, and the server before its port is read.
  AwsRequestsTest()
      : shared(store::make_shared_store(store::PipelinesStore::open(
            store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt))),
        server(ca, [this](const HttpExchange& x) { return handle(x); }, kHosts),
        scoped([this](core::Endpoints& e) {
          e.test.extra_ca_pem = ca.ca_pem();
          for (const auto& host : kHosts) e.test.loopback_ports[host] = server.port();
        }) {
    accounts->store = shared;
    accounts->secrets = keychain;
    accounts->http = std::make_shared<core::HttpClient>(runtime);
    // Kept under the mutex because a note may come from a thread of the runtime.
    accounts->notify = [this](std::string title, std::string body) {
      std::lock_guard guard(mutex);
      notes.emplace_back(std::move(title), std::move(body));
    };
  }
  // The runtime is declared last and so destroyed first; the HTTP client made from it is let go
  // before that.
  ~AwsRequestsTest() override { accounts->http.reset(); }

  // Counts the call, then answers with the next queued reply for its address, or with a default.
  // The key is host and path without the query, such as
  // "portal.sso.eu-west-1.amazonaws.com/federation/credentials".
  HttpReply handle(const HttpExchange& x) {
    std::lock_guard guard(mutex);
    const std::string host = x.header("host");
    const std::string path = x.target.substr(0, x.target.find('?'));
    const std::string key = host + path;
    ++calls[key];
    // Replies are used up in the order they were queued. An emptied queue falls through to the
    // defaults, which is how a repeated call succeeds after one queued failure.
    if (auto it = queued.find(key); it != queued.end() && !it->second.empty()) {
      HttpReply r = it->second.front();
      it->second.erase(it->second.begin());
      return r;
    }
    // The role keys last an hour past kNow, so within a test they don't run out by the clock;
    // expiry has to come from a queued reply.
    if (path == "/federation/credentials")
      return HttpReply{200, R"({"roleCredentials":{"accessKeyId":"ASIAROLE","secretAccessKey":"role-secret",)"
                            R"("sessionToken":"role-session","expiration":)" +
                                std::to_string(kNow + 3'600'000) + "}}"};
    // Both tokens differ from those add_sso stores, so a renewed record can be told from an old
    // one. 28800 seconds become kNow + 28'800'000 ms.
    if (path == "/token")
      return HttpReply{200, R"({"accessToken":"renewed-sso","refreshToken":"rt-2","expiresIn":28800})"};
    if (host.starts_with("sts."))
      return HttpReply{200, R"({"GetCallerIdentityResponse":{"GetCallerIdentityResult":)"
                            R"({"Account":"123456789012","Arn":"arn:aws:iam::123456789012:user/ann"}}})"};
    // Names the address that was reached, so a test can see its call arrived at the right host.
    // Paths without a default of their own, such as /logout, end here too.
    return HttpReply{200, R"({"events":[],"seen":")" + key + "\"}"};
  }
  void queue(const std::string& key, HttpReply r) {
    std::lock_guard guard(mutex);
    queued[key].push_back(std::move(r));
  }
  // An address that was never called gives 0.
  int count(const std::string& key) {
    std::lock_guard guard(mutex);
    return calls[key];
  }

  // Writes both halves of an account, the row in the store and the record in the keychain, without
  // going through a sign-in. The subject is made from the id, so no two accounts share one.
  Account add(std::string id, std::string kind, const AwsCredential& credential) {
    Account a;
    a.id = std::move(id);
    a.provider = "aws";
    a.subject = "arn:aws:iam::123456789012:user/" + a.id;
    a.display_name = "ann-" + a.id;
    a.email = "123456789012 · access key";
    a.client_id = std::move(kind);
    a.scopes = {"aws:read"};
    a.created_ms = 1000;
    a.updated_ms = 1000;
    EXPECT_TRUE(save_account(*shared, a));
    EXPECT_TRUE(keychain->set(account_secret_entry(a.id), write_aws_credential(credential)));
    return a;
  }
  // The id is worked into the pair: "k1" gives "AKIAk1" and "secret/k1+key". The signature tests
  // repeat these strings, so they change together.
  Account add_keys(std::string id) {
    AwsCredential c;
    c.oauth = {"aws-keys", "", std::nullopt, UINT64_MAX, "default", "123456789012", std::nullopt};
    c.account_id = "123456789012";
    c.access_key_id = "AKIA" + id;
    c.secret_access_key = "secret/" + id + "+key";
    return add(std::move(id), "aws-keys", c);
  }
  // The token is good for another hour unless a test says otherwise. Accounts given the same
  // non-empty session share a sign-in; an empty one stands alone.
  Account add_sso(std::string id, std::string session, std::uint64_t token_expires = kNow + 3'600'000) {
    AwsCredential c;
    c.oauth = {"aws-sso", "sso-token", std::string("rt-1"), token_expires, "sso:account:access", std::nullopt,
               std::nullopt};
    c.account_id = "210987654321";
    c.sso_region = "eu-west-1";
    c.start_url = "https://d-1234567890.awsapps.com/start";
    c.oidc_client_id = "client";
    c.oidc_client_secret = "client-secret";
    c.role_name = "ReadOnly";
    c.session = std::move(session);
    return add(std::move(id), "aws-sso", c);
  }

  // Enters through send_account_request, so the account is loaded and its mark checked as for any
  // step, and waits for the answer.
  engine::ApiResult send(const std::string& id, engine::ApiRequest request) {
    return runtime.block_on(send_account_request(accounts, id, std::move(request), kNow));
  }
  // The header names are in mixed case, and the content type isn't the JSON default, so the test
  // also shows that a step's own type is kept.
  static engine::ApiRequest logs_call(std::string target = "Logs_20140328.FilterLogEvents") {
    engine::ApiRequest r;
    r.path = kLogs;
    r.method = "POST";
    r.headers = {{"X-Amz-Target", std::move(target)}, {"Content-Type", "application/x-amz-json-1.1"}};
    r.body = engine::JsonBody{core::Json{{"logGroupName", "/app"}, {"limit", 5}}};
    return r;
  }
  // An account that can't be loaded comes back as an empty one, so a field check alone doesn't
  // prove that it exists.
  Account stored(const std::string& id) {
    auto a = load_account(*accounts, id);
    return a ? *a : Account{};
  }
  // False for a missing entry and also for a keychain that can't be read; the keychain has to be
  // working when this is asked.
  bool has_secret(const std::string& id) {
    auto v = keychain->get(account_secret_entry(id));
    return v && *v;
  }

  // botocore's verdict on every request the server saw on `host`, signed with the given keys.
  std::vector<std::string> botocore_verdicts(const std::string& host, const std::string& key_id,
                                             const std::string& secret, const std::string& token = "") {
    // Hands the requests as they arrived, headers and body included, to the script, so the check
    // covers what was really sent and not what the signer meant to send.
    core::Json list = core::Json::array();
    for (const auto& x : server.requests()) {
      // Covers every request to the host since the test began, so the number of verdicts grows
      // with each call.
      if (x.header("host") != host) continue;
      core::Json headers = core::Json::object();
      for (const auto& [n, v] : x.headers) headers[n] = v;
      list.push_back({{"method", x.method}, {"url", "https://" + host + x.target}, {"headers", headers},
                      {"body", x.body}, {"accessKeyId", key_id}, {"secretAccessKey", secret},
                      {"sessionToken", token}});
    }
    const std::string file = dir.path().string() + "/seen.json";
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the script opens it.
    std::ofstream(file) << list.dump();
    const std::string command = "/usr/bin/python3 " + std::string(TALVICK_SOURCE_DIR) +
                                "/pipelines/auth/testdata/sigv4_check.py " + file;
    std::vector<std::string> verdicts;
    FILE* pipe = popen(command.c_str(), "r");
    // An empty list fails the tests, because each of them expects a certain number of verdicts.
    if (!pipe) return verdicts;
    char line[8192];
    // One verdict a line, in the order of the requests. The line break goes so that a good one
    // equals "ok" exactly.
    while (fgets(line, sizeof line, pipe)) {
      std::string text(line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      verdicts.push_back(text);
    }
    pclose(pipe);
    return verdicts;
  }

  // The order of these members matters: the constructor relies on it for the server and its port,
  // the destructor for the runtime.
  test::TestCa ca;
  store::testing::TempDir dir;
  std::shared_ptr<store::SharedStore> shared;
  std::shared_ptr<MemorySecretStore> keychain = std::make_shared<MemorySecretStore>();
  std::shared_ptr<AccountsContext> accounts = std::make_shared<AccountsContext>();
  // Guards queued, calls and notes, which the server's handler, the notifier and the test all
  // touch.
  std::mutex mutex;
  std::map<std::string, std::vector<HttpReply>> queued;
  std::map<std::string, int> calls;
  std::vector<std::pair<std::string, std::string>> notes;
  LoopbackTlsServer server;
  test::ScopedEndpoints scoped;
  core::Runtime runtime{2, 1};
};

// One JSON, one query and one form request, each to its own host, so that every way of building a
// request has its signature checked.
TEST_F(AwsRequestsTest, AccessKeyRequestsAreSignedAsBotocoreSignsThem) {
  add_keys("k1");
  auto json = send("k1", logs_call());
  ASSERT_TRUE(json) << json.error().message;
  EXPECT_EQ(json->status, 200);
  EXPECT_EQ(json->body["seen"], "logs.eu-west-1.amazonaws.com/");

  engine::ApiRequest get;
  get.path = kLambda;
  get.query = {{"MaxItems", "10"}, {"Marker", "a b/c"}, {"FunctionVersion", "ALL"}};
  ASSERT_TRUE(send("k1", get));

  engine::ApiRequest form;
  form.path = "https://sts.us-east-1.amazonaws.com/";
  form.method = "POST";
  // No content type is given here, so the form default has to be filled in.
  form.body = engine::FormBody{{{"Action", "GetCallerIdentity"}, {"Version", "2011-06-15"}}};
  ASSERT_TRUE(send("k1", form));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("content-type"), "application/x-amz-json-1.1");
  // The keys come out sorted, whatever order the step wrote them in. What counts is that this same
  // text was signed.
  EXPECT_EQ(requests[0].body, R"({"limit":5,"logGroupName":"/app"})");
  // A pasted pair has no session token, and the header must then be absent or empty.
  EXPECT_EQ(requests[0].header("x-amz-security-token"), "");
  // The query keeps the step's order on the wire, with the space as %20 and the slash as %2F.
  // SigV4 sorts the parameters for the signature, so this order also tests that sorting.
  EXPECT_EQ(requests[1].target, "/2015-03-31/functions/?MaxItems=10&Marker=a%20b%2Fc&FunctionVersion=ALL");
  EXPECT_EQ(requests[2].header("content-type"), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(requests[2].body, "Action=GetCallerIdentity&Version=2011-06-15");
  for (const auto& host : {"logs.eu-west-1.amazonaws.com", "lambda.eu-west-1.amazonaws.com",
                           "sts.us-east-1.amazonaws.com"}) {
    const auto verdicts = botocore_verdicts(host, "AKIAk1", "secret/k1+key");
    ASSERT_EQ(verdicts.size(), 1u) << host;
    EXPECT_EQ(verdicts[0], "ok") << host;
  }
}

TEST_F(AwsRequestsTest, RoleKeysAreFetchedOnceCachedAndRenewedWhenAwsSaysTheyExpired) {
  add_sso("s1", "sess");
  ASSERT_TRUE(send("s1", logs_call()));
  ASSERT_TRUE(send("s1", logs_call()));
  // Two calls but one fetch: the second took the role keys from the cache.
  EXPECT_EQ(count("portal.sso.eu-west-1.amazonaws.com/federation/credentials"), 1);
  const auto portal = server.requests().front();
  EXPECT_EQ(portal.target, "/federation/credentials?account_id=210987654321&role_name=ReadOnly");
  EXPECT_EQ(portal.header("x-amz-sso_bearer_token"), "sso-token");
  // Role keys are only valid together with their session token, so the script gets all three.
  const auto verdicts = botocore_verdicts("logs.eu-west-1.amazonaws.com", "ASIAROLE", "role-secret", "role-session");
  ASSERT_EQ(verdicts.size(), 2u);
  EXPECT_EQ(verdicts[0], "ok");
  EXPECT_EQ(verdicts[1], "ok");

  // Expired role keys: fresh ones once, then the call again.
  queue("logs.eu-west-1.amazonaws.com/",
        HttpReply{400, R"({"__type":"ExpiredTokenException","message":"The security token included in the request is expired"})"});
  // The first attempt uses up the queued expiry, and the repeat gets the default success.
  ASSERT_TRUE(send("s1", logs_call()));
  EXPECT_EQ(count("portal.sso.eu-west-1.amazonaws.com/federation/credentials"), 2);
  // A second expiry is worded, not repeated.
  for (int i = 0; i < 2; ++i)
    queue("logs.eu-west-1.amazonaws.com/", HttpReply{400, R"({"__type":"ExpiredTokenException","message":"expired"})"});
  // Both attempts meet an expiry here. The message is just "expired", so it is the code that
  // triggers the repeat.
  auto twice = send("s1", logs_call());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "expired");
  EXPECT_EQ(twice.error().body, core::Json({{"code", "ExpiredTokenException"}}));
  EXPECT_EQ(count("portal.sso.eu-west-1.amazonaws.com/federation/credentials"), 3);
  // One call each for the first two sends, then two each for the two that were repeated: 1 + 1 + 2
  // + 2.
  EXPECT_EQ(count("logs.eu-west-1.amazonaws.com/"), 6);
  // Expired role keys don't mean the sign-in is over, so the account must stay usable.
  EXPECT_FALSE(stored("s1").needs_relogin);
}

// Each row is one refusal by the logs service, with the message, status and wait it should turn
// into and whether the keys survive it.
TEST_F(AwsRequestsTest, RefusalsAreWordedAndOnlyARefusedKeyIsDropped) {
  struct Case {
    const char* name;
    const char* kind;
    HttpReply reply;
    std::string message;
    // The expected status, which can differ from the reply's: a denial sent as 400 becomes 403,
    // and throttling sent as 400 becomes 429.
    std::uint16_t status;
    bool kept;
    std::uint64_t wait_ms = 0;
    // Left empty, STS gives its default answer and so confirms the key.
    std::optional<HttpReply> sts = std::nullopt;  // STS's word on the key, when asked
  };
  // The same reply serves for the service and for STS: alone it leaves the key in place, from both
  // it costs the account its key.
  const HttpReply refused_token{403,
                                "<ErrorResponse><Error><Code>InvalidClientTokenId</Code><Message>The security token "
                                "included in the request is invalid.</Message></Error></ErrorResponse>",
                                "text/xml"};
  const std::string denied_sso =
      "AWS didn't allow logs:FilterLogEvents for the role Talvick signed in with. Add it to its policy "
      "(Pipelines → Accounts → AWS shows the read-only policy Talvick needs).";
  // The first row's message contains the account's name, which comes from its position, so new
  // rows belong after it. In the throttled rows the wait stays 30'000 ms even where the service
  // asked for 7 seconds.
  const Case cases[] = {
      {"denied", "aws-keys", HttpReply{400, R"({"__type":"AccessDeniedException","message":"no"})"},
       "AWS didn't allow logs:FilterLogEvents for the IAM user ann-a. Add it to its policy (Pipelines "
       "→ Accounts → AWS shows the read-only policy Talvick needs).",
       403, true},
      {"denied sso", "aws-sso", HttpReply{403, "", "text/plain"}, denied_sso, 403, true},
      {"refused key", "aws-keys", refused_token, std::string(kAwsKeyRefused), 403, false, 0, refused_token},
      // STS still takes the key: the region isn't enabled for the account, the key stays.
      {"region not enabled", "aws-keys", refused_token,
       "AWS accepts this key, but eu-west-1 refused it. Is the region enabled for this account?", 403, true},
      // STS can't be asked: the refusal as it came, the key stays.
      {"STS unreachable", "aws-keys", refused_token, "The security token included in the request is invalid.", 403,
       true, 0, HttpReply{503, "", "text/plain"}},
      {"refused token sso", "aws-sso", HttpReply{403, R"({"__type":"UnrecognizedClientException","message":"bad"})"},
       "bad", 403, true},
      {"signature", "aws-keys",
       HttpReply{403,
                 "<ErrorResponse><Error><Code>SignatureDoesNotMatch</Code><Message>The request signature "
                 "we calculated does not match.</Message></Error></ErrorResponse>",
                 "text/xml"},
       "The request signature we calculated does not match. (is this computer's clock right?)", 403, true},
      {"signature sso", "aws-sso",
       HttpReply{403, R"({"__type":"InvalidSignatureException","message":"Signature expired: 2026 is now earlier"})"},
       "Signature expired: 2026 is now earlier (is this computer's clock right?)", 403, true},
      {"throttled", "aws-keys",
       HttpReply{400, R"({"__type":"ThrottlingException","message":"Rate exceeded"})", "application/json",
                 {{"Retry-After", "7"}}},
       "Rate exceeded (retry after 7 s)", 429, true, 30'000},
      {"429", "aws-keys", HttpReply{429, R"({"__type":"SomethingElse","message":"slow"})"}, "slow", 429, true, 30'000},
      {"throttled date", "aws-keys",
       HttpReply{400, R"({"__type":"Throttling","message":"Rate exceeded"})", "application/json",
                 {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}},
       "Rate exceeded", 429, true, 30'000},
      {"server", "aws-keys", HttpReply{503, "", "text/plain"}, "AWS answered HTTP 503", 503, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets an account of its own, "a", "b" and so on, so a key dropped in one row can't
    // affect the next.
    const std::string id = std::string(1, static_cast<char>('a' + n++));
    // The empty session keeps the sign-in accounts of different rows apart.
    if (std::string(c.kind) == "aws-keys") add_keys(id); else add_sso(id, "");
    queue("logs.eu-west-1.amazonaws.com/", c.reply);
    // Queued only for rows in which STS is asked; a reply left over would answer a later row.
    if (c.sts) queue("sts.us-east-1.amazonaws.com/", *c.sts);
    auto result = send(id, logs_call());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().status, c.status);
    EXPECT_EQ(result.error().wait_ms, c.wait_ms);
    // Only a refusal with a wait is of the Wait kind, so the two are tested as a pair.
    EXPECT_EQ(result.error().kind, c.wait_ms ? engine::ApiErrorKind::Wait : engine::ApiErrorKind::Plain);
    EXPECT_EQ(has_secret(id), c.kept);
    // Losing the key and being marked go together: no row may show one without the other.
    EXPECT_EQ(stored(id).needs_relogin, !c.kept);
  }
  std::lock_guard guard(mutex);
  // Of all the rows only the refused key notifies the user; a denial, a throttle or a clock
  // problem stays with the step.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, "Sign in to AWS again");
}

// Each case fails before anything is sent, which the last line proves for all of them at once.
TEST_F(AwsRequestsTest, RequestsThatNeverLeave) {
  add_keys("k");
  engine::ApiRequest off;
  off.path = "https://s3.eu-west-1.amazonaws.com/bucket";
  auto refused = send("k", off);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "https://s3.eu-west-1.amazonaws.com/bucket isn't an AWS address Talvick reads.");
  engine::ApiRequest files = logs_call();
  // The address and headers are good here, so the body alone is the reason for the refusal.
  files.body = engine::MultipartBody{{{"f", "x", std::string("a.txt"), std::nullopt}}};
  auto multipart = send("k", files);
  ASSERT_FALSE(multipart);
  EXPECT_EQ(multipart.error().message, "AWS calls don't send files.");

  // A missing record marks the account; a marked account fails at once.
  Account gone = add_keys("gone");
  // Takes away only the secret; the account's row is still in the store.
  ASSERT_TRUE(keychain->remove(account_secret_entry("gone")));
  auto missing = send("gone", logs_call());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Its AWS sign-in is missing from the keyring.");
  EXPECT_TRUE(stored("gone").needs_relogin);
  auto marked = send("gone", logs_call());
  ASSERT_FALSE(marked);
  // The message differs from the first one because the mark is now found before the keychain is
  // asked.
  EXPECT_EQ(marked.error().message, "ann-gone needs you to sign in again (Pipelines → Accounts).");

  // A keychain that can't be read changes nothing.
  keychain->set_state(platform::fake::Keychain::Failing);
  auto locked = send("k", logs_call());
  // Put back before the checks below, since has_secret would report a failing keychain as a
  // missing entry.
  keychain->set_state(platform::fake::Keychain::Working);
  ASSERT_FALSE(locked);
  EXPECT_FALSE(stored("k").needs_relogin);
  EXPECT_TRUE(has_secret("k"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AwsRequestsTest, TheCheckAsksStsAndARefusedKeyNeedsANewOne) {
  add_keys("k");
  auto checked = runtime.block_on(check_account(accounts, "k", kNow));
  // With no reply queued, STS answers with the default identity and the check passes.
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ(checked->last_refreshed_ms, kNow);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, "Action=GetCallerIdentity&Version=2011-06-15");
  // STS answers in XML unless it is asked for JSON.
  EXPECT_EQ(server.requests()[0].header("accept"), "application/json");
  // Asked while this is the only STS request; the checks below would add verdicts of their own.
  EXPECT_EQ(botocore_verdicts("sts.us-east-1.amazonaws.com", "AKIAk", "secret/k+key"),
            std::vector<std::string>{"ok"});

  // A signature mismatch keeps the key; a refused key does not.
  queue("sts.us-east-1.amazonaws.com/",
        HttpReply{403, "<ErrorResponse><Error><Code>SignatureDoesNotMatch</Code><Message>m</Message></Error></ErrorResponse>", "text/xml"});
  EXPECT_FALSE(runtime.block_on(check_account(accounts, "k", kNow)));
  // A mismatch may come from the signing or the clock, so it proves nothing against the key.
  EXPECT_TRUE(has_secret("k"));
  queue("sts.us-east-1.amazonaws.com/",
        HttpReply{403, "<ErrorResponse><Error><Code>InvalidClientTokenId</Code><Message>m</Message></Error></ErrorResponse>", "text/xml"});
  auto refused = runtime.block_on(check_account(accounts, "k", kNow));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kAwsKeyRefused);
  EXPECT_FALSE(has_secret("k"));
  EXPECT_TRUE(stored("k").needs_relogin);
}

TEST_F(AwsRequestsTest, TheCheckOfASignInRenewsItsTokenForTheWholeSession) {
  add_sso("s1", "sess");
  add_sso("s2", "sess");
  auto checked = runtime.block_on(check_account(accounts, "s1", kNow));
  ASSERT_TRUE(checked) << checked.error().message;
  // The token had an hour left, so this call shows that a check renews it regardless.
  EXPECT_EQ(count("oidc.eu-west-1.amazonaws.com/token"), 1);
  const auto token_call = server.requests().front();
  // Compared as parsed JSON, so the order of the fields doesn't matter.
  EXPECT_EQ(core::Json::parse(token_call.body),
            core::Json::parse(R"({"clientId":"client","clientSecret":"client-secret","grantType":"refresh_token","refreshToken":"rt-1"})"));
  // Only s1 was checked, yet s2 must hold the new tokens too: the old refresh token may no longer
  // work once it has been used.
  for (const char* id : {"s1", "s2"}) {
    auto record = load_aws_credential(*keychain, id);
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->oauth.access_token, "renewed-sso");
    EXPECT_EQ((*record)->oauth.refresh_token, "rt-2");
    EXPECT_EQ((*record)->oauth.expires_at_ms, kNow + 28'800'000);
  }
  // The last request carries the role's session token, so the check went on from the renewed token
  // to the role keys and used them.
  EXPECT_EQ(server.requests().back().header("x-amz-security-token"), "role-session");

  // The sign-in ended: every account of the session needs a new one, and their tokens are gone.
  add_sso("s3", "sess");
  queue("oidc.eu-west-1.amazonaws.com/token", HttpReply{400, R"({"error":"invalid_grant","error_description":"gone"})"});
  auto ended = runtime.block_on(check_account(accounts, "s1", kNow));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message,
            "Your AWS sign-in (IAM Identity Center) has ended for this role and 2 others. Sign in again "
            "once for all of them.");
  for (const char* id : {"s1", "s2", "s3"}) {
    EXPECT_TRUE(stored(id).needs_relogin) << id;
    auto record = load_aws_credential(*keychain, id);
    ASSERT_TRUE(record && *record);
    // The record itself stays with its tokens emptied, unlike a refused access key, whose entry is
    // removed.
    EXPECT_EQ((*record)->oauth.access_token, "");
  }
  // The other accounts get the message without the count.
  EXPECT_EQ(stored("s2").status_message, "Your AWS sign-in (IAM Identity Center) has ended. Sign in again.");
}

// Removes the three roles of one sign-in one by one, so the accounts still sharing it go from two
// to one to none, and only the last removal may sign out at the portal.
TEST_F(AwsRequestsTest, RemovalSignsOutAtThePortalOnlyWhenNoOtherRoleSharesTheSignIn) {
  add_keys("k");
  add_sso("s1", "sess");
  add_sso("s2", "sess");
  add_sso("s3", "sess");
  auto keys = runtime.block_on(revoke_account(accounts, "k", Force::No));
  ASSERT_TRUE(keys) << keys.error().message;
  EXPECT_EQ(keys->note, "Removed from Talvick. The access key itself still works until you deactivate or "
                        "delete it in IAM (https://console.aws.amazon.com/iam/home#/security_credentials).");
  auto first = runtime.block_on(revoke_account(accounts, "s1", Force::No));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->note, "Removed from Talvick. The AWS sign-in stays for the other roles that use it.");
  auto second = runtime.block_on(revoke_account(accounts, "s2", Force::No));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->note, "Removed from Talvick. The AWS sign-in stays for the other role that uses it.");
  // Up to here nothing was sent: a pasted key isn't revoked at AWS, and the sign-in was still in
  // use.
  EXPECT_TRUE(server.requests().empty());

  queue("portal.sso.eu-west-1.amazonaws.com/logout", HttpReply{500, R"({"message":"portal down"})"});
  auto refused = runtime.block_on(revoke_account(accounts, "s3", Force::No));
  ASSERT_FALSE(refused);
  // Without force, a failed sign-out stops the removal, so the tokens are still there for another
  // try.
  EXPECT_EQ(refused.error().message, "REVOKE_FAILED: portal down");
  EXPECT_TRUE(has_secret("s3"));
  // The queued failure is used up, so the same call now gets the default 200.
  auto last = runtime.block_on(revoke_account(accounts, "s3", Force::No));
  ASSERT_TRUE(last) << last.error().message;
  EXPECT_TRUE(last->revoked);
  EXPECT_EQ(last->note, std::nullopt);
  const auto logout = server.requests().back();
  EXPECT_EQ(logout.method, "POST");
  EXPECT_EQ(logout.target, "/logout");
  // The sign-out carries the access token from the record, so the record can only be deleted
  // afterwards.
  EXPECT_EQ(logout.header("x-amz-sso_bearer_token"), "sso-token");
  // Secret and row must both be gone, also for the accounts removed without any call to AWS.
  for (const char* id : {"k", "s1", "s2", "s3"}) {
    EXPECT_FALSE(has_secret(id)) << id;
    EXPECT_FALSE(load_account(*accounts, id)) << id;
  }
}

}  // namespace
}  // namespace talvick::pipelines::auth
