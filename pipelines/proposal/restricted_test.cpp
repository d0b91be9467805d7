/*
 * Checks the path from a small hand-built catalog and pipeline to the finished sentences, exact
 * wording included. Two marked triggers feed one sending step, and then the same pipeline is
 * rewired so that nothing reaches that step.
 */
#include "pipelines/proposal/restricted.h"

#include <gtest/gtest.h>

namespace talvick::pipelines::proposal {
namespace {

using core::Json;
using registry::RestrictedMark;
using store::NodeKind;

store::Node node(std::string id, std::string type) {
  store::Node n;
  n.id = std::move(id);
  n.type_id = std::move(type);
  n.config = Json::object();
  return n;
}

TEST(RestrictedFlowProblemsTest, OneSentencePerFlow) {
  registry::Registry registry;
  auto clip =
      registry::new_node_type("local.clipboard.changed", "Clipboard changed", NodeKind::Trigger);
  // Both optional conditions are empty, so the restriction holds whatever the settings or outputs
  // are.
  clip.restricted = {{RestrictedMark::Clipboard, std::nullopt, std::nullopt}};
  auto dms = registry::new_node_type("x.trigger.dm", "New X message", NodeKind::Trigger);
  dms.restricted = {{RestrictedMark::OthersMessages, std::nullopt, std::nullopt}};
  auto cloud = registry::new_node_type("ai.cloud", "Ask a cloud model", NodeKind::Ai);
  cloud.sends_out = true;
  registry.types = {clip, dms, cloud};

  store::Workflow w;
  w.nodes = {node("c", "local.clipboard.changed"), node("d", "x.trigger.dm"),
             node("ai", "ai.cloud")};
  // Both edges enter the same port of one step, and each source still gets its own sentence,
  // clipboard first.
  w.edges = {{"e1", "c", "out", "ai", "in"}, {"e2", "d", "out", "ai", "in"}};
  EXPECT_EQ(restricted_flow_problems(registry, w),
            (std::vector<std::string>{
                "Ask a cloud model can't get what you copy from Clipboard changed: copied text can "
                "hold passwords and private text.",
                "Ask a cloud model can't get other people's Discord, Instagram or X messages from "
                "New X message: these services let apps pass a message on only when the person "
                "who wrote it asks."}));

  // Dropping e2 and pointing e1 at "d" leaves clipboard data flowing only into a trigger that is
  // not marked as sending out, so no sentence is due.
  w.edges.pop_back();
  w.edges.front().to_node = "d";
  EXPECT_TRUE(restricted_flow_problems(registry, w).empty());
}

}  // namespace
}  // namespace talvick::pipelines::proposal
