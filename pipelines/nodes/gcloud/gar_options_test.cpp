// The Artifact Registry image triggers' option lists through the real accounts service (a Google
// account whose token our Google fake issued) against an Artifact Registry API of ours on
// loopback TLS: locations sorted byte for byte, Docker repositories only, image names decoded,
// three pages at most, and the refusals before any request.
#include <gtest/gtest.h>

#include "core/endpoints.h"
#include "pipelines/nodes/gcloud/options.h"
#include "tests/support/gar_peer.h"
#include "tests/support/google_peer.h"

namespace talvick::pipelines::nodes::gcloud {
namespace {

using core::Json;
using registry::CloudOption;

// Connects a Google account and fills an Artifact Registry peer with one project, whose lists each
// mix usable entries with ones the loader must drop or rewrite.
class GarOptions : public ::testing::Test {
 protected:
  GarOptions() {
    core::Endpoints e = *core::endpoints();
    gar.point(e, ca);
    core::set_endpoints(std::move(e));
    accounts.connect(*host);
    if (!accounts.fake().ready()) ADD_FAILURE() << "the Google fake didn't start";
    std::lock_guard g(gar.mutex);
    // "Zed" shows the byte order, since capitals sort before small letters, and the entry without
    // a locationId must vanish from the choices.
    gar.lists["projects/my_proj/locations"] = {{{"locationId", "us-east1"}}, {{"locationId", "europe-west1"}},
                                               {{"locationId", "Zed"}}, {{"name", "no id"}}};
    // The description of 61 characters is one too long: it is cut to 59 and an ellipsis, 60 in
    // all. An empty description counts as none, and the Maven repository isn't offered.
    gar.lists["projects/my_proj/locations/europe-west1/repositories"] = {
        {{"name", "projects/my_proj/locations/europe-west1/repositories/web"}, {"format", "DOCKER"},
         {"description", std::string(61, 'd')}},
        {{"name", "projects/my_proj/locations/europe-west1/repositories/jars"}, {"format", "MAVEN"}},
        {{"name", "projects/my_proj/locations/europe-west1/repositories/api"}, {"format", "DOCKER"}, {"description", ""}}};
    // "team%2Fworker" is one package whose name contains a slash, so it is decoded only after the
    // last path part has been taken. A name that isn't text is skipped.
    gar.lists["projects/my_proj/locations/europe-west1/repositories/web/packages"] = {
        {{"name", "projects/my_proj/locations/europe-west1/repositories/web/packages/api"}},
        {{"name", "projects/my_proj/locations/europe-west1/repositories/web/packages/team%2Fworker"}},
        {{"name", 4}}};
  }
  ~GarOptions() override { EXPECT_EQ(gar.bad_requests(), 0); }

  // The account defaults to the connected one; the refusals pass their own, or none.
  core::Result<std::vector<CloudOption>> load(std::string what, std::map<std::string, std::string> parent,
                                              std::optional<std::string> account = std::string(test::GoogleAccounts::kAccount)) {
    return load_gar_options(*host, registry::OptionListRequest{"gar", std::move(what), std::move(account), std::move(parent)});
  }

  test::TestCa ca;
  test::GoogleAccounts accounts{ca, {"https://www.googleapis.com/auth/cloud-platform.read-only"}};
  // The token is fetched at each call through accounts, which is declared earlier and so outlives
  // the peer.
  test::GarPeer gar{ca, [this] { return accounts.access_token(); }};
  std::shared_ptr<engine::TestHost> host = std::make_shared<engine::TestHost>();
};

TEST_F(GarOptions, LocationsRepositoriesAndImagesOverTls) {
  // Four locations at two a page make two requests, and the second must carry the token from the
  // first answer.
  gar.page_size = 2;
  auto regions = load("regions", {{"project", "my_proj"}});
  ASSERT_TRUE(regions) << regions.error().message;
  EXPECT_EQ(*regions, (std::vector<CloudOption>{{"Zed", "Zed", std::nullopt},
                                                {"europe-west1", "europe-west1", std::nullopt},
                                                {"us-east1", "us-east1", std::nullopt}}));
  const auto sent = gar.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].target, "/v1/projects/my_proj/locations?pageSize=1000&pageToken=p2");

  const std::map<std::string, std::string> chosen{{"project", "my_proj"}, {"region", "europe-west1"}, {"repository", "web"}};
  auto repositories = load("repositories", chosen);
  ASSERT_TRUE(repositories) << repositories.error().message;
  // Unlike the locations, repositories keep the order of the answer: "web" stays before "api".
  EXPECT_EQ(*repositories, (std::vector<CloudOption>{{"web", "web", std::string(59, 'd') + "…"},
                                                     {"api", "api", std::nullopt}}));
  auto images = load("images", chosen);
  ASSERT_TRUE(images) << images.error().message;
  EXPECT_EQ(*images, (std::vector<CloudOption>{{"api", "api", std::nullopt}, {"team/worker", "team/worker", std::nullopt}}));

  // The peer now offers a further page each time. The load still succeeds with what three requests
  // brought, so a long list is cut short rather than refused.
  gar.endless = true;
  gar.page_size = 1;
  const auto before = gar.requests().size();
  ASSERT_TRUE(load("regions", {{"project", "my_proj"}}));
  EXPECT_EQ(gar.requests().size() - before, 3u);

  // For a repository that doesn't exist the API's own message reaches the user unchanged.
  auto missing = load("images", {{"project", "my_proj"}, {"region", "europe-west1"}, {"repository", "gone"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Requested entity was not found.");
}

TEST_F(GarOptions, RefusalsSendNothing) {
  // A refusal names the choice just above the wanted list, even when the bad value is further up:
  // with the project "BAD" the repositories ask for the region, and with "P" the images ask for
  // the repository. "a/b" is refused since a slash would add a part to the request's path.
  struct Refusal {
    std::string what;
    std::map<std::string, std::string> parent;
    std::optional<std::string> account;
    const char* message;
  } refusals[] = {
      {"regions", {{"project", "p"}}, std::nullopt, "Connect this step to a Google account first."},
      {"regions", {}, "g1", "Choose the project first."},
      {"regions", {{"project", "My-Proj"}}, "g1", "Choose the project first."},
      {"repositories", {{"project", "BAD"}, {"region", "europe-west1"}}, "g1", "Choose the region first."},
      {"repositories", {{"project", "p"}}, "g1", "Choose the region first."},
      {"images", {{"project", "P"}, {"region", "r"}, {"repository", "x"}}, "g1", "Choose the repository first."},
      {"images", {{"project", "p"}, {"region", "r"}, {"repository", "a/b"}}, "g1", "Choose the repository first."},
      {"tags", {}, "g1", "Artifact Registry has no tags to choose."},
  };
  for (const auto& r : refusals) {
    auto refused = load(r.what, r.parent, r.account);
    ASSERT_FALSE(refused) << r.what;
    EXPECT_EQ(refused.error().message, r.message);
  }
  // Checked once after the loop, so it covers all eight rows.
  EXPECT_TRUE(gar.requests().empty());
}

}  // namespace
}  // namespace talvick::pipelines::nodes::gcloud
