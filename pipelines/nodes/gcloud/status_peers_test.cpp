// The Google Cloud health and alert triggers and the resource choices through the real accounts
// service: a signed-in Google account whose token our Google fake issued, and Cloud Run, Compute
// Engine, GKE, Cloud Monitoring and Cloud Logging played by one TLS server of the run's CA that
// answers by Host and checks every request's bearer.
#include <gtest/gtest.h>

#include "core/endpoints.h"
#include "core/local_time.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/gcloud/alerts.h"
#include "pipelines/nodes/gcloud/health.h"
#include "pipelines/nodes/gcloud/cloudrun_source.h"
#include "pipelines/nodes/gcloud/options.h"
#include "tests/support/gcloud_status.h"
#include "tests/support/google_peer.h"

namespace talvick::pipelines::nodes::gcloud {
namespace {

using core::Json;

// GoogleAccounts::kNow is made signed here because the tests add and subtract milliseconds around
// it; poll casts the result back to the unsigned time the watches take.
constexpr std::int64_t kNow = static_cast<std::int64_t>(test::GoogleAccounts::kNow);

// Members are built in the order they are declared, so the CA exists before the accounts and the
// peer that are constructed from it. The constructor body runs after all of them, when there is a
// peer to point the endpoints at and a host to connect the accounts to.
class GcloudStatusPeers : public ::testing::Test {
 protected:
  GcloudStatusPeers() {
    // Works on a copy of the current endpoints: the peer changes the copy, and set_endpoints then
    // puts it in force before the accounts are connected. A test's calls to the Google hosts rely
    // on this to reach the local server.
    core::Endpoints e = *core::endpoints();
    peer.point(e, ca);
    core::set_endpoints(std::move(e));
    accounts.connect(*host);
    if (!accounts.fake().ready()) ADD_FAILURE() << "the Google fake didn't start";
  }
  // Runs after each test, so a request the peer counted as bad fails the test even when the test's
  // own expectations were met.
  ~GcloudStatusPeers() override { EXPECT_EQ(peer.bad_requests(), 0); }

  // A failed check is recorded as a test failure and then turned into an empty list. That is why
  // EXPECT_TRUE(poll(...).empty()) can't pass quietly on an error: the expectation in here has
  // already failed the test.
  template <class Watch>
  std::vector<Json> poll(Watch& w, std::int64_t at) {
    auto items = w.poll(static_cast<std::uint64_t>(at));
    EXPECT_TRUE(items) << (items ? "" : items.error().message);
    return items ? *items : std::vector<Json>{};
  }

  test::TestCa ca;
  test::GoogleAccounts accounts{ca, {"https://www.googleapis.com/auth/cloud-platform.read-only",
                                     "https://www.googleapis.com/auth/logging.read",
                                     "https://www.googleapis.com/auth/monitoring.read",
                                     "https://www.googleapis.com/auth/run.readonly",
                                     "https://www.googleapis.com/auth/compute.readonly",
                                     "https://www.googleapis.com/auth/container.read-only"}};
  // The peer gets a function instead of a token, so it can ask for the account's token when it
  // needs one, not when the fixture is built.
  test::GcloudPeer peer{ca, [this] { return accounts.access_token(); }};
  std::shared_ptr<engine::TestHost> host = std::make_shared<engine::TestHost>();
  // The test's own name is the default, which gives each test a separate project. Tests that
  // compare whole addresses or links set a fixed name first.
  std::string project = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const std::string account{test::GoogleAccounts::kAccount};
};

TEST_F(GcloudStatusPeers, HealthChecksOverTls) {
  project = "health-peers";
  peer.status().run_service("europe-west1", "api", "True");
  peer.status().vm("1001", "web", "europe-west1-b", "RUNNING");
  peer.status().cluster("europe-west1", "prod", "RUNNING");
  // The service "project" with the resource "*" takes in Cloud Run, Compute Engine and GKE
  // together, as the three call counts at the end show. Everything is healthy at this first check,
  // so it yields nothing.
  GcloudHealthWatch w(Json{{"project", project}, {"service", "project"}, {"resource", "*"}}, "P/N", account, host);
  EXPECT_TRUE(poll(w, kNow).empty());

  // Between the two checks the service turns unready and a crash line is logged one second after
  // the first check. The second check has to report them as two separate items, the readiness
  // change first.
  peer.status().run_service("europe-west1", "api", "False", "Revision api-00002 is not ready");
  peer.logging().add(Json{{"timestamp", core::format_utc_ms(kNow + 1'000)},
                          {"textPayload", "Container called exit(1)."},
                          {"insertId", "x1"},
                          {"resource", {{"type", "cloud_run_revision"}, {"labels", {{"service_name", "api"}}}}}});
  const auto items = poll(w, kNow + 60'000);
  ASSERT_EQ(items.size(), 2U);
  EXPECT_EQ(items[0]["summary"], "Cloud Run service api is not ready: Revision api-00002 is not ready");
  EXPECT_EQ(items[0]["link"], "https://console.cloud.google.com/run/detail/europe-west1/api?project=health-peers");
  EXPECT_EQ(items[1]["name"], "api crashed");
  // Each kind was asked of its own service, with the project in the address.
  EXPECT_EQ(peer.status().calls("run.googleapis.com/apis/serving.knative.dev/v1/namespaces/health-peers/services"), 2U);
  // Two calls to each service means one per check. The logs were read only once over both checks.
  EXPECT_EQ(peer.status().calls("compute.googleapis.com/compute/v1/projects/health-peers/aggregated/instances"), 2U);
  EXPECT_EQ(peer.status().calls("container.googleapis.com/v1/projects/health-peers/locations/-/clusters"), 2U);
  ASSERT_EQ(peer.logging().calls(), 1U);
  EXPECT_NE(peer.logging().requests[0].path.find("entries:list"), std::string::npos);
}

TEST_F(GcloudStatusPeers, AlertChecksOverTls) {
  project = "alert-peers";
  // This alert opened a day before the first check and is still open, so the first check must take
  // it as already known and report nothing.
  peer.status().alert(project, "known", kNow - 86'400'000);
  GcloudAlertWatch w(Json{{"project", project}}, "P/N", account, host);
  EXPECT_TRUE(poll(w, kNow).empty());
  // The second check sees one alert that opened 30 seconds after the first check and one that
  // closed 40 seconds after it. The opening comes first in the items, and the severity CRITICAL is
  // passed on in lower case.
  peer.status().alert(project, "new", kNow + 30'000, std::nullopt, "Latency high", "CRITICAL");
  peer.status().alert(project, "known", kNow - 86'400'000, kNow + 40'000);
  const auto items = poll(w, kNow + 60'000);
  ASSERT_EQ(items.size(), 2U);
  EXPECT_EQ(items[0]["name"], "Latency high");
  EXPECT_EQ(items[0]["severity"], "critical");
  EXPECT_EQ(items[1]["state"], "resolved");  // fetched by its name
  EXPECT_EQ(peer.status().calls("/v3/projects/" + project + "/alerts/known"), 1U);
}

TEST_F(GcloudStatusPeers, ResourceChoicesOverTls) {
  peer.status().run_service("europe-west1", "api", "True");
  peer.status().vm("1001", "web", "europe-west1-b", "RUNNING");
  peer.status().cluster("us-central1", "prod", "RUNNING");
  // Returns only the option ids, because those are what a step's settings keep as its resource. A
  // load error is recorded as a failure and gives an empty list.
  const auto ids = [&](std::string source, std::string service) {
    registry::OptionListRequest r{source, "resources", account, {{"project", "acme"}, {"service", service}}};
    auto options = source == "cloudrun" ? load_cloudrun_options(*host, r) : load_gcloud_options(*host, r);
    EXPECT_TRUE(options) << (options ? "" : options.error().message);
    std::vector<std::string> out;
    if (options)
      for (const auto& o : *options) out.push_back(o.id);
    return out;
  };
  // The form of the id depends on the service: region and name for Cloud Run, location and name
  // for GKE, but for a virtual machine its number 1001, not its name "web" or its zone.
  EXPECT_EQ(ids("gcloud", "run"), (std::vector<std::string>{"europe-west1/api"}));
  EXPECT_EQ(ids("gcloud", "compute"), (std::vector<std::string>{"1001"}));
  EXPECT_EQ(ids("gcloud", "gke"), (std::vector<std::string>{"us-central1/prod"}));
}

// The accounts service lets a Google account read one revision from Cloud Run's regional host,
// and nothing else there; the Admin API's service read goes to the API's own host.
TEST_F(GcloudStatusPeers, CloudRunsRegionalAndAdminAddresses) {
  peer.status().revision("acme", "api-00002", Json{{"status", {{"imageDigest", "sha256:abc"}}}});
  peer.status().run_service_v2("acme", "europe-west1", "api", Json{{"latestReadyRevision", "x"}});
  // Sends the address through the accounts service with the signed-in account, the way a step
  // would, so both the address check and the bearer token are exercised.
  const auto get = [&](std::string address) {
    engine::ApiRequest r;
    r.path = std::move(address);
    return engine::call_service_json(*host, account, std::move(r));
  };
  auto revision = get("https://europe-west1-run.googleapis.com/apis/serving.knative.dev/v1/namespaces/acme/revisions/api-00002");
  ASSERT_TRUE(revision) << revision.error().message;
  EXPECT_EQ((*revision)["status"]["imageDigest"], "sha256:abc");
  auto service = get("https://run.googleapis.com/v2/projects/acme/locations/europe-west1/services/api");
  ASSERT_TRUE(service) << service.error().message;
  EXPECT_EQ((*service)["latestReadyRevision"], "x");
  // No revision called gone-1 was set up. The address is an allowed one, so the request goes out,
  // and the peer's 404 must come back as the error's status.
  EXPECT_EQ(get("https://europe-west1-run.googleapis.com/apis/serving.knative.dev/v1/namespaces/acme/revisions/gone-1")
                .error().status,
            404);
  // Taken after the three requests that were let through, so that the comparison after the loop
  // covers just the refused ones.
  const std::size_t reached = peer.status().requests.size();
  // Each address differs from the allowed revision read in one way: a list in place of a single
  // revision, an extra path segment, ".." as the namespace, a host without a full region, and a
  // revision name in capitals.
  for (const char* refused : {
           "https://europe-west1-run.googleapis.com/apis/serving.knative.dev/v1/namespaces/acme/services",
           "https://europe-west1-run.googleapis.com/apis/serving.knative.dev/v1/namespaces/acme/revisions/a/b",
           "https://europe-west1-run.googleapis.com/apis/serving.knative.dev/v1/namespaces/../revisions/api-00002",
           "https://europe-run.googleapis.com/apis/serving.knative.dev/v1/namespaces/acme/revisions/api-00002",
           "https://europe-west1-run.googleapis.com/apis/serving.knative.dev/v1/namespaces/acme/revisions/API-1",
       }) {
    auto out = get(refused);
    ASSERT_FALSE(out) << refused;
    EXPECT_NE(out.error().message.find("isn't a Google API address"), std::string::npos) << out.error().message;
  }
  EXPECT_EQ(peer.status().requests.size(), reached);  // none left the program
}

}  // namespace
}  // namespace talvick::pipelines::nodes::gcloud
