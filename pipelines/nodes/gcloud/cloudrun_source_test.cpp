// The Cloud Run deployment trigger through the real accounts service and the loopback Cloud Run
// (services on the API's host, revisions on the regional one): a canary step, a deployment seen
// once, a failed revision, a rollback served from the memory, a service mid-change and refusals.
#include "pipelines/nodes/gcloud/cloudrun_source.h"

#include <gtest/gtest.h>

#include "core/endpoints.h"
#include "tests/support/gcloud_run.h"
#include "tests/support/google_peer.h"

namespace talvick::pipelines::nodes::gcloud {
namespace {

using core::Json;

constexpr std::uint64_t kNow = test::GoogleAccounts::kNow;
// The full resource name is both the key in run.services and the name inside the service's JSON.
// Its location and last part match "europe-west1/checkout" in the settings, so the fetch finds
// this service.
constexpr const char* kService = "projects/acme-prod/locations/europe-west1/services/checkout";
const std::string kImage = "europe-docker.pkg.dev/acme/web/checkout";

// One character repeated 64 times makes a digest recognisable in a message: digest('2') shows up
// there as 222222222222, so an expected text tells which revision was read.
std::string digest(char c) { return "sha256:" + std::string(64, c); }

// Gives each test a connected Google account and a Cloud Run peer holding revisions 1 to 3, but no
// service. A test adds its service through serve or writes run.services itself, and check drives a
// watch forward in time.
class CloudRunDeploys : public ::testing::Test {
 protected:
  // The current endpoints are copied, changed by the peer and put back whole, so an endpoint that
  // the peer leaves alone keeps its value.
  CloudRunDeploys() {
    core::Endpoints e = *core::endpoints();
    run.point(e, ca);
    core::set_endpoints(std::move(e));
    accounts.connect(*host);
    if (!accounts.fake().ready()) ADD_FAILURE() << "the Google fake didn't start";
    // The peer's maps are filled under its mutex, here, in serve and in the tests.
    std::lock_guard g(run.mutex);
    // The number n runs through all the data of a revision: n = 2 is checkout-00002-bbb, created
    // on 2027-01-12, with image tag v2.0.1 and a digest of twos. The sidecar "otel" is listed
    // first and only "app" has a port, so a reader that took the first container would report the
    // wrong image.
    for (int n = 1; n <= 3; ++n) {
      const std::string name = revision(n);
      run.revisions["acme-prod/" + name] = Json{
          {"metadata", {{"name", name}, {"creationTimestamp", "2027-01-1" + std::to_string(n) + "T10:00:00Z"}}},
          {"spec",
           {{"containers",
             Json::array({{{"name", "otel"}, {"image", "otel/collector:0.9"}},
                          {{"name", "app"},
                           {"image", kImage + ":v2.0." + std::to_string(n - 1)},
                           {"ports", Json::array({{{"containerPort", 8080}}})}}})}}},
          {"status", {{"imageDigest", digest(static_cast<char>('0' + n))}}}};
    }
  }
  // Runs after each test body, so a request that the peer counted as bad fails the test even if
  // the body never looked at the requests.
  ~CloudRunDeploys() override { EXPECT_EQ(run.bad_requests(), 0); }

  // Gives checkout-00002-bbb for 2. The zeros are fixed, so n has to stay below 10 for the usual
  // five digits.
  static std::string revision(int n) {
    return "checkout-0000" + std::to_string(n) + "-" + std::string(3, static_cast<char>('a' + n - 1));
  }
  // The service with these (revision, percent) shares; latest created is `latest` (0: the ready one).
  void serve(std::vector<std::pair<int, int>> shares, int ready, int latest = 0, bool failed = false,
             bool reconciling = false) {
    Json traffic = Json::array();
    // A share for revision 0 is written as a LATEST target, which names no revision. The reader
    // then has to find it through latestReadyRevision, as with {{0, 100}} and ready = 1, where
    // revision 1 gets everything.
    for (auto [n, percent] : shares)
      traffic.push_back(n == 0 ? Json{{"type", "TRAFFIC_TARGET_ALLOCATION_TYPE_LATEST"}, {"percent", percent}}
                               : Json{{"revision", revision(n)}, {"percent", percent}});
    // The ready and created revisions are full resource names while the traffic list has short
    // ones, so the reader must bring both to one form. The template's image is fixed at v2.0.2,
    // the tag of revision 3, which lets a failure of that revision be described without reading
    // it.
    Json service{{"name", kService},
                 {"reconciling", reconciling},
                 {"latestReadyRevision", std::string(kService) + "/revisions/" + revision(ready)},
                 {"latestCreatedRevision", std::string(kService) + "/revisions/" + revision(latest ? latest : ready)},
                 {"trafficStatuses", traffic},
                 {"updateTime", "2027-01-15T07:59:00Z"},
                 {"template", {{"containers", Json::array({{{"name", "app"}, {"image", kImage + ":v2.0.2"}}})}}}};
    // A service that didn't fail has no terminalCondition at all.
    if (failed)
      service["terminalCondition"] = {{"state", "CONDITION_FAILED"},
                                      {"message", "Revision 'checkout-00003-ccc' is not ready and cannot serve traffic."}};
    std::lock_guard g(run.mutex);
    // The whole service is replaced, so no failure or share from an earlier step of the test is
    // left over.
    run.services[kService] = std::move(service);
  }
  // Moves the clock on by two minutes and polls once. A failed poll is recorded with its message
  // and becomes an empty list, so a caller that expects no items still fails on the recorded
  // error.
  std::vector<Json> check(deploys::DeployWatch& w) {
    auto items = w.poll(at += 120'000);
    EXPECT_TRUE(items) << (items ? "" : items.error().message);
    return items.value_or(std::vector<Json>{});
  }

  // Members are built in this order and destroyed in reverse: the certificate authority comes
  // first because the accounts and the peer both take it.
  test::TestCa ca;
  test::GoogleAccounts accounts{ca, {"https://www.googleapis.com/auth/cloud-platform.read-only",
                                     "https://www.googleapis.com/auth/run.readonly"}};
  // The token is asked for when the peer calls the function, not when it is built. The function
  // reaches accounts through this, so accounts has to be declared before run and thus outlive it.
  test::RunPeer run{ca, [this] { return accounts.access_token(); }};
  std::shared_ptr<engine::TestHost> host = std::make_shared<engine::TestHost>();
  std::uint64_t at = kNow;
  // "resource" holds the region and the service's short name with a slash between them. "partial"
  // and "failures" are on because the first test expects both outcomes.
  Json settings{{"project", "acme-prod"},  {"resource", "europe-west1/checkout"}, {"resourceName", "checkout"},
                {"projectName", "Acme"},   {"partial", true},                      {"failures", true},
                {"every", "2"}};
};

// One watch lives through the whole test and each step is judged against what the polls before it
// remembered, so the steps can't be reordered or taken out alone.
TEST_F(CloudRunDeploys, CanaryDeployedFailedAndRolledBack) {
  deploys::DeployWatch watch(cloudrun_deploy_source(), settings, "w1/n1", std::string(test::GoogleAccounts::kAccount),
                             host);
  serve({{0, 100}}, 1);
  EXPECT_TRUE(check(watch).empty());  // the first check only notes what serves

  // Revision 1 still has 90%, so revision 2 is told as a partial deployment with its own 10%, not
  // as the new version.
  serve({{1, 90}, {2, 10}}, 2);
  auto items = check(watch);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["outcome"], "partial");
  EXPECT_EQ(items[0]["text"], "checkout on Cloud Run: checkout:v2.0.1 (222222222222) gets 10% of the traffic");

  // Now revision 2 has it all. The item is a second one for the same revision, because a partial
  // step and a full deployment are told apart, and it names revision 1 as the one replaced.
  serve({{2, 100}}, 2);
  items = check(watch);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["text"], "checkout on Cloud Run: now checkout:v2.0.1 (222222222222) (was checkout:v2.0.0 (111111111111))");
  EXPECT_EQ(items[0]["cloud"], "google");
  EXPECT_EQ(items[0]["where"], "europe-west1, project Acme");
  EXPECT_EQ(items[0]["image"], kImage + ":v2.0.1");
  EXPECT_EQ(items[0]["images"][1]["name"], "otel");  // the serving container comes first
  // The start time is the creationTimestamp of revision 2, not the updateTime of the service.
  EXPECT_EQ(items[0]["startedAt"], "2027-01-12T10:00:00Z");
  EXPECT_EQ(items[0]["link"], core::endpoints()->google_cloud_console +
                                  "/run/detail/europe-west1/checkout/revisions?project=acme-prod");
  EXPECT_TRUE(check(watch).empty());  // seen once

  // Traffic stays on revision 2 while revision 3 is the latest created and the service reports a
  // failure. So there is one failed item and no deployment, and previousRevision is the one still
  // serving.
  serve({{2, 100}}, 2, 3, true);
  items = check(watch);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["outcome"], "failed");
  EXPECT_EQ(items[0]["text"],
            "checkout on Cloud Run: deploying checkout:v2.0.2 failed: Revision 'checkout-00003-ccc' is not ready and "
            "cannot serve traffic.");
  EXPECT_EQ(items[0]["previousRevision"], revision(2));
  EXPECT_TRUE(check(watch).empty());  // the same failure isn't told twice

  // Revision 1 is the oldest of the three and has served before, so its return is marked as an
  // earlier version.
  serve({{1, 100}}, 1);
  items = check(watch);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["earlierVersion"], true);
  EXPECT_EQ(items[0]["text"],
            "checkout on Cloud Run: now checkout:v2.0.0 (111111111111) (was checkout:v2.0.1 (222222222222)), back to an "
            "earlier version");
  EXPECT_EQ(run.count("/revisions/" + revision(1)), 1);  // each revision read once, then from the memory
  EXPECT_EQ(run.count("/revisions/" + revision(2)), 1);
  EXPECT_EQ(run.count("/revisions/" + revision(3)), 0);  // a failed revision is described from the service
  // The regional host is required for revision reads alone; requests for the service itself aren't
  // checked here.
  for (const auto& x : run.requests()) {
    if (x.target.find("/revisions/") != std::string::npos) {
      EXPECT_EQ(x.header("host"), test::RunPeer::kRegionalHost);
    }
  }
}

// Covers the answers that must leave the scratch memory untouched: a service still reconciling, a
// refusal by the API and settings that don't name a service.
TEST_F(CloudRunDeploys, MidChangeAndRefusals) {
  Json scratch{{"revs", Json::object()}};
  serve({{1, 100}}, 1, 0, false, true);
  auto busy = cloudrun_fetch_state(*host, test::GoogleAccounts::kAccount, settings, scratch);
  ASSERT_TRUE(busy) << busy.error().message;
  // A service in the middle of a change is a successful fetch with an Unsettled value, not an
  // error.
  EXPECT_TRUE(std::holds_alternative<deploys::Unsettled>(*busy));
  EXPECT_EQ(scratch, (Json{{"revs", Json::object()}}));

  // With a fault the peer answers the request with it; without one the settings must be refused
  // before a request is made.
  struct Case {
    std::optional<test::HttpReply> fault;
    Json resource;
    std::string message;
    unsigned status;
  };
  // The two HTTP faults get messages of our own in place of the peer's "nope" and "denied". The
  // other rows fail on a missing slash, a region without the expected form, a capital letter and
  // extra slashes. "europe" would pass is_cloud_run_name, so the region is held to a stricter
  // rule.
  const std::vector<Case> cases = {
      {test::HttpReply{404, R"({"error":{"code":404,"message":"nope"}})"}, "europe-west1/checkout",
       "Cloud Run has no service checkout in europe-west1 (project acme-prod).", 404},
      {test::HttpReply{403, R"({"error":{"code":403,"message":"denied"}})"}, "europe-west1/checkout",
       "Your account can't read this Cloud Run service. Give it the Cloud Run Viewer role (roles/run.viewer) in the "
       "project.",
       403},
      {std::nullopt, "checkout", "Choose the project and service again.", 400},
      {std::nullopt, "europe/checkout", "Choose the project and service again.", 400},
      {std::nullopt, "europe-west1/Checkout", "Choose the project and service again.", 400},
      {std::nullopt, "europe-west1/x/../y", "Choose the project and service again.", 400},
  };
  // The reconciling fetch above has already sent requests, so only the difference counts.
  const auto before = run.requests().size();
  std::size_t sent = 0;
  for (const auto& c : cases) {
    if (c.fault) {
      std::lock_guard g(run.mutex);
      run.faults.push_back(*c.fault);
      ++sent;
    }
    Json s = settings;
    s["resource"] = c.resource;
    auto got = cloudrun_fetch_state(*host, test::GoogleAccounts::kAccount, s, scratch);
    ASSERT_FALSE(got) << c.resource;
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_EQ(got.error().status, c.status);
  }
  EXPECT_EQ(run.requests().size() - before, sent);  // bad names are never sent
  EXPECT_EQ(scratch, (Json{{"revs", Json::object()}}));
}

TEST_F(CloudRunDeploys, ServicesOfEveryRegionAsOptions) {
  {
    // The block ends before the options are loaded, so the peer's data isn't locked while the peer
    // has to answer.
    std::lock_guard g(run.mutex);
    run.services["projects/acme-prod/locations/us-central1/services/api"] =
        Json{{"name", "projects/acme-prod/locations/us-central1/services/api"}};
    run.services["projects/acme-prod/locations/europe-west1/services/web"] =
        Json{{"name", "projects/acme-prod/locations/europe-west1/services/web"}};
    // This one belongs to the project but its location isn't a region's name, so it takes up a
    // page of the listing and is then left out.
    run.services["projects/acme-prod/locations/Nowhere/services/odd"] =
        Json{{"name", "projects/acme-prod/locations/Nowhere/services/odd"}};
    run.services["projects/other/locations/europe-west1/services/theirs"] =
        Json{{"name", "projects/other/locations/europe-west1/services/theirs"}};
    // With one service a page, the three services of acme-prod need three requests. The one of the
    // project "other" doesn't count, and after "Nowhere" is dropped two options remain.
    run.list_page = 1;
  }
  registry::OptionListRequest request;
  request.account_id = test::GoogleAccounts::kAccount;
  request.what = "resources";
  request.parent = {{"project", "acme-prod"}};
  auto got = load_cloudrun_options(*host, request);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 2u);
  // The id has the same form as the "resource" setting. This option comes first although the
  // us-central1 service was added before it.
  EXPECT_EQ((*got)[0], (registry::CloudOption{"europe-west1/web", "web", std::string("europe-west1")}));
  EXPECT_EQ((*got)[1].id, "us-central1/api");
  EXPECT_EQ(run.count("/locations/-/services"), 3);  // one page each
  request.parent = {{"project", "Acme Prod"}};
  EXPECT_FALSE(load_cloudrun_options(*host, request));
  EXPECT_EQ(run.count("/locations/-/services"), 3);  // a bad project id is never sent
}

TEST(CloudRunTraffic, SharesFromTheTrafficList) {
  using Shares = std::vector<std::pair<std::string, std::uint32_t>>;
  // A full resource name, whereas the expected lists hold the short "s-2": the reader keeps what
  // follows the last slash.
  const std::string ready = "projects/p/locations/r/services/s/revisions/s-2";
  struct Case {
    Json statuses;
    Shares want;
  };
  // In the first row "a/s-1" and "s-1" are the same revision, so 30 + 20 = 50, and the LATEST
  // share goes to s-2. In the second the entry without a revision is dropped, while -4 and 12.5
  // count as 0. With no usable list the ready revision gets 100. In the last row 4294967295 + 9
  // stays at the maximum instead of wrapping round to 8.
  const std::vector<Case> cases = {
      {Json::array({{{"revision", "a/s-1"}, {"percent", 30}},
                    {{"type", "TRAFFIC_TARGET_ALLOCATION_TYPE_LATEST"}, {"percent", 50}},
                    {{"revision", "s-1"}, {"percent", 20}}}),
       {{"s-1", 50}, {"s-2", 50}}},
      {Json::array({{{"type", "TRAFFIC_TARGET_ALLOCATION_TYPE_REVISION"}, {"percent", 10}},
                    {{"revision", "s-3"}, {"percent", -4}},
                    {{"revision", "s-4"}, {"percent", 12.5}}}),
       {{"s-3", 0}, {"s-4", 0}}},  // all shares 0 stay as they are
      {Json::array(), {{"s-2", 100}}},
      {Json("not a list"), {{"s-2", 100}}},
      {Json::array({{{"revision", "s-5"}, {"percent", 4294967295u}}, {{"revision", "s-5"}, {"percent", 9}}}),
       {{"s-5", 4294967295u}}},  // a sum saturates
  };
  for (const auto& c : cases)
    EXPECT_EQ(cloudrun_traffic(Json{{"latestReadyRevision", ready}, {"trafficStatuses", c.statuses}}), c.want)
        << c.statuses.dump();
  // Without a ready revision there is nothing to fall back on, so the list is empty rather than
  // holding a nameless entry.
  EXPECT_EQ(cloudrun_traffic(Json::object()), Shares{});
}

TEST(CloudRunTraffic, TheMemoryKeepsTwentyAndWhatGetsTraffic) {
  Json memory = Json::object();
  for (int i = 0; i < 25; ++i) {
    deploys::Rev rev;
    rev.id = rev.name = "s-" + std::to_string(100 + i);
    // Every fifth revision has no start time: s-100, s-105, s-110, s-115 and s-120. The others get
    // later dates as their numbers rise.
    if (i % 5 != 0) rev.started_at = "2027-01-" + std::to_string(10 + i) + "T00:00:00Z";
    memory[rev.id] = deploys::rev_to_json(rev);
  }
  // s-100 is undated and would go first, but it serves; s-105 and s-110 are undated and go.
  trim_revision_memory(memory, {{"s-100", 0}, {"s-101", 100}});
  // Five of the 25 must go. The four undated ones that don't serve go first, then s-102, the
  // oldest dated one, since s-101 serves. s-100 stays with a share of 0: being in the traffic list
  // protects it, not the size of its share.
  EXPECT_EQ(memory.size(), 20u);
  for (const char* gone : {"s-105", "s-110", "s-115", "s-120", "s-102"}) EXPECT_FALSE(memory.contains(gone)) << gone;
  for (const char* kept : {"s-100", "s-101", "s-103", "s-124"}) EXPECT_TRUE(memory.contains(kept)) << kept;
}

TEST(CloudRunSettings, PlacesNamesAndChecks) {
  struct Place {
    Json settings;
    std::string text;
  };
  // The project's name is preferred to its id, and a part that is missing takes its comma with it.
  // A resource without a slash has no region to show.
  for (const auto& p : std::vector<Place>{
           {Json{{"project", "p1"}, {"resource", "us-central1/api"}}, "us-central1, project p1"},
           {Json{{"project", "p1"}, {"projectName", "Shop"}, {"resource", "us-central1/api"}}, "us-central1, project Shop"},
           {Json{{"resource", "us-central1/api"}}, "us-central1"},
           {Json{{"project", "p1"}, {"resource", "api"}}, "project p1"},
           {Json::object(), ""}})
    EXPECT_EQ(cloudrun_place_text(p.settings), p.text) << p.settings.dump();
  EXPECT_EQ(cloudrun_display_name(Json{{"resource", "us-central1/api"}}), "api");
  EXPECT_EQ(cloudrun_display_name(Json{{"resource", "api"}, {"resourceName", "API"}}), "API");
  EXPECT_EQ(cloudrun_target_key(Json{{"project", "p"}, {"resource", "r/s"}}), "p/r/s");
  // Settings that aren't an object count as empty, so both choices are asked for.
  EXPECT_EQ(cloudrun_check_settings(Json::array()), (std::vector<std::string>{"Choose a project", "Choose a service"}));
  // Spaces around "p" don't matter, but a value of nothing but blanks is empty, and the
  // ideographic space U+3000 counts as a blank.
  EXPECT_EQ(cloudrun_check_settings(Json{{"project", " p "}, {"resource", "\u3000"}}),
            (std::vector<std::string>{"Choose a service"}));
  EXPECT_TRUE(is_cloud_run_name(std::string(63, 'a')));
  EXPECT_FALSE(is_cloud_run_name(std::string(64, 'a')));
  EXPECT_FALSE(is_cloud_run_name("Api"));
  // The schema takes the one setting that must be chosen first as plain text and writes it as a
  // list with one entry.
  EXPECT_EQ(cloudrun_setting_schema("Service", "resources", "project")["x-choices"],
            (Json{{"source", "cloudrun"}, {"what", "resources"}, {"after", {"project"}}}));
}

}  // namespace
}  // namespace talvick::pipelines::nodes::gcloud
