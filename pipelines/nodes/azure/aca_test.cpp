// The Container Apps deployment trigger through the real accounts service and the loopback ARM:
// a deployment seen once, a revision that failed to provision, and a rollback served from the
// watch's memory.
#include "pipelines/nodes/azure/aca.h"

#include <gtest/gtest.h>

#include "pipelines/nodes/azure/azure_fixture.h"

namespace talvick::pipelines::nodes::azure {
namespace {

using test::AzurePeer;

class AcaDeployTest : public testing::AzureFixture {
 protected:
  const std::string app = std::string("/subscriptions/") + testing::kSub +
                          "/resourceGroups/rg1/providers/Microsoft.App/containerApps/shop";
  // The subscription is written as directory/subscription, the form from which the fetch takes the
  // directory.
  const Json settings{{"subscription", std::string(testing::kDir) + "/" + testing::kSub},
                      {"resource", app},
                      {"subscriptionName", "Prod"},
                      {"failures", true},
                      {"every", "2"}};

  // Queues one answer for one read of the app, so each check needs its own call. The only traffic
  // entry follows the latest ready revision at 100, which makes "ready" decide what is deployed.
  void app_is(const std::string& ready, const std::string& latest) {
    peer.queue(app, test::HttpReply{200, Json{{"properties",
                                               {{"provisioningState", "Succeeded"},
                                                {"latestReadyRevisionName", ready},
                                                {"latestRevisionName", latest},
                                                {"configuration",
                                                 {{"ingress",
                                                   {{"traffic", Json::array({{{"latestRevision", true},
                                                                              {"weight", 100}}})}}}}}}}}
                                             .dump()});
  }
  // Queued only before a check that should read this revision; where it is left out, the test
  // relies on the watch's memory.
  void revision_is(const std::string& name, const std::string& tag, const std::string& state,
                   const std::string& error = "") {
    Json props{{"createdTime", "2027-01-15T07:00:00Z"},
               {"provisioningState", state},
               {"template", {{"containers", Json::array({{{"name", "web"}, {"image", "acme.azurecr.io/shop:" + tag}}})}}}};
    if (!error.empty()) props["provisioningError"] = error;
    peer.queue(app + "/revisions/" + name, test::HttpReply{200, Json{{"name", name}, {"properties", props}}.dump()});
  }
  std::vector<Json> check(deploys::DeployWatch& w) {
    // Two minutes, the same as the "every" setting, so the next check is due.
    clock.advance(120'000);
    auto items = w.poll(static_cast<std::uint64_t>(now()));
    // ASSERT can't be used in a function that returns a value, so a failed poll is noted with its
    // message and the test goes on with an empty list.
    EXPECT_TRUE(items) << (items ? "" : items.error().message);
    return items.value_or(std::vector<Json>{});
  }
};

TEST_F(AcaDeployTest, DeployedOnceFailedAndRolledBack) {
  deploys::DeployWatch watch(aca_deploy_source(), settings, "w1/n1", std::string("m1"), host);
  app_is("shop--r1", "shop--r1");
  revision_is("shop--r1", "1.3", "Provisioned");
  // The first check reports nothing and only learns what runs. It also stores r1, which the
  // rollback at the end depends on.
  EXPECT_TRUE(check(watch).empty());

  app_is("shop--r2", "shop--r2");
  revision_is("shop--r2", "1.4", "Provisioned");
  auto items = check(watch);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["text"], "shop on Container Apps: now shop:1.4 (was shop:1.3)");
  EXPECT_EQ(items[0]["where"], "group rg1, Prod");
  EXPECT_EQ(items[0]["cloud"], "azure");
  EXPECT_EQ(items[0]["digest"], nullptr);  // Container Apps reports images as written
  EXPECT_EQ(items[0]["traffic"], 100);

  app_is("shop--r2", "shop--r2");
  EXPECT_TRUE(check(watch).empty());  // seen once, nothing read again

  // r2 stays ready and keeps the traffic while r3 is the latest and failed, so the one item is the
  // failure and no deployment is reported.
  app_is("shop--r2", "shop--r3");
  revision_is("shop--r3", "1.5", "Failed", "Image pull failed");
  items = check(watch);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["outcome"], "failed");
  EXPECT_EQ(items[0]["text"], "shop on Container Apps: deploying shop:1.5 failed: Image pull failed");
  // The app still names r3 as latest, but its failure is now known: no revision answer is queued,
  // and no second item may come.
  app_is("shop--r2", "shop--r3");
  EXPECT_TRUE(check(watch).empty());

  // No answer is queued for r1: its image has to come from the memory of the first check, and that
  // it ran before is what makes this a return to an earlier version.
  app_is("shop--r1", "shop--r1");
  items = check(watch);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["earlierVersion"], true);
  EXPECT_EQ(items[0]["text"], "shop on Container Apps: now shop:1.3 (was shop:1.4), back to an earlier version");
  // Six checks, but only three revision reads: r1, r2 and r3.
  EXPECT_EQ(peer.to(AzurePeer::kArm, "/revisions/").size(), 3u);  // each revision read once
  // No request for the app may reach Azure with a value in this header.
  for (const auto& x : peer.to(AzurePeer::kArm, "/containerApps/shop")) EXPECT_EQ(x.header("x-talvick-tenant"), "");
}

}  // namespace
}  // namespace talvick::pipelines::nodes::azure
