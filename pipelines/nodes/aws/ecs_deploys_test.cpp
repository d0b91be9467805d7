// The ECS deployment trigger through the real signer and the loopback ECS: the first look, a
// deployment seen once, a rolled-back one, a return to an earlier revision, the listing window
// and its page cap, and the revision cache.
#include "pipelines/nodes/aws/ecs_deploys.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pipelines/nodes/aws/aws_fixture.h"
#include "pipelines/nodes/aws/options.h"

namespace talvick::pipelines::nodes::aws {
namespace {

using core::Json;
using Deployment = test::AwsServices::EcsDeployment;

constexpr const char* kArn = "arn:aws:ecs:eu-west-1:123456789012:";
// The fixture's start time in seconds, the unit of the fake ECS records. A deployment made with
// kStartS + 10 starts 5 seconds later, which is why the first event below says 08:00:15.
constexpr double kStartS = testing::kStart / 1000.0;

// Revision n ends in 1000 + n, so revision 1 is ".../1001". That last part doubles as the
// revision's name when it has no task definition.
std::string revision_arn(int n) { return fmt::format("{}service-revision/prod/web/{}", kArn, 1000 + n); }
std::string digest(char c) { return "sha256:" + std::string(64, c); }

// A fake ECS with one service, prod/web, whose deployment d1 finished well before the clock
// starts. Tests change it through deploy() or under services.mutex, then let the code under test
// look again.
class EcsDeployTest : public testing::AwsFixture {
 protected:
  EcsDeployTest() {
    std::lock_guard guard(services.mutex);
    // Revision n gets task definition web:(40 + n), image web:n.0 and a digest of one repeated
    // letter, so a mix-up shows in the texts: revision 2 is web:42, web:2.0 and "bbb...". The
    // log-router container has an empty digest, to check that it comes out as null.
    for (int n = 1; n <= 3; ++n) {
      services.ecs_revisions[revision_arn(n)] = Json{
          {"serviceRevisionArn", revision_arn(n)},
          {"taskDefinition", fmt::format("{}task-definition/web:{}", kArn, 40 + n)},
          {"containerImages",
           Json::array({{{"containerName", "web"},
                         {"image", fmt::format("123456789012.dkr.ecr.eu-west-1.amazonaws.com/web:{}.0", n)},
                         {"imageDigest", digest(static_cast<char>('a' + n - 1))}},
                        {{"containerName", "log-router"}, {"image", "fluent-bit:3"}, {"imageDigest", ""}}})},
          {"createdAt", kStartS - 86'400 + n}};
    }
    test::AwsServices::EcsService web{"prod", "web", {}, std::string(kArn) + "service-deployment/prod/web/d1", {}};
    web.deployments = {{web.current_deployment, "SUCCESSFUL", "", kStartS - 3600, kStartS - 3590, kStartS - 3000,
                        revision_arn(1), ""}};
    services.ecs["eu-west-1"] = {web};
  }
  // Takes services.mutex itself, so it is called outside the blocks that lock it.
  void deploy(Deployment d) {
    std::lock_guard guard(services.mutex);
    services.ecs["eu-west-1"][0].deployments.push_back(std::move(d));
  }
  // The deployment starts 5 s and finishes 60 s after its creation, so the clock must pass
  // created_s + 60 before a check sees it in a plausible finished state. The last field, the
  // source revision, stays empty.
  Deployment deployment(std::string id, std::string status, int revision, double created_s, std::string reason = "") {
    return {std::string(kArn) + "service-deployment/prod/web/" + id, std::move(status), std::move(reason), created_s,
            created_s + 5, created_s + 60, revision_arn(revision), ""};
  }
  // A failed poll is recorded with EXPECT and gives an empty list, since ASSERT can't be used in a
  // function that returns a value. The size checks after it then stop the test.
  std::vector<Json> check(deploys::DeployWatch& watch) {
    auto items = watch.poll(at());
    EXPECT_TRUE(items) << (items ? "" : items.error().message);
    return items.value_or(std::vector<Json>{});
  }
  Json settings_ = Json{{"region", "eu-west-1"}, {"resource", "prod/web"}, {"failures", true}, {"every", "2"}};
};

// One watch lives through the whole test, and each stage relies on what the earlier ones left in
// its memory, so the stages can't be reordered.
TEST_F(EcsDeployTest, DeployedOnceRolledBackAndBackToAnEarlierRevision) {
  deploys::DeployWatch watch(ecs_deploy_source(), settings_, "w1/n1", std::string("acct"), host);
  EXPECT_TRUE(check(watch).empty());  // the first look only notes what runs
  EXPECT_EQ(count("DescribeServices"), 1);
  EXPECT_EQ(count("DescribeServiceDeployments"), 1);
  EXPECT_EQ(count("DescribeServiceRevisions"), 1);

  deploy(deployment("d2", "SUCCESSFUL", 2, kStartS + 10));
  // The clock is now 120 s past the start, and d2 finished at 10 + 60 = 70 s. The later
  // deployments follow the same pattern: d3 ends at 310 s and is checked at 360 s, d4 ends at 560
  // s and is checked at 600 s.
  advance(120'000);
  auto items = check(watch);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["text"], "web on Amazon ECS: now web:2.0 (bbbbbbbbbbbb) (was web:1.0 (aaaaaaaaaaaa))");
  EXPECT_EQ(items[0]["outcome"], "deployed");
  EXPECT_EQ(items[0]["cloud"], "aws");
  EXPECT_EQ(items[0]["where"], "cluster prod, eu-west-1");
  EXPECT_EQ(items[0]["revision"], "web:42");
  EXPECT_EQ(items[0]["previousRevision"], "web:41");
  EXPECT_EQ(items[0]["digest"], digest('b'));
  EXPECT_EQ(items[0]["startedAt"], "2027-01-15T08:00:15.000Z");  // the deployment's start, not the revision's
  EXPECT_EQ(items[0]["traffic"], 100);
  EXPECT_EQ(items[0]["images"].size(), 2u);
  EXPECT_EQ(items[0]["images"][1]["digest"], nullptr);
  EXPECT_EQ(items[0]["link"],
            "https://eu-west-1.console.aws.amazon.com/ecs/v2/clusters/prod/services/web/deployments?region=eu-west-1");

  advance(120'000);
  EXPECT_TRUE(check(watch).empty());  // still listed in the window, seen once
  // One request came from the first look (revision 1) and one from d2 (revision 2); the repeated
  // check added none.
  EXPECT_EQ(count("DescribeServiceRevisions"), 2);  // each revision is described once

  deploy(deployment("d3", "ROLLBACK_SUCCESSFUL", 3, kStartS + 250, "Circuit breaker: tasks failed to start."));
  advance(120'000);
  items = check(watch);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["outcome"], "rolledBack");
  EXPECT_EQ(items[0]["text"],
            "web on Amazon ECS: deploying web:3.0 (cccccccccccc) failed and was rolled back: Circuit breaker: tasks "
            "failed to start.");
  // The rollback left revision 2 running, so the failed revision 3 must not become the "previous"
  // one. The d4 event below confirms it by naming web:2.0 as what ran before.
  EXPECT_EQ(items[0]["previousRevision"], "web:42");
  advance(120'000);
  EXPECT_TRUE(check(watch).empty());

  // Revision 1 was already seen running on the first look, so its return has to be marked as an
  // earlier version and not as a plain deployment.
  deploy(deployment("d4", "SUCCESSFUL", 1, kStartS + 500));
  advance(120'000);
  items = check(watch);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["earlierVersion"], true);
  EXPECT_EQ(items[0]["text"],
            "web on Amazon ECS: now web:1.0 (aaaaaaaaaaaa) (was web:2.0 (bbbbbbbbbbbb)), back to an earlier version");

  // "Run now" makes a first look of its own and tells what runs.
  auto step_now = step();
  // A null input stands for a run without a trigger item; the answer is revision 1 (web:41), which
  // d4 put back.
  auto now_item = deploy_check_now(step_now->context, settings_, Json(), ecs_deploy_source());
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(now_item));
  EXPECT_EQ(std::get<registry::StepOutput>(now_item).value["revision"], "web:41");

  std::string bad;
  EXPECT_TRUE(peer.all_signatures_good(&bad)) << bad;
}

TEST_F(EcsDeployTest, FirstLookAndRefusals) {
  {
    std::lock_guard guard(services.mutex);
    auto& web = services.ecs["eu-west-1"][0];
    web.current_deployment = std::string(kArn) + "service-deployment/prod/web/d9";
    // A deployment still under way: no finish time, target revision 2, source revision 1. The
    // first look has to name the source as what runs now.
    Deployment going{web.current_deployment, "IN_PROGRESS", "", kStartS - 30, kStartS - 29, std::nullopt,
                     revision_arn(2), revision_arn(1)};
    web.deployments.push_back(going);
    // This service exists but has neither a current deployment nor a history, which is refused
    // differently from a service that ECS doesn't list.
    services.ecs["eu-west-1"].push_back({"prod", "fresh", {}, "", {}});
  }
  Json scratch;
  auto first = ecs_check_deployments(*host, "acct", settings_, at(), scratch);
  ASSERT_TRUE(first) << first.error().message;
  const auto& fetch = std::get<deploys::RevisionFetch>(*first);
  ASSERT_EQ(fetch.revisions.size(), 1u);
  EXPECT_EQ(fetch.revisions[0].id, revision_arn(1));  // still the source while the deployment runs
  // The next listing starts one second before the running deployment's creation at kStartS - 30,
  // so its outcome can still be picked up later.
  EXPECT_EQ(scratch["since"], kStartS - 31);

  struct Case {
    Json settings;
    std::string message;
    unsigned status;
  };
  // The first two settings are refused for their form with 400: a resource without a slash, and a
  // region with a leading space, which isn't trimmed. The other two need an answer from ECS and
  // give 404.
  const std::vector<Case> cases = {
      {Json{{"region", "eu-west-1"}, {"resource", "web"}}, "Choose the region and service again.", 400},
      {Json{{"region", " eu-west-1"}, {"resource", "prod/web"}}, "Choose the region and service again.", 400},
      {Json{{"region", "eu-west-1"}, {"resource", "prod/gone"}}, "ECS has no service gone in cluster prod (eu-west-1).",
       404},
      {Json{{"region", "eu-west-1"}, {"resource", "prod/fresh"}},
       "ECS has no deployment history for this service yet. It keeps deployments made since 25 October 2024, for 90 "
       "days; a service deployed by CodeDeploy or an outside tool may have none.",
       404},
  };
  for (const auto& c : cases) {
    Json empty;
    auto got = ecs_check_deployments(*host, "acct", c.settings, at(), empty);
    ASSERT_FALSE(got) << c.settings.dump();
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_EQ(got.error().status, c.status);
    // A refusal must leave the scratch memory as it was, here null, or the next check would no
    // longer count as a first look.
    EXPECT_TRUE(empty.is_null());
  }
  EXPECT_EQ(ecs_place(Json{{"region", "eu-central-1"}, {"resource", "prod/web"}}), "cluster prod, eu-central-1");
  EXPECT_EQ(ecs_place(Json{{"resource", "prod/web"}}), "cluster prod");
  EXPECT_EQ(ecs_place(Json{{"region", "eu-central-1"}, {"resource", "web"}}), "eu-central-1");
  // The first slash ends the cluster name, so later slashes stay in the service: "prod/web/blue"
  // gives "web/blue".
  EXPECT_EQ(ecs_target_name(Json{{"resource", "prod/web/blue"}}), "web/blue");
  registry::OptionListRequest listing;
  listing.account_id = "acct";
  listing.what = "resources";
  listing.parent = {{"region", "eu-west-1"}};
  auto options = load_ecs_options(*host, listing);
  ASSERT_TRUE(options) << options.error().message;
  // "fresh" was added after "web" but sorts before it, so finding prod/web at index 1 proves the
  // sorting.
  ASSERT_EQ(options->size(), 2u);
  EXPECT_EQ((*options)[1].id, "prod/web");  // cluster / service, sorted
  EXPECT_EQ(ecs_deployed_settings_check(Json{{"region", "  "}}),
            (std::vector<std::string>{"Choose a region", "Choose a service"}));
}

// With one deployment to a page, the five running deployments need more pages than the cap allows,
// so the number of list requests shows where the listing stops.
TEST_F(EcsDeployTest, ListingStopsAtThreePagesAndAFailedPageChangesNothing) {
  Json scratch;
  ASSERT_TRUE(ecs_check_deployments(*host, "acct", settings_, at(), scratch));
  for (int i = 0; i < 5; ++i) deploy(deployment("p" + std::to_string(i), "IN_PROGRESS", 2, kStartS + i));
  {
    std::lock_guard guard(services.mutex);
    services.ecs_deployments_page = 1;
  }
  advance(60'000);
  const Json kept = scratch;
  // The queued reply takes the place of the fake service's answer to the next request, so the
  // first page of the listing fails.
  peer.queue("ecs.eu-west-1.amazonaws.com/", test::AwsServices::json_error(500, "ServerException", "busy"));
  auto failed = ecs_check_deployments(*host, "acct", settings_, at(), scratch);
  ASSERT_FALSE(failed);
  // Scratch is compared whole: a partly updated memory could move the window past deployments that
  // were never read.
  EXPECT_EQ(scratch, kept);
  const int before = count("ListServiceDeployments");
  ASSERT_TRUE(ecs_check_deployments(*host, "acct", settings_, at(), scratch));
  EXPECT_EQ(count("ListServiceDeployments") - before, 3);
  // The single request is the one made by the first look.
  EXPECT_EQ(count("DescribeServiceRevisions"), 1);  // nothing failed or succeeded: no revision read
}

// 45 known revisions plus one unknown make 46 ARNs, which means batches of 20, 20 and 6. The
// unknown one is requested but adds nothing to the cache.
TEST_F(EcsDeployTest, RevisionsAreDescribedTwentyAtATimeAndOnlyOnce) {
  std::vector<std::string> arns;
  {
    std::lock_guard guard(services.mutex);
    for (int n = 10; n < 55; ++n) {
      arns.push_back(revision_arn(n));
      services.ecs_revisions[arns.back()] = Json{{"serviceRevisionArn", arns.back()}, {"createdAt", kStartS}};
    }
  }
  arns.push_back(revision_arn(99));  // ECS doesn't know it: it stays out of the cache
  Json cache = Json::object();
  const EcsTarget target{"eu-west-1", "prod", "web"};
  ASSERT_TRUE(describe_service_revisions(path(), target, arns, cache));
  const auto requests = sent("DescribeServiceRevisions");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(Json::parse(requests[0].body)["serviceRevisionArns"].size(), 20u);
  EXPECT_EQ(Json::parse(requests[2].body)["serviceRevisionArns"].size(), 6u);
  EXPECT_EQ(cache.size(), 45u);
  EXPECT_EQ(cached_rev(cache, revision_arn(10))->name, "1010");  // no task definition: the ARN's last part
  // Both ARNs are cached by now, so the request count has to stay at 3.
  ASSERT_TRUE(describe_service_revisions(path(), target, {revision_arn(10), revision_arn(11)}, cache));
  EXPECT_EQ(count("DescribeServiceRevisions"), 3);
}

TEST(EcsDeployRecords, TimesProblemsAndTheCache) {
  struct TimeCase {
    Json value;
    std::optional<std::int64_t> ms;
  };
  // Numbers around 1.8 billion are read as seconds and numbers a thousand times larger as
  // milliseconds. Text needs a zone: 08:00 at +01:00 is an hour before 08:00 UTC, and without an
  // offset there is no value. Null and booleans give none either.
  for (const auto& c : std::vector<TimeCase>{{1'800'000'000.5, 1'800'000'000'500},
                                             {1'800'000'000'500.0, 1'800'000'000'500},
                                             {"2027-01-15T08:00:00+01:00", 1'800'000'000'000 - 3'600'000 + 0},
                                             {"2027-01-15T08:00:00", std::nullopt},
                                             {Json(), std::nullopt},
                                             {true, std::nullopt}})
    EXPECT_EQ(json_time_ms(c.value), c.ms) << c.value.dump();

  // Creation times are in seconds, so 30 equals the newest time of 30'000 ms passed below. That
  // keeps s2, while s1, stopped at 10, is dropped as superseded; n is dropped too and has no
  // target revision. The equal times of b, a and s2 check that sorting keeps the listing's order.
  std::vector<Json> listed = {
      {{"serviceDeploymentArn", "s1"}, {"status", "STOPPED"}, {"createdAt", 10}, {"targetServiceRevisionArn", "r1"}},
      {{"serviceDeploymentArn", "b"}, {"status", "ROLLBACK_FAILED"}, {"createdAt", 30}, {"targetServiceRevisionArn", "r2"}},
      {{"serviceDeploymentArn", "a"}, {"status", "ROLLBACK_SUCCESSFUL"}, {"createdAt", 30}, {"targetServiceRevisionArn", "r3"}},
      {{"serviceDeploymentArn", "s2"}, {"status", "STOPPED"}, {"createdAt", 30}, {"targetServiceRevisionArn", "r4"}},
      {{"serviceDeploymentArn", "n"}, {"status", "ROLLBACK_SUCCESSFUL"}, {"createdAt", 5}},
  };
  sort_by_creation(listed);
  const auto problems = problem_deployments(listed, 30'000);
  std::vector<std::string> ids;
  for (const auto& [d, outcome] : problems) ids.push_back(d["serviceDeploymentArn"].get<std::string>() + ":" +
                                                          std::string(deploys::outcome_text(outcome)));
  EXPECT_EQ(ids, (std::vector<std::string>{"b:failed", "a:rolledBack", "s2:failed"}));

  Json cache = Json::object();
  // 23 entries are three over the limit. r00 has no start time and is the current revision, so the
  // three oldest dated ones, r01 to r03, have to go instead.
  for (int i = 0; i < 23; ++i) {
    deploys::Rev rev;
    rev.id = fmt::format("r{:02}", i);
    if (i != 0) rev.started_at = fmt::format("2027-01-{:02}T00:00:00.000Z", i);
    cache[rev.id] = deploys::rev_to_json(rev);
  }
  trim_revision_cache(cache, "r00");
  EXPECT_EQ(cache.size(), 20u);
  for (const char* gone : {"r01", "r02", "r03"}) EXPECT_FALSE(cache.contains(gone)) << gone;
  EXPECT_TRUE(cache.contains("r00"));  // the current revision stays, undated or not
  // A ROLLBACK_SUCCESSFUL whose target ECS never described gives no event.
  EXPECT_TRUE(deploy_problem_events(problems, Json::object()).empty());
}

}  // namespace
}  // namespace talvick::pipelines::nodes::aws
