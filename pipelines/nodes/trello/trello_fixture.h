// Test support: the Trello steps reach our TLS Trello peer through the real accounts service,
// keychain and store, with one connected Trello account "tr".
#pragma once

#include <gtest/gtest.h>

#include <tuple>

#include "core/http.h"
#include "core/runtime.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/requests.h"
#include "pipelines/engine/host.h"
#include "pipelines/nodes/trello/trello.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"
#include "tests/support/trello_peer.h"

namespace talvick::pipelines::nodes::trello {

// One fixed time in milliseconds is both the moment the account was last refreshed and the moment
// requests are sent, so the account's age doesn't depend on the wall clock.
inline constexpr std::uint64_t kNow = 1'800'000'000'000;
inline const std::string kBoard = "b0000000000000000000000a";
inline const std::string kOther = "b0000000000000000000000z";

// The steps go through the real accounts service, keychain and store to our TLS Trello peer.
class TrelloPeerTest : public ::testing::Test {
 protected:
  TrelloPeerTest()
      : shared(store::make_shared_store(store::PipelinesStore::open(
            store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt))),
        server(ca, [this](const test::HttpExchange& x) { return peer.handle(x); }),
        scoped([this](core::Endpoints& e) {
          e.trello_api = server.origin();
          e.test.extra_ca_pem = ca.ca_pem();
        }) {
    accounts->store = shared;
    accounts->secrets = keychain;
    accounts->http = std::make_shared<core::HttpClient>(runtime);
    auth::Account a;
    a.id = "tr";
    a.provider = "trello";
    a.subject = "sub-tr";
    a.display_name = "Ann";
    a.client_id = "personal-access-token";
    a.created_ms = a.updated_ms = 1000;
    a.last_refreshed_ms = a.signed_in_ms = kNow;
    // These are EXPECT and not ASSERT because the ASSERT macros return from the function, which a
    // constructor doesn't allow; a failed save is recorded and the setup goes on.
    EXPECT_TRUE(auth::save_account(*shared, a));
    EXPECT_TRUE(keychain->set(auth::account_secret_entry(a.id),
                              R"({"clientId":"personal-access-token","accessToken":"key1:tr-tok"})"));
    host.on_account_call = [this](const std::string& id, engine::ApiRequest request) {
      return runtime.block_on(auth::send_account_request(accounts, id, std::move(request), kNow));
    };
    // The lists go in back to front, and their positions put them right: null counts as 0, so the
    // order is To do (0), Doing (8192.5), Done (16384).
    for (auto [id, name, pos] : {std::tuple{"l-done", "Done", Json(16384)},
                                 std::tuple{"l-doing", "Doing", Json(8192.5)},
                                 std::tuple{"l-todo", "To do", Json(nullptr)}})
      peer.add_list({id, kBoard, name, pos});
    // At position 1 this list would come second, between To do and Doing, if lists of the two
    // boards were ever mixed.
    peer.add_list({"l-away", kOther, "Elsewhere", Json(1)});
    peer.add_card({"5f1a2b3c4d5e6f7a8b9c0d1e", "AbCd1234", kBoard, "l-todo", "Fix login"});
    peer.add_card({"5f1a2b3c4d5e6f7a8b9c0d1f", "ZzZz9999", kOther, "l-away", "Other board"});
  }
  // Members die in reverse order of declaration, so `runtime` goes before `accounts`. The HTTP
  // client was built on that runtime, so the fixture lets go of it here, while the runtime still
  // exists.
  ~TrelloPeerTest() override { accounts->http.reset(); }

  // Runs the whole set-status step for real, not as a dry run. With no input given, the card has
  // to come from the "task" setting.
  registry::StepOutcome move(const Json& settings, const Json& input = nullptr) {
    registry::StepContext c{std::string("tr"), host, "n1", 0, info, hidden, 0, registry::DryRun::No};
    return trackers::set_status_run(mover, c, settings, input);
  }

  // Members are built in this order, whatever the initializer list says: `dir` must exist before
  // `shared` opens a store in it, and `ca` and `peer` before `server` uses them.
  test::TestCa ca;
  store::testing::TempDir dir;
  std::shared_ptr<store::SharedStore> shared;
  std::shared_ptr<platform::fake::MemorySecretStore> keychain =
      std::make_shared<platform::fake::MemorySecretStore>();
  std::shared_ptr<auth::AccountsContext> accounts = std::make_shared<auth::AccountsContext>();
  test::TrelloPeer peer;
  test::LoopbackTlsServer server;
  test::ScopedEndpoints scoped;
  core::Runtime runtime{2, 1};
  engine::TestHost host;
  registry::RunInfo info{"run", "wf", "Cards", "t"};
  std::vector<std::string> hidden;
  TrelloStatusMover mover;
};

}  // namespace talvick::pipelines::nodes::trello
