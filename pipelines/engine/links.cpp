#include "pipelines/engine/links.h"

#include <algorithm>

#include "pipelines/engine/run_data.h"

namespace talvick::pipelines::engine {
namespace {

using store::Edge;
using store::Node;
using store::NodeKind;
using store::Workflow;

Node* find_mutable(Workflow& workflow, std::string_view id) {
  for (auto& node : workflow.nodes)
    if (node.id == id) return &node;
  return nullptr;
}

bool has_input_port(const registry::NodeType& type, std::string_view port) {
  return std::any_of(type.inputs.begin(), type.inputs.end(),
                     [&](const registry::Port& p) { return p.id == port; });
}

}  // namespace

bool edge_keeps_nodes(const std::unordered_set<std::string>& removed, const Edge& edge) {
  if (removed.empty()) return true;
  return !removed.contains(edge.from_node) && !removed.contains(edge.to_node);
}

std::vector<AccountLink> account_links(const registry::Registry& registry,
                                       const Workflow& workflow) {
  std::vector<AccountLink> links;
  for (std::size_t i = 0; i < workflow.edges.size(); ++i) {
    const Edge& edge = workflow.edges[i];
    const Node* target = find_node(workflow, edge.to_node);
    const Node* source = find_node(workflow, edge.from_node);
    if (!target || !source) continue;
    const registry::NodeType* type = registry::find_type(registry, target->type_id);
    // A wire into a port the type has is a data wire (or a "via" wire), not an account link.
    if (!type || has_input_port(*type, edge.to_port)) continue;
    if (source->kind != NodeKind::Account && source->kind != NodeKind::Service) continue;
    links.push_back({i, step_account(registry, workflow, source->id)});
  }
  return links;
}

void apply_links(const registry::Registry& registry, Workflow& workflow) {
  // Placeholder steps go, and every wire that touches one.
  std::unordered_set<std::string> empty;
  for (const auto& node : workflow.nodes)
    if (node.kind == NodeKind::Empty || node.type_id == "core.empty") empty.insert(node.id);
  if (!empty.empty()) {
    std::erase_if(workflow.nodes, [&](const Node& node) { return empty.contains(node.id); });
    std::erase_if(workflow.edges, [&](const Edge& edge) { return !edge_keeps_nodes(empty, edge); });
  }

  // Account wires become the target's account; last first so the indices stay valid.
  const auto links = account_links(registry, workflow);
  for (auto it = links.rbegin(); it != links.rend(); ++it) {
    const Edge removed = workflow.edges[it->edge];
    workflow.edges.erase(workflow.edges.begin() + static_cast<std::ptrdiff_t>(it->edge));
    if (!it->account) continue;
    Node* target = find_mutable(workflow, removed.to_node);
    if (target && !target->account_ref) target->account_ref = it->account;
  }

  // One allowed "via" wire per target survives: the one listed last.
  std::vector<bool> drop(workflow.edges.size(), false);
  std::unordered_set<std::string> linked;
  for (std::size_t i = workflow.edges.size(); i-- > 0;) {
    const Edge& edge = workflow.edges[i];
    if (edge.to_port != kViaPort) continue;
    std::optional<std::string_view> links_from;
    if (const Node* target = find_node(workflow, edge.to_node))
      if (const auto* type = registry::find_type(registry, target->type_id))
        links_from = type->links_from;
    const Node* source = find_node(workflow, edge.from_node);
    if (!source || !links_from || source->type_id != *links_from) {
      drop[i] = true;
      continue;
    }
    if (!linked.insert(edge.to_node).second) drop[i] = true;
  }
  std::vector<Edge> kept;
  kept.reserve(workflow.edges.size());
  for (std::size_t i = 0; i < workflow.edges.size(); ++i)
    if (!drop[i]) kept.push_back(std::move(workflow.edges[i]));
  workflow.edges = std::move(kept);

  // A step acting through another uses that step's account.
  for (auto& node : workflow.nodes)
    if (linked.contains(node.id)) node.account_ref.reset();
}

}  // namespace talvick::pipelines::engine
