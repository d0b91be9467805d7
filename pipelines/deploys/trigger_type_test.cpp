// The deployment triggers' shared node type: the settings each platform gets after its own two,
// with and without the traffic-share switch, the defaults, the output fields, and the run and
// watcher slots joined to the platform's source.
#include "pipelines/deploys/trigger_type.h"

#include <gtest/gtest.h>

#include "pipelines/engine/host.h"
#include "pipelines/registry/validate.h"

namespace talvick::pipelines::deploys {
namespace {

// Every fetch fails with "down", so finding that message in a result proves that this source was
// asked, without any network. The object is static because the node type and the watcher factory
// keep its address and do not copy it.
const DeploySource& unreachable_source() {
  static const DeploySource source{
      "ecs", "Amazon ECS", "aws",
      [](engine::PipelineHost&, const std::string&, const Json&, std::uint64_t, Json&) -> FetchResult {
        return engine::ApiError::plain("down", 503);
      },
      [](const Json&) { return std::string("w"); }, [](const Json&) { return std::string("web"); },
      [](const Json&) { return std::string("eu"); }};
  return source;
}

// The values follow the member order of `DeployTriggerDefinition`, so reordering that struct means
// reordering them. The settings check returns a fixed problem whatever it is given, which lets a
// test see that the function was passed on.
DeployTriggerDefinition definition(bool partial) {
  return DeployTriggerDefinition{{"aws:read"},
                           {{"region", Json{{"type", "string"}, {"title", "Region"}}, ""},
                            {"resource", Json{{"type", "string"}, {"title", "Service"}}, ""}},
                           {"ecs"},
                           std::nullopt,
                           {"account", "AWS", registry::DataKind::Account},
                           "ecs.trigger.deployed",
                           "New version deployed (Amazon ECS)",
                           "d",
                           "aws",
                           [](const Json&) { return std::vector<std::string>{"Choose a region"}; },
                           &unreachable_source(),
                           "{resource}",
                           partial};
}

TEST(DeployTriggerType, SettingsOrderDefaultsAndFields) {
  struct Case {
    bool partial;
    std::vector<std::string> order;
  };
  // The two lists differ only in "partial", which stands between "tags" and "failures". The
  // platform's own two settings lead in both.
  for (const auto& c : {Case{true, {"region", "resource", "repository", "tags", "partial", "failures", "every"}},
                        Case{false, {"region", "resource", "repository", "tags", "failures", "every"}}}) {
    const registry::NodeType t = deploy_trigger_type(definition(c.partial));
    EXPECT_EQ(t.config_schema["order"], Json(c.order));
    EXPECT_EQ(t.config_schema["required"], Json::array({"every"}));
    EXPECT_EQ(t.default_config.contains("partial"), c.partial);
    EXPECT_EQ(t.default_config["every"], "2");
    EXPECT_EQ(t.default_config["failures"], false);
    EXPECT_EQ(t.default_config["repository"], "");
    // The defaults have to satisfy the schema made beside them; a default "every" outside the
    // listed periods, for example, should be caught here.
    EXPECT_TRUE(registry::validate_settings(t.config_schema, t.default_config).empty());
    const Json& props = t.config_schema["properties"];
    // Seven periods are offered, so index 6 below is the last label. A change to the registry's
    // shared list shows up here as well.
    EXPECT_EQ(props["every"]["enum"].size(), 7u);
    EXPECT_EQ(props["every"]["enumLabels"][6], "1 hour");
    EXPECT_FALSE(props["failures"].contains("description"));
    EXPECT_EQ(props["repository"]["maxLength"], 300);
    EXPECT_EQ(props["tags"]["maxLength"], 200);
    EXPECT_EQ(t.category, "containers");
    EXPECT_EQ(t.icon, "rocket");
    EXPECT_EQ(t.outputs.at(0).data_type, registry::DataKind::Deployment);
    // Twelve shared keywords plus the platform's one, which is added at the end.
    EXPECT_EQ(t.keywords.size(), 13u);
    EXPECT_EQ(t.keywords.back(), "ecs");
    ASSERT_EQ(t.output_fields.size(), 23u);
    EXPECT_EQ(t.output_fields[13].name, "when");
    // Stops the test if the derivation is missing, since the next line reads through it.
    ASSERT_TRUE(t.output_fields[13].derived);
    EXPECT_EQ(t.output_fields[13].derived->from, "startedAt");
    EXPECT_EQ(t.check_fn(Json::object()), std::vector<std::string>{"Choose a region"});
    ASSERT_TRUE(t.check_schedule);
    // Five minutes are 5 * 60 * 1000 = 300000 milliseconds.
    EXPECT_EQ(t.check_schedule->interval(Json{{"every", "5"}}), 300'000u);
  }
}

// Follows the source along both ways it is used: a run of the step, and the scheduler's watcher.
// The same "down" has to come out of each, as a `StepFailed` from the run and as the error of a
// poll.
TEST(DeployTriggerType, RunAndWatcherUseThePlatformsSource) {
  const registry::NodeType t = deploy_trigger_type(definition(false));
  auto host = std::make_shared<engine::TestHost>();
  registry::RunInfo info{"r1", "w1", "Watch", "t"};
  std::vector<std::string> hidden;
  registry::StepContext context{std::string("acct"), *host, "N", 1, info, hidden};
  const auto ran = t.run_fn(context, Json::object(), Json());
  ASSERT_TRUE(std::holds_alternative<registry::StepFailed>(ran));
  EXPECT_EQ(std::get<registry::StepFailed>(ran).error.message, "down");

  engine::TriggerWatchers watchers;
  add_deploy_watcher(watchers, t.type_id, unreachable_source());
  const auto* start = watchers.find(t.type_id);
  // Two things are checked: that the type id was found, and that the function stored for it is not
  // empty, because it is called below.
  ASSERT_TRUE(start && *start);
  store::Workflow workflow;
  store::Node node;
  auto state = (*start)(engine::TriggerStart{workflow, node, Json::object(), "w1/n1", std::string("acct"), host});
  // A failed fetch has to come back as the poll's error, not as a successful poll that found
  // nothing.
  auto polled = state->poll(1);
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().message, "down");
}

}  // namespace
}  // namespace talvick::pipelines::deploys
