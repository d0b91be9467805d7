/*
 * Drives account requests for Azure Resource Manager and a container registry end to end against
 * one loopback TLS server, and checks address and name parsing on its own. A test hands a request
 * to send(), which runs send_account_request for account "m1"; the calls it makes come back to
 * handle(), which answers from a queue of prepared replies or with a default success. Tests then
 * check the result and what the server saw. Counts, remembered tokens and queued replies carry
 * over between sends of one test, so their order matters.
 */
#include "pipelines/auth/azure.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/http.h"
#include "core/oauth_loopback.h"
#include "core/runtime.h"
#include "pipelines/auth/credentials.h"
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

constexpr std::uint64_t kNow = 1'800'000'000'000;
constexpr const char* kRegistry = "team0registry.azurecr.io";

// Builds a three-part token in which only the middle part has content. The time is cut from
// milliseconds to whole seconds, so kNow + 3'600'000 becomes {"exp":1800003600}.
std::string jwt_expiring(std::uint64_t at_ms) {
  return "h." + core::base64url(R"({"exp":)" + std::to_string(at_ms / 1000) + "}") + ".s";
}

// One loopback TLS server speaks Microsoft identity (the token endpoint of every directory),
// Azure Resource Manager and a container registry's token exchange and read API.
class AzureTest : public ::testing::Test {
 protected:
  AzureTest()
      : shared(store::make_shared_store(store::PipelinesStore::open(
            store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt))),
        server(ca, [this](const HttpExchange& x) { return handle(x); }, {kRegistry}),
        scoped([this](core::Endpoints& e) {
          // Both Microsoft services resolve to the same server, so handle() tells them apart by
          // path alone, and expected scopes begin with server.origin().
          e.microsoft_login = server.origin();
          e.azure_management = server.origin();
          e.test.extra_ca_pem = ca.ca_pem();
          // Registry addresses in the tests name the host without a port, so the server's port is
          // supplied here under that name.
          e.test.loopback_ports[kRegistry] = server.port();
        }) {
    accounts->store = shared;
    accounts->secrets = keychain;
    accounts->http = std::make_shared<core::HttpClient>(runtime);
    accounts->builtin = [](std::string_view provider) -> std::optional<OAuthClient> {
      if (provider == "microsoft") return OAuthClient{"ms-id", std::nullopt};
      return std::nullopt;
    };
    Account a;
    a.id = "m1";
    a.provider = "microsoft";
    a.subject = "sub";
    a.display_name = "Ann";
    a.email = "ann@contoso.example";
    a.client_id = "ms-id";
    a.created_ms = 1;
    EXPECT_TRUE(save_account(*shared, a));
    // The stored access token is good for another hour and is named differently from those
    // handle() issues, so a test can tell the Graph token from an Azure one.
    EXPECT_TRUE(keychain->set(account_secret_entry("m1"),
                              write_oauth_credential({"ms-id", "graph-at", std::string("ms-rt"), kNow + 3'600'000,
                                                      "User.Read", std::string("ann@contoso.example"), std::nullopt})));
  }
  // The HTTP client was made on runtime, which is declared last and so destroyed first, while
  // accounts lives on. Resetting the client here lets it go before the runtime does.
  ~AzureTest() override { accounts->http.reset(); }

  // Answers a request by its path without the query. The lock covers the queue and the counters,
  // which the test body also touches through queue() and count().
  HttpReply handle(const HttpExchange& x) {
    std::lock_guard guard(mutex);
    const std::string path = x.target.substr(0, x.target.find('?'));
    ++calls[path];
    // Queued replies go out first, one per request and in the order queued; once they run out, the
    // path falls back to its default. Two queued 401s therefore refuse two reads and let a third
    // through.
    if (auto it = queued.find(path); it != queued.end() && !it->second.empty()) {
      HttpReply r = it->second.front();
      it->second.erase(it->second.begin());
      return r;
    }
    if (path.ends_with("/oauth2/v2.0/token")) {
      const auto form = test::form_fields(x.body);
      // Token numbers follow the call count of each directory's path: the first there is
      // azure-at-1, a renewal azure-at-2. The refresh token differs from the stored ms-rt, so a
      // test can see whether it was kept.
      return HttpReply{200, R"({"access_token":"azure-at-)" + std::to_string(calls[path]) +
                                R"(","refresh_token":"ms-rt-2","expires_in":3600,"scope":")" + form.at("scope") + "\"}"};
    }
    if (path == "/oauth2/exchange") return HttpReply{200, R"({"refresh_token":"acr-rt"})"};
    if (path == "/oauth2/token")
      return HttpReply{200, R"({"access_token":")" + jwt_expiring(kNow + 3'600'000) + "\"}"};
    return HttpReply{200, R"({"seen":")" + path + "\"}"};
  }
  void queue(const std::string& path, HttpReply r) {
    std::lock_guard guard(mutex);
    queued[path].push_back(std::move(r));
  }
  int count(const std::string& path) {
    std::lock_guard guard(mutex);
    return calls[path];
  }
  std::vector<HttpExchange> seen(const std::string& path) {
    std::vector<HttpExchange> out;
    for (auto& x : server.requests())
      if (x.target.substr(0, x.target.find('?')) == path) out.push_back(x);
    return out;
  }
  engine::ApiResult send(engine::ApiRequest request) {
    return runtime.block_on(send_account_request(accounts, "m1", std::move(request), kNow));
  }
  static engine::ApiRequest get(std::string path, engine::Pairs headers = {}) {
    engine::ApiRequest r;
    r.path = std::move(path);
    r.headers = std::move(headers);
    return r;
  }

  test::TestCa ca;
  store::testing::TempDir dir;
  std::shared_ptr<store::SharedStore> shared;
  std::shared_ptr<MemorySecretStore> keychain = std::make_shared<MemorySecretStore>();
  std::shared_ptr<AccountsContext> accounts = std::make_shared<AccountsContext>();
  // mutex, queued and calls must stay above server: handle() uses them, so they have to exist
  // before the server starts and outlast it.
  std::mutex mutex;
  std::map<std::string, std::vector<HttpReply>> queued;
  std::map<std::string, int> calls;
  LoopbackTlsServer server;
  test::ScopedEndpoints scoped;
  core::Runtime runtime{2, 1};
};

TEST_F(AzureTest, ResourceManagerRequestsCarryATokenOfTheirOwnDirectoryKeptInMemory) {
  const std::string arm = server.origin() + "/subscriptions?api-version=2022-12-01";
  auto first = send(get(arm, {{"X-Talvick-Tenant", "contoso.example"}}));
  ASSERT_TRUE(first) << first.error().message;
  // The header name is in another case this time, yet it must pick the same directory, or a second
  // token request would show up below.
  auto again = send(get(arm, {{"x-talvick-tenant", "contoso.example"}}));
  ASSERT_TRUE(again);
  const auto tokens = seen("/contoso.example/oauth2/v2.0/token");
  ASSERT_EQ(tokens.size(), 1u);
  const auto form = test::form_fields(tokens[0].body);
  EXPECT_EQ(form.at("grant_type"), "refresh_token");
  EXPECT_EQ(form.at("refresh_token"), "ms-rt");
  EXPECT_EQ(form.at("client_id"), "ms-id");
  EXPECT_EQ(form.at("scope"), server.origin() + "/.default offline_access");
  const auto reads = seen("/subscriptions");
  ASSERT_EQ(reads.size(), 2u);
  for (const auto& r : reads) {
    EXPECT_EQ(r.header("authorization"), "Bearer azure-at-1");
    // The tenant header steers the choice of token and must not travel on to Azure.
    EXPECT_EQ(r.header("x-talvick-tenant"), "");
  }
  // The new refresh token is kept; the Azure token is not written to the keychain.
  auto stored = load_account_credential(*keychain, "m1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->refresh_token, "ms-rt-2");
  EXPECT_EQ((*stored)->access_token, "graph-at");

  // Without a directory: "organizations"; a 401 renews the token once, skipping memory.
  queue("/subscriptions", HttpReply{401, R"({"error":{"code":"InvalidAuthenticationToken"}})"});
  ASSERT_TRUE(send(get(arm)));
  // Two requests: one because no token for "organizations" was remembered, one forced by the 401.
  // The read then succeeds, as only one 401 was queued.
  EXPECT_EQ(count("/organizations/oauth2/v2.0/token"), 2);

  // The underscore makes the id unacceptable. No reply was queued, so the 400 comes from Talvick
  // and not from the server.
  auto bad = send(get(arm, {{"x-talvick-tenant", "a_b"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "That isn't a Microsoft directory id.");
  EXPECT_EQ(bad.error().status, 400);
}

TEST_F(AzureTest, MicrosoftIdentityRefusalsAreWorded) {
  struct Case {
    std::string body;
    unsigned status;
    std::string message;
    std::uint16_t result_status;
  };
  // The AADSTS number in the description matters more than the error field: invalid_grant appears
  // three times and yields three different sentences. Without a number the description is quoted
  // and the status is 401 instead of 403.
  const Case cases[] = {
      {R"({"error":"invalid_grant","error_description":"AADSTS65001: The user has not consented."})", 400,
       "ann@contoso.example hasn't allowed Talvick to read Azure yet. Click \"Allow in Microsoft\" on the pipeline.", 403},
      {R"({"error":"invalid_grant","error_description":"AADSTS50076: MFA."})", 400,
       "That Azure directory wants ann@contoso.example to sign in again there (multi-factor or an access policy). "
       "Choose Sign in again on the account in Pipelines → Accounts.", 403},
      {R"({"error":"invalid_request","error_description":"AADSTS50020: not in tenant"})", 400,
       "ann@contoso.example isn't a member of that Azure directory.", 403},
      {R"({"error":"invalid_resource","error_description":"AADSTS500011: not found"})", 400,
       "That directory doesn't know this Azure service (no subscription there?).", 403},
      {R"({"error":"invalid_grant","error_description":"expired"})", 400,
       "Microsoft wouldn't give Talvick an Azure token for ann@contoso.example (expired). Sign in again if it keeps happening.",
       401},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each case gets a directory of its own, t0 to t4, so no remembered token can answer in place
    // of the token endpoint.
    const std::string tenant = "t" + std::to_string(n++);
    queue("/" + tenant + "/oauth2/v2.0/token", HttpReply{c.status, c.body});
    auto r = send(get(server.origin() + "/subscriptions", {{"x-talvick-tenant", tenant}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().status, c.result_status);
  }
  // Nothing marks the account or drops its sign-in.
  auto account = load_account(*accounts, "m1");
  ASSERT_TRUE(account);
  EXPECT_FALSE(account->needs_relogin);
  EXPECT_TRUE(keychain->get(account_secret_entry("m1")).value().has_value());
}

TEST_F(AzureTest, RegistryReadsExchangeTheMicrosoftTokenOnceAndRenewAfterA401) {
  // The slash in team/app is written %2F so that the repository name stays one path segment.
  const std::string tags = std::string("https://") + kRegistry + "/acr/v1/team%2Fapp/_tags";
  auto first = send(get(tags + "?n=10", {{"Accept", "application/json"}, {"x-talvick-tenant", "contoso.example"}}));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->body["seen"], "/acr/v1/team%2Fapp/_tags");
  const auto exchange = seen("/oauth2/exchange");
  ASSERT_EQ(exchange.size(), 1u);
  // azure-at-1 shows that the registry is given the Azure token and not the stored graph-at; the
  // directory goes along as tenant.
  EXPECT_EQ(exchange[0].body, "grant_type=access_token&service=team0registry.azurecr.io&access_token=azure-at-1"
                              "&tenant=contoso.example");
  // The first management scope is Resource Manager's.
  EXPECT_EQ(test::form_fields(seen("/contoso.example/oauth2/v2.0/token")[0].body).at("scope"),
            server.origin() + "/.default offline_access");
  const auto token = seen("/oauth2/token");
  ASSERT_EQ(token.size(), 1u);
  // The name is decoded for the scope, from team%2Fapp to team/app, while the read below keeps the
  // escaped path.
  EXPECT_EQ(test::form_fields(token[0].body).at("scope"), "repository:team/app:metadata_read");
  const auto read = seen("/acr/v1/team%2Fapp/_tags").back();
  EXPECT_EQ(read.target, "/acr/v1/team%2Fapp/_tags?n=10");
  EXPECT_EQ(read.header("authorization"), "Bearer " + jwt_expiring(kNow + 3'600'000));
  EXPECT_EQ(read.header("accept"), "application/json");
  EXPECT_EQ(read.header("x-talvick-tenant"), "");

  // Cached: one read, no token requests.
  ASSERT_TRUE(send(get(tags, {{"x-talvick-tenant", "contoso.example"}})));
  // Still the one request from the first read: repository and directory are the same, and the
  // token is good for another hour.
  EXPECT_EQ(count("/oauth2/token"), 1);
  // The catalog asks for its own scope from the kept registry refresh token.
  ASSERT_TRUE(send(get(std::string("https://") + kRegistry + "/acr/v1/_catalog?n=100", {{"x-talvick-tenant", "contoso.example"}})));
  EXPECT_EQ(test::form_fields(seen("/oauth2/token").back().body).at("scope"), "registry:catalog:*");
  // A new scope needs a new access token, but the count stays at 1 because the registry refresh
  // token serves both scopes.
  EXPECT_EQ(count("/oauth2/exchange"), 1);

  // A 401 twice: one renewal (a new exchange with a fresh Microsoft token), then the sentence.
  for (int i = 0; i < 2; ++i)
    queue("/acr/v1/team%2Fapp/_tags", HttpReply{401, R"({"errors":[{"code":"UNAUTHORIZED","message":"no"}]})"});
  auto refused = send(get(tags, {{"x-talvick-tenant", "contoso.example"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 401);
  EXPECT_EQ(refused.error().message,
            "team0registry.azurecr.io didn't let ann@contoso.example read it (no (UNAUTHORIZED)). In the Azure "
            "portal, give the account the AcrPull role on the registry (Container Registry Repository Reader "
            "on registries with repository permissions).");
  // Both counts rise from 1 to 2: the second 401 ends the request instead of starting another
  // round.
  EXPECT_EQ(count("/oauth2/exchange"), 2);
  EXPECT_EQ(count("/contoso.example/oauth2/v2.0/token"), 2);

  queue("/acr/v1/team%2Fapp/_tags", HttpReply{404, R"({"errors":[{"code":"NAME_UNKNOWN","message":""}]})"});
  auto missing = send(get(tags, {{"x-talvick-tenant", "contoso.example"}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "team0registry.azurecr.io has no such repository or tag (NAME_UNKNOWN).");
  queue("/acr/v1/team%2Fapp/_tags", HttpReply{429, "{}", "application/json", {{"Retry-After", "30"}}});
  auto slow = send(get(tags, {{"x-talvick-tenant", "contoso.example"}}));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, engine::ApiErrorKind::Wait);
  // Retry-After is in seconds, so 30 becomes 30'000 ms.
  EXPECT_EQ(slow.error().wait_ms, 30'000u);
}

TEST_F(AzureTest, RegistryRefusalsBeforeAndDuringTheExchange) {
  const std::string base = std::string("https://") + kRegistry + "/acr/v1/";
  auto no_mark = send(get(base + "app"));
  ASSERT_FALSE(no_mark);
  EXPECT_EQ(no_mark.error().message, "Not an Azure Container Registry address.");
  EXPECT_EQ(no_mark.error().status, 400);
  auto capital = send(get(base + "App/_tags"));
  ASSERT_FALSE(capital);
  EXPECT_EQ(capital.error().message, "“App” isn't a repository name.");

  // 403 for the first management scope, 401 for the second: both reasons, status 401.
  queue("/oauth2/exchange", HttpReply{403, R"({"errors":[{"code":"DENIED","message":"arm no"}]})"});
  queue("/oauth2/exchange", HttpReply{401, "{}"});
  auto refused = send(get(base + "app/_tags"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 401);
  EXPECT_EQ(refused.error().message,
            "team0registry.azurecr.io didn't accept ann@contoso.example's Microsoft sign-in (arm no (DENIED); "
            "team0registry.azurecr.io answered HTTP 401). Check that the account can open the registry in the "
            "Azure portal.");
  // No directory was named, so the form must leave the field out altogether.
  EXPECT_EQ(seen("/oauth2/exchange")[0].body.find("tenant"), std::string::npos);
  // Only one 500 is queued. If the second management scope were tried after it, the default reply
  // would let the read succeed, so this failure shows that a server error ends the exchange at
  // once.
  queue("/oauth2/exchange", HttpReply{500, "{}"});
  auto broken = send(get(base + "app/_tags"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().status, 500);
  // The exchange is back to its default and succeeds. What fails is the next answer, which has no
  // access_token; its 200 is reported as a 400.
  queue("/oauth2/token", HttpReply{200, "{}"});
  auto no_token = send(get(base + "app/_tags"));
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().message, "team0registry.azurecr.io didn't give Talvick a read token");
  EXPECT_EQ(no_token.error().status, 400);
  // Only after the token: a write is refused.
  engine::ApiRequest post = get(base + "app/_tags");
  post.method = "POST";
  auto write = send(post);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message, "Talvick only reads from container registries.");
  EXPECT_EQ(write.error().status, 0);
}

TEST(AcrAddresses, Recognised) {
  // A registry name has 5 to 50 characters: abcde is the shortest accepted, and the second name
  // has exactly 50.
  for (const char* yes : {"https://abcde.azurecr.io/acr/v1/_catalog",
                          "https://a2345678901234567890123456789012345678901234567890.azurecr.io/acr/v1/x/_tags"})
    EXPECT_TRUE(is_acr_host(yes)) << yes;
  // Each address breaks one rule: four characters, a capital, a port (even the default 443), a
  // fragment sign, a parent segment, another API path, plain http, and 51 characters.
  for (const char* no : {"https://abcd.azurecr.io/acr/v1/_catalog", "https://Abcde.azurecr.io/acr/v1/_catalog",
                         "https://abcde.azurecr.io:443/acr/v1/_catalog", "https://abcde.azurecr.io/acr/v1/a#b",
                         "https://abcde.azurecr.io/acr/v1/../x", "https://abcde.azurecr.io/v2/_catalog",
                         "http://abcde.azurecr.io/acr/v1/_catalog",
                         "https://a23456789012345678901234567890123456789012345678901.azurecr.io/acr/v1/x"})
    EXPECT_FALSE(is_acr_host(no)) << no;
  EXPECT_TRUE(is_repository_name("team/app-1.x_y"));
  EXPECT_FALSE(is_repository_name("team//app"));
  EXPECT_FALSE(is_repository_name("-app"));
  // Without a code the message stands alone, and an empty list gives no value rather than an empty
  // text.
  EXPECT_EQ(registry_error_text(core::Json::parse(R"({"errors":[{"code":"C","message":"m"}]})")), "m (C)");
  EXPECT_EQ(registry_error_text(core::Json::parse(R"({"errors":[{"message":"m"}]})")), "m");
  EXPECT_EQ(registry_error_text(core::Json::parse(R"({"errors":[]})")), std::nullopt);
}

}  // namespace
}  // namespace talvick::pipelines::auth
