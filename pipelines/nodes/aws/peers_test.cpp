// The AWS steps through the real accounts layer: an access-key account signs every request, the
// loopback AWS answers under the services' real host names, and the independent verifier checks
// each signature afterwards.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/http.h"
#include "core/runtime.h"
#include "pipelines/auth/aws_accounts.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/requests.h"
#include "pipelines/engine/host.h"
#include "pipelines/nodes/aws/catalog.h"
#include "pipelines/nodes/aws/logs.h"
#include "pipelines/nodes/aws/options.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/aws_peer.h"
#include "tests/support/test_endpoints.h"

namespace talvick::pipelines::nodes::aws {
namespace {

using core::Json;
using test::HttpExchange;
using test::HttpReply;

constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr const char* kKey = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

class AwsPeersTest : public ::testing::Test {
 protected:
  AwsPeersTest()
      : shared(store::make_shared_store(store::PipelinesStore::open(
            store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt))),
        peer(ca),
        scoped([this](core::Endpoints& e) { peer.point(e, ca); }) {
    accounts->store = shared;
    accounts->secrets = keychain;
    accounts->http = std::make_shared<core::HttpClient>(runtime);
    peer.add_user(kKey, {kSecret, "123456789012", "arn:aws:iam::123456789012:user/ann", ""});
    auth::Account a;
    a.id = "acct";
    a.provider = "aws";
    a.subject = "arn:aws:iam::123456789012:user/ann";
    a.display_name = "ann";
    a.email = "123456789012 · access key";
    a.client_id = "aws-keys";
    a.scopes = {"aws:read", "aws:keys"};
    EXPECT_TRUE(auth::save_account(*shared, a));
    auth::AwsCredential c;
    c.oauth = {"aws-keys", "", std::nullopt, UINT64_MAX, "default", "123456789012", std::nullopt};
    c.account_id = "123456789012";
    c.access_key_id = kKey;
    c.secret_access_key = kSecret;
    EXPECT_TRUE(keychain->set(auth::account_secret_entry(a.id), auth::write_aws_credential(c)));
    host.on_account_call = [this](const std::string& id, engine::ApiRequest r) {
      return runtime.block_on(auth::send_account_request(accounts, id, std::move(r), kNow));
    };
    peer.set_service([this](const HttpExchange& x, const std::string& host) { return serve(x, host); });
  }
  ~AwsPeersTest() override { accounts->http.reset(); }

  std::optional<HttpReply> serve(const HttpExchange& x, const std::string& host) {
    const std::string target = x.header("x-amz-target");
    if (host == "logs.eu-west-1.amazonaws.com" && target == "Logs_20140328.FilterLogEvents") {
      const Json body = Json::parse(x.body);
      Json events = Json::array();
      for (int i = 0; i < 3; ++i)
        if (kNow - 1000 * i >= body["startTime"].get<std::int64_t>() && kNow - 1000 * i <= body["endTime"].get<std::int64_t>())
          events.push_back({{"timestamp", kNow - 1000 * i}, {"message", "ERROR number " + std::to_string(i)},
                            {"logStreamName", "2026/12/27/[$LATEST]a1"}, {"eventId", std::to_string(i)}});
      return HttpReply{200, Json{{"events", events}, {"searchedLogStreams", Json::array()}}.dump(),
                       "application/x-amz-json-1.1"};
    }
    if (host == "logs.eu-west-1.amazonaws.com" && target == "Logs_20140328.DescribeLogGroups") {
      const Json body = Json::parse(x.body);
      const int page = body.contains("nextToken") ? std::stoi(body["nextToken"].get<std::string>()) : 0;
      Json groups = Json::array();
      for (int i = 0; i < 50; ++i) groups.push_back({{"logGroupName", fmt::format("/aws/lambda/f{:02}-{:02}", page, i)}});
      // Always more: the lister stops after ten pages.
      return HttpReply{200, Json{{"logGroups", groups}, {"nextToken", std::to_string(page + 1)}}.dump(),
                       "application/x-amz-json-1.1"};
    }
    if (host == "ec2.us-east-1.amazonaws.com" && test::form_fields(x.body)["Action"] == "DescribeRegions") {
      if (regions_fail) return HttpReply{503, "<Response><Errors><Error><Code>Unavailable</Code><Message>down</Message></Error></Errors></Response>", "text/xml"};
      // One region: EC2's XML holds a single <item>, which reads as an object, not a list.
      return HttpReply{200,
                       "<DescribeRegionsResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>1</requestId>"
                       "<regionInfo><item><regionName>eu-west-1</regionName><regionEndpoint>ec2.eu-west-1.amazonaws.com"
                       "</regionEndpoint><optInStatus>opt-in-not-required</optInStatus></item></regionInfo>"
                       "</DescribeRegionsResponse>",
                       "text/xml"};
    }
    return std::nullopt;
  }

  test::TestCa ca;
  store::testing::TempDir dir;
  std::shared_ptr<store::SharedStore> shared;
  std::shared_ptr<platform::fake::MemorySecretStore> keychain = std::make_shared<platform::fake::MemorySecretStore>();
  std::shared_ptr<auth::AccountsContext> accounts = std::make_shared<auth::AccountsContext>();
  test::AwsPeer peer;
  test::ScopedEndpoints scoped;
  core::Runtime runtime{2, 1};
  engine::TestHost host;
  bool regions_fail = false;
};

TEST_F(AwsPeersTest, ReadLogsAndOptionListsThroughTheSigner) {
  registry::RunInfo info{"r1", "w1", "Watch", "t"};
  std::vector<std::string> hidden;
  registry::StepContext context{std::string("acct"), host, "N", kNow, info, hidden};
  auto outcome = read_logs_run(context, Json{{"region", "eu-west-1"}, {"logGroup", "/aws/lambda/f"}, {"max", 2}}, nullptr);
  auto* out = std::get_if<registry::StepOutput>(&outcome);
  ASSERT_TRUE(out) << std::get<registry::StepFailed>(outcome).error.message;
  EXPECT_EQ(out->value["count"], 2);
  EXPECT_EQ(out->value["truncated"], true);
  EXPECT_EQ(out->value["entries"][0]["text"], "ERROR number 1");
  EXPECT_EQ(out->value["entries"][1]["text"], "ERROR number 0");

  const auto regions = aws_region_options(AwsCallPath{host, "acct"});
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0].id, "eu-west-1");
  regions_fail = true;
  const auto known = aws_region_options(AwsCallPath{host, "acct"});
  ASSERT_EQ(known.size(), 33u);
  EXPECT_EQ(known.front().id, "af-south-1");
  EXPECT_EQ(known.back().id, "us-west-2");

  auto groups = load_aws_options(host, {"aws", "logGroups", std::string("acct"), {{"region", "eu-west-1"}}});
  ASSERT_TRUE(groups) << groups.error().message;
  EXPECT_EQ(groups->size(), 500u);
  const auto seen = peer.requests();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [](const HttpExchange& x) { return x.header("x-amz-target") == "Logs_20140328.DescribeLogGroups"; }),
            10);
  EXPECT_EQ(load_aws_options(host, {"aws", "logGroups", std::string("acct"), {}}).error().message, "Choose a region first.");
  EXPECT_EQ(load_aws_options(host, {"aws", "regions", std::nullopt, {}}).error().message,
            "Connect this step to an AWS account first.");
  EXPECT_EQ(load_aws_options(host, {"aws", "queues", std::string("acct"), {}}).error().message, "AWS has no queues to choose.");

  std::string bad;
  EXPECT_TRUE(peer.all_signatures_good(&bad)) << bad;
}

TEST(AwsCatalog, RecordsAndSchemas) {
  const auto types = aws_catalog();
  const std::vector<std::string_view> ids = {"aws.provider",           "aws.account",       "aws.trigger.log_errors",
                                             "aws.trigger.new_error_kind", "aws.trigger.alarm", "aws.trigger.health",
                                             "aws.action.read_logs"};
  ASSERT_EQ(types.size(), ids.size());
  // The deployment trigger is listed apart, with the container triggers.
  EXPECT_EQ(ecs_deploy_trigger().type_id, "ecs.trigger.deployed");
  EXPECT_EQ(ecs_deploy_trigger().category, "containers");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(types[i].type_id, ids[i]);
    EXPECT_EQ(types[i].category, "monitoring");
    EXPECT_EQ(types[i].provider, "aws");
  }
  const auto& read = types[6];
  EXPECT_FALSE(read.config_schema.contains("required"));
  EXPECT_EQ(read.default_config["max"], 50);
  EXPECT_EQ(read.default_config["minutes"], "60");
  EXPECT_EQ(read.testable.kind, registry::Testable::Kind::Live);
  EXPECT_TRUE(read.private_by_default);
  EXPECT_EQ(read.output_fields.size(), 10u);
  EXPECT_EQ(read.output_fields[9].name, "filterPattern");
  EXPECT_EQ(read_logs_output_fields({}).size(), 7u);
  EXPECT_EQ(read.config_schema["properties"]["logGroup"]["x-choices"],
            Json({{"source", "aws"}, {"what", "logGroups"}, {"after", {"region"}}}));
  EXPECT_EQ(every_property()["enumLabels"].size(), 7u);
  EXPECT_FALSE(types[0].cost);
  EXPECT_TRUE(types[0].scopes.empty());
  EXPECT_FALSE(types[1].private_by_default);

  // The two log triggers share their settings; only they carry a poll cost.
  EXPECT_EQ(types[2].config_schema, types[3].config_schema);
  EXPECT_EQ(types[2].default_config, types[3].default_config);
  EXPECT_EQ(types[2].default_config["every"], "5");
  EXPECT_EQ(types[2].default_config["severity"], "ERROR");
  EXPECT_EQ(types[2].output_fields.size(), 15u);
  EXPECT_EQ(types[3].output_fields.size(), 16u);
  EXPECT_EQ(types[3].output_fields.back().name, "kind");
  EXPECT_EQ(types[3].keywords.size(), types[2].keywords.size() + 3);
  EXPECT_TRUE(types[2].poll_cost && types[3].poll_cost);
  EXPECT_EQ(types[2].poll_cost->free_per_day, 432000u);
  EXPECT_FALSE(types[4].poll_cost || types[5].poll_cost);
  EXPECT_EQ(types[4].default_config["every"], "2");
  EXPECT_EQ(types[4].output_fields.size(), 10u);
  EXPECT_EQ(types[5].default_config, Json({{"region", ""}, {"service", ""}, {"resource", ""}, {"skipOwn", false},
                                           {"recovered", true}, {"every", "2"}}));
  EXPECT_EQ(types[5].output_fields.size(), 14u);
  EXPECT_EQ(types[5].config_schema["properties"]["resource"]["x-choices"]["all"], "All of them");
  for (std::size_t i = 2; i < 6; ++i) {
    ASSERT_TRUE(types[i].check_schedule) << types[i].type_id;
    EXPECT_EQ(types[i].check_schedule->interval(Json{{"every", "10"}}), 600'000u);
    EXPECT_EQ(types[i].check_schedule->interval(Json{{"every", "3"}}), std::nullopt);
    EXPECT_EQ(types[i].config_schema["required"], Json::array({"every"}));
    EXPECT_TRUE(types[i].private_by_default);
    EXPECT_EQ(types[i].scopes, std::vector<std::string_view>{"aws:read"});
  }
  EXPECT_EQ(types[1].suggest_next.size(), 4u);
}

}  // namespace
}  // namespace talvick::pipelines::nodes::aws
