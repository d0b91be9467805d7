// Test support: the Notion steps reach our TLS Notion peer through the real accounts service,
// keychain and store, with one connected Notion account "nt" and a database of launch tasks.
#pragma once

#include <gtest/gtest.h>

#include "core/http.h"
#include "core/runtime.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/requests.h"
#include "pipelines/engine/host.h"
#include "pipelines/nodes/notion/notion.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/notion_peer.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace talvick::pipelines::nodes::notion {

// The one clock of the fixture: the account's sign-in, its requests, the step context and the peer
// all use it, so no result depends on real time.
inline constexpr std::int64_t kNow = 1'800'000'000'000;
// Differs from kSource, so a test can tell whether the code turned the database id into its data
// source id.
inline const std::string kDatabase = "8a3c2f1e-9b7d-4c5a-8e6f-0b1d2c3a4e5f";
inline const std::string kSource = "5d6e7f80-1a2b-4c3d-8e9f-a0b1c2d3e4f5";
inline const std::string kOtherSource = "99999999-1a2b-4c3d-8e9f-a0b1c2d3e4f5";
inline const std::string kPage = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
inline const std::string kOtherPage = "2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e";

class NotionPeerTest : public ::testing::Test {
 protected:
  // The initializers use members declared earlier: `shared` opens its store in `dir`, `server`
  // needs `ca`, and the handler it is given calls into `peer`.
  NotionPeerTest()
      : shared(store::make_shared_store(store::PipelinesStore::open(
            store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt))),
        server(ca, [this](const test::HttpExchange& x) { return peer.handle(x); }),
        scoped([this](core::Endpoints& e) {
          // Sends Notion requests to the loopback server and adds the authority that signed its
          // certificate, so TLS runs for real.
          e.notion_api = server.origin();
          e.test.extra_ca_pem = ca.ca_pem();
        }) {
    accounts->store = shared;
    accounts->secrets = keychain;
    accounts->http = std::make_shared<core::HttpClient>(runtime);
    auth::Account a;
    a.id = "nt";
    a.provider = "notion";
    a.subject = "u-me";
    a.display_name = "Ann";
    a.client_id = "personal-access-token";
    a.created_ms = a.updated_ms = 1000;
    // Equal to the time passed with each request below, so the account's sign-in and refresh have
    // an age of zero.
    a.last_refreshed_ms = a.signed_in_ms = kNow;
    // EXPECT rather than ASSERT, because ASSERT macros can't be used in a constructor. The account
    // record and its token are stored apart, joined by the entry name made from the account id.
    EXPECT_TRUE(auth::save_account(*shared, a));
    EXPECT_TRUE(keychain->set(auth::account_secret_entry(a.id),
                              R"({"clientId":"personal-access-token","accessToken":"ntn_secret_1"})"));
    // Blocks until the request is finished, so the steps under test get their answer as a plain
    // return value.
    host->on_account_call = [this](const std::string& id, engine::ApiRequest request) {
      return runtime.block_on(auth::send_account_request(accounts, id, std::move(request), kNow));
    };
    using json = test::NotionPeer::json;
    json properties = {
        {"Name", {{"id", "title"}, {"type", "title"}, {"title", json::object()}}},
        {"Status", test::NotionPeer::status_schema(
                       "%3AUPp",
                       json::array({{{"id", "s-todo"}, {"name", "Not started"}},
                                    {{"id", "s-doing"}, {"name", "In progress"}},
                                    {{"id", "s-review"}, {"name", "In review"}},
                                    {{"id", "s-done"}, {"name", "Done"}},
                                    {{"id", "s-lost"}, {"name", "Lost"}}}),
                       json::array({{{"id", "g1"}, {"name", "To-do"}, {"option_ids", {"s-todo"}}},
                                    {{"id", "g2"}, {"name", "In progress"}, {"option_ids", {"s-doing", "s-review"}}},
                                    {{"id", "g3"}, {"name", "Complete"}, {"option_ids", {"s-done"}}}}))},
        {"Stage", {{"id", "stg"}, {"type", "select"},
                   {"select", {{"options", json::array({{{"id", "x1"}, {"name", "Idea"}}, {{"id", "x2"}, {"name", "Built"}}})}}}}},
        {"Owner", {{"id", "own"}, {"type", "people"}, {"people", json::object()}}},
        {"Due", {{"id", "due"}, {"type", "date"}, {"date", json::object()}}}};
    peer.add_database(kDatabase, kSource, properties);
    peer.add_database("77777777-9b7d-4c5a-8e6f-0b1d2c3a4e5f", kOtherSource, properties, "Elsewhere");
    // The peer's clock stands an hour back while the two pages are added and moves to kNow
    // afterwards. An hour is far more than the two minutes a poll looks back.
    peer.set_clock(kNow - 3'600'000);
    add_page(kPage, "Send the launch email", "s-todo", "Not started");
    // Has the same property and option ids as kPage, so its parent data source is what sets it
    // apart in fetch_state.
    test::NotionPeer::Page away;
    away.id = kOtherPage;
    away.data_source = kOtherSource;
    away.properties = {{"Name", test::NotionPeer::title_value("Elsewhere")},
                       {"Status", test::NotionPeer::status_value("%3AUPp", "s-todo", "Not started")}};
    peer.add_page(away);
    peer.set_clock(kNow);
  }
  // Lets go of the HTTP client while `runtime` still exists. Members are destroyed in reverse
  // order, so `runtime` would otherwise go before `accounts`, which holds the client built on it.
  ~NotionPeerTest() override { accounts->http.reset(); }

  // An empty `option` leaves Status out of the page, the case fetch_state reports as "no Status"
  // at position -1.
  void add_page(const std::string& id, const std::string& title, const std::string& option,
                const std::string& option_name, std::int64_t created = 0) {
    test::NotionPeer::Page p;
    p.id = id;
    p.data_source = kSource;
    p.created = created;
    p.properties = {{"Name", test::NotionPeer::title_value(title)}};
    if (!option.empty()) p.properties["Status"] = test::NotionPeer::status_value("%3AUPp", option, option_name);
    peer.add_page(p);
  }

  // Pass std::nullopt to try a step that has no account connected.
  registry::StepContext context(std::optional<std::string> account = std::string("nt")) {
    return registry::StepContext{std::move(account), *host, "n1", kNow, info, hidden, 0, registry::DryRun::No};
  }

  // Declaration order matters from here on: a member that another uses while being built must
  // stand above it, as `dir` does for `shared`, and `ca` and `peer` do for `server`.
  test::TestCa ca;
  store::testing::TempDir dir;
  std::shared_ptr<store::SharedStore> shared;
  std::shared_ptr<platform::fake::MemorySecretStore> keychain =
      std::make_shared<platform::fake::MemorySecretStore>();
  std::shared_ptr<auth::AccountsContext> accounts = std::make_shared<auth::AccountsContext>();
  test::NotionPeer peer;
  test::LoopbackTlsServer server;
  test::ScopedEndpoints scoped;
  core::Runtime runtime{2, 1};
  std::shared_ptr<engine::TestHost> host = std::make_shared<engine::TestHost>();
  registry::RunInfo info{"run", "wf", "Launch", "t"};
  std::vector<std::string> hidden;
};

}  // namespace talvick::pipelines::nodes::notion
