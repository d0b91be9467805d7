// The push trigger's issue-key prefixes read from the Jira and Linear stand-ins through the real
// accounts service (Jira's site swap and checks, Linear's bare-key header), keychain and store.
#include <gtest/gtest.h>

#include <functional>

#include "core/endpoints.h"
#include "core/http.h"
#include "core/runtime.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/requests.h"
#include "pipelines/engine/host.h"
#include "pipelines/nodes/github/task_links.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/jira_peer.h"
#include "tests/support/linear_peer.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"
#include "tests/support/token_account.h"

namespace talvick::pipelines::nodes::github {
namespace {

// Milliseconds since 1970, fixed so that the stored record's age depends only on the offsets the
// test adds, not on when it runs.
inline constexpr std::int64_t kNow = 1'800'000'000'000;
inline constexpr const char* kSite = "acme.atlassian.net";
const std::filesystem::path kSource = TALVICK_SOURCE_DIR;

// "KAA", "KAB", …: project and team keys in the order both stand-ins list them.
std::string key_number(int i) {
  // Two base-26 digits after the K: 27 gives 27 / 26 = 1 and 27 % 26 = 1, so "KBB", and 100 gives
  // "KDW". Keys are distinct and stay in A to Z up to 675 ("KZZ"), far above the 101 used here.
  return std::string("K") + static_cast<char>('A' + i / 26) + static_cast<char>('A' + i % 26);
}
std::vector<std::string> keys_up_to(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(key_number(i));
  return out;
}

// Member order matters here. Members are built in the order they are declared, so the certificate
// authority and the directory exist before the servers and the store that need them, and the
// endpoint override comes after both servers because its callback reads their port and origin.
class KeyPrefixPeers : public ::testing::Test {
 protected:
  KeyPrefixPeers()
      : shared(store::make_shared_store(store::PipelinesStore::open(
            store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt))),
        server(ca, [this](const test::HttpExchange& x) { return jira.handle(x); }, {kSite}),
        linear(ca, kSource, dir.path()),
        scoped([this](core::Endpoints& e) {
          // Requests still name the real-looking Jira site, so the host checks see the address
          // kept in the account, while the connection goes to the local port. The server's
          // certificate is issued for that same name.
          e.test.loopback_ports[kSite] = server.port();
          e.linear_api = linear.origin();
          e.test.extra_ca_pem = ca.ca_pem();
        }) {
    accounts->store = shared;
    accounts->secrets = keychain;
    accounts->http = std::make_shared<core::HttpClient>(runtime);
    test::save_token_account(*shared, *keychain, "jr", "jira", "acc-ann", "Ann",
                             std::string(R"({"clientId":"personal-access-token","accessToken":"ann@example.com:jt",)") +
                                 R"("host":")" + kSite + R"(","cloudId":"c1","gateway":false})",
                             kNow);
    test::save_token_account(*shared, *keychain, "li", "linear", "u-me", "Ann",
                             R"({"clientId":"personal-access-token","accessToken":"lin_api_key"})", kNow);
    // load_key_prefixes expects a plain answer, so the asynchronous request is run to its end
    // here. The accounts code is given kNow each time, even when the test asks for prefixes an
    // hour later.
    host.on_account_call = [this](const std::string& id, engine::ApiRequest request) {
      return runtime.block_on(auth::send_account_request(accounts, id, std::move(request), kNow));
    };
  }
  void SetUp() override {
    if (auto why = test::LinearPeer::missing(kSource); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(linear.ready());
  }
  // The client is built on the runtime, which is declared after accounts and so destroyed before
  // it. Dropping the client here, while all members still exist, keeps it from outliving the
  // runtime.
  ~KeyPrefixPeers() override { accounts->http.reset(); }

  test::TestCa ca;
  store::testing::TempDir dir;
  std::shared_ptr<store::SharedStore> shared;
  std::shared_ptr<platform::fake::MemorySecretStore> keychain =
      std::make_shared<platform::fake::MemorySecretStore>();
  std::shared_ptr<auth::AccountsContext> accounts = std::make_shared<auth::AccountsContext>();
  test::JiraPeer jira{"ann@example.com", "jt"};
  test::LoopbackTlsServer server;
  test::LinearPeer linear;
  test::ScopedEndpoints scoped;
  core::Runtime runtime{2, 1};
  engine::TestHost host;
};

TEST_F(KeyPrefixPeers, PrefixesComeFromEveryPageOfTheAccountsProjectsOrTeams) {
  // More than one page at each: Jira lists 50 projects a page, Linear 100 teams.
  for (int i = 0; i < 51; ++i) jira.add_project({key_number(i), "software", {}});
  Json teams = Json::array();
  for (int i = 0; i < 101; ++i)
    teams.push_back({{"id", "t" + std::to_string(i)}, {"key", key_number(i)}, {"name", "Team " + key_number(i)},
                     {"states", Json::array()}});
  linear.load({{"key", "lin_api_key"}, {"urlKey", "acme"}, {"viewer", "u-me"}, {"users", Json::array()},
               {"teams", teams}, {"issues", Json::array()}, {"comments", Json::array()}});

  struct Case {
    std::string tracker, account;
    std::vector<std::string> keys;
    std::string web;
    std::function<std::size_t()> requests;
  } cases[] = {
      {"jira", "jr", keys_up_to(51), "https://acme.atlassian.net",
       [this] {
         std::size_t n = 0;
         // A match adds 1 and anything else adds 0. The path is matched up to its question mark,
         // so other calls the accounts service makes to the site aren't counted as pages.
         for (const auto& x : jira.log()) n += x.target.starts_with("/rest/api/3/project/search?");
         return n;
       }},
      {"linear", "li", keys_up_to(101), core::endpoints()->linear_web + "/acme",
       [this] {
         std::size_t n = 0;
         // Linear gets its requests as query text, so a page of teams is recognised by the field
         // in that text and not by its path.
         for (const Json& x : linear.log()) n += x.value("query", Json()).dump().find("teams(") != std::string::npos;
         return n;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tracker);
    auto settings = read_push_settings({{"repo", "a/b"}, {"taskLinks", c.tracker}, {"_taskAccount", c.account}});
    ASSERT_TRUE(settings);
    // The tracker is part of the memory key, so the Linear case can't be answered from the record
    // that the Jira case stored.
    load_key_prefixes(*settings, host, "github/wf/" + c.tracker + "/gh", kNow);
    EXPECT_EQ(settings->key_prefixes.keys, c.keys);
    EXPECT_EQ(settings->key_prefixes.web, c.web);
    EXPECT_EQ(c.requests(), 2u);

    // Within the day the stored record answers, in a new check with nothing of its own.
    auto again = read_push_settings({{"repo", "a/b"}, {"taskLinks", c.tracker}, {"_taskAccount", c.account}});
    // One hour is also the wait after a failed fetch, so an unchanged count of 2 shows that the
    // first fetch was recorded as a success.
    load_key_prefixes(*again, host, "github/wf/" + c.tracker + "/gh", kNow + 3'600'000);
    EXPECT_EQ(again->key_prefixes.keys, c.keys);
    EXPECT_EQ(again->key_prefixes.web, c.web);
    EXPECT_EQ(c.requests(), 2u);
  }
}

}  // namespace
}  // namespace talvick::pipelines::nodes::github
