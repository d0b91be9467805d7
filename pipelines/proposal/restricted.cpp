/*
 * Turns the planner's restricted flows into refusal sentences, one per flow. A flow names its
 * steps by node id only, so each end is resolved in two hops: id to node in the workflow, then the
 * node's type id to a display name in the registry.
 */
#include "pipelines/proposal/restricted.h"

#include <fmt/format.h>

#include <string_view>

#include "pipelines/planner/restricted_flows.h"

namespace talvick::pipelines::proposal {

namespace {

// The first node with the id decides: when its type is unknown the search ends there with the
// fallback.
std::string_view step_name(const registry::Registry& registry, const store::Workflow& workflow,
                           std::string_view node_id) {
  for (const auto& node : workflow.nodes) {
    if (node.id != node_id) continue;
    const registry::NodeType* type = registry::find_type(registry, node.type_id);
    return type ? type->name : std::string_view("A step");
  }
  return "A step";
}

}  // namespace

std::vector<std::string> restricted_flow_problems(const registry::Registry& registry,
                                                  const store::Workflow& workflow) {
  std::vector<std::string> problems;
  for (const auto& flow : planner::restricted_flows(registry, workflow.nodes, workflow.edges)) {
    const auto texts = planner::restricted_mark_texts(flow.mark);
    problems.push_back(fmt::format("{} can't get {} from {}: {}.",
                                   step_name(registry, workflow, flow.sending_node_id), texts.what,
                                   step_name(registry, workflow, flow.source_node_id), texts.why));
  }
  return problems;
}

}  // namespace talvick::pipelines::proposal
