// Pasted-token sign-ins that ask more than one question: Jira Cloud (the site's cloud id, the
// token through Atlassian's gateway, then on the site) and the owner lookups with their own
// rules (GitHub's packages scopes, a WhatsApp phone number ID, Meta's refused-token code). The
// services are TLS servers of the run's CA on loopback; the Jira sites' names are answered there.
#include <gtest/gtest.h>

#include <mutex>

#include "core/crypto.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/auth/jira_sign_in.h"
#include "pipelines/auth/records.h"
#include "pipelines/auth/refusals.h"
#include "pipelines/service/upkeep.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/loopback_http.h"
#include "tests/support/pipelines_commands.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace talvick::app {
namespace {

namespace auth = pipelines::auth;
using test::HttpExchange;
using test::HttpReply;

// The server is given these names, and the fixture maps each to its port. The three differ in what
// they say about their cloud id: acme gives a usable one, gone answers 404, and odd gives one that
// the sign-in refuses.
const std::vector<std::string> kSites = {"acme.atlassian.net", "gone.atlassian.net", "odd.atlassian.net"};

// Runs the real account commands against one local TLS server that plays every service. The
// answers depend on the host, the path and the token in the Authorization header, so a test picks
// its scenario by the token it pastes.
class PastedTokenTest : public ::testing::Test {
 protected:
  PastedTokenTest()
      : server(ca, [this](const HttpExchange& x) { return answer(x); }, kSites),
        scoped([this](core::Endpoints& e) {
          e.atlassian_api = server.origin();
          e.github_api = server.origin();
          e.facebook_graph = server.origin();
          e.instagram_graph = server.origin();
          // The Jira sites are reached by their own host names, not through a configurable origin,
          // so each name needs its port mapped here.
          for (const auto& site : kSites) e.test.loopback_ports[site] = server.port();
          e.test.extra_ca_pem = ca.ca_pem();
        }) {
    accounts = pipelines::service::make_accounts_context(
        {&c.runtime, c.p_shared(), c.keychain, &c.app(), &core::system_clock()});
    c.states.manage(accounts);
  }

  // The Authorization value for HTTP Basic: base64 of "email:token". The e-mail must match the
  // "key" argument the tests send, or no Jira branch of answer accepts the token.
  static std::string basic(std::string_view token) {
    return "Basic " + core::base64_encode("ann@acme.test:" + std::string(token));
  }

  HttpReply answer(const HttpExchange& x) {
    // The server calls this handler while the test thread may read seen, so both sides take the
    // mutex.
    std::lock_guard guard(mutex);
    // Drops a port from the Host header, so "acme.atlassian.net:4431" compares as
    // "acme.atlassian.net". Without a colon, find gives npos and substr keeps the whole name.
    const std::string host = x.header("host").substr(0, x.header("host").find(':'));
    const std::string path = x.target.substr(0, x.target.find('?'));
    seen.push_back(host + path);
    const std::string auth = x.header("authorization");
    // Has no e-mail field, which makes the sign-in fall back to the typed address.
    const std::string me = R"({"accountId":"acct-1","displayName":"Ann","avatarUrls":{"48x48":"https://127.0.0.1:1/a.png"}})";
    if (path == "/_edge/tenant_info") {
      if (host == "acme.atlassian.net") return HttpReply{200, R"({"cloudId":"c-1"})"};
      if (host == "odd.atlassian.net") return HttpReply{200, R"({"cloudId":"c_1"})"};
      return HttpReply{404, "{}"};
    }
    // The gateway accepts only "scoped". The 403 for "narrow" ends the sign-in with the scope
    // message, while a 401, as "classic" gets, lets it go on to the site itself.
    if (path == "/ex/jira/c-1/rest/api/3/myself") {
      if (auth == basic("scoped")) return HttpReply{200, me};
      if (auth == basic("narrow")) return HttpReply{403, R"({"code":403,"message":"Unauthorized; SCOPE DOES NOT MATCH"})"};
      return HttpReply{401, R"({"code":401,"message":"Unauthorized"})"};
    }
    // The site accepts only "classic", and its reply has no displayName, so the account is named
    // after the typed e-mail. For "captcha" the 401 also carries a login reason header, which
    // changes the sentence the user sees.
    if (host == "acme.atlassian.net" && path == "/rest/api/3/myself") {
      if (auth == basic("classic")) return HttpReply{200, R"({"accountId":"acct-1"})"};
      HttpReply r{401, R"({"errorMessages":["Client must be authenticated"]})"};
      if (auth == basic("captcha")) r.headers = {{"X-Seraph-LoginReason", "AUTHENTICATION_DENIED"}};
      return r;
    }
    // Any other token, such as ghp_plain, gets no x-oauth-scopes header, and that absence is what
    // marks it as fine-grained. The doubled comma for ghp_wide checks that an empty scope is
    // skipped.
    if (path == "/user") {
      HttpReply r{200, R"({"id":7,"login":"ann"})"};
      if (auth == "Bearer ghp_packages") r.headers = {{"x-oauth-scopes", "read:packages"}};
      else if (auth == "Bearer ghp_wide") r.headers = {{"x-oauth-scopes", "read:packages, repo,, gist"}};
      else if (auth == "Bearer ghp_none") r.headers = {{"x-oauth-scopes", "repo"}};
      return r;
    }
    if (path == "/v25.0/12345") return HttpReply{200, R"({"id":"12345","display_phone_number":"+1 555","verified_name":"Shop"})"};
    // The refusal comes as HTTP 400 with code 190, so the code in the body and not the status must
    // tell that the token was refused.
    if (path == "/v25.0/me")
      return HttpReply{400, R"({"error":{"message":"Error validating access token","type":"OAuthException","code":190}})"};
    if (path == "/v25.0/666") return HttpReply{500, R"({"error":{"message":"Service temporarily unavailable","code":2}})"};
    return HttpReply{404, "{}"};
  }

  // The raw keyring text of an account. The cast relies on the fixture's keychain being the
  // in-memory store.
  std::string stored(const std::string& id) {
    return static_cast<platform::fake::MemorySecretStore&>(*c.keychain).entries().at(auth::account_secret_entry(id));
  }

  // The order of these members matters. The server is built from ca, and scoped reads the server's
  // origin and port. On the way out scoped goes before the server, and the server before the mutex
  // and seen, which its handler uses.
  test::PipelinesCommands c;
  test::TestCa ca;
  std::mutex mutex;
  std::vector<std::string> seen;
  test::LoopbackTlsServer server;
  test::ScopedEndpoints scoped;
  std::shared_ptr<auth::AccountsContext> accounts;
};

TEST(JiraSiteTest, TheSiteAddressIsACloudSiteOrSaysWhyNot) {
  const std::string cloud_only = " isn't one: Jira Server and Data Center aren't supported.";
  // The second column is either the cleaned host or the refusal. Scheme, path, capitals and blanks
  // are tidied away, but a user name or a port is refused. The last two rows sit on either side of
  // the DNS limit of 63 characters for one label.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Paste your Jira site's address (like https://your-team.atlassian.net)."},
      {"  acme ", "acme.atlassian.net"},
      {"ACME.atlassian.net/jira/boards", "acme.atlassian.net"},
      {"http://acme.atlassian.net", "acme.atlassian.net"},
      {"https://ann@acme.atlassian.net", "That doesn't look like a Jira site's address."},
      {"https://acme.atlassian.net:8443", "That doesn't look like a Jira site's address."},
      {"ftp://acme.atlassian.net", "That doesn't look like a Jira site's address."},
      {"https://", "That doesn't look like a Jira site's address."},
      {"jira.example.com", "Talvick works with Jira Cloud sites (….atlassian.net). jira.example.com" + cloud_only},
      {"a.b.atlassian.net", "Talvick works with Jira Cloud sites (….atlassian.net). a.b.atlassian.net" + cloud_only},
      {"-acme", "Talvick works with Jira Cloud sites (….atlassian.net). -acme.atlassian.net" + cloud_only},
      {std::string(64, 'a'),
       "Talvick works with Jira Cloud sites (….atlassian.net). " + std::string(64, 'a') + ".atlassian.net" + cloud_only},
      {std::string(63, 'a'), std::string(63, 'a') + ".atlassian.net"},
  };
  for (const auto& [text, expected] : cases) {
    auto host = auth::check_jira_site(text);
    EXPECT_EQ(host ? *host : host.error().message, expected) << text;
  }
  // The site is read back from the brackets at the end of the name, and only an atlassian.net host
  // counts. A reconnect without a site depends on this.
  auth::Account account;
  account.display_name = "Ann (acme.atlassian.net)";
  EXPECT_EQ(auth::jira_site_from_display_name(account), "acme.atlassian.net");
  account.display_name = "Ann (example.com)";
  EXPECT_EQ(auth::jira_site_from_display_name(account), std::nullopt);
  account.display_name = "Ann";
  EXPECT_EQ(auth::jira_site_from_display_name(account), std::nullopt);
}

TEST_F(PastedTokenTest, JiraSignsInThroughTheGatewayOrTheSite) {
  struct Case {
    std::string token, site;
    std::string refused;  // empty: stored
    bool gateway = false;
  };
  // The refusals stand first because each one also checks that no account exists yet. The gateway
  // sign-in stands last, so its name is the one the list shows afterwards.
  const Case cases[] = {
      {"scoped", "", "Paste your Jira site's address (like https://your-team.atlassian.net)."},
      {"scoped", "gone", "There's no Jira Cloud site at gone.atlassian.net."},
      {"scoped", "odd", "odd.atlassian.net didn't say which Jira Cloud site it is (HTTP 200)."},
      {"narrow", "acme", std::string(auth::kJiraScopeMismatch)},
      {"wrong", "acme",
       "Jira didn't accept that email and API token. Check the email is the one you sign in to Atlassian with, "
       "and copy the token again."},
      {"captcha", "acme", auth::jira_error_message(std::string("AUTHENTICATION_DENIED"))},
      {"classic", "http://ACME.atlassian.net/jira", "", false},
      {"scoped", "acme", "", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.token + " " + k.site);
    const core::Json args{{"provider", "jira"}, {"token", k.token}, {"key", "ann@acme.test"}, {"site", k.site}};
    if (!k.refused.empty()) {
      EXPECT_EQ(c.refused("pipelines_add_token_account", args), k.refused);
      EXPECT_TRUE(c.ok("pipelines_accounts").empty());
      continue;
    }
    auto account = c.ok("pipelines_add_token_account", args);
    // No e-mail from the site: the typed one; the name ends with the site.
    EXPECT_EQ(account["email"], "ann@acme.test");
    EXPECT_EQ(account["displayName"], k.gateway ? "Ann (acme.atlassian.net)" : "ann@acme.test (acme.atlassian.net)");
    auto jira = auth::load_jira_credential(*c.keychain, account["id"].get<std::string>());
    // The first test is for a failed read, the second for an entry that isn't there.
    ASSERT_TRUE(jira && *jira);
    EXPECT_EQ((*jira)->site.host, "acme.atlassian.net");
    EXPECT_EQ((*jira)->site.cloud_id, "c-1");
    EXPECT_EQ((*jira)->site.gateway, k.gateway);
    // The e-mail and the token are stored together, in the form that Basic authorization encodes.
    EXPECT_EQ((*jira)->oauth.access_token, "ann@acme.test:" + k.token);
    EXPECT_EQ((*jira)->oauth.client_id, "personal-access-token");
    EXPECT_EQ((*jira)->oauth.account, "ann@acme.test");
  }
  EXPECT_EQ(c.refused("pipelines_add_token_account", {{"provider", "jira"}, {"token", "scoped"}, {"site", "acme"}}),
            "Paste the Email too.");

  // One account (one person on one site); a reconnect without the site finds it in the name.
  auto list = c.ok("pipelines_accounts");
  // Both accepted tokens belong to acct-1 on cloud c-1, so the second sign-in updated the first
  // account instead of adding one.
  ASSERT_EQ(list.size(), 1u);
  const std::string id = list[0]["id"].get<std::string>();
  EXPECT_EQ(list[0]["displayName"], "Ann (acme.atlassian.net)");
  auto again = c.ok("pipelines_add_token_account",
                    {{"provider", "jira"}, {"token", "classic"}, {"key", "ann@acme.test"}, {"reconnect", id}});
  EXPECT_EQ(again["id"], id);
  // The reconnect used the classic token, so the stored gateway flag went from true to false. The
  // search is on raw text, so it also depends on the order of the keys.
  EXPECT_EQ(stored(id).find(R"("host":"acme.atlassian.net","cloudId":"c-1","gateway":false})") != std::string::npos, true)
      << stored(id);

  // The check asks the site again with the stored token.
  const auto asked = [&] {
    std::lock_guard guard(mutex);
    return std::count(seen.begin(), seen.end(), "acme.atlassian.net/rest/api/3/myself");
  };
  // The sign-ins above already asked this path, so only the difference counts. The stored token
  // works on the site directly, which makes the check exactly one more request there.
  const auto before = asked();
  auto checked = c.ok("pipelines_check_account", {{"id", id}});
  EXPECT_EQ(checked["id"], id);
  EXPECT_EQ(asked(), before + 1);

  // An entry that lost its site facts says how to mend it.
  core::OAuthCredential bare;
  bare.client_id = "personal-access-token";
  bare.access_token = "ann@acme.test:classic";
  // Replaces only the secret. The account stays in the list, but its entry no longer says which
  // site to ask.
  ASSERT_TRUE(c.keychain->set("pipelines-account-" + id, core::write_oauth_credential(bare)));
  EXPECT_EQ(c.refused("pipelines_check_account", {{"id", id}}),
            "Its Jira site is missing from the keyring. Paste the token again.");
}

TEST_F(PastedTokenTest, OwnerLookupsWithTheirOwnRules) {
  // The brackets name the scopes beyond read:packages: "read:packages, repo,, gist" leaves "repo,
  // gist".
  const std::string wide =
      "That token can do more than read packages (repo, gist). Make a classic token with only read:packages, so "
      "Talvick can't change anything.";
  // An empty sentence means the token is accepted. The ID 12a45 fails the digits rule, while 666
  // passes it and shows how a service's own failure is worded.
  const std::pair<core::Json, std::string> cases[] = {
      {{{"provider", "ghcr"}, {"token", "ghp_plain"}},
       "That's a fine-grained token, and GitHub's packages API only takes classic tokens. Make a classic token "
       "with only read:packages."},
      {{{"provider", "ghcr"}, {"token", "ghp_none"}},
       "That token can't read packages. Make a classic token with read:packages ticked."},
      {{{"provider", "ghcr"}, {"token", "ghp_wide"}}, wide},
      {{{"provider", "ghcr"}, {"token", "ghp_packages"}}, ""},
      {{{"provider", "whatsapp"}, {"token", "EAAB"}, {"key", "12a45"}}, "a Phone number ID is all digits"},
      {{{"provider", "whatsapp"}, {"token", "EAAB"}, {"key", "666"}},
       "the profile request failed (HTTP 500): Service temporarily unavailable"},
      {{{"provider", "whatsapp"}, {"token", "EAAB"}, {"key", "12345"}}, ""},
      {{{"provider", "instagram"}, {"token", "IGQ"}}, "Instagram didn't accept that token. Copy it again."},
  };
  for (const auto& [args, refused] : cases) {
    SCOPED_TRACE(args.dump());
    if (refused.empty()) EXPECT_EQ(c.ok("pipelines_add_token_account", args)["provider"], args["provider"]);
    else EXPECT_EQ(c.refused("pipelines_add_token_account", args), refused);
  }
  // Only ghp_packages and the phone number 12345 were accepted, so a refused row that stored
  // something would raise this count.
  EXPECT_EQ(c.ok("pipelines_accounts").size(), 2u);
  EXPECT_EQ(auth::comma_list_items(" a, ,b ,, c"), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace talvick::app
