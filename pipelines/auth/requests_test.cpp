/*
 * Checks account requests and sign-in renewals end to end against one loopback TLS server, then
 * the address, region and multipart helpers on their own. The fixture points the provider
 * endpoints at that server, keeps accounts in a temporary store and secrets in an in-memory
 * keychain, and runs each coroutine to its end with block_on. A test adds an account, sets canned
 * replies by exact request target, sends, and then compares both the answer and what the server
 * saw. Canned replies stay in force until replaced, and the server's request log grows through a
 * whole test, so the order of steps matters. Time comes only from the value passed in, which makes
 * expiry and wait results exact.
 */
#include "pipelines/auth/requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/http.h"
#include "core/runtime.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/refusals.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/loopback_http.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace talvick::pipelines::auth {
namespace {

// The answer headers a step sees: of each kept name the first header (in any case), when it is
// visible text, in the kept names' order; every other header is left out.
TEST(KeptAnswerHeadersTest, KeepsTheFirstVisibleHeaderOfEachKeptName) {
  core::HttpResponse answer;
  // The first x-ratelimit-remaining holds a control byte, and the good "99" after it is not taken
  // instead: the first header of a name decides, so that name is absent from the result. The empty
  // location does count as visible text. x-etag and etag2 show that names are matched whole, not
  // by prefix or suffix.
  answer.headers = {{"content-type", "application/json"},
                    {"Link", "<https://h/?page=2>; rel=\"next\""},
                    {"etag", "W/\"1\""},
                    {"x-ratelimit-remaining", "bad\x01value"},
                    {"x-ratelimit-remaining", "99"},
                    {"ETAG", "W/\"2\""},
                    {"x-poll-interval", "60"},
                    {"location", ""},
                    {"x-etag", "no"},
                    {"etag2", "no"}};
  // The order differs from the answer's on purpose: link came second there but is last here, and
  // "Link" comes back in lower case.
  const engine::Pairs expected = {{"etag", "W/\"1\""},
                                  {"location", ""},
                                  {"x-poll-interval", "60"},
                                  {"link", "<https://h/?page=2>; rel=\"next\""}};
  EXPECT_EQ(kept_answer_headers(answer), expected);
  EXPECT_TRUE(kept_answer_headers(core::HttpResponse{}).empty());
}

using platform::fake::MemorySecretStore;
using test::HttpExchange;
using test::HttpReply;
using test::LoopbackTlsServer;

// A whole number of seconds, so that kNow / 1000 + 30 in a reset header is exactly 30,000 ms ahead
// and the expected waits need no rounding.
constexpr std::uint64_t kNow = 1'800'000'000'000;
// Jira is reached by its site's own host name instead of an endpoint entry, so this name is given
// both to the server and to the loopback port table.
constexpr const char* kJiraHost = "team.atlassian.example";

// One loopback TLS server plays every service; its handler answers by path.
class RequestsTest : public ::testing::Test {
 protected:
  // The initializers depend on the declaration order of the members: the store opens inside dir,
  // the server takes the CA and a handler that reads mutex and replies, and the endpoint override
  // asks the server for its origin and port.
  RequestsTest()
      : shared(store::make_shared_store(store::PipelinesStore::open(
            store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt))),
        server(ca, [this](const HttpExchange& x) { return handle(x); }, {kJiraHost}),
        scoped([this](core::Endpoints& e) {
          // These hosts share one origin, so only the path tells the services apart. Two accounts
          // whose requests have the same target would also share a canned reply.
          const std::string origin = server.origin();
          for (std::string* host : {&e.dockerhub_api, &e.github_api, &e.telegram_api, &e.discord_api,
                                    &e.facebook_graph, &e.trello_api, &e.linear_api, &e.gmail_api,
                                    &e.google_apis, &e.google_oauth2, &e.slack_api, &e.x_api,
                                    &e.microsoft_graph})
            *host = origin;
          // The HTTP client has to accept a certificate from the test's own CA; without this the
          // TLS handshakes with the loopback server would fail.
          e.test.extra_ca_pem = ca.ca_pem();
          e.test.loopback_ports[kJiraHost] = server.port();
        }) {
    // Filled in here and not in the initializers because the HTTP client needs the runtime, which
    // is the last member to be built.
    accounts->store = shared;
    accounts->secrets = keychain;
    accounts->http = std::make_shared<core::HttpClient>(runtime);
    // Only Google has a built-in client. Its id is the same "builtin-id" that the Google accounts
    // below are saved with.
    accounts->builtin = [](std::string_view provider) -> std::optional<OAuthClient> {
      if (provider == "google") return OAuthClient{"builtin-id", "builtin-secret"};
      return std::nullopt;
    };
    accounts->notify = [this](std::string title, std::string body) {
      std::lock_guard guard(mutex);
      notes.emplace_back(std::move(title), std::move(body));
    };
  }
  // The accounts context is declared before the runtime and so outlives it. Dropping the HTTP
  // client here lets it go while the runtime it was built on still exists.
  ~RequestsTest() override { accounts->http.reset(); }

  // Tries /token first, so a canned reply for that target would never be used, then the canned
  // replies, then a 200 that echoes the target. The lookup uses the whole target with its query
  // string: a reply set for "/x" does not serve "/x?a=1". The lock is needed because the server
  // calls this while the test may be setting replies.
  HttpReply handle(const HttpExchange& x) {
    std::lock_guard guard(mutex);
    if (x.target == "/token") {
      ++token_requests;
      return HttpReply{200, R"({"access_token":"renewed-at","expires_in":3600})"};
    }
    if (replies.contains(x.target)) return replies[x.target];
    return HttpReply{200, R"({"ok":true,"seen":")" + x.target + "\"}"};
  }
  void reply(const std::string& target, HttpReply r) {
    std::lock_guard guard(mutex);
    replies[target] = std::move(r);
  }

  // Writes the account row and its keychain entry separately, as the two are read separately
  // later. An empty secret_json leaves the keychain alone. The kind is stored as the row's
  // client_id, and both sign-in times are kNow, so a test can prove a later refresh by using
  // another time.
  Account add(std::string id, std::string provider, std::string kind, std::string secret_json) {
    Account a;
    a.id = std::move(id);
    a.provider = std::move(provider);
    a.subject = "sub-" + a.id;
    a.display_name = "Ann";
    a.email = "ann@example.com";
    a.client_id = std::move(kind);
    a.created_ms = 1000;
    a.updated_ms = 1000;
    a.last_refreshed_ms = kNow;
    a.signed_in_ms = kNow;
    EXPECT_TRUE(save_account(*shared, a));
    if (!secret_json.empty()) {
      EXPECT_TRUE(keychain->set(account_secret_entry(a.id), secret_json));
    }
    return a;
  }
  // Builds the secret by joining text: extra must be empty or start with a comma, as in
  // ,"ownerId":"42", because it goes right before the closing brace. kind is copied into the call
  // and not moved, since the JSON argument reads it too and the order in which arguments are
  // evaluated is not fixed.
  Account add_token(std::string id, std::string provider, std::string kind, std::string token,
                    std::string extra = "") {
    return add(std::move(id), std::move(provider), kind,
               R"({"clientId":")" + kind + R"(","accessToken":")" + token + "\"" + extra + "}");
  }

  // Uses kNow as the moment of handing over, so credentials saved with an expiry of kNow plus
  // something are judged against the same clock.
  engine::ApiResult send(const std::string& id, engine::ApiRequest request) {
    return runtime.block_on(send_account_request(accounts, id, std::move(request), kNow));
  }
  engine::ApiRequest get(std::string path) {
    engine::ApiRequest r;
    r.path = std::move(path);
    return r;
  }
  // Reads the row back from the store, so it shows what a request or renewal wrote; the copy that
  // add() returned never changes.
  Account stored(const std::string& id) {
    auto a = load_account(*accounts, id);
    return a ? *a : Account{};
  }

  // Keep this order. Members are built from top to bottom and destroyed from bottom to top, so the
  // handler's mutex, replies, counter and CA exist before the server starts and are still there
  // while it stops.
  test::TestCa ca;
  store::testing::TempDir dir;
  std::shared_ptr<store::SharedStore> shared;
  std::shared_ptr<MemorySecretStore> keychain = std::make_shared<MemorySecretStore>();
  std::shared_ptr<AccountsContext> accounts = std::make_shared<AccountsContext>();
  std::mutex mutex;
  std::map<std::string, HttpReply> replies;
  int token_requests = 0;
  std::vector<std::pair<std::string, std::string>> notes;
  LoopbackTlsServer server;
  test::ScopedEndpoints scoped;
  // Declared last so that it is destroyed first, before the server and the state its coroutines
  // use.
  core::Runtime runtime{2, 1};
};

TEST_F(RequestsTest, EachKindPutsItsCredentialWhereItsServiceWantsIt) {
  add_token("gh", "github", "personal-access-token", "gh-tok");
  add_token("tg", "telegram", "telegram-bot", "123:tg-tok", R"(,"meChat":"-100200")");
  add_token("dc", "discord", "discord-bot", "dc-tok", R"(,"ownerId":"42")");
  add_token("wh", "discord", "discord-webhook", "wh-tok",
            R"(,"webhookUrl":")" + server.url("/api/webhooks/1/abc") + "\"");
  add_token("wa", "whatsapp", "personal-access-token", "555:wa-tok");
  add_token("tr", "trello", "personal-access-token", "key1:tr-tok");
  add_token("li", "linear", "personal-access-token", "lin_api_1");
  add("jr", "jira", "personal-access-token",
      R"({"clientId":"personal-access-token","accessToken":"ann@example.com:jt",)"
      R"("host":")" + std::string(kJiraHost) + R"(","cloudId":"c1","gateway":false})");
  add("go", "google", "builtin-id",
      write_oauth_credential({"builtin-id", "google-at", "rt", kNow + 3'600'000, "s", std::nullopt,
                              std::nullopt}));

  // The chat id "me" stands for the account's own chat: the body that arrives must hold meChat
  // from the secret, as the number -100200 and not as text.
  engine::ApiRequest telegram_send = get("sendMessage");
  telegram_send.method = "POST";
  telegram_send.body = engine::JsonBody{core::Json{{"chat_id", "me"}, {"text", "hi"}}};
  // "owner" is replaced in the same way by the secret's ownerId, but here the id stays a string,
  // "42".
  engine::ApiRequest discord_dm = get("users/@me/channels");
  discord_dm.method = "POST";
  discord_dm.body = engine::JsonBody{core::Json{{"recipient_id", "owner"}}};
  // A full address under the base is accepted like a relative path. Of the step's headers,
  // Authorization must lose to the account's credential and X-Talvick-Tenant must not reach the
  // service, while X-Extra passes through. The space in the query is sent as "+".
  engine::ApiRequest github_query = get(server.url("/repos/a/b/issues"));
  github_query.query = {{"state", "open"}, {"q", "a b"}};
  github_query.headers = {{"Authorization", "stolen"}, {"X-Talvick-Tenant", "t"}, {"X-Extra", "1"}};

  struct Case {
    std::string account;
    engine::ApiRequest request;
    std::string target;         // what the server saw
    std::string authorization;  // "" when none was sent
    std::string body = "";
  };
  // Shows how each secret is taken apart. "555:wa-tok" gives the phone id for @phone and the
  // bearer token, and "key1:tr-tok" gives the two OAuth fields. Telegram's token goes into the
  // path, after "file/" for downloads, with no header at all. A webhook's @self becomes the path
  // of its saved URL. Linear's token is sent bare, and the jira-site.invalid host is exchanged for
  // the account's real site.
  const std::vector<Case> cases = {
      {"gh", get("user"), "/user", "Bearer gh-tok"},
      {"gh", github_query, "/repos/a/b/issues?state=open&q=a+b", "Bearer gh-tok"},
      {"tg", telegram_send, "/bot123:tg-tok/sendMessage", "", R"({"chat_id":-100200,"text":"hi"})"},
      {"tg", get("file/documents/a.pdf"), "/file/bot123:tg-tok/documents/a.pdf", ""},
      {"dc", discord_dm, "/api/v10/users/@me/channels", "Bot dc-tok", R"({"recipient_id":"42"})"},
      {"wh", get("webhooks/@self?wait=true"), "/api/webhooks/1/abc?wait=true", ""},
      {"wa", get("v25.0/@phone/messages"), "/v25.0/555/messages", "Bearer wa-tok"},
      {"tr", get("members/me"), "/1/members/me", R"(OAuth oauth_consumer_key="key1", oauth_token="tr-tok")"},
      {"li", get(server.url("/graphql")), "/graphql", "lin_api_1"},
      {"jr", get("https://jira-site.invalid/rest/api/3/myself"), "/rest/api/3/myself",
       "Basic YW5uQGV4YW1wbGUuY29tOmp0"},
      {"go", get("gmail/v1/users/me/profile"), "/gmail/v1/users/me/profile", "Bearer google-at"},
  };
  // The count must grow by exactly one, which proves that no renewal or lookup went out beside the
  // request. As the default reply echoes the target, body["seen"] also proves that the answer
  // belongs to this request.
  for (const auto& c : cases) {
    const std::size_t before = server.requests().size();
    auto answer = send(c.account, c.request);
    ASSERT_TRUE(answer) << c.account << ": " << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), before + 1) << c.account;
    EXPECT_EQ(seen.back().target, c.target) << c.account;
    EXPECT_EQ(seen.back().header("authorization"), c.authorization) << c.account;
    EXPECT_EQ(seen.back().header("x-talvick-tenant"), "") << c.account;
    if (!c.body.empty()) {
      EXPECT_EQ(seen.back().body, c.body) << c.account;
    }
    EXPECT_EQ(answer->body["seen"], seen.back().target) << c.account;
  }
  // The indexes follow the order of the cases, one request each: 0 and 1 are the GitHub rows and 9
  // is the Jira row. A case inserted before these moves them.
  const auto seen = server.requests();
  EXPECT_EQ(seen[0].header("x-github-api-version"), "2022-11-28");
  EXPECT_EQ(seen[0].header("user-agent"), product_user_agent());
  EXPECT_EQ(seen[1].header("x-extra"), "1");
  EXPECT_EQ(seen[9].header("host"), kJiraHost);
  // The Jira answer says which site answered.
  auto jira = send("jr", get("https://jira-site.invalid/rest/api/3/myself"));
  ASSERT_TRUE(jira);
  // The site header is expected last, after whatever headers were kept from the answer itself.
  EXPECT_EQ(jira->headers.back(),
            (std::pair<std::string, std::string>{"x-talvick-jira-site", std::string("https://") + kJiraHost}));
}

TEST_F(RequestsTest, AnAddressOffTheBasesIsNeverSent) {
  add_token("gh", "github", "personal-access-token", "gh-tok");
  add_token("wh", "discord", "discord-webhook", "wh-tok", R"(,"webhookUrl":"https://x/y")");
  add("jr", "jira", "personal-access-token",
      R"({"clientId":"personal-access-token","accessToken":"a:b","host":"s.example","cloudId":"c","gateway":false})");
  // Covers climbing out with plain and percent-escaped dots, a scheme-relative address, a
  // backslash, another scheme, another host, and plain http to the loopback address. Each must
  // fail with status 0, which means no service answered, and the message must quote the path as
  // the step wrote it.
  for (std::string path : {"../x", "a/../../x", "a/%2e%2e/x", "//evil.example/x", "\\x", "javascript:alert(1)",
                           "https://evil.example/user", "http://127.0.0.1/user"}) {
    auto answer = send("gh", get(path));
    ASSERT_FALSE(answer) << path;
    EXPECT_EQ(answer.error().message, path + " isn't a GitHub API address.");
    EXPECT_EQ(answer.error().status, 0);
  }
  // Text under a base whose parsed path leaves it.
  const std::string sneaky = server.url("/user/../x");
  EXPECT_TRUE(send("gh", get(sneaky))) << "GitHub's base is the root, so /x is still under it";
  auto webhook = send("wh", get("channels/1/messages"));
  ASSERT_FALSE(webhook);
  EXPECT_EQ(webhook.error().message, "A webhook can only post messages.");
  for (std::string rest : {"/rest", "rest/../x", "rest/%2E%2E/x", "rest/%2f", "rest#x"}) {
    const std::string address = "https://jira-site.invalid/" + rest;
    auto answer = send("jr", get(address));
    ASSERT_FALSE(answer) << rest;
    EXPECT_EQ(answer.error().message, address + " isn't a Jira API address.");
  }
  // The count is taken here instead of being compared with zero because the root-based GitHub
  // address above was really sent.
  const std::size_t requests_before_unknown = server.requests().size();
  EXPECT_EQ(send("nobody", get("user")).error().message, "That account was removed.");
  EXPECT_EQ(server.requests().size(), requests_before_unknown);
}

TEST_F(RequestsTest, ARefusedTokenIsRenewedAndTheRequestRepeatedOnce) {
  // The token has an hour left, so it isn't due for renewal. The renewal seen below can only come
  // from the 401.
  add("go", "google", "builtin-id",
      write_oauth_credential({"builtin-id", "old-at", "rt", kNow + 3'600'000, "s", std::nullopt, std::nullopt}));
  // This reply holds for the repeat as well, so the renewed token is refused too. The call must
  // then stop and pass on the service's own sentence, without a second renewal.
  reply("/gmail/v1/users/me/profile", HttpReply{401, R"({"error":{"message":"Invalid Credentials"}})"});
  auto answer = send("go", get("gmail/v1/users/me/profile"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "Invalid Credentials");
  EXPECT_EQ(answer.error().status, 401);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u) << "the request, one renewal, one repeat";
  EXPECT_EQ(seen[0].header("authorization"), "Bearer old-at");
  EXPECT_EQ(seen[1].target, "/token");
  EXPECT_EQ(seen[2].header("authorization"), "Bearer renewed-at");
  EXPECT_FALSE(stored("go").needs_relogin) << "a refused call alone marks nothing";
}

TEST_F(RequestsTest, ManyRequestsOnAnEndingTokenMakeOneTokenRequest) {
  // With 30 seconds left the token still works but is close enough to its end to be renewed before
  // use, so no request may go out with "old-at".
  add("go", "google", "builtin-id",
      write_oauth_credential({"builtin-id", "old-at", "rt", kNow + 30'000, "s", std::nullopt, std::nullopt}));
  constexpr int kCalls = 20;
  std::atomic<int> good{0};
  runtime.block_on([&]() -> core::asio::awaitable<void> {
    auto executor = co_await core::asio::this_coro::executor;
    auto left = std::make_shared<std::atomic<int>>(kCalls);
    // Room for one message lets the last call's try_send succeed even if it finishes before the
    // waiter has begun to receive; with no room that signal could be lost and the test would hang.
    core::asio::experimental::concurrent_channel<void(boost::system::error_code)> all(executor, 1);
    for (int i = 0; i < kCalls; ++i) {
      core::asio::co_spawn(executor, [&, left]() -> core::asio::awaitable<void> {
        auto answer = co_await send_account_request(accounts, "go", get("gmail/v1/users/me/profile"), kNow);
        if (answer) ++good;
        if (--*left == 0) all.try_send(boost::system::error_code{});
      }, core::asio::detached);
    }
    co_await all.async_receive(core::asio::use_awaitable);
  }());
  EXPECT_EQ(good.load(), kCalls);
  // Twenty calls found the same ending token, yet only one renewal went out: the others must wait
  // for its result and not spend the refresh token again.
  EXPECT_EQ(token_requests, 1);
  for (const auto& x : server.requests())
    if (x.target != "/token") {
      EXPECT_EQ(x.header("authorization"), "Bearer renewed-at");
    }
}

TEST_F(RequestsTest, RefusalsAreWordedWithTheServicesWait) {
  add_token("gh", "github", "personal-access-token", "gh-tok");
  add_token("tg", "telegram", "telegram-bot", "1:t");
  add_token("x1", "x", "personal-access-token", "x-tok");
  add_token("wa", "whatsapp", "personal-access-token", "1:w");
  add_token("sl", "slack", "slack-app-tokens", "xoxb-1");
  // A 403 counts as a rate limit only when x-ratelimit-remaining is 0. It is then reported as 429
  // with a wait of (kNow / 1000 + 30) * 1000 - kNow = 30,000 ms. The /forbidden reply has 1
  // remaining and so stays a plain 403.
  reply("/limited", HttpReply{403, R"({"message":"API rate limit exceeded"})", "application/json",
                              {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", std::to_string(kNow / 1000 + 30)}}});
  reply("/forbidden", HttpReply{403, R"({"message":"Resource not accessible"})", "application/json",
                                {{"x-ratelimit-remaining", "1"}}});
  // The body isn't JSON, so there is no message to quote and the sentence falls back to the
  // service's name and the HTTP status.
  reply("/down", HttpReply{503, "<html>down</html>", "text/html"});
  reply("/slow", HttpReply{429, "{}", "application/json", {{"Retry-After", "5"}}});
  // Telegram gives its wait in the body, in seconds: retry_after 7 becomes 7000 ms.
  reply("/bot1:t/sendMessage", HttpReply{429, R"({"ok":false,"description":"Too Many Requests","parameters":{"retry_after":7}})"});
  // A failure inside an HTTP 200. It must not pass as a success, and the error keeps the status
  // 200.
  reply("/bot1:t/getChat", HttpReply{200, R"({"ok":false,"description":"Bad Request: chat not found"})"});
  // The reset lies 5 seconds in the past, which would make the wait negative; the expected result
  // is 1000 ms, so that a caller never retries at once.
  reply("/2/tweets", HttpReply{429, "{}", "application/json", {{"x-rate-limit-reset", std::to_string(kNow / 1000 - 5)}}});
  // The error code in the body, not the HTTP 400, marks this as a rate limit. It becomes a 429,
  // and as no wait is given, 60,000 ms is used.
  reply("/v25.0/1/messages", HttpReply{400, R"({"error":{"code":4,"message":"Application request limit reached"}})"});
  // Slack also reports errors under HTTP 200. An auth error is turned into 401, and other errors
  // into 400, with "unknown_error" when the answer names none, as in the reply below.
  reply("/api/chat.postMessage", HttpReply{200, R"({"ok":false,"error":"invalid_auth"})"});
  reply("/api/conversations.info", HttpReply{200, R"({"ok":false})"});

  struct Case {
    std::string account, path;
    std::string message;
    std::uint16_t status;
    engine::ApiErrorKind kind;
    std::uint64_t wait_ms;
  };
  using K = engine::ApiErrorKind;
  const Case cases[] = {
      {"gh", "limited", "API rate limit exceeded", 429, K::Wait, 30'000},
      {"gh", "forbidden", "Resource not accessible", 403, K::Plain, 0},
      {"gh", "down", "GitHub answered HTTP 503", 503, K::Plain, 0},
      {"gh", "slow", "GitHub answered HTTP 429 (retry after 5 s)", 429, K::Wait, 5000},
      {"tg", "sendMessage", "Telegram asked Talvick to slow down", 429, K::Wait, 7000},
      {"tg", "getChat",
       "Telegram can't find that chat. Bots can't write first: the person must open the bot and "
       "press Start (or add it to the group).",
       200, K::Plain, 0},
      {"x1", "tweets", "X answered HTTP 429", 429, K::Wait, 1000},
      {"wa", "v25.0/@phone/messages", "Application request limit reached", 429, K::Wait, 60'000},
      {"sl", "chat.postMessage", "Slack didn't accept Ann's tokens. Paste new ones in Pipelines → Accounts.",
       401, K::Plain, 0},
      {"sl", "conversations.info", "Slack said: unknown_error", 400, K::Plain, 0},
  };
  for (const auto& c : cases) {
    auto answer = send(c.account, get(c.path));
    ASSERT_FALSE(answer) << c.path;
    EXPECT_EQ(answer.error().message, c.message) << c.path;
    EXPECT_EQ(answer.error().status, c.status) << c.path;
    EXPECT_EQ(answer.error().kind, c.kind) << c.path;
    EXPECT_EQ(answer.error().wait_ms, c.wait_ms) << c.path;
  }
  // The Slack auth refusal was sent twice (once repeated); every secret is still there.
  int slack_posts = 0;
  for (const auto& x : server.requests()) slack_posts += x.target == "/api/chat.postMessage";
  EXPECT_EQ(slack_posts, 2);
  // No reply is set for /api/auth.test, so a check of the Slack tokens there gets the handler's
  // ok:true and the account keeps its sign-in although the call itself was refused.
  EXPECT_EQ(keychain->entries().size(), 5u);
  for (const char* id : {"gh", "tg", "x1", "wa", "sl"}) EXPECT_FALSE(stored(id).needs_relogin) << id;
}

TEST_F(RequestsTest, AJiraRefusalDropsTheTokenUnlessOnlyTheScopesAreShort) {
  const std::string record =
      R"({"clientId":"personal-access-token","accessToken":"a:b","host":")" + std::string(kJiraHost) +
      R"(","cloudId":"c","gateway":false})";
  add("jr", "jira", "personal-access-token", record);
  // A 401 whose text speaks of scopes means the token is valid but too narrow. It is reported as
  // 403 and the token stays. This step has to come first, because the real refusal below deletes
  // the secret.
  reply("/rest/scoped", HttpReply{401, R"({"message":"Unauthorized; scope does not match"})"});
  auto scoped_answer = send("jr", get("https://jira-site.invalid/rest/scoped"));
  ASSERT_FALSE(scoped_answer);
  EXPECT_EQ(scoped_answer.error().status, 403);
  EXPECT_EQ(scoped_answer.error().message, kJiraScopeMismatch);
  EXPECT_TRUE(keychain->entries().contains("pipelines-account-jr"));

  reply("/rest/api/3/myself", HttpReply{401, "{}", "application/json", {{"X-Seraph-LoginReason", "AUTHENTICATED_FAILED"}}});
  auto refused = send("jr", get("https://jira-site.invalid/rest/api/3/myself"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 401);
  EXPECT_TRUE(refused.error().message.starts_with("Jira no longer accepts this email and API token"));
  EXPECT_FALSE(keychain->entries().contains("pipelines-account-jr"));
  EXPECT_TRUE(stored("jr").needs_relogin);
  // notify adds to notes under this mutex. A single note also shows that the scope answer above
  // told the user nothing.
  std::lock_guard guard(mutex);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, "Sign in to Jira again");
}

TEST_F(RequestsTest, ALockedKeychainChangesNothing) {
  add("go", "google", "builtin-id",
      write_oauth_credential({"builtin-id", "old-at", "rt", kNow + 3'600'000, "s", std::nullopt, std::nullopt}));
  // A keychain that can't be read must not be taken for a missing sign-in: the error carries the
  // keychain's own text, nothing is sent and the account isn't marked.
  keychain->set_state(platform::fake::Keychain::Failing);
  auto answer = send("go", get("gmail/v1/users/me/profile"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, MemorySecretStore::kFailureText);
  // Set back to working before the checks, so that they look at what was kept and not at the
  // failure.
  keychain->set_state(platform::fake::Keychain::Working);
  EXPECT_FALSE(stored("go").needs_relogin);
  EXPECT_TRUE(keychain->entries().contains("pipelines-account-go"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(RequestsTest, DockerHubRequestsUseASignInTokenKeptForNineMinutes) {
  add_token("dh", "dockerhub", "personal-access-token", "ann:dckr_pat");
  reply("/v2/auth/token", HttpReply{200, R"({"access_token":"hub-jwt"})"});
  const auto at = [&](std::uint64_t now) {
    engine::ApiRequest request = get("repositories/ann");
    return runtime.block_on(send_account_request(accounts, "dh", request, now));
  };
  ASSERT_TRUE(at(kNow));
  // 8 * 60'000 = 480,000 ms after the exchange the cached token is still used; one millisecond
  // later a new exchange is made. The three calls therefore lead to two exchanges.
  ASSERT_TRUE(at(kNow + 8 * 60'000));
  ASSERT_TRUE(at(kNow + 8 * 60'000 + 1));
  int exchanges = 0;
  for (const auto& x : server.requests()) {
    if (x.target == "/v2/auth/token") {
      ++exchanges;
      // The pasted "ann:dckr_pat" is split at the colon into identifier and secret. Only the
      // exchange sees these; the API requests carry the returned token.
      EXPECT_EQ(x.body, R"({"identifier":"ann","secret":"dckr_pat"})");
    } else {
      EXPECT_EQ(x.target, "/v2/repositories/ann");
      EXPECT_EQ(x.header("authorization"), "Bearer hub-jwt");
    }
  }
  EXPECT_EQ(exchanges, 2) << "within 8 minutes the cached token serves; after them a new exchange";

  reply("/v2/auth/token", HttpReply{401, R"({"detail":"no"})"});
  // Without this the cached token would serve the next call, and the 401 just set for the exchange
  // would never be met.
  forget_cached_tokens(*accounts, "dh");
  auto refused = at(kNow);
  ASSERT_FALSE(refused);
  // The forced renewal asks Docker Hub about the token too, which refuses it: a new one is needed.
  EXPECT_EQ(refused.error().message,
            "Docker Hub no longer accepts its personal access token (deleted or expired). Paste a new one.");
  EXPECT_EQ(refused.error().status, 401);
  EXPECT_TRUE(stored("dh").needs_relogin);
}

TEST_F(RequestsTest, AForcedRenewalAsksTheServiceAboutPastedTokensBotsAndSlackApps) {
  add_token("gh", "github", "personal-access-token", "gh-tok");
  add_token("tg", "telegram", "telegram-bot", "123:tg-tok");
  add_token("dc", "discord", "discord-bot", "dc-tok");
  add_token("wh", "discord", "discord-webhook", "wh-tok", R"(,"webhookUrl":")" + server.url("/api/webhooks/1/abc") + "\"");
  add_token("sl", "slack", "slack-app-tokens", "xoxb-1", R"(,"appToken":"xapp-1","userToken":"xoxp-1")");
  reply("/bot123:tg-tok/getMe", HttpReply{200, R"({"ok":true,"result":{"id":123}})"});
  HttpReply slack_ok{200, R"({"ok":true})"};
  // Both Slack tokens are asked through the same target and so get the same scopes; the prefixes
  // "bot:" and "user:" in the saved list tell them apart.
  slack_ok.headers = {{"x-oauth-scopes", "chat:write"}};
  reply("/api/auth.test", slack_ok);
  struct Case {
    std::string id, target, message;
  };
  const Case cases[] = {
      {"gh", "/user", "GitHub no longer accepts its personal access token (deleted or expired). Paste a new one."},
      {"tg", "/bot123:tg-tok/getMe",
       "Telegram no longer accepts this bot's token (it was changed or revoked in @BotFather). Paste the new one."},
      {"dc", "/api/v10/users/@me", "Discord no longer accepts this bot's token (it was reset). Paste the new one."},
      {"wh", "/api/webhooks/1/abc",
       "Discord no longer knows this webhook (it was deleted). Make a new one and paste its URL."},
  };
  // Each account first passes, then is refused at the same target. kNow + 5 differs from the kNow
  // that add() stored, so finding it in the row proves that the passing check was recorded. The
  // refusal is a 404 for Telegram and the webhook and a 401 for GitHub and Discord, and each must
  // mark the account as needing a new sign-in.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto passed = runtime.block_on(renew_account_sign_in(accounts, c.id, kNow + 5, Renewal::Forced));
    ASSERT_TRUE(passed) << passed.error().message;
    EXPECT_EQ(stored(c.id).last_refreshed_ms, kNow + 5);
    const auto seen = server.requests();
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const auto& x) { return x.target == c.target; }));
    reply(c.target, HttpReply{c.id == "wh" || c.id == "tg" ? 404u : 401u, R"({"ok":false})"});
    auto refused = runtime.block_on(renew_account_sign_in(accounts, c.id, kNow, Renewal::Forced));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_TRUE(stored(c.id).needs_relogin);
  }
  // A pasted token is dropped with its refusal; a bot keeps its record.
  EXPECT_FALSE(keychain->get(account_secret_entry("gh")).value());
  EXPECT_TRUE(keychain->get(account_secret_entry("tg")).value());

  // Slack: auth.test of both tokens gives the scopes; a refused bot token drops the tokens.
  auto slack = runtime.block_on(renew_account_sign_in(accounts, "sl", kNow, Renewal::Forced));
  ASSERT_TRUE(slack) << slack.error().message;
  // A Slack renewal hands back the bot token, not the user or app token.
  EXPECT_EQ(*slack, "xoxb-1");
  EXPECT_EQ(stored("sl").scopes,
            (std::vector<std::string>{"bot:chat:write", "user:chat:write", "app:connections:write"}));
  // The refusal again arrives under HTTP 200, so it is the error name that ends the sign-in.
  reply("/api/auth.test", HttpReply{200, R"({"ok":false,"error":"token_revoked"})"});
  auto revoked = runtime.block_on(renew_account_sign_in(accounts, "sl", kNow, Renewal::Forced));
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().message,
            "Slack no longer accepts this app's tokens (the app was removed, reinstalled or its tokens revoked). "
            "Paste new ones.");
  EXPECT_FALSE(keychain->get(account_secret_entry("sl")).value());
  // Linear: one GraphQL query for the viewer; its authentication error is a refusal.
  add_token("ln", "linear", "personal-access-token", "lin_api_2");
  reply("/graphql", HttpReply{200, R"({"data":{"viewer":{"id":"v-1","name":"Ann"}}})"});
  ASSERT_TRUE(runtime.block_on(renew_account_sign_in(accounts, "ln", kNow, Renewal::Forced)));
  // Takes the newest entry of the log, so it must be read before anything else is sent.
  const auto query = server.requests().back();
  EXPECT_EQ(query.method, "POST");
  EXPECT_EQ(query.header("authorization"), "lin_api_2");
  EXPECT_EQ(core::Json::parse(query.body)["query"],
            "query { viewer { id name email avatarUrl organization { name urlKey } } }");
  // GraphQL reports this under HTTP 200 too; the code in the extensions, not the status, makes it
  // a refusal.
  reply("/graphql", HttpReply{200, R"({"errors":[{"message":"no","extensions":{"code":"AUTHENTICATION_ERROR"}}]})"});
  auto linear_refused = runtime.block_on(renew_account_sign_in(accounts, "ln", kNow, Renewal::Forced));
  ASSERT_FALSE(linear_refused);
  EXPECT_EQ(linear_refused.error().message,
            "Linear no longer accepts its personal access token (deleted or expired). Paste a new one.");

  // Jira: the site's own word on the owner; a refusal drops the token.
  add("jr", "jira", "personal-access-token",
      R"({"clientId":"personal-access-token","accessToken":"ann@example.com:jt",)"
      R"("host":")" + std::string(kJiraHost) + R"(","cloudId":"c1","gateway":false})");
  reply("/rest/api/3/myself", HttpReply{200, R"({"accountId":"a-1","emailAddress":"ann@example.com"})"});
  ASSERT_TRUE(runtime.block_on(renew_account_sign_in(accounts, "jr", kNow, Renewal::Forced)));
  const auto asked = server.requests().back();
  EXPECT_EQ(asked.header("host"), kJiraHost);
  EXPECT_EQ(asked.header("authorization"), "Basic " + core::base64_encode("ann@example.com:jt"));
  reply("/rest/api/3/myself", HttpReply{401, "{}"});
  auto jira_refused = runtime.block_on(renew_account_sign_in(accounts, "jr", kNow, Renewal::Forced));
  ASSERT_FALSE(jira_refused);
  EXPECT_EQ(jira_refused.error().message, jira_error_message(std::nullopt));
  EXPECT_TRUE(stored("jr").needs_relogin);
  EXPECT_FALSE(keychain->get(account_secret_entry("jr")).value());

  // Without force nothing is asked.
  const auto before = server.requests().size();
  // Renewal::IfDue returns the saved token as it is, and the unchanged request count proves that
  // GitHub wasn't asked.
  add_token("gh2", "github", "personal-access-token", "gh-2");
  EXPECT_EQ(runtime.block_on(renew_account_sign_in(accounts, "gh2", kNow, Renewal::IfDue)).value(), "gh-2");
  EXPECT_EQ(server.requests().size(), before);
}

TEST(CloudRunRevisionPath, OnlyTheRegionalRevisionAddressPasses) {
  // Most rows change one thing after this prefix. Rows that test the scheme, host, port or API
  // path spell out the whole address.
  const std::string base =
      "https://us-central1-run.googleapis.com/apis/serving.knative.dev/v1/namespaces/";
  // The passing rows sit on the limits: 120 characters for the project and 63 for the revision,
  // each with a failing row one character longer. "p.q%3AA1" passes because an escaped colon and a
  // capital A are allowed in a project. A revision is stricter and takes no dot, percent sign or
  // capital letter.
  struct Case {
    std::string address;
    bool passes;
  } cases[] = {
      {base + "my-project/revisions/web-00042-abc", true},
      {"https://northamerica-northeast1-run.googleapis.com/apis/serving.knative.dev/v1/namespaces/"
       "p.q%3AA1/revisions/r",
       true},
      {"https://europe-west1-b2-run.googleapis.com/apis/serving.knative.dev/v1/namespaces/1p/"
       "revisions/r",
       true},
      {base + std::string(120, 'p') + "/revisions/r", true},
      {base + "p/revisions/" + std::string(63, 'r'), true},
      // The address's shape.
      {base + "my-project/revisions/web-1/", false},
      {base + "my-project/revisions/web-1?x=1", false},
      {base + "my-project/revisions/web-1#x", false},
      {base + "my-project/services/web-1", false},
      {base + "my-project/revisions", false},
      {base + "my-project/revisions/", false},
      {base + "my-project/x/revisions/web-1", false},
      {base + "my-project/revisions/web-1/x", false},
      {"https://us-central1-run.googleapis.com/v1/namespaces/p/revisions/r", false},
      {"https://us-central1-run.googleapis.com/revisions/x/apis/serving.knative.dev/v1/namespaces/"
       "p/revisions/r",
       false},
      {"http://us-central1-run.googleapis.com/apis/serving.knative.dev/v1/namespaces/p/revisions/r",
       false},
      // The host and its region.
      {"https://run.googleapis.com/apis/serving.knative.dev/v1/namespaces/p/revisions/r", false},
      {"https://evil.example-run.googleapis.com/apis/serving.knative.dev/v1/namespaces/p/revisions/"
       "r",
       false},
      {"https://attacker-run.googleapis.com/apis/serving.knative.dev/v1/namespaces/p/revisions/r",
       false},
      {"https://europe-west-run.googleapis.com/apis/serving.knative.dev/v1/namespaces/p/revisions/"
       "r",
       false},
      {"https://Europe-west1-run.googleapis.com/apis/serving.knative.dev/v1/namespaces/p/revisions/"
       "r",
       false},
      {"https://us--central1-run.googleapis.com/apis/serving.knative.dev/v1/namespaces/p/revisions/"
       "r",
       false},
      {"https://a-b-c-d1-e1-run.googleapis.com/apis/serving.knative.dev/v1/namespaces/p/revisions/"
       "r",
       false},
      {"https://us-central1-run.googleapis.com.evil.example/apis/serving.knative.dev/v1/namespaces/"
       "p/revisions/r",
       false},
      {"https://us-central1-run.googleapis.com:8443/apis/serving.knative.dev/v1/namespaces/p/"
       "revisions/r",
       false},
      {"https://u@us-central1-run.googleapis.com/apis/serving.knative.dev/v1/namespaces/p/"
       "revisions/r",
       false},
      {"https://evil.example/x?h=us-central1-run.googleapis.com/apis/serving.knative.dev/v1/"
       "namespaces/p/revisions/r",
       false},
      // The project and the revision name.
      {base + "/revisions/r", false},
      {base + std::string(121, 'p') + "/revisions/r", false},
      {base + "-p/revisions/r", false},
      {base + ".p/revisions/r", false},
      {base + "p..q/revisions/r", false},
      {base + "My-project/revisions/r", false},
      {base + "p_q/revisions/r", false},
      {base + "p/revisions/" + std::string(64, 'r'), false},
      {base + "p/revisions/Web", false},
      {base + "p/revisions/w.1", false},
      {base + "p/revisions/w%2F1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_cloud_run_revision_path(c.address), c.passes) << c.address;
}

// The regional host is the Cloud Run API's own host with the region in front, whatever the
// endpoint table names; the project segment takes a-z, 0-9, "-", ".", "%" and "A" only.
TEST(CloudRunRevisionPath, HostFromTheRunEndpointAndSegmentBytes) {
  {
    // The region and a "-" go in front of the endpoint's host: "run.example.test" becomes
    // "us-central1-run.example.test". The Google host then fails, which shows that the name isn't
    // fixed in the code. The block keeps the override away from the byte cases below.
    test::ScopedEndpoints moved([](core::Endpoints& e) { e.google_run = "https://run.example.test"; });
    EXPECT_TRUE(is_cloud_run_revision_path(
        "https://us-central1-run.example.test/apis/serving.knative.dev/v1/namespaces/p/revisions/r"));
    EXPECT_FALSE(is_cloud_run_revision_path(
        "https://us-central1-run.googleapis.com/apis/serving.knative.dev/v1/namespaces/p/revisions/r"));
  }
  struct Case {
    std::string_view text;
    bool foreign;
  };
  // The last entry gives its length because a plain literal would end at the zero byte and test
  // only "p". The one before it holds a two-byte UTF-8 letter, whose bytes both lie outside the
  // allowed set.
  const Case cases[] = {{"", false},   {"my-project", false}, {"a.b%3Ac", false}, {"Aa", false},
                        {"B", true},   {"p_q", true},         {"p/q", true},      {"p q", true},
                        {"p\xc3\xa4", true}, {std::string_view("p\0q", 3), true}};
  for (const auto& c : cases) EXPECT_EQ(segment_has_foreign_chars(c.text), c.foreign) << c.text;
}

TEST(CloudRunRevisionPath, GoogleCloudRegions) {
  for (std::string_view region : {"europe-west1", "us-central1", "northamerica-northeast1",
                                  "a-b-c1", "ab-1", "europe-west1-b2"})
    EXPECT_TRUE(is_gcp_region(region)) << region;
  // One rule broken in each: a single part, a capital letter, an empty part in the middle, at the
  // start or at the end, no digit at the end, a leading digit, five parts, an underscore, a
  // non-ASCII letter, and no text.
  for (std::string_view region :
       {"europe", "Europe-west1", "us--central1", "europe-west", "1us-central1", "-us1",
        "us-central1-", "a-b-c-d-e1", "us_central1", "us-centr\xc3\xa9l1", ""})
    EXPECT_FALSE(is_gcp_region(region)) << region;
  // 2 + 37 + 1 = 40 characters is the longest name accepted; the next line has 41.
  EXPECT_TRUE(is_gcp_region("a-" + std::string(37, 'b') + "1"));
  EXPECT_FALSE(is_gcp_region("a-" + std::string(38, 'b') + "1"));
}

TEST(MultipartTest, WritesPartsWithABoundaryNoPartHolds) {
  // The quote in the file name would end the quoted header value early, so it is written as "_".
  // The content ends in its own line break to show that this is kept: the body then has two, the
  // second belonging to the delimiter.
  const std::vector<engine::MultipartPart> parts = {
      {"file", "bytes\r\n", std::string("a\"b.txt"), std::string("text/plain")}, {"note", "hi", std::nullopt, std::nullopt}};
  // The boundary isn't known in advance, so the expected body is put together from the one
  // returned.
  auto made = multipart_text(parts);
  ASSERT_TRUE(made.boundary.starts_with("talvick-"));
  EXPECT_EQ(made.boundary.size(), 8u + 32u);
  EXPECT_EQ(made.body, "--" + made.boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a_b.txt\"\r\n"
                       "Content-Type: text/plain\r\n\r\nbytes\r\n\r\n--" + made.boundary +
                       "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n--" + made.boundary + "--\r\n");
  // Even without parts the text starts with the dashes of a delimiter.
  EXPECT_EQ(multipart_text({}).body.substr(0, 2), "--");
}

TEST(SegmentChars, OnlyLowerCaseDigitsAndEscapesPass) {
  // "%3A%2F" fails on its F, which keeps an escaped slash out, while "AAA" passes because the
  // check looks at single bytes and not at whole escapes.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},          {"my-project.1", false}, {"proj%3Aone", false}, {"Proj", true},
      {"a_b", true},        {"a/b", true},           {"a b", true},         {"caf\xc3\xa9", true},
      {"%3A%2F", true},     {"AAA", false},
  };
  for (const auto& [segment, foreign] : cases) EXPECT_EQ(segment_has_foreign_chars(segment), foreign) << segment;
}

}  // namespace
}  // namespace talvick::pipelines::auth
