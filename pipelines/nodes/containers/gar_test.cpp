// Artifact Registry's source: sizes, platforms and image addresses from testdata/gar_cases.json,
// the settings check, and the listing through the real accounts service (a Google account whose
// token our Google fake issued) against an Artifact Registry API of ours on loopback TLS.
#include "pipelines/nodes/containers/gar.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/endpoints.h"
#include "pipelines/nodes/containers/refusals_testing.h"
#include "tests/support/gar_peer.h"
#include "tests/support/google_peer.h"

namespace talvick::pipelines::nodes::containers {
namespace {

// This, the repository path and kSettings must name the same project, region and repository;
// otherwise no entry would match the prefix built from the settings.
constexpr const char* kDocker = "europe-west1-docker.pkg.dev/my-proj/web";
constexpr const char* kRepositoryPath = "projects/my-proj/locations/europe-west1/repositories/web";

const GarSettings kSettings{"my-proj", "europe-west1", "web", "api"};

Json settings_json(const GarSettings& s = kSettings) {
  return Json{{"project", s.project}, {"region", s.region}, {"repository", s.repository}, {"image", s.image}};
}

// Each case in the file is a pair of input and expected result. A missing optional is turned into
// a null Json, so null in the file means that nothing should be read.
TEST(GarReading, SizesPlatformsAndAddressesFromTheCasesFile) {
  std::ifstream in(std::string(TALVICK_SOURCE_DIR) + "/pipelines/nodes/containers/testdata/gar_cases.json");
  const Json all = Json::parse(in);
  const std::string prefix = std::string(kDocker) + "/api@";
  const Json uri = std::string(kDocker) + "/api@sha256:aa";
  for (const auto& c : all["sizes"]) {
    auto r = gar_image_from_entry(Json{{"uri", uri}, {"imageSizeBytes", c[0]}}, prefix, kSettings);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size ? Json(*r->size) : Json(), c[1]) << c[0];
  }
  for (const auto& c : all["platforms"]) {
    auto p = gar_platform(c[0]);
    EXPECT_EQ(p ? Json(*p) : Json(), c[1]) << c[0];
  }
  for (const auto& c : all["uris"]) {
    // An entry with nothing but an address is enough for a record, so these cases test the prefix
    // match alone.
    auto r = gar_image_from_entry(Json{{"uri", c[0]}}, prefix, kSettings);
    EXPECT_EQ(r ? Json(r->digest) : Json(), c[1]) << c[0];
  }
  // The entry covers several fallbacks at once: a tag that isn't text, no upload time, and a
  // manifest without os or variant. The settings name "team/api" though the address says "api",
  // which works because matching uses the prefix passed in, while the link and pull name come from
  // the settings.
  auto full = gar_image_from_entry(Json{{"uri", uri},
                                        {"tags", {"v1", 2, "latest"}},
                                        {"updateTime", "2027-01-02T00:00:00Z"},
                                        {"imageManifests", {{{"architecture", "amd64"}}, {{"architecture", "arm64"}, {"variant", "v8"}}}}},
                                   prefix, GarSettings{"my-proj", "europe-west1", "web", "team/api"});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->tags, (std::vector<std::string>{"v1", "latest"}));
  EXPECT_EQ(full->platforms, (std::vector<std::string>{"linux/amd64", "linux/arm64/v8"}));
  EXPECT_EQ(full->pushed_at, "2027-01-02T00:00:00Z");
  EXPECT_EQ(full->link, "https://console.cloud.google.com/artifacts/docker/my-proj/europe-west1/web/team%2Fapi/"
                        "sha256:aa?project=my-proj");
  EXPECT_EQ(full->pull_name, "europe-west1-docker.pkg.dev/my-proj/web/team/api");
}

TEST(GarSettings, ChecksLabelsAndRefusalsWithoutARequest) {
  EXPECT_EQ(check_gar_settings(Json::object()),
            (std::vector<std::string>{"Choose a project", "Choose a region", "Choose a repository", "Choose an image"}));
  EXPECT_TRUE(check_gar_settings(settings_json()).empty());
  EXPECT_EQ(gar_watch_label(settings_json()), "europe-west1-docker.pkg.dev/my-proj/web/api");
  // With just an image, the label keeps its separators around the empty parts.
  EXPECT_EQ(gar_watch_label(Json{{"image", "api"}}), "-docker.pkg.dev///api");
  EXPECT_EQ(gar_watch_label(Json{{"project", "p"}}), "");
  const std::string again = "Choose the project, region and repository again.";
  // Rows two to five each spoil one id: a project of 101 letters, a capital in the region, a slash
  // in the repository and an empty repository. In the last row "my_proj:x" is accepted as a
  // project, so the check gets as far as the empty image.
  const testing::Refusal refusals[] = {
      {std::nullopt, settings_json(kSettings), "Connect this trigger to a Google account's Google Cloud node.", 0},
      {"g1", settings_json({std::string(101, 'p'), "europe-west1", "web", "api"}), again, 400},
      {"g1", settings_json({"my-proj", "Europe-west1", "web", "api"}), again, 400},
      {"g1", settings_json({"my-proj", "europe-west1", "we/b", "api"}), again, 400},
      {"g1", settings_json({"my-proj", "europe-west1", "", "api"}), again, 400},
      {"g1", settings_json({"my_proj:x", "europe-west1", "web", ""}), "Choose the image.", 400},
  };
  testing::expect_refused_without_a_request(gar_source(), refusals);
}

// Fixture that joins a Google account with a registry peer and fills one repository before each
// test. The shared endpoints are pointed at the peers first, because list_gar_images reads them
// when it builds its address.
class GarThroughAccounts : public ::testing::Test {
 protected:
  GarThroughAccounts() {
    // Changes a copy of the current endpoints and then installs it, so addresses not set here keep
    // their values.
    core::Endpoints e = *core::endpoints();
    gar.point(e, ca);
    core::set_endpoints(std::move(e));
    accounts.connect(*host);
    if (!accounts.fake().ready()) ADD_FAILURE() << "the Google fake didn't start";
    gar.push(kRepositoryPath, kDocker, "api", "sha256:a1", {"v1"}, "2027-01-10T00:00:00Z");
    gar.push(kRepositoryPath, kDocker, "api", "sha256:b2", {"v2", "prod"}, "2027-01-11T00:00:00Z");
    // Shares the repository and the "prod" tag with "api", to show that neither a longer name nor
    // a matching tag lets another image into the result.
    gar.push(kRepositoryPath, kDocker, "api/worker", "sha256:w1", {"prod"}, "2027-01-11T00:00:00Z");
    // An image without tags, which a plain listing keeps and an exact tag filter drops.
    gar.push(kRepositoryPath, kDocker, "api", "sha256:u0", {}, "2027-01-12T00:00:00Z");
  }
  // Checked on teardown, so each test with this fixture also fails if the peer counted a bad
  // request.
  ~GarThroughAccounts() override { EXPECT_EQ(gar.bad_requests(), 0); }

  // Members are built in this order: the certificate authority has to exist before the two peers
  // that take it. The token is fetched through a lambda, so it is read when the peer needs it and
  // not at construction.
  test::TestCa ca;
  test::GoogleAccounts accounts{ca, {"https://www.googleapis.com/auth/cloud-platform.read-only"}};
  test::GarPeer gar{ca, [this] { return accounts.access_token(); }};
  std::shared_ptr<engine::TestHost> host = std::make_shared<engine::TestHost>();
  const std::optional<std::string> account = std::string(test::GoogleAccounts::kAccount);
};

TEST_F(GarThroughAccounts, ListsPagesKeepsTheImagesOwnAndFiltersExactTags) {
  // The peer serves two entries a page whatever the request asks for, so the four images need two
  // requests.
  gar.page_size = 2;
  Json scratch;
  auto images = list_gar_images(*host, account, settings_json(), std::nullopt, scratch);
  ASSERT_TRUE(images) << images.error().message;
  std::vector<std::string> digests;
  for (const auto& r : *images) digests.push_back(r.digest);
  EXPECT_EQ(digests, (std::vector<std::string>{"sha256:a1", "sha256:b2", "sha256:u0"}));  // api/worker left out
  EXPECT_EQ(images->at(1).size, 48211000u);
  EXPECT_EQ(images->at(1).platforms, std::vector<std::string>{"linux/amd64"});
  EXPECT_TRUE(scratch.is_null());
  auto sent = gar.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/v1/" + std::string(kRepositoryPath) + "/dockerImages?pageSize=1000");
  // The following page repeats the page size and adds the token from the answer before it.
  EXPECT_EQ(sent[1].target, "/v1/" + std::string(kRepositoryPath) + "/dockerImages?pageSize=1000&pageToken=p2");

  // No image has "stable", and the worker's "prod" entry is already gone by its address, so b2
  // alone is left.
  auto exact = list_gar_images(*host, account, settings_json(), std::vector<std::string>{"prod", "stable"}, scratch);
  ASSERT_TRUE(exact) << exact.error().message;
  ASSERT_EQ(exact->size(), 1u);
  EXPECT_EQ(exact->at(0).digest, "sha256:b2");
  // An empty list is still a filter and keeps nothing, unlike the nullopt above.
  auto none = list_gar_images(*host, account, settings_json(), std::vector<std::string>{}, scratch);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Three pages at most: a token left after the third is dropped.
  gar.endless = true;
  gar.page_size = 1;
  // The earlier listings are in the peer's log as well, so the requests are counted as a
  // difference.
  const auto before = gar.requests().size();
  auto capped = list_gar_images(*host, account, settings_json(), std::nullopt, scratch);
  ASSERT_TRUE(capped) << capped.error().message;
  EXPECT_EQ(gar.requests().size() - before, 3u);
  EXPECT_EQ(capped->size(), 2u);  // a1, b2 (the third entry is the worker's)
}

// Compares a 404, whose message is replaced, with a 403, whose message must not claim that the
// repository is missing.
TEST_F(GarThroughAccounts, MissingRepositoriesAndFaultsAreWorded) {
  Json scratch;
  auto missing = list_gar_images(*host, account, settings_json({"my-proj", "europe-west1", "gone", "api"}),
                                 std::nullopt, scratch);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().message, "Artifact Registry has no repository gone in europe-west1 (project my-proj).");
  // Queues a refusal for the existing repository's list path, so the next listing gets it instead
  // of the images.
  gar.queue("/v1/" + std::string(kRepositoryPath) + "/dockerImages",
            test::HttpReply{403, R"({"error":{"code":403,"message":"Permission denied","status":"PERMISSION_DENIED"}})"});
  auto denied = list_gar_images(*host, account, settings_json(), std::nullopt, scratch);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().status, 403);
  EXPECT_EQ(denied.error().message.find("Artifact Registry has no"), std::string::npos);
}

// Runs both kinds of watch on the same image: one reports digests it hasn't seen, the other a tag
// that now points elsewhere.
TEST_F(GarThroughAccounts, TheTriggersSeeANewDigestOnceAndAMovedTag) {
  ImageWatch fresh(gar_source(), WatchKind::NewImage, settings_json(), "wf/new", account, host);
  Json moved_settings = settings_json();
  moved_settings["tag"] = "prod";
  ImageWatch moved(gar_source(), WatchKind::TagMoved, moved_settings, "wf/moved", account, host);
  constexpr auto kNow = test::GoogleAccounts::kNow;
  // Both watches need their first poll before the push below; otherwise c3 would belong to the
  // baseline and there would be nothing to report.
  for (auto* w : {&fresh, &moved}) {
    auto baseline = w->poll(kNow);
    ASSERT_TRUE(baseline) << baseline.error().message;
    EXPECT_TRUE(baseline->empty());
  }
  // The new digest takes "prod", which b2 held at the baseline, so this one push is news for both
  // watches.
  gar.push(kRepositoryPath, kDocker, "api", "sha256:c3", {"prod"}, "2027-01-20T00:00:00Z");
  for (int round = 0; round < 2; ++round) {
    // The rounds poll 60,000 and then 120,000 after the baseline. Nothing is pushed between them,
    // so the second must come back empty.
    auto items = fresh.poll(kNow + 60'000 * (round + 1));
    ASSERT_TRUE(items) << items.error().message;
    ASSERT_EQ(items->size(), round == 0 ? 1u : 0u) << "a new digest is reported once";
    if (round == 0) {
      EXPECT_EQ((*items)[0]["digest"], "sha256:c3");
      EXPECT_EQ((*items)[0]["registry"], "Artifact Registry");
      // The reported image is the pull name with the tag added.
      EXPECT_EQ((*items)[0]["image"], "europe-west1-docker.pkg.dev/my-proj/web/api:prod");
    }
  }
  auto tag_items = moved.poll(kNow + 60'000);
  ASSERT_TRUE(tag_items) << tag_items.error().message;
  ASSERT_EQ(tag_items->size(), 1u);
  // The moved tag's item names the digest that "prod" had at the baseline.
  EXPECT_EQ((*tag_items)[0]["previousDigest"], "sha256:b2");
}

}  // namespace
}  // namespace talvick::pipelines::nodes::containers
