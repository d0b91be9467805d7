// A test fixture for the Azure steps through the real accounts layer: a Microsoft account whose
// every request gets a token of its directory and resource, the loopback Azure under the
// services' real host names, and a TestHost on a manual clock.
#pragma once

#include <gtest/gtest.h>

#include "core/http.h"
#include "core/local_time.h"
#include "core/runtime.h"
#include "core/time.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/requests.h"
#include "pipelines/engine/host.h"
#include "pipelines/nodes/azure/log_analytics.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/azure_peer.h"
#include "tests/support/test_endpoints.h"

namespace talvick::pipelines::nodes::azure::testing {

// Epoch milliseconds for the manual clock. The value is fixed, so times in expectations stay the
// same from run to run.
inline constexpr std::int64_t kStart = 1'800'000'000'000;
inline constexpr const char* kDir = "contoso.example";
inline constexpr const char* kSub = "8f2c0000-1111-2222-3333-44444444b1d0";
inline const std::string kWorkspace =
    std::string("/subscriptions/") + kSub + "/resourceGroups/prod-rg/providers/Microsoft.OperationalInsights/workspaces/prod-logs";
inline const std::string kApp =
    std::string("/subscriptions/") + kSub + "/resourceGroups/prod-rg/providers/Microsoft.Web/sites/orders-api";
inline const std::string kVm =
    std::string("/subscriptions/") + kSub + "/resourceGroups/prod-rg/providers/Microsoft.Compute/virtualMachines/build-1";

// Steps under test use the whole account path: host->on_account_call goes through
// auth::send_account_request, and scoped points the endpoints at peer, so a request ends in the
// loopback server. A test moves time with advance(), adds data with add_row(), then runs code
// through step() or access(). The peer is filled from the same constants that log_settings() uses,
// so default settings match what the peer lists.
class AzureFixture : public ::testing::Test {
 protected:
  AzureFixture()
      : shared(store::make_shared_store(store::PipelinesStore::open(
            store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt))),
        peer(ca),
        scoped([this](core::Endpoints& e) { peer.point(e, ca); }),
        host(std::make_shared<engine::TestHost>(&clock)) {
    // Clears workspace data that an earlier test in the same process may have left, so this test
    // asks its own peer.
    forget_workspace_caches();
    accounts->store = shared;
    accounts->secrets = keychain;
    accounts->http = std::make_shared<core::HttpClient>(runtime);
    // The time given is 1,000 hours past kStart (3,600,000,000 ms), far ahead of where the clock
    // begins.
    test::add_microsoft_account(*accounts, static_cast<std::uint64_t>(kStart) + 3'600'000'000);
    // Waits on runtime for the answer, so the host's caller gets a finished response. now() is
    // read at each call, so advance() also moves the time the accounts layer works with.
    host->on_account_call = [this](const std::string& id, engine::ApiRequest r) {
      return runtime.block_on(auth::send_account_request(accounts, id, std::move(r), static_cast<std::uint64_t>(now())));
    };
    // Held to the end of the constructor: the peer's tables are written under its mutex, here and
    // in add_row().
    std::lock_guard g(peer.mutex);
    peer.tenants = {{{"tenantId", kDir}, {"displayName", "Contoso"}}};
    peer.subscriptions = {{kDir, kSub, "acme-prod"}};
    test::AzurePeer::Workspace w;
    w.id = kWorkspace;
    w.name = "prod-logs";
    w.location = "westeurope";
    // add_row() files its rows under this same text, so the two must change together.
    w.customer_id = "cid-0001";
    w.tables = {{"AppServiceConsoleLogs", "Analytics"}, {"FunctionAppLogs", "Analytics"},
                {"AppExceptions", "Analytics"},         {"AppTraces", "Analytics"},
                {"ContainerAppConsoleLogs", "Analytics"}, {"Syslog", "Analytics"}};
    peer.workspaces = {w};
  }
  // The HTTP client is built on runtime, but accounts is declared before runtime and so destroyed
  // after it. Dropping the client here keeps the context from holding it past runtime's end.
  // Problems the peer noted then fail the test, even when its own expectations passed.
  ~AzureFixture() override {
    accounts->http.reset();
    for (const auto& p : peer.problems()) ADD_FAILURE() << p;
  }

  [[nodiscard]] std::int64_t now() const { return clock.now_ms(); }
  void advance(std::int64_t ms) { clock.advance(ms); }
  [[nodiscard]] std::uint64_t at() const { return static_cast<std::uint64_t>(now()); }
  [[nodiscard]] AzureAccess access() { return AzureAccess{*host, "m1"}; }

  // A log row in the steps' columns: logged `logged_ago` ms before now, arrived `arrived_ago`.
  void add_row(std::string id, std::string text, std::string level = "ERROR", std::string table = "AppTraces",
               std::int64_t logged_ago = 0, std::int64_t arrived_ago = 0, std::string resource = kApp,
               std::string group = "") {
    // Ages become fixed times here, so a later advance() makes the row older. With logged_ago
    // 120000 and arrived_ago 60000, the line was logged two minutes ago and arrived a minute
    // later. TkName stays "orders-api" even when resource names something else.
    std::lock_guard g(peer.mutex);
    peer.rows["cid-0001"].push_back({{"TkTime", core::format_utc_ms(now() - logged_ago)},
                                     {"TkArrived", core::format_utc_ms(now() - arrived_ago)},
                                     {"TkId", id},
                                     {"TkResource", resource},
                                     {"TkName", "orders-api"},
                                     {"TkTable", table},
                                     {"TkLevel", level},
                                     {"TkText", text},
                                     {"TkGroup", group}});
  }

  // The subscription setting is the directory and the subscription ID joined by a slash. "every"
  // is text, as in the step's schema.
  [[nodiscard]] core::Json log_settings(std::string subscription = std::string(kDir) + "/" + kSub) const {
    return core::Json{{"subscription", subscription}, {"resourceGroup", "*"},     {"service", "web"},
                      {"resource", "*"},              {"workspace", kWorkspace}, {"severity", "ERROR"},
                      {"contains", ""},               {"every", "5"}};
  }

  // The constructor hands info and hidden to context, so they are declared, and thus initialised,
  // before it.
  struct Step {
    registry::RunInfo info{"r1", "w1", "Watch", "t"};
    std::vector<std::string> hidden;
    registry::StepContext context;
    Step(engine::TestHost& host, std::optional<std::string> account, std::int64_t now)
        : context{std::move(account), host, "N", now, info, hidden} {}
  };
  // The step's time is fixed when it's made: after advance(), make a new one. Pass std::nullopt
  // for a step with no account.
  [[nodiscard]] std::unique_ptr<Step> step(std::optional<std::string> account = std::string("m1")) {
    return std::make_unique<Step>(*host, std::move(account), now());
  }

  // Declaration order is construction order, and it matters here: dir comes before shared, ca
  // before peer, peer before scoped, and clock before host, which is given its address.
  test::TestCa ca;
  store::testing::TempDir dir;
  std::shared_ptr<store::SharedStore> shared;
  std::shared_ptr<platform::fake::MemorySecretStore> keychain = std::make_shared<platform::fake::MemorySecretStore>();
  std::shared_ptr<auth::AccountsContext> accounts = std::make_shared<auth::AccountsContext>();
  test::AzurePeer peer;
  test::ScopedEndpoints scoped;
  core::Runtime runtime{2, 1};
  core::ManualClock clock{kStart};
  std::shared_ptr<engine::TestHost> host;
};

}  // namespace talvick::pipelines::nodes::azure::testing
