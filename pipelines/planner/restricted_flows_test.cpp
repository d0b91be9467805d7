/*
 * Checks which flows are found and which texts belong to a mark, using a small made-up registry.
 * One table-driven test builds nodes and edges with the helpers, runs the search against the
 * shared registry and compares the whole result vector, so order counts as well as content. A
 * second test spot-checks the user-facing texts.
 */
#include "pipelines/planner/restricted_flows.h"

#include <gtest/gtest.h>

namespace talvick::pipelines::planner {
namespace {

using core::Json;
using registry::RestrictedMark;
using store::NodeKind;

// Five types cover the branches of the search: a source with a lifting setting, one with two
// marks, one with server logs, a pass-through step without marks and the only type that sends out.
registry::Registry catalog() {
  registry::Registry r;
  auto clip = registry::new_node_type("local.clipboard.changed", "Clipboard", NodeKind::Trigger);
  // The pair is the lifting setting: this mark disappears when the node's config holds logText
  // with the string "off".
  clip.restricted = {{RestrictedMark::Clipboard, std::pair{"logText", "off"}, std::nullopt}};
  auto tabs = registry::new_node_type("t.tabs", "Tabs", NodeKind::Trigger);
  tabs.restricted = {{RestrictedMark::TabTitles, std::nullopt, std::nullopt},
                     {RestrictedMark::Connections, std::nullopt, std::nullopt}};
  auto logs = registry::new_node_type("t.logs", "Logs", NodeKind::Trigger);
  logs.restricted = {{RestrictedMark::ServerLogs, std::nullopt, std::nullopt}};
  auto pass = registry::new_node_type("t.pass", "Pass", NodeKind::Logic);
  auto cloud = registry::new_node_type("ai.cloud", "Cloud model", NodeKind::Ai);
  cloud.sends_out = true;
  r.types = {clip, tabs, logs, pass, cloud};
  return r;
}

// The config defaults to an empty object, so a lifting setting is absent unless a case passes one.
store::Node node(std::string id, std::string type, Json config = Json::object()) {
  store::Node n;
  n.id = std::move(id);
  n.type_id = std::move(type);
  n.config = std::move(config);
  return n;
}

store::Edge edge(std::string from, std::string to) {
  // Braced initializers are evaluated left to right, so the first string, such as "c-ai", is built
  // before from and to are moved away. Reordering these would read moved-from strings.
  return {from + "-" + to, std::move(from), "out", std::move(to), "in"};
}

// The cases cover direct and indirect paths, edge direction, lifting and order. In the two-source
// case node z is listed before b, yet b's flows come first because sources follow id order, and
// b's two marks keep the order in which the type declares them.
TEST(RestrictedFlowsTest, FindsMarkedSourcesBeforeSendingSteps) {
  const auto registry = catalog();
  struct Case {
    std::string name;
    std::vector<store::Node> nodes;
    std::vector<store::Edge> edges;
    std::vector<RestrictedFlow> flows;
  };
  const std::vector<Case> cases = {
      {"clipboard into the cloud",
       {node("c", "local.clipboard.changed"), node("ai", "ai.cloud")},
       {edge("c", "ai")},
       {{"ai", "c", RestrictedMark::Clipboard}}},
      {"lifted by its setting",
       {node("c", "local.clipboard.changed", Json{{"logText", "off"}}), node("ai", "ai.cloud")},
       {edge("c", "ai")},
       {}},
      {"a lifting setting of another type is no text",
       {node("c", "local.clipboard.changed", Json{{"logText", false}}), node("ai", "ai.cloud")},
       {edge("c", "ai")},
       {{"ai", "c", RestrictedMark::Clipboard}}},
      {"through another step",
       {node("c", "local.clipboard.changed"), node("p", "t.pass"), node("ai", "ai.cloud")},
       {edge("c", "p"), edge("p", "ai")},
       {{"ai", "c", RestrictedMark::Clipboard}}},
      {"two sources, smaller id first, each mark in order",
       {node("z", "local.clipboard.changed"), node("b", "t.tabs"), node("ai", "ai.cloud")},
       {edge("z", "ai"), edge("b", "ai")},
       {{"ai", "b", RestrictedMark::TabTitles},
        {"ai", "b", RestrictedMark::Connections},
        {"ai", "z", RestrictedMark::Clipboard}}},
      {"server logs are not counted",
       {node("l", "t.logs"), node("ai", "ai.cloud")},
       {edge("l", "ai")},
       {}},
      {"no sending step",
       {node("c", "local.clipboard.changed"), node("p", "t.pass")},
       {edge("c", "p")},
       {}},
      {"a source after the sending step does not count",
       {node("ai", "ai.cloud"), node("c", "local.clipboard.changed")},
       {edge("ai", "c")},
       {}},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed name tells which case failed.
  for (const auto& c : cases)
    EXPECT_EQ(restricted_flows(registry, c.nodes, c.edges), c.flows) << c.name;
}

TEST(RestrictedFlowsTest, MarkTexts) {
  EXPECT_EQ(restricted_mark_texts(RestrictedMark::Clipboard).what, "what you copy");
  EXPECT_EQ(restricted_mark_texts(RestrictedMark::Clipboard).why,
            "copied text can hold passwords and private text");
  EXPECT_EQ(restricted_mark_texts(RestrictedMark::ServerLogs).why,
            "server logs may hold customer data or secrets");
}

}  // namespace
}  // namespace talvick::pipelines::planner
