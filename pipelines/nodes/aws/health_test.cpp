// The health trigger and its four service checks on a TestHost with a manual clock, through the
// real signer and the loopback AWS's services.
#include "pipelines/nodes/aws/health.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/local_time.h"
#include "pipelines/nodes/aws/aws_fixture.h"
#include "pipelines/nodes/aws/listings.h"
#include "pipelines/nodes/aws/options.h"

namespace talvick::pipelines::nodes::aws {
namespace {

using core::Json;
using testing::AwsFixture;
using Instance = test::AwsServices::Instance;

// Drives the health checks in two ways: straight through the check functions for one service's
// rules, and through a HealthPoll or aws_health_run for memory, item wording and errors. Each test
// first fills the loopback services, then polls or calls, then moves the manual clock before the
// next poll. What a trigger remembers lives on the fixture's host and not in the trigger object,
// so it carries over between polls and between triggers with the same key.
class HealthTest : public AwsFixture {
 protected:
  // The key and account are fixed, so two triggers made in one test share the position saved under
  // "aws-health/w1/n3/acct". The change test relies on this when it makes a second trigger.
  std::unique_ptr<HealthPoll> poll(Json settings) {
    return std::make_unique<HealthPoll>(std::move(settings), "w1/n3", std::string("acct"), host);
  }
  // Replaces the region's whole list, so an instance left out of the new list is gone from the
  // next answer.
  void set_instances(std::vector<Instance> list) {
    std::lock_guard guard(services.mutex);
    services.instances["eu-west-1"] = std::move(list);
  }
  // Uses EXPECT because ASSERT can't return from a function that gives a value. After a failed
  // call the caller gets an empty list, so its own size checks fail too.
  std::vector<HealthFinding> ec2(Json settings) {
    auto found = ec2_health_check(path(), "eu-west-1", settings);
    EXPECT_TRUE(found) << found.error().message;
    return found.value_or(std::vector<HealthFinding>{});
  }
};

TEST_F(HealthTest, Ec2FindingsTable) {
  // The values run: id, state, name, reason code, reason text, system status, instance status.
  // "i-msg" and "i-lower" carry a Server code beside a user-like text, which tells a match on the
  // text from one on the code.
  set_instances({
      {"i-own", "stopped", "", "Client.UserInitiatedShutdown", "Client.UserInitiatedShutdown: User initiated shutdown"},
      {"i-msg", "stopped", "", "Server.SpotInstanceTermination", "User initiated (2026-12-27)"},
      {"i-lower", "stopped", "", "Server.InternalError", "user initiated lowercase"},
      {"i-both", "running", "web", "", "", "impaired", "impaired"},
      {"i-inst", "running", "", "", "", "ok", "impaired"},
      {"i-none", "pending", "", "", "", "ok", "ok", false},
      {"i-gone", "terminated"},
  });
  struct Row {
    std::string id, name, status, detail;
    bool healthy;
  };
  // Compares by position, so the rows must stand in the order the instances were listed. The size
  // check comes first because the loop would otherwise index past the end; it leaves only this
  // lambda, and the test goes on.
  const auto check = [&](Json settings, const std::vector<Row>& want) {
    const auto found = ec2(settings);
    ASSERT_EQ(found.size(), want.size()) << settings.dump();
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(found[i].resource_id, want[i].id);
      EXPECT_EQ(found[i].resource_name, want[i].name);
      EXPECT_EQ(found[i].status, want[i].status) << want[i].id;
      EXPECT_EQ(found[i].detail, want[i].detail) << want[i].id;
      EXPECT_EQ(found[i].healthy, want[i].healthy) << want[i].id << " " << settings.dump();
    }
  };
  // Seven instances give six rows, as the terminated one is dropped when everything is watched.
  // "i-msg" passes on its text alone, while "i-lower" stays unhealthy because the match minds
  // case. An empty name falls back to the id, and where both status checks fail the system one
  // gives the detail.
  check(Json{{"skipOwn", true}},
        {{"i-own", "i-own", "stopped", "Client.UserInitiatedShutdown: User initiated shutdown", true},
         {"i-msg", "i-msg", "stopped", "User initiated (2026-12-27)", true},
         {"i-lower", "i-lower", "stopped", "user initiated lowercase", false},
         {"i-both", "web", "impaired", "AWS's system status check failed", false},
         {"i-inst", "i-inst", "impaired", "the instance status check failed", false},
         {"i-none", "i-none", "pending", "", true}});
  const auto plain = ec2(Json{{"skipOwn", false}, {"resource", "*"}});
  ASSERT_EQ(plain.size(), 6u);
  // The same user shutdown that was healthy with "skipOwn" on is a failure with it off.
  EXPECT_FALSE(plain[0].healthy);
  // One instance watched: the terminated one counts; an id that fails the rule watches all.
  check(Json{{"resource", "i-gone"}}, {{"i-gone", "i-gone", "terminated", "", false}});
  EXPECT_EQ(ec2(Json{{"resource", "i gone"}}).size(), 6u);
  // Requests are kept in call order: 0 is the "skipOwn" check, 1 the "*" check, 2 the one for
  // "i-gone". An extra ec2 call above would shift these indexes.
  const auto describe = sent("DescribeInstances");
  EXPECT_EQ(test::form_fields(describe[2].body)["InstanceId.1"], "i-gone");
  EXPECT_EQ(test::form_fields(describe[0].body)["MaxResults"], "1000");
  // Without this flag AWS gives the status of running instances only, and stopped or pending ones
  // would be missing from the answer.
  EXPECT_EQ(test::form_fields(sent("DescribeInstanceStatus")[0].body)["IncludeAllInstances"], "true");
}

TEST_F(HealthTest, Ec2ListsAtMostThreePagesAndFiftyInstances) {
  std::vector<Instance> many;
  // The terminated ones go first so that they fall inside the first fifty; at the end of the list
  // the cap would cut them off and the count of 40 below would prove nothing.
  for (int i = 0; i < 10; ++i) many.push_back({fmt::format("i-t{:02}", i), "terminated"});
  for (int i = 0; i < 50; ++i) many.push_back({fmt::format("i-r{:02}", i)});
  set_instances(many);
  services.ec2_page = 20;
  auto listed = ec2_describe_instances(path(), "eu-west-1", std::nullopt);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 60u);
  EXPECT_EQ(count("DescribeInstances"), 3);
  // With 20 to a page the third request starts at offset 40, and three pages just hold the 60
  // instances.
  EXPECT_EQ(test::form_fields(sent("DescribeInstances")[2].body)["NextToken"], "40");
  services.ec2_page = 10;
  EXPECT_EQ(ec2_describe_instances(path(), "eu-west-1", std::nullopt)->size(), 30u) << "a fourth page is never asked";
  // One page now holds all 60, so only the cap of fifty is at work: the first fifty are 10
  // terminated and 40 running, and dropping the terminated ones leaves 40.
  services.ec2_page = 1000;
  EXPECT_EQ(ec2(Json::object()).size(), 40u) << "the ten terminated count toward the fifty";
  // The options drop terminated instances before any cap, unlike the check, so all 50 running ones
  // are offered.
  const auto options = ec2_instance_options(path(), "eu-west-1");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->size(), 50u);
  EXPECT_EQ(options->front().detail, "i-r00 · running");
}

TEST_F(HealthTest, TriggerReportsChangesAgainstItsMemory) {
  set_instances({{"i-1", "running", "web"}, {"i-2", "stopped", "", "", "Stopped by the test"}, {"i-3"}});
  const Json settings{{"region", "eu-west-1"}, {"service", "ec2"}, {"resource", "*"}, {"recovered", true}};
  auto p = poll(settings);
  // The first check only sets the baseline: "i-2" is already stopped, yet nothing is reported.
  ASSERT_EQ(p->poll(at()).value(), std::vector<Json>{});
  auto pos = cloud_logs::read_health_pos(host->cursors().at("aws-health/w1/n3/acct"));
  ASSERT_TRUE(pos);
  // Unhealthy resources are stored too, as false. That is what keeps "i-2" quiet on the next poll
  // and lets its recovery be noticed later.
  EXPECT_EQ(pos->healthy, (std::map<std::string, bool>{{"i-1", true}, {"i-2", false}, {"i-3", true}}));

  advance(120'000);
  // Four cases at once: "i-1" goes from healthy to impaired while still running, "i-2" stays
  // stopped, "i-3" stays well, and "i-4" is new and already stopped. The first and last are
  // reported, which gives two items.
  set_instances({{"i-1", "running", "web", "", "", "ok", "impaired"}, {"i-2", "stopped"}, {"i-3"}, {"i-4", "stopped", "", "", "New and stopped"}});
  auto items = p->poll(at()).value();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["name"], "instance web is unhealthy");
  EXPECT_EQ(items[0]["summary"], "instance web is impaired: the instance status check failed");
  EXPECT_EQ(items[0]["state"], "firing");
  EXPECT_EQ(items[0]["severity"], "error");
  EXPECT_EQ(items[0]["kind"], "status");
  EXPECT_EQ(items[0]["resourceId"], "i-1");
  // The start is the time of the check that noticed the change.
  EXPECT_EQ(items[0]["startedAt"], core::format_utc_ms(now()));
  EXPECT_EQ(items[0]["link"],
            "https://eu-west-1.console.aws.amazon.com/ec2/home?region=eu-west-1#InstanceDetails:instanceId=i-1");
  EXPECT_EQ(items[1]["resourceId"], "i-4");

  advance(120'000);
  // "i-1" and "i-2" go from false to true and give the two recoveries; "i-4" is still stopped and
  // was already reported, so it stays silent.
  set_instances({{"i-1", "running", "web"}, {"i-2", "running"}, {"i-3"}, {"i-4", "stopped"}});
  items = p->poll(at()).value();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["name"], "instance web recovered");
  EXPECT_EQ(items[0]["summary"], "instance web is running again");
  EXPECT_EQ(items[0]["state"], "resolved");
  EXPECT_EQ(items[0]["severity"], "info");

  // Without "recovered" the way back is quiet, but remembered.
  auto quiet = poll(Json{{"region", "eu-west-1"}, {"service", "ec2"}, {"recovered", false}});
  advance(120'000);
  set_instances({{"i-1", "stopped"}});
  // This trigger has made no check of its own, but it reads the memory the first one saved, where
  // "i-1" is healthy. So the stop counts as a change and not as a first check.
  EXPECT_EQ(quiet->poll(at()).value().size(), 1u);
  advance(120'000);
  set_instances({{"i-1"}});
  EXPECT_EQ(quiet->poll(at()).value(), std::vector<Json>{});
  advance(120'000);
  set_instances({{"i-1", "stopped"}});
  // This item depends on the silent recovery having been saved. Had the memory still held false
  // for "i-1", the second stop would be no change.
  EXPECT_EQ(quiet->poll(at()).value().size(), 1u);

  // A memory without "logs" doesn't read: a first check again.
  host->save_trigger_position("aws-health/w1/n3/acct", R"({"healthy":{}})");
  // "i-1" is still stopped here. If the text were read as a valid but empty memory, "i-1" would be
  // a new unhealthy resource and give an item, as "i-4" did above.
  EXPECT_EQ(quiet->poll(at()).value(), std::vector<Json>{});
}

// The cap limits what is reported, not what is remembered.
TEST_F(HealthTest, TwentyItemsAtMostAndTheRestNeverLater) {
  std::vector<Instance> list;
  for (int i = 0; i < 25; ++i) list.push_back({fmt::format("i-{:02}", i)});
  set_instances(list);
  auto p = poll(Json{{"region", "eu-west-1"}, {"service", "ec2"}});
  ASSERT_TRUE(p->poll(at()));
  for (auto& i : list) i.state = "stopped";
  set_instances(list);
  advance(120'000);
  // All 25 changed, and 20 come out. The other five are saved as unhealthy as well, so the next
  // poll sees no change in them and returns nothing.
  EXPECT_EQ(p->poll(at()).value().size(), 20u);
  advance(120'000);
  EXPECT_EQ(p->poll(at()).value(), std::vector<Json>{});
}

TEST_F(HealthTest, RdsStatusesAndOrder) {
  {
    std::lock_guard guard(services.mutex);
    // The values run: identifier, engine, status. The mixed case in "Prod-db" and "Stopped" is
    // there to test the sorting and the status match.
    services.databases["eu-west-1"] = {{"Prod-db", "postgres", "storage-full"}, {"alpha", "mysql", "stopped"},
                                       {"beta", "postgres", "Stopped"},         {"bad id", "x", "failed"},
                                       {"gamma", "postgres", "stopping"}};
  }
  auto dbs = rds_describe_db_instances(path(), "eu-west-1");
  ASSERT_TRUE(dbs);
  // Five databases go in and four come out: the identifier with a space is dropped, so its
  // "failed" status is not judged.
  ASSERT_EQ(dbs->size(), 4u);
  EXPECT_EQ((*dbs)[0].identifier, "alpha");
  // Sorting ignores case; by plain byte order the capital P would put "Prod-db" first.
  EXPECT_EQ((*dbs)[3].identifier, "Prod-db");
  EXPECT_EQ(rds_instance_options(*dbs)[0].detail, "mysql · stopped");
  struct Case {
    Json settings;
    std::vector<bool> healthy;
  };
  // The flags follow the sorted order alpha, beta, gamma, Prod-db. "Stopped" with a capital is not
  // among the unhealthy statuses, so beta is healthy in both rows. "skipOwn" excuses "stopped" and
  // "stopping" but not "storage-full".
  for (const auto& c : std::vector<Case>{{Json{{"skipOwn", false}}, {false, true, false, false}},
                                         {Json{{"skipOwn", true}}, {true, true, true, false}}}) {
    auto found = rds_health_check(path(), "eu-west-1", c.settings);
    ASSERT_TRUE(found);
    std::vector<bool> got;
    for (const auto& f : *found) got.push_back(f.healthy);
    EXPECT_EQ(got, c.healthy) << c.settings.dump();
  }
  auto one = rds_health_check(path(), "eu-west-1", Json{{"resource", "beta"}});
  ASSERT_EQ(one->size(), 1u);
  // The identifier is matched with its case, and no match is an empty list, not an error.
  EXPECT_TRUE(rds_health_check(path(), "eu-west-1", Json{{"resource", "BETA"}})->empty());

  // "Test this node" on healthy databases shows the first, worded as healthy again.
  {
    std::lock_guard guard(services.mutex);
    services.databases["eu-west-1"] = {{"alpha"}, {"beta"}};
  }
  const Json settings{{"region", "eu-west-1"}, {"service", "rds"}};
  // A null input makes the step run the check itself; an item passed as input comes straight back
  // instead, as the settings test shows.
  auto out = std::get<registry::StepOutput>(aws_health_run(step()->context, settings, nullptr)).value;
  EXPECT_EQ(out["state"], "resolved");
  EXPECT_EQ(out["summary"], "database alpha is available again");
  EXPECT_EQ(out["link"], "https://eu-west-1.console.aws.amazon.com/rds/home?region=eu-west-1#database:id=alpha");
  {
    std::lock_guard guard(services.mutex);
    services.databases["eu-west-1"].clear();
    services.rds_page = 2;
  }
  EXPECT_EQ(std::get<registry::StepFailed>(aws_health_run(step()->context, settings, nullptr)).error.message,
            "Nothing to watch here: is the resource still there?");
}

TEST_F(HealthTest, LambdaFailuresFromTheFunctionsLogs) {
  {
    std::lock_guard guard(services.mutex);
    // The values run: name, runtime, log group. An empty log group stands for a function that has
    // none of its own set.
    services.functions["eu-west-1"] = {{"checkout", "nodejs20.x", ""}, {"Billing", "python3.12", "/custom/billing"},
                                       {"ghost", "", ""}};
    // The bare index creates an empty log group, so the service answers with no lines instead of a
    // 400.
    services.logs["eu-west-1"]["/aws/lambda/checkout"];
    services.logs["eu-west-1"]["/custom/billing"];  // "ghost" has no log group: the service answers 400
  }
  auto functions = lambda_list_functions(path(), "eu-west-1");
  ASSERT_TRUE(functions);
  ASSERT_EQ(functions->size(), 3u);
  EXPECT_EQ((*functions)[0].name, "Billing");
  EXPECT_EQ((*functions)[0].log_group, "/custom/billing");
  // With no group of its own, the function gets "/aws/lambda/" plus its name.
  EXPECT_EQ((*functions)[1].log_group, "/aws/lambda/checkout");
  EXPECT_EQ(lambda_function_options(*functions)[2].detail, std::nullopt);

  // The last argument is the event id, which must differ for each line, since a line already seen
  // is not counted again.
  const auto line = [&](const std::string& group, std::int64_t at, const std::string& text, std::string id) {
    std::lock_guard guard(services.mutex);
    services.logs["eu-west-1"][group].push_back({at, text, "2026/12/27/[$LATEST]ff", std::move(id)});
  };
  // The spaces and the line break around the text are needed by the last part of the test, which
  // expects them trimmed from the summary.
  line("/aws/lambda/checkout", now() - 120'000, "  Task timed out after 3.00 seconds\n", "t1");
  const Json settings{{"region", "eu-west-1"}, {"service", "lambda"}, {"resource", "*"}};
  auto p = poll(settings);
  ASSERT_EQ(p->poll(at()).value(), std::vector<Json>{}) << "lines before the first check only become seen";
  EXPECT_EQ(Json::parse(sent("FilterLogEvents")[0].body)["filterPattern"], lambda_failure_pattern());
  // Pins the length of the pattern, so an edit that makes it longer or shorter must change this
  // number too.
  EXPECT_EQ(lambda_failure_pattern().size(), 180u);

  advance(120'000);
  line("/aws/lambda/checkout", now() - 30'000, "Task timed out after 3.00 seconds", "t2");
  line("/aws/lambda/checkout", now() - 20'000, "Task timed out after 3.00 seconds", "t3");
  line("/custom/billing", now() - 10'000, "Process exited before completing request", "b1");
  // Lines are grouped by function: "t2" and "t3" become one item with a count of 2, dated by the
  // earlier line. The group that "ghost" lacks doesn't fail the poll for the other two.
  auto items = p->poll(at()).value();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["resource"], "Billing");
  EXPECT_EQ(items[0]["status"], "info");
  EXPECT_EQ(items[0]["kind"], "invocation");
  EXPECT_EQ(items[1]["name"], "function checkout failed");
  EXPECT_EQ(items[1]["count"], 2);
  EXPECT_EQ(items[1]["status"], "error");
  EXPECT_EQ(items[1]["startedAt"], core::format_utc_ms(now() - 30'000));
  // The stream name holds slashes, brackets and a dollar sign, so it is escaped before it goes
  // into the link.
  EXPECT_EQ(items[1]["link"], log_group_console_link("eu-west-1", "/aws/lambda/checkout") + "/log-events/" +
                                  console_escape("2026/12/27/[$LATEST]ff"));
  advance(60'000);
  EXPECT_EQ(p->poll(at()).value(), std::vector<Json>{}) << "the overlap counts each line once";

  // A run looks at the last hour; the trimmed first line is the summary.
  const Json one{{"region", "eu-west-1"}, {"service", "lambda"}, {"resource", "checkout"}};
  auto out = std::get<registry::StepOutput>(aws_health_run(step()->context, one, nullptr)).value;
  // The run counts "t1" as well, which the trigger had only marked as seen: it looks back an hour
  // by itself and takes nothing from the trigger's memory. The lines are 300, 90 and 80 seconds
  // old by now.
  EXPECT_EQ(out["count"], 3);
  EXPECT_EQ(out["summary"], "Task timed out after 3.00 seconds");
  // A function that doesn't exist has no log group, and the run words that as nothing having
  // failed.
  EXPECT_EQ(std::get<registry::StepFailed>(
                aws_health_run(step()->context, Json{{"region", "eu-west-1"}, {"service", "lambda"}, {"resource", "nope"}}, nullptr))
                .error.message,
            "Nothing crashed or failed here in the last hour.");
}

TEST_F(HealthTest, EcsTaskRules) {
  // Stop times are given in seconds here, while "t-nocode" below gets the same moment in
  // milliseconds, so the check has to tell the two units apart.
  const double at_s = (now() - 60'000) / 1000.0;
  const std::string arn = "arn:aws:ecs:eu-west-1:123456789012:task/prod/";
  {
    std::lock_guard guard(services.mutex);
    // Four of the seven tasks are reported. "t-user" is skipped despite exit code 137, and "t-ess"
    // is kept although its container exited with 0. "t-oom" and "t-nocode" share one reason, but
    // only the one without a stop code is kept. "t-old" stopped two hours ago, outside the hour.
    services.ecs["eu-west-1"] = {
        {"prod",
         "web",
         {
             {arn + "t-user", "UserInitiated", "Stopped by user", at_s, Json::array({{{"name", "app"}, {"exitCode", 137}}})},
             {arn + "t-ess", "EssentialContainerExited", "Essential container in task exited", at_s,
              Json::array({{{"name", "app"}, {"exitCode", 0}}})},
             {arn + "t-elb", "ServiceSchedulerInitiated", "Task failed ELB Health Checks in (target-group x)", at_s},
             {arn + "t-oom", "ServiceSchedulerInitiated", "Container killed: OOM", at_s},
             {arn + "t-nocode", "", "Container killed: OOM", (now() - 60'000) * 1.0},
             {arn + "t-two", "", "Crashed", at_s,
              Json::array({{{"name", "app"}, {"exitCode", 1}, {"reason", "R1"}}, {{"reason", "R2"}}})},
             {arn + "t-old", "TaskFailedToStart", "too old", (now() - 7'200'000) / 1000.0},
         }},
        {"prod", "Api", {}},
    };
  }
  const Json settings{{"region", "eu-west-1"}, {"service", "ecs"}, {"resource", "*"}};
  // Built by hand with nothing seen yet and a time one hour back, so the check can be tested
  // without a trigger or a saved position.
  cloud_logs::LogPos memory{now(), {}, now() - 3'600'000, {}, false};
  auto items = ecs_health_check(path(), "eu-west-1", settings, memory, now());
  ASSERT_TRUE(items) << items.error().message;
  std::vector<std::string> ids;
  // Takes what follows the last slash of the link, which is the task id with the region query
  // still attached.
  for (const auto& i : *items) ids.push_back(i["link"].get<std::string>().substr(i["link"].get<std::string>().rfind('/') + 1));
  EXPECT_EQ(ids, (std::vector<std::string>{"t-ess?region=eu-west-1", "t-elb?region=eu-west-1",
                                           "t-nocode?region=eu-west-1", "t-two?region=eu-west-1"}));
  EXPECT_EQ((*items)[0]["summary"], "Essential container in task exited");
  EXPECT_EQ((*items)[0]["status"], "EssentialContainerExited");
  // An empty stop code is replaced by "STOPPED".
  EXPECT_EQ((*items)[2]["status"], "STOPPED");
  EXPECT_EQ((*items)[2]["startedAt"], core::format_utc_ms(now() - 60'000));
  EXPECT_EQ((*items)[1]["startedAt"], (*items)[2]["startedAt"]) << "seconds and milliseconds give one moment";
  // Containers that ended badly are joined with a semicolon. The second has neither name nor exit
  // code, so it shows as "container" with just its reason.
  EXPECT_EQ((*items)[3]["summary"], "Crashed (app exited with 1: R1; container: R2)");
  EXPECT_EQ((*items)[0]["resourceId"], "prod/web");
  EXPECT_EQ((*items)[0]["link"],
            "https://eu-west-1.console.aws.amazon.com/ecs/v2/clusters/prod/services/web/tasks/t-ess?region=eu-west-1");
  EXPECT_EQ(memory.seen.size(), 7u) << "every described task is judged once, the old and the user's too";
  // One request for each service, also for "Api", which has no tasks.
  EXPECT_EQ(count("ListTasks"), 2);

  const int described = count("DescribeTasks");
  // The same memory is passed in again, so the ids seen in the first call are what makes this one
  // empty.
  auto again = ecs_health_check(path(), "eu-west-1", settings, memory, now());
  EXPECT_TRUE(again && again->empty());
  EXPECT_EQ(count("DescribeTasks"), described) << "no new stopped task: nothing to describe";

  auto services_list = list_ecs_services(path(), "eu-west-1");
  ASSERT_TRUE(services_list);
  ASSERT_EQ(services_list->size(), 2u);
  EXPECT_EQ((*services_list)[0].id, "prod/Api");
  EXPECT_EQ((*services_list)[1].detail, "cluster prod");

  // A service is named by cluster and service together, as in "prod/web"; the service name alone
  // is refused.
  auto bad = ecs_health_check(path(), "eu-west-1", Json{{"resource", "web"}}, memory, now());
  EXPECT_EQ(bad.error().message, "Choose the ECS service again.");
  // A reason is enough to describe a container that exited with 0. Without one, 0 gives nothing,
  // and neither does 1.5, which isn't a whole number.
  EXPECT_EQ(container_exit_text(Json{{"exitCode", 0}, {"reason", "x"}}), "container exited with 0: x");
  EXPECT_EQ(container_exit_text(Json{{"exitCode", 0}}), std::nullopt);
  EXPECT_EQ(container_exit_text(Json{{"exitCode", 1.5}}), std::nullopt);
}

TEST_F(HealthTest, FailuresAndSettings) {
  auto unknown = poll(Json{{"region", "eu-west-1"}, {"service", "EC2"}});
  EXPECT_EQ(unknown->poll(at()).error().message, "Talvick doesn't know the service “EC2”.");
  // A failed poll saves no position, so the next one that works is still a first check.
  EXPECT_TRUE(host->cursors().empty());
  // Built directly because the fixture's helper passes an account each time.
  HealthPoll none(Json::object(), "w1/n3", std::nullopt, host);
  EXPECT_EQ(none.poll(at()).error().message, "No AWS account is connected to this trigger.");

  auto p = poll(Json{{"region", "eu-west-1"}, {"service", "rds"}});
  peer.queue("rds.eu-west-1.amazonaws.com/", test::AwsPeer::xml_error(400, "Throttling", "Rate exceeded"));
  EXPECT_EQ(p->poll(at()).error().message, "AWS asked Talvick to slow down: Rate exceeded");
  const int asked = count("DescribeDBInstances");
  // One second later the trigger is still holding back: the poll fails and the request count stays
  // the same, so AWS was not asked again.
  advance(1000);
  EXPECT_FALSE(p->poll(at()));
  EXPECT_EQ(count("DescribeDBInstances"), asked);

  // The problems are gathered into one list instead of stopping at the first. The region is not
  // trimmed, so the leading space makes it invalid.
  EXPECT_EQ(aws_health_settings_check(Json{{"region", " eu-west-1"}, {"service", "EC2"}}),
            (std::vector<std::string>{"Choose a resource", "“ eu-west-1” isn't an AWS region",
                                      "Talvick doesn't know the service “EC2”"}));
  // "*" counts as a choice here, though resource_setting reads it as none; a missing resource is a
  // problem in the settings, but not for the checks.
  EXPECT_TRUE(aws_health_settings_check(Json{{"region", "eu-west-1"}, {"service", "ecs"}, {"resource", "*"}}).empty());
  EXPECT_EQ(std::get<registry::StepFailed>(aws_health_run(step()->context, Json{{"region", "eu-west-1"}}, nullptr)).error.message,
            "Choose a service in this step's settings.");
  const Json item{{"kind", "task"}};
  // The item comes back unchanged even with empty settings, so the settings are not looked at when
  // there is an input.
  EXPECT_EQ(std::get<registry::StepOutput>(aws_health_run(step()->context, Json::object(), item)).value, item);
  EXPECT_EQ(resource_setting(Json{{"resource", "*"}}), std::nullopt);
  EXPECT_EQ(resource_setting(Json{{"resource", "i-1"}}), "i-1");
}

TEST_F(HealthTest, ResourceOptionLists) {
  // Listed in reverse order of name, with one terminated, so the result shows both the sorting and
  // the dropping.
  set_instances({{"i-2", "running", "zeta"}, {"i-1", "stopped", "Alpha"}, {"i-9", "terminated"}});
  auto list = load_aws_options(*host, {"aws", "resources", std::string("acct"), {{"region", "eu-west-1"}, {"service", "ec2"}}});
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "Alpha");
  EXPECT_EQ((*list)[0].detail, "i-1 · stopped");
  auto kinds = load_aws_options(*host, {"aws", "services", std::string("acct"), {{"region", "eu-west-1"}}});
  ASSERT_TRUE(kinds);
  EXPECT_EQ(kinds->size(), 4u);
  // Without a service there is nothing to list, and the user gets a message instead of an empty
  // list.
  EXPECT_EQ(load_aws_options(*host, {"aws", "resources", std::string("acct"), {{"region", "eu-west-1"}}}).error().message,
            "Choose a service first.");
}

}  // namespace
}  // namespace talvick::pipelines::nodes::aws
