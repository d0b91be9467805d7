// The Amazon ECR image triggers' option lists through the real accounts layer: a region's
// repositories over DescribeRepositories pages, signed with the test key, sorted byte for byte,
// names that aren't repository names left out; the refusals before any request.
#include <gtest/gtest.h>

#include "pipelines/nodes/aws/aws_fixture.h"
#include "pipelines/nodes/aws/options.h"

namespace talvick::pipelines::nodes::aws {
namespace {

using testing::AwsFixture;

TEST_F(AwsFixture, EcrRepositoriesInPagesSortedAndChecked) {
  const std::string ecr = "api.ecr.eu-west-1.amazonaws.com/";
  peer.queue(ecr, {200, R"({"repositories":[{"repositoryName":"zeta"},{"repositoryName":"Team/Upper"},)"
                        R"({"repositoryName":"team/api"}],"nextToken":"p2"})"});
  peer.queue(ecr, {200, R"({"repositories":[{"repositoryName":"team-web"},{"repositoryName":"alpha"}]})"});
  registry::OptionListRequest request{"ecr", "repositories", std::string("acct"), {{"region", "eu-west-1"}}};
  auto listed = load_ecr_options(*host, request);
  ASSERT_TRUE(listed) << listed.error().message;
  std::vector<std::string> names;
  for (const auto& o : *listed) names.push_back(o.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "team-web", "team/api", "zeta"}));
  const auto sent = this->sent("DescribeRepositories");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(core::parse_json(sent[1].body).value(), core::Json({{"maxResults", 1000}, {"nextToken", "p2"}}));

  struct Refusal {
    registry::OptionListRequest request;
    const char* message;
  } refusals[] = {
      {{"ecr", "repositories", std::nullopt, {{"region", "eu-west-1"}}}, "Connect this step to an AWS account first."},
      {{"ecr", "repositories", std::string("acct"), {}}, "Choose the region first."},
      {{"ecr", "images", std::string("acct"), {{"region", "eu-west-1"}}}, "ECR has no images to choose."},
  };
  for (const auto& r : refusals) {
    auto refused = load_ecr_options(*host, r.request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, r.message);
  }
  EXPECT_EQ(count("DescribeRepositories"), 2);
}

}  // namespace
}  // namespace talvick::pipelines::nodes::aws
