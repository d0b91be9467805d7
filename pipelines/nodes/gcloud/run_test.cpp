/*
 * Checks the project's resource lists, the health view built on them, the change event and the
 * option lists that offer the same resources. A fake of Google's status services answers the test
 * host's account calls and records the requests, so the tests can compare both the results and
 * what was asked. Several tests clear that record before a step, or replace the fake's answers
 * part way through, so their steps depend on their order. The event test needs neither host nor
 * fake.
 */
#include "pipelines/nodes/gcloud/run.h"

#include <gtest/gtest.h>

#include "pipelines/engine/host.h"
#include "pipelines/nodes/gcloud/cloudrun_source.h"
#include "pipelines/nodes/gcloud/options.h"
#include "tests/support/gcloud_status.h"

namespace talvick::pipelines::nodes::gcloud {
namespace {

using core::Json;

// `host` is declared before `fake`, so it is also destroyed after it. The two are joined in the
// constructor's body, when both exist.
class GcloudStatus : public ::testing::Test {
 protected:
  GcloudStatus() { fake.attach(host); }
  engine::TestHost host;
  test::FakeGcloudStatus fake;
};

TEST_F(GcloudStatus, ReadersAskWhatTheServicesDocumentAndSortByName) {
  // The resources are added out of name order, so the expected order below can come only from the
  // readers' sorting.
  fake.run_service("us-central1", "web", "True");
  fake.run_service("europe-west1", "api", "False", "Revision failed");
  // Without a Ready status the reader has to fall back to "Unknown".
  fake.run_service("asia-east1", "api", std::nullopt);
  fake.vm("12", "zeta", "us-east1-b", "RUNNING");
  fake.vm("7", "alpha", "europe-west1-c", "TERMINATED");
  fake.cluster("europe-west1", "prod", "DEGRADED");
  fake.cluster("us-central1", "dev", "RUNNING");

  // The space in the project name shows that it is encoded in the path.
  auto services = list_cloud_run_services(host, "acct", "my proj");
  ASSERT_TRUE(services);
  ASSERT_EQ(services->size(), 3U);
  EXPECT_EQ((*services)[0].location, "asia-east1");  // name, then location
  EXPECT_EQ((*services)[0].ready_status, "Unknown");
  EXPECT_EQ((*services)[1].ready_message, "Revision failed");
  EXPECT_EQ(fake.requests.back().path,
            "https://run.googleapis.com/apis/serving.knative.dev/v1/namespaces/my%20proj/services");
  EXPECT_EQ(fake.requests.back().query, (engine::Pairs{{"limit", "500"}}));

  auto vms = list_compute_instances(host, "acct", "p");
  ASSERT_TRUE(vms);
  ASSERT_EQ(vms->size(), 2U);
  EXPECT_EQ((*vms)[0].name, "alpha");
  EXPECT_EQ((*vms)[0].zone, "europe-west1-c");
  EXPECT_EQ(fake.requests.back().path, "https://compute.googleapis.com/compute/v1/projects/p/aggregated/instances");
  EXPECT_EQ(fake.requests.back().query,
            (engine::Pairs{{"maxResults", "500"},
                           {"returnPartialSuccess", "true"},
                           {"fields", "nextPageToken,items/*/instances(id,name,zone,status,statusMessage)"}}));

  auto clusters = list_gke_clusters(host, "acct", "p");
  ASSERT_TRUE(clusters);
  EXPECT_EQ((*clusters)[0].name, "dev");
  EXPECT_EQ(fake.requests.back().path, "https://container.googleapis.com/v1/projects/p/locations/-/clusters");
  EXPECT_TRUE(fake.requests.back().query.empty());
}

// The first half checks the page limit, the second half answers that lack most of their members.
TEST_F(GcloudStatus, PagesStopAtTheTenthAndMissingMembersDontFail) {
  fake.endless = true;
  fake.run_service("europe-west1", "api", "True");
  // The fake keeps offering another page, yet both reads succeed: reaching the limit ends the list
  // without an error.
  ASSERT_TRUE(list_cloud_run_services(host, "acct", "p"));
  ASSERT_TRUE(list_compute_instances(host, "acct", "p"));
  EXPECT_EQ(fake.calls("/services"), 10U);
  EXPECT_EQ(fake.calls("/aggregated/instances"), 10U);
  // Request 1 is the second page of services. Its last query pair is the token, added after the
  // first request's own `limit`.
  EXPECT_EQ(fake.requests[1].query.back(), (std::pair<std::string, std::string>{"continue", "500"}));

  // Takes the place of the fake's answers from here on: a Ready condition without a status, VMs
  // that lack an id, a name or a zone, and an empty object for the clusters.
  host.on_account_call = [](const std::string&, engine::ApiRequest r) -> engine::ApiResult {
    engine::ApiResponse out;
    out.status = 200;
    if (r.path.ends_with("/services")) out.body = Json{{"items", {{{"status", {{"conditions", {{{"type", "Ready"}}}}}}}}}};
    else if (r.path.ends_with("/instances"))
      out.body = Json{{"items", {{"zones/b", {{"instances", {{{"id", 42}}, {{"name", "x"}, {"zone", "plain"}}}}}},
                                 {"zones/a", {{"instances", {{{"id", "9"}, {"name", "a"}}}}}}}}};
    else out.body = Json::object();
    return out;
  };
  auto services = list_cloud_run_services(host, "acct", "p");
  ASSERT_TRUE(services);
  EXPECT_EQ((*services)[0].ready_status, "Unknown");
  // The scopes are read as zones/a, then zones/b, but sorting by name decides the final order: the
  // VM without a name first, then "a", then "x".
  auto vms = list_compute_instances(host, "acct", "p");
  ASSERT_TRUE(vms);
  ASSERT_EQ(vms->size(), 3U);
  EXPECT_EQ((*vms)[0].id, "42");  // a number's digits, read before zones/b's named one
  EXPECT_EQ((*vms)[1].id, "9");
  EXPECT_EQ((*vms)[2].id, "null");
  EXPECT_EQ((*vms)[2].zone, "plain");
  EXPECT_TRUE(list_gke_clusters(host, "acct", "p")->empty());
}

TEST_F(GcloudStatus, TheHealthViewListsWhatTheSettingsWatch) {
  fake.run_service("europe-west1", "api", "False", "Revision failed");
  fake.run_service("us-central1", "api", "True");
  fake.vm("1001", "web", "europe-west1-b", "TERMINATED");
  // This VM's name equals the other one's id, so a filter that compared names would pick the wrong
  // one. It also puts vm:1002 ahead of vm:1001, since "1001" sorts before "web".
  fake.vm("1002", "1001", "europe-west1-b", "RUNNING");
  fake.cluster("europe-west1", "prod", "RECONCILING");
  struct Case {
    Json settings;
    std::vector<std::string> keys;
    std::vector<std::string> read;  // which lists were asked
  };
  // Each row gives the settings, the keys expected in order and the lists that may be read. The
  // "us-east1/prod" row reads the clusters and finds no match; the "sql" row reads nothing and
  // still succeeds with an empty list.
  const Case cases[] = {
      {{{"service", "project"}, {"resource", "x"}},
       {"run:europe-west1/api", "run:us-central1/api", "vm:1002", "vm:1001", "gke:europe-west1/prod"},  // VMs by name
       {"/services", "/instances", "/clusters"}},
      {{{"service", "run"}, {"resource", "us-central1/api"}}, {"run:us-central1/api"}, {"/services"}},
      {{{"service", "run"}, {"resource", "*"}}, {"run:europe-west1/api", "run:us-central1/api"}, {"/services"}},
      {{{"service", "compute"}, {"resource", "1001"}}, {"vm:1001"}, {"/instances"}},  // the id, not the name
      {{{"service", "gke"}, {"resource", "project"}}, {"gke:europe-west1/prod"}, {"/clusters"}},
      {{{"service", "gke"}, {"resource", "us-east1/prod"}}, {}, {"/clusters"}},
      {{{"service", "sql"}}, {}, {}},
  };
  for (const auto& c : cases) {
    // Cleared in each round so that the requests compared below belong to this row alone.
    fake.requests.clear();
    Json settings = c.settings;
    // The spaces around the project must not make the call fail.
    settings["project"] = " acme ";
    auto items = list_resource_health(host, "acct", settings);
    ASSERT_TRUE(items) << c.settings;
    std::vector<std::string> keys;
    for (const auto& i : *items) keys.push_back(i.key);
    EXPECT_EQ(keys, c.keys) << c.settings;
    std::vector<std::string> read;
    // Cuts the path at its last slash: ".../aggregated/instances" becomes "/instances".
    for (const auto& r : fake.requests) read.push_back(r.path.substr(r.path.rfind('/')));
    EXPECT_EQ(read, c.read) << c.settings;
  }
  // The indexes below follow the first row's order: 0 and 1 are services, 2 and 3 VMs, 4 the
  // cluster. Entry 3 is therefore the terminated VM "web".
  auto all = list_resource_health(host, "acct", Json{{"project", "acme"}, {"service", "project"}});
  ASSERT_TRUE(all);
  EXPECT_FALSE((*all)[0].ready);
  EXPECT_EQ((*all)[0].state, "not ready");
  EXPECT_EQ((*all)[0].link, "https://console.cloud.google.com/run/detail/europe-west1/api?project=acme");
  EXPECT_EQ((*all)[3].state, "terminated");
  EXPECT_EQ((*all)[3].link,
            "https://console.cloud.google.com/compute/instancesDetail/zones/europe-west1-b/instances/web?project=acme");
  EXPECT_TRUE((*all)[4].ready);  // reconciling is fine
  EXPECT_EQ((*all)[4].link, "https://console.cloud.google.com/kubernetes/clusters/details/europe-west1/prod?project=acme");

  // The services are read before the VMs fail, yet the result is the error alone, without a
  // partial list.
  fake.failures = {{"/instances", engine::ApiError::plain("Compute Engine API has not been used", 403)}};
  auto failed = list_resource_health(host, "acct", Json{{"project", "acme"}, {"service", "project"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 403);
  // The VM failure is still set, so getting the settings message shows that the project is checked
  // before the lists are read.
  auto unset = list_resource_health(host, "acct", Json{{"service", "project"}});
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().message, "Choose a project in this step's settings.");
}

TEST(GcloudHealthEvent, StatesSummariesAndItems) {
  // `status` holds the resource's name here: it is passed as `ResourceHealth::name` below, while
  // the health text is in `state`.
  struct Case {
    std::string kind, status;
    std::string state;
    bool ready;
    std::string message, summary;
  };
  // The state texts come from the health view's rules: lower case, "_" as a space.
  const Case cases[] = {
      {"Cloud Run service", "api", "not ready", false, "Revision failed", "Cloud Run service api is not ready: Revision failed"},
      {"Cloud Run service", "api", "ready", true, "", "Cloud Run service api is ready again"},
      {"GKE cluster", "prod", "degraded", false, "", "GKE cluster prod is degraded"},
      {"VM", "web", "pending stop", false, "", "VM web is pending stop"},
  };
  for (const auto& c : cases) {
    // Filled by position, so the values must follow the struct's field order: key, name, location,
    // state, message, link, kind, ready.
    ResourceHealth r{"k", c.status, "europe-west1", c.state, c.message, "https://l", c.kind, c.ready};
    const Json e = health_change_event("acme", r, 1'800'000'000'000);
    EXPECT_EQ(e["summary"], c.summary);
    EXPECT_EQ(e["state"], c.ready ? "resolved" : "firing");
    EXPECT_EQ(e["severity"], c.ready ? "info" : "error");
    EXPECT_EQ(e["name"], c.kind + " " + c.status + (c.ready ? " recovered" : " is unhealthy"));
    EXPECT_EQ(e["startedAt"], "2027-01-15T08:00:00.000Z");
    // Pins the number of members, so adding one to the event or dropping one fails here until the
    // count is changed.
    EXPECT_EQ(e.size(), 12U);
  }
  EXPECT_EQ(nothing_to_watch_error().message, "Nothing to watch here: is the resource still there?");
  EXPECT_FALSE(nothing_to_watch_error().retryable);
}

TEST_F(GcloudStatus, ResourceChoicesOfEachService) {
  fake.run_service("europe-west1", "api", "True");
  fake.run_service("europe", "old", "True");
  fake.run_service("us-central1", "Bad_Name", "True");
  fake.vm("1001", "web", "europe-west1-b", "RUNNING");
  fake.cluster("europe-west1", "prod", "RUNNING");
  // Sends the request to the loader that `source` names. `source` is copied into the request
  // rather than moved, because the next line still compares it.
  const auto load = [&](std::string source, std::string what, std::map<std::string, std::string> parent,
                        std::optional<std::string> account = std::string("acct")) {
    registry::OptionListRequest r{source, std::move(what), std::move(account), std::move(parent)};
    return source == "cloudrun" ? load_cloudrun_options(host, r) : load_gcloud_options(host, r);
  };
  using O = registry::CloudOption;
  // The first value of each choice has the form the health view matches against: "location/name"
  // for services and clusters, the instance id for VMs.
  auto run = load("gcloud", "resources", {{"project", "p"}, {"service", "run"}});
  ASSERT_TRUE(run);
  // The reader's order: by name, byte by byte.
  EXPECT_EQ(*run, (std::vector<O>{{"us-central1/Bad_Name", "Bad_Name", "us-central1"},
                                  {"europe-west1/api", "api", "europe-west1"},
                                  {"europe/old", "old", "europe"}}));
  auto vms = load("gcloud", "resources", {{"project", "p"}, {"service", "compute"}});
  ASSERT_TRUE(vms);
  EXPECT_EQ(*vms, (std::vector<O>{{"1001", "web", "europe-west1-b"}}));
  auto clusters = load("gcloud", "resources", {{"project", "p"}, {"service", "gke"}});
  ASSERT_TRUE(clusters);
  EXPECT_EQ(*clusters, (std::vector<O>{{"europe-west1/prod", "prod", "europe-west1"}}));

  // An `account` without a value stands for a step that isn't connected to an account.
  struct Refusal {
    std::string source, what;
    std::map<std::string, std::string> parent;
    std::optional<std::string> account;
    std::string message;
  };
  // Each row must be refused with its own message. "my_project" gets the same answer as a missing
  // project, so a text that can't be a project id counts as not chosen.
  const Refusal refusals[] = {
      {"gcloud", "resources", {{"project", "p"}, {"service", "sql"}}, "acct", "Talvick can't list sql resources."},
      {"gcloud", "resources", {{"project", "p"}}, std::nullopt, "Connect this step to a Google account first."},
      {"cloudrun", "resources", {{"project", "my_project"}}, "acct", "Choose the project first."},
      {"cloudrun", "resources", {}, "acct", "Choose the project first."},
      {"cloudrun", "services", {}, std::nullopt, "Connect this step to a Google account first."},
      {"cloudrun", "zones", {}, "acct", "Cloud Run has no zones to choose."},
  };
  // Drops the requests of the successful loads above, so the check after the loop shows that no
  // refusal reached a service.
  fake.requests.clear();
  for (const auto& r : refusals) {
    auto out = load(r.source, r.what, r.parent, r.account);
    ASSERT_FALSE(out) << r.message;
    EXPECT_EQ(out.error().message, r.message);
  }
  EXPECT_TRUE(fake.requests.empty());
  // An error from the service itself, unlike the refusals above, comes after a request, and its
  // message is passed on unchanged.
  fake.failures = {{"/clusters", engine::ApiError::plain("Kubernetes Engine API is not enabled", 403)}};
  auto failed = load("gcloud", "resources", {{"project", "p"}, {"service", "gke"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Kubernetes Engine API is not enabled");
}

}  // namespace
}  // namespace talvick::pipelines::nodes::gcloud
