// Amazon ECR's source through the real accounts service (tests/support's signed access-key
// account: the loopback AWS checks each signature with the test key), DescribeImages answered by
// an ECR of ours under the service's real host name, in pages, by tag, and refused.
#include "pipelines/nodes/containers/ecr.h"

#include <gtest/gtest.h>

#include "tests/support/aws_account_fixture.h"

namespace talvick::pipelines::nodes::containers {
namespace {

// Must agree with the region in the tests' settings, since the fixture answers and counts requests
// by this host.
constexpr const char* kEcrHost = "api.ecr.eu-west-1.amazonaws.com";

// Builds one DescribeImages detail; `pushed` is in seconds since 1970 and may carry a fraction.
Json detail(const std::string& digest, std::vector<std::string> tags, double pushed) {
  return Json{{"registryId", "123456789012"}, {"repositoryName", "team/api"}, {"imageDigest", digest},
              {"imageTags", tags},           {"imageSizeInBytes", 48211000},  {"imagePushedAt", pushed}};
}

// Fixture that puts a small ECR behind the AWS peer, so the listing runs through the real request
// path. Requests for other hosts get no answer from this service.
class EcrThroughAccounts : public test::AwsAccountFixture {
 protected:
  EcrThroughAccounts() {
    peer.set_service([this](const test::HttpExchange& x, const std::string& h) -> std::optional<test::HttpReply> {
      if (h != kEcrHost) return std::nullopt;
      // These are EXPECTs because an ASSERT can't be used in a lambda that returns a value.
      EXPECT_EQ(x.header("x-amz-target"), "AmazonEC2ContainerRegistry_V20150921.DescribeImages");
      EXPECT_EQ(x.header("content-type"), "application/x-amz-json-1.1");
      return ecr(*core::parse_json(x.body));
    });
  }

  // The ECR of the test: team/api with five tagged images over three pages and one untagged.
  test::HttpReply ecr(const Json& body) {
    const auto error = [](const char* type, const std::string& message) {
      return test::HttpReply{400, Json{{"__type", type}, {"message", message}}.dump(), "application/x-amz-json-1.1"};
    };
    // The repository is checked first, so an unknown one gets the same error for a listing and for
    // a tag lookup.
    if (body.value("repositoryName", "") != "team/api") {
      return error("RepositoryNotFoundException",
                   "The repository with name '" + body.value("repositoryName", "") + "' does not exist");
    }
    if (body.contains("imageIds")) {
      // Reading just the first id is enough, because list_ecr_images sends one tag in each
      // request.
      const std::string tag = body["imageIds"][0]["imageTag"];
      if (tag != "prod") return error("ImageNotFoundException", "The image with imageId {imageTag:'" + tag + "'} does not exist");
      return {200, Json{{"imageDetails", {detail("sha256:p", {"prod"}, 1800000000.5)}}}.dump()};
    }
    EXPECT_EQ(body["filter"], Json({{"tagStatus", "TAGGED"}}));
    EXPECT_EQ(body["maxResults"], 1000);
    // The tokens form a chain: none, t2, t3, t4. The page for t4 is served only if a client asks
    // for a fourth time, which the page cap should prevent.
    const std::string token = body.value("nextToken", "");
    Json page;
    if (token.empty()) {
      // The untagged sha256:u is sent although the request filters for tagged images, so the test
      // covers the client's own removal of records without tags.
      page = {{"imageDetails", {detail("sha256:a", {"v1", "latest"}, 1800000000), detail("sha256:u", {}, 1800000001)}},
              {"nextToken", "t2"}};
    } else if (token == "t2") {
      page = {{"imageDetails", {detail("sha256:b", {"v2"}, 1800000100.25)}}, {"nextToken", "t3"}};
    } else if (token == "t3") {
      page = {{"imageDetails", {detail("sha256:c", {"v3"}, 1800000200)}}, {"nextToken", "t4"}};
    } else {
      page = {{"imageDetails", {detail("sha256:d", {"v4"}, 1800000300)}}};
    }
    return {200, page.dump(), "application/x-amz-json-1.1"};
  }
  // Counts the requests sent to the ECR host so far, so a test must read it before making further
  // calls.
  int describes() {
    int n = 0;
    for (const auto& x : peer.requests()) n += x.header("host") == kEcrHost ? 1 : 0;
    return n;
  }

};

// Runs the page walk, the exact tag lookup, the missing repository and a first poll against the
// same fixture, in that order; the request count belongs to the page walk alone.
TEST_F(EcrThroughAccounts, ListsThreePagesAtMostAndLooksTagsUp) {
  const Json settings{{"region", "eu-west-1"}, {"repository", "team/api"}};
  Json scratch;
  auto images = list_ecr_images(*host, std::string("acct"), settings, std::nullopt, scratch);
  ASSERT_TRUE(images) << images.error().message;
  EXPECT_EQ(describes(), 3);  // the fourth page's token is dropped
  // Three pages bring a, u, b and c; without u, three records are left.
  ASSERT_EQ(images->size(), 3u);  // the untagged image is left out
  const ImageRecord& first = images->at(0);
  EXPECT_EQ(first.tags, (std::vector<std::string>{"v1", "latest"}));
  EXPECT_EQ(first.size, 48211000u);
  EXPECT_EQ(first.pushed_at, "2027-01-15T08:00:00.000Z");
  // 1800000100.25 is 100.25 seconds after the first image's time, hence 08:01:40.250.
  EXPECT_EQ(images->at(1).pushed_at, "2027-01-15T08:01:40.250Z");
  EXPECT_EQ(first.pull_name, "123456789012.dkr.ecr.eu-west-1.amazonaws.com/team/api");
  EXPECT_EQ(first.link,
            "https://eu-west-1.console.aws.amazon.com/ecr/repositories/private/123456789012/team/api/_/image/sha256:a/"
            "details?region=eu-west-1");
  // The ECR listing ignores the scratch value, so it must still be null.
  EXPECT_TRUE(scratch.is_null());

  // "gone" is answered with ImageNotFoundException and passed over, leaving the single record for
  // "prod".
  auto exact = list_ecr_images(*host, std::string("acct"), settings, std::vector<std::string>{"gone", "prod"}, scratch);
  ASSERT_TRUE(exact) << exact.error().message;
  ASSERT_EQ(exact->size(), 1u);
  EXPECT_EQ(exact->at(0).digest, "sha256:p");

  auto missing = list_ecr_images(*host, std::string("acct"), Json{{"region", "eu-west-1"}, {"repository", "team/gone"}},
                                 std::nullopt, scratch);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "ECR has no repository team/gone in eu-west-1.");
  // The message is reworded, but the status is still the one the service sent.
  EXPECT_EQ(missing.error().status, 400);

  // Through the trigger: a new tag on the next check.
  ImageWatch watch(ecr_source(), WatchKind::TagMoved, Json{{"region", "eu-west-1"}, {"repository", "team/api"},
                                                           {"tag", "v*"}}, "wf/n", std::string("acct"), host);
  auto baseline = watch.poll(static_cast<std::uint64_t>(kStart));
  ASSERT_TRUE(baseline) << baseline.error().message;
  // The first poll already finds tags that match "v*" but must report none of them, as it sets the
  // baseline.
  EXPECT_TRUE(baseline->empty());
}

TEST(EcrSettings, ChecksLabelsAndRefusalsWithoutARequest) {
  // The problems come in the order of the pairs table: region, then repository.
  EXPECT_EQ(check_ecr_settings(Json::object()), (std::vector<std::string>{"Choose a region", "Choose a repository"}));
  EXPECT_EQ(check_ecr_settings(Json{{"region", "eu-west-1"}, {"repository", " "}}),
            std::vector<std::string>{"Choose a repository"});
  EXPECT_EQ(ecr_watch_label(Json{{"repository", "team/api"}, {"region", "eu-west-1"}}), "team/api (eu-west-1)");
  // Only an empty repository empties the label; a missing region leaves the brackets empty.
  EXPECT_EQ(ecr_watch_label(Json{{"repository", "team/api"}}), "team/api ()");
  EXPECT_EQ(ecr_watch_label(Json::object()), "");
  engine::TestHost host;
  // Fails the test on any account call, which proves that the refusals below come before a
  // request.
  host.on_account_call = [](const std::string&, engine::ApiRequest) -> engine::ApiResult {
    ADD_FAILURE() << "no request was to be sent";
    return std::unexpected(engine::ApiError::plain("no", 500));
  };
  Json scratch;
  // The first settings fail on the region, the second on the capitals in the repository; both get
  // the same message.
  for (const Json& settings : {Json{{"region", "mars-1"}, {"repository", "team/api"}},
                               Json{{"region", "eu-west-1"}, {"repository", "Team/API"}}}) {
    auto refused = list_ecr_images(host, std::string("acct"), settings, std::nullopt, scratch);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Choose the region and repository again.");
  }
  // The repository is missing here too, yet the message is about the account, because that check
  // comes first.
  auto unconnected = list_ecr_images(host, std::nullopt, Json{{"region", "eu-west-1"}}, std::nullopt, scratch);
  ASSERT_FALSE(unconnected);
  EXPECT_EQ(unconnected.error().message, "Connect this trigger to an AWS account.");
  EXPECT_FALSE(ecr_image_from_detail(Json{{"imageTags", {"x"}}}, "eu-west-1"));
  // A time given as text and a negative size are left unset, but the record is kept for its
  // digest.
  auto no_time = ecr_image_from_detail(Json{{"imageDigest", "sha256:z"}, {"imagePushedAt", "soon"}, {"imageSizeInBytes", -1}},
                                       "eu-west-1");
  ASSERT_TRUE(no_time);
  EXPECT_FALSE(no_time->pushed_at);
  EXPECT_FALSE(no_time->size);
}

}  // namespace
}  // namespace talvick::pipelines::nodes::containers
