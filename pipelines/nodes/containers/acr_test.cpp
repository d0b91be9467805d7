// Azure Container Registry's source: registry ids and manifest entries from
// testdata/acr_cases.json, the settings check, and the listing through the real accounts
// service (a Microsoft account whose sign-in is traded for registry tokens) against a registry of
// ours on loopback TLS that never sees the directory header.
#include "pipelines/nodes/containers/acr.h"

#include <gtest/gtest.h>

#include <fstream>

#include "pipelines/nodes/containers/refusals_testing.h"
#include "pipelines/registry/cloud_ids.h"
#include "tests/support/acr_peer.h"

namespace talvick::pipelines::nodes::containers {
namespace {

// The host is in lower case although kRegistryId spells the name Team0Registry; the labels and
// pull names below expect this form.
constexpr const char* kRegistryHost = "team0registry.azurecr.io";
constexpr const char* kOtherHost = "other0registry.azurecr.io";
// Ends with a slash, which the parser must accept and the portal link must lose. The slash also
// lets a test append "x/abcd" to get an id with segments too many.
const std::string kRegistryId =
    "/subscriptions/8f2c0000-1111-2222-3333-44444444b1d0/resourceGroups/prod-rg/providers/"
    "Microsoft.ContainerRegistry/registries/Team0Registry/";
// No trailing slash here, so the expected link can use this id whole.
const std::string kOtherId =
    "/subscriptions/8f2c0000-1111-2222-3333-44444444b1d0/resourceGroups/prod-rg/providers/"
    "Microsoft.ContainerRegistry/registries/other0registry";

// A missing or malformed file makes the parse throw, so the test fails instead of passing over no
// cases.
Json cases() {
  std::ifstream in(std::string(TALVICK_SOURCE_DIR) + "/pipelines/nodes/containers/testdata/acr_cases.json");
  return Json::parse(in);
}

// Each case is a pair of input and expected result, where null means the input must be rejected.
TEST(AcrReading, RegistryIdsAndManifestEntriesFromTheCasesFile) {
  const Json all = cases();
  for (const auto& c : all["registry ids"]) {
    const auto host = registry::parse_acr_resource_id(c[0].get<std::string>());
    if (c[1].is_null()) {
      EXPECT_FALSE(host) << c[0];
    } else {
      EXPECT_EQ(host, c[1].get<std::string>()) << c[0];
    }
  }
  for (const auto& c : all["manifests"]) {
    // Wrapping the entry in an array takes it through the digest check of acr_manifest_images as
    // well as the field conversion. "L" and "P" must come out unchanged.
    const auto records = acr_manifest_images(Json::array({c[0]}), "L", "P");
    if (c[1].is_null()) {
      EXPECT_TRUE(records.empty()) << c[0];
      continue;
    }
    ASSERT_EQ(records.size(), 1u) << c[0];
    const ImageRecord& r = records[0];
    EXPECT_EQ(r.digest, c[1]["digest"]);
    EXPECT_EQ(Json(r.tags), c[1]["tags"]) << c[0];
    // An unset size is compared as null, so the cases file can tell "no size" from a size of 0.
    EXPECT_EQ(r.size ? Json(*r.size) : Json(), c[1]["size"]) << c[0];
    EXPECT_EQ(Json(r.platforms), c[1]["platforms"]) << c[0];
    EXPECT_EQ(r.pushed_at ? Json(*r.pushed_at) : Json(), c[1]["pushed_at"]) << c[0];
    EXPECT_EQ(r.link, "L");
    EXPECT_EQ(r.pull_name, "P");
  }
}

// Covers the form's messages, the watch label and the refusals of the listing itself, none of
// which may need the network.
TEST(AcrSettings, ChecksLabelsAndRefusalsWithoutARequest) {
  struct Case {
    Json settings;
    std::vector<std::string> problems;
    std::string label;
  };
  // The rows go from nothing chosen, through a blank registry and an id that doesn't parse, to
  // complete settings. The last one shows that the label doesn't wait for the repository: it ends
  // in a bare slash.
  const Case table[] = {
      {Json::object(), {"Choose a subscription", "Choose a registry", "Choose a repository"}, ""},
      {Json{{"subscription", "d/s"}, {"registry", " "}, {"repository", "api"}}, {"Choose a registry"}, ""},
      {Json{{"subscription", "d/s"}, {"registry", kRegistryId + "x/abcd"}, {"repository", "api"}},
       {"Choose the registry again"},
       ""},
      {Json{{"subscription", "s"}, {"registry", kRegistryId}, {"repository", "acme/api"}},
       {},
       "team0registry.azurecr.io/acme/api"},
      {Json{{"subscription", "s"}, {"registry", kRegistryId}}, {"Choose a repository"}, "team0registry.azurecr.io/"},
  };
  for (const auto& c : table) {
    EXPECT_EQ(check_acr_settings(c.settings), c.problems) << c.settings;
    EXPECT_EQ(acr_watch_label(c.settings), c.label) << c.settings;
  }
  // The first row has no account, the second an id that doesn't parse, and the last two have
  // repository names that break the naming rules, by capitals and by an empty segment.
  const testing::Refusal refusals[] = {
      {std::nullopt, Json{{"registry", kRegistryId}, {"repository", "api"}},
       "Connect this trigger to a Microsoft account's Azure node.", 0},
      {"m1", Json{{"registry", kRegistryId + "x/abcd"}, {"repository", "api"}}, "Choose the registry again.", 400},
      {"m1", Json{{"registry", kRegistryId}, {"repository", "Acme/API"}}, "Choose the repository again.", 400},
      {"m1", Json{{"registry", kRegistryId}, {"repository", "acme//api"}}, "Choose the repository again.", 400},
  };
  // Goes through acr_source, so the function it carries is tested and not just list_acr_images by
  // name.
  testing::expect_refused_without_a_request(acr_source(), refusals);
}

// Gives the tests a connected account and two registries. Only the first has a directory set, so
// the second covers a subscription without one.
class AcrThroughAccounts : public test::AcrAccountFixture {
 protected:
  AcrThroughAccounts() : AcrAccountFixture({kRegistryHost, kOtherHost}) {
    // The peer's maps are filled under its own mutex, as they are state it shares.
    std::lock_guard g(acr.mutex);
    acr.directories[kRegistryHost] = "contoso.example";
    // Stored oldest first, the reverse of what the listing must return. b2 has only a createdTime,
    // which exercises the fallback, and u0 has no tags.
    acr.registries[kRegistryHost]["acme/api"] = {
        {"sha256:a1", {"v1"}, {{"imageSize", 100}, {"architecture", "amd64"}, {"lastUpdateTime", "2027-01-10T00:00:00Z"}}},
        {"sha256:b2", {"v2", "prod"}, {{"os", "linux"}, {"architecture", "arm64"}, {"createdTime", "2027-01-11T00:00:00Z"}}},
        {"sha256:u0", {}, {{"lastUpdateTime", "2027-01-12T00:00:00Z"}}},
    };
    acr.registries[kOtherHost]["web"] = {{"sha256:w1", {"latest"}, {{"lastUpdateTime", "2027-01-10T00:00:00Z"}}}};
  }
  // The default has the form directory/subscription, from which the tenant header and the portal
  // link take "contoso.example".
  Json settings(std::string subscription = "contoso.example/8f2c0000-1111-2222-3333-44444444b1d0") const {
    return Json{{"subscription", subscription}, {"registry", kRegistryId}, {"repository", "acme/api"}};
  }
};

// Follows one account through a full listing, exact tags, a missing repository, a server fault and
// a subscription without a directory. The steps share one peer and its request log, so the read
// counts depend on their order.
TEST_F(AcrThroughAccounts, ListsManifestsAndLooksTagsUpWithoutTheDirectoryHeader) {
  Json scratch;
  auto images = list_acr_images(*host, std::string("m1"), settings(), std::nullopt, scratch);
  ASSERT_TRUE(images) << images.error().message;
  ASSERT_EQ(images->size(), 3u);  // newest first, the untagged manifest too
  EXPECT_EQ(images->at(0).digest, "sha256:u0");
  const ImageRecord& b = images->at(1);
  EXPECT_EQ(b.tags, (std::vector<std::string>{"v2", "prod"}));
  EXPECT_EQ(b.platforms, std::vector<std::string>{"linux/arm64"});
  // This time comes from createdTime, since b2 has no lastUpdateTime.
  EXPECT_EQ(b.pushed_at, "2027-01-11T00:00:00Z");
  EXPECT_EQ(b.pull_name, "team0registry.azurecr.io/acme/api");
  // The expected link cuts the slash that ends kRegistryId.
  EXPECT_EQ(b.link, "https://portal.azure.com/#@contoso.example/resource" + kRegistryId.substr(0, kRegistryId.size() - 1) +
                        "/repository");
  EXPECT_EQ(images->at(2).size, 100u);
  // The source leaves the scratch value alone.
  EXPECT_TRUE(scratch.is_null());
  auto reads = acr.reads();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].target, "/acr/v1/acme/api/_manifests?orderby=timedesc&n=100");

  // Exact tags: one request each, a missing tag skipped, two tags of one digest merged.
  acr.tag(kRegistryHost, "acme/api", "stable", "sha256:b2", "2027-01-13T00:00:00Z");
  auto exact = list_acr_images(*host, std::string("m1"), settings(), std::vector<std::string>{"prod", "gone", "stable"},
                               scratch);
  ASSERT_TRUE(exact) << exact.error().message;
  // prod and stable both point at b2, so they make one record, which carries the later time given
  // with stable.
  ASSERT_EQ(exact->size(), 1u);
  EXPECT_EQ(exact->at(0).tags, (std::vector<std::string>{"prod", "stable"}));
  EXPECT_EQ(exact->at(0).pushed_at, "2027-01-13T00:00:00Z");
  reads = acr.reads();
  // One listing plus three tag lookups. Index 2 is the second tag asked for, so the lookups kept
  // the order of the list.
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads[2].target, "/acr/v1/acme/api/_tags/gone");

  // A repository the registry lacks: nothing for exact tags, the accounts service's 404 else.
  Json missing_repo = settings();
  missing_repo["repository"] = "acme/gone";
  auto none = list_acr_images(*host, std::string("m1"), missing_repo, std::vector<std::string>{"v1"}, scratch);
  ASSERT_TRUE(none) << none.error().message;
  // The lookup of v1 gets a 404 and is skipped, which leaves a successful empty list. The listing
  // below has no such exception and passes the 404 on.
  EXPECT_TRUE(none->empty());
  auto listed = list_acr_images(*host, std::string("m1"), missing_repo, std::nullopt, scratch);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().status, 404);
  EXPECT_EQ(listed.error().message, "team0registry.azurecr.io has no such repository or tag (repository acme/gone is "
                                    "not found (NAME_UNKNOWN)).");

  // A fault other than 404 stops the lookup with the registry's error.
  acr.queue("/acr/v1/acme/api/_tags/prod", test::HttpReply{500, R"({"errors":[{"code":"UNKNOWN","message":"down"}]})"});
  // v1 is found before prod fails, and still no partial list comes back.
  auto failed = list_acr_images(*host, std::string("m1"), settings(), std::vector<std::string>{"v1", "prod"}, scratch);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 500);

  // A subscription without a directory: the account's own directory, no header either.
  Json other{{"subscription", "8f2c0000-1111-2222-3333-44444444b1d0"}, {"registry", kOtherId}, {"repository", "web"}};
  auto own = list_acr_images(*host, std::string("m1"), other, std::nullopt, scratch);
  ASSERT_TRUE(own) << own.error().message;
  ASSERT_EQ(own->size(), 1u);
  // An empty directory leaves nothing between "#@" and "/resource".
  EXPECT_EQ(own->at(0).link, "https://portal.azure.com/#@/resource" + kOtherId + "/repository");
  // Runs over the requests of the whole test, including those made with a directory, so the
  // accounts service must have taken the header off before the registry was called.
  for (const auto& x : acr.requests()) EXPECT_EQ(x.header("x-talvick-tenant"), "") << x.target;
}

// Runs both kinds of watch on the same repository and account, and lets a single push set off
// both.
TEST_F(AcrThroughAccounts, TheTriggersSeeANewDigestOnceAndAMovedTag) {
  Json fresh_settings = settings();
  ImageWatch fresh(acr_source(), WatchKind::NewImage, fresh_settings, "wf/new", std::string("m1"), host);
  Json moved_settings = settings();
  // Only the second watch names a tag; the first reports images whatever their tags are.
  moved_settings["tag"] = "prod";
  ImageWatch moved(acr_source(), WatchKind::TagMoved, moved_settings, "wf/moved", std::string("m1"), host);
  // The first poll of a watch just records what is there. It has to come before the push below, or
  // c3 would belong to the baseline and neither watch would report it.
  for (auto* w : {&fresh, &moved}) {
    auto baseline = w->poll(static_cast<std::uint64_t>(kStart));
    ASSERT_TRUE(baseline) << baseline.error().message;
    EXPECT_TRUE(baseline->empty());
  }
  // c3 is a digest not seen before, and prod moves to it from b2, so each watch has one thing to
  // report.
  acr.tag(kRegistryHost, "acme/api", "prod", "sha256:c3", "2027-01-20T00:00:00Z");
  clock.advance(60'000);
  // The second round polls at the same clock reading with nothing pushed in between, so it must
  // come back empty.
  for (int round = 0; round < 2; ++round) {
    auto items = fresh.poll(static_cast<std::uint64_t>(clock.now_ms()));
    ASSERT_TRUE(items) << items.error().message;
    ASSERT_EQ(items->size(), round == 0 ? 1u : 0u) << "a new digest is reported once";
    if (round == 0) {
      EXPECT_EQ((*items)[0]["digest"], "sha256:c3");
      EXPECT_EQ((*items)[0]["service"], "acr");
      EXPECT_EQ((*items)[0]["repository"], "team0registry.azurecr.io/acme/api");
    }
  }
  auto tag_items = moved.poll(static_cast<std::uint64_t>(clock.now_ms()));
  ASSERT_TRUE(tag_items) << tag_items.error().message;
  ASSERT_EQ(tag_items->size(), 1u);
  EXPECT_EQ((*tag_items)[0]["tag"], "prod");
  // b2 is what the baseline poll found under prod.
  EXPECT_EQ((*tag_items)[0]["previousDigest"], "sha256:b2");
  // The tag had not pointed at c3 before, so this is a move forward and not a rollback.
  EXPECT_EQ((*tag_items)[0]["rolledBack"], false);
  // The tag_moved checks looked up their one tag instead of listing.
  for (const auto& x : acr.reads())
    if (x.target.find("_tags") == std::string::npos) {
      EXPECT_NE(x.target.find("_manifests"), std::string::npos);
    }
}

}  // namespace
}  // namespace talvick::pipelines::nodes::containers
