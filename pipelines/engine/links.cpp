/*
 * Rewrites a workflow's node and edge lists in place, so that wires standing for accounts end up
 * as fields on nodes, and in the other direction builds "via" wires that are absent. apply_links
 * works in a fixed order: placeholders, account wires found by account_links, "via" wires, then
 * the accounts of steps still reached through "via". link_sends_as_steps picks an account box for
 * the steps that steps_without_sends_as_link reports and passes each pair to
 * link_to_sends_as_source, which edits the graph. Nodes and edges refer to each other by id, so
 * pointers into the vectors hold only until the next insertion or erasure.
 */
#include "pipelines/engine/links.h"

#include <algorithm>
#include <cmath>
#include <deque>

#include "core/random.h"

#include "pipelines/engine/run_data.h"

namespace talvick::pipelines::engine {
namespace {

using store::Edge;
using store::Node;
using store::NodeKind;
using store::Workflow;

// The first node with the id wins, and an unknown id gives null. The pointer goes stale as soon as
// nodes are added or erased.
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
    // A wire with an end that names no node is not reported, so account handling leaves it in
    // place.
    if (!target || !source) continue;
    // Without a known type the target's ports can't be judged, so the wire is left as it is.
    const registry::NodeType* type = registry::find_type(registry, target->type_id);
    // A wire into a port the type has is a data wire (or a "via" wire), not an account link.
    if (!type || has_input_port(*type, edge.to_port)) continue;
    if (source->kind != NodeKind::Account && source->kind != NodeKind::Service) continue;
    // The index refers to the edge list as it stands now; erasing an edge before it would make it
    // point at another wire.
    links.push_back({i, step_account(registry, workflow, source->id)});
  }
  return links;
}

void apply_links(const registry::Registry& registry, Workflow& workflow) {
  // Placeholder steps go, and every wire that touches one.
  std::unordered_set<std::string> empty;
  // Either mark is enough: the kind, or the type id under some other kind.
  for (const auto& node : workflow.nodes)
    if (node.kind == NodeKind::Empty || node.type_id == "core.empty") empty.insert(node.id);
  // This has to come before account_links, because erasing edges afterwards would shift the
  // indices it returns.
  if (!empty.empty()) {
    std::erase_if(workflow.nodes, [&](const Node& node) { return empty.contains(node.id); });
    std::erase_if(workflow.edges, [&](const Edge& edge) { return !edge_keeps_nodes(empty, edge); });
  }

  // Account wires become the target's account; last first so the indices stay valid.
  const auto links = account_links(registry, workflow);
  // The accounts were all worked out before this loop, so an account set here doesn't change what
  // a later link hands over.
  for (auto it = links.rbegin(); it != links.rend(); ++it) {
    // Copied because the erase below destroys this element, and its target id is still needed.
    const Edge removed = workflow.edges[it->edge];
    workflow.edges.erase(workflow.edges.begin() + static_cast<std::ptrdiff_t>(it->edge));
    if (!it->account) continue;
    Node* target = find_mutable(workflow, removed.to_node);
    // Going backwards, the first link to reach a step sets its account and the rest find it set,
    // so of two account wires into one step the later listed wins.
    if (target && !target->account_ref) target->account_ref = it->account;
  }

  // One allowed "via" wire per target survives: the one listed last.
  std::vector<bool> drop(workflow.edges.size(), false);
  // Targets whose "via" wire survives; used again at the end to clear their own accounts.
  std::unordered_set<std::string> linked;
  for (std::size_t i = workflow.edges.size(); i-- > 0;) {
    const Edge& edge = workflow.edges[i];
    if (edge.to_port != kViaPort) continue;
    // Stays empty when the target is gone, its type is unknown or the type has no links_from; in
    // each case the wire is dropped.
    std::optional<std::string_view> links_from;
    if (const Node* target = find_node(workflow, edge.to_node))
      if (const auto* type = registry::find_type(registry, target->type_id))
        links_from = type->links_from;
    const Node* source = find_node(workflow, edge.from_node);
    if (!source || !links_from || source->type_id != *links_from) {
      // A refused wire never enters `linked`, so it doesn't stop an allowed one listed earlier
      // from being kept.
      drop[i] = true;
      continue;
    }
    if (!linked.insert(edge.to_node).second) drop[i] = true;
  }
  std::vector<Edge> kept;
  kept.reserve(workflow.edges.size());
  // A forward pass, so the surviving edges keep their relative order.
  for (std::size_t i = 0; i < workflow.edges.size(); ++i)
    if (!drop[i]) kept.push_back(std::move(workflow.edges[i]));
  workflow.edges = std::move(kept);

  // A step acting through another uses that step's account.
  for (auto& node : workflow.nodes)
    if (linked.contains(node.id)) node.account_ref.reset();
}

// ---------------------------------------------------------------------------------------------
// "Sends as" wires

namespace {

// The account a step type works with: its provider, else its category when it asks for scopes.
std::optional<std::string_view> account_key(const registry::NodeType& type) {
  if (type.provider) return type.provider;
  if (!type.scopes.empty()) return type.category;
  return std::nullopt;
}

// The key passed in may be a category, but it is compared with the box's provider only.
bool is_account_box_of(const registry::Registry& registry, const Node& node,
                       std::string_view provider) {
  if (node.kind != NodeKind::Account) return false;
  const auto* type = registry::find_type(registry, node.type_id);
  return type && type->provider && *type->provider == provider;
}

// Looks at the wire alone, not at whether its source exists or has the right type.
bool reached_through_via(const Workflow& workflow, std::string_view node_id) {
  return std::any_of(workflow.edges.begin(), workflow.edges.end(), [&](const Edge& e) {
    return e.to_node == node_id && e.to_port == kViaPort;
  });
}

// True when a step upstream of `start` (over wires other than "via", not through account
// boxes) already uses the provider.
bool provider_used_upstream(const registry::Registry& registry, const Workflow& workflow,
                            const std::string& start, std::string_view provider) {
  // Seeded with the start, so a loop in the wires doesn't queue it again.
  std::unordered_set<std::string> seen{start};
  std::deque<std::string> queue{start};
  while (!queue.empty()) {
    const std::string current = std::move(queue.front());
    queue.pop_front();
    for (const auto& edge : workflow.edges) {
      if (edge.to_node != current || edge.to_port == kViaPort) continue;
      const Node* from = find_node(workflow, edge.from_node);
      if (!from) continue;
      // These boxes are neither tested nor walked through, so whatever feeds them is not seen
      // along this path.
      if (from->kind == NodeKind::Provider || from->kind == NodeKind::Account ||
          from->kind == NodeKind::Service)
        continue;
      if (const auto* type = registry::find_type(registry, from->type_id)) {
        if (auto key = account_key(*type); key && *key == provider) return true;
      }
      // Each step is queued at most once, which ends the walk on cyclic graphs.
      if (seen.insert(from->id).second) queue.push_back(from->id);
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> steps_without_sends_as_link(const registry::Registry& registry,
                                                     const Workflow& workflow) {
  // Ids rather than pointers, so a caller can add nodes while going through the result.
  std::vector<std::string> ids;
  for (const auto& node : workflow.nodes) {
    const auto* type = registry::find_type(registry, node.type_id);
    if (type && type->links_from && !reached_through_via(workflow, node.id))
      ids.push_back(node.id);
  }
  return ids;
}

bool link_to_sends_as_source(const registry::Registry& registry, Workflow& workflow,
                             std::string_view step_id, std::string_view account_box_id) {
  const Node* step = find_node(workflow, step_id);
  if (!step) return false;
  const auto* step_type = registry::find_type(registry, step->type_id);
  if (!step_type || !step_type->links_from) return false;
  const std::string from_type(*step_type->links_from);
  const Node* box = find_node(workflow, account_box_id);
  if (!box) return false;
  // Both ids are copied because adding a node below may move the vector and leave `step` and `box`
  // dangling.
  const std::string step_key = step->id;
  const std::string box_key = box->id;

  std::optional<std::string> source;
  if (box->type_id == from_type) {
    source = box->id;
  } else {
    for (const auto& edge : workflow.edges) {
      if (edge.from_node != box_key) continue;
      const Node* to = find_node(workflow, edge.to_node);
      if (to && to->type_id == from_type) {
        source = to->id;
        break;
      }
    }
  }
  const auto* source_type = registry::find_type(registry, from_type);
  if (!source) {
    if (!source_type) return false;
    // Under the account box, moved down past the steps already standing there.
    const double x = box->position.x;
    // With the box at (0, 0) and a step at (50, 150), y starts at 140, only 10 away, so it becomes
    // 260; that is 110 away and free.
    double y = box->position.y + 140;
    std::vector<double> taken;
    for (const auto& node : workflow.nodes)
      if (std::fabs(node.position.x - x) < 120) taken.push_back(node.position.y);
    // Every height is tested again after each move, since passing one step can land on another.
    // The list is finite, so the search ends.
    while (std::any_of(taken.begin(), taken.end(),
                       [&](double other) { return std::fabs(other - y) < 100; }))
      y += 120;
    const auto* box_type = registry::find_type(registry, box->type_id);
    // Checked before anything is added, so this refusal leaves the workflow as it was.
    if (!box_type || box_type->outputs.empty() || source_type->inputs.empty()) return false;
    Node made;
    made.id = core::new_id();
    made.kind = source_type->kind;
    made.type_id = from_type;
    made.position = {x, y};
    made.config = source_type->default_config;
    made.parent = box->parent;
    workflow.edges.push_back(Edge{core::new_id(), box_key, std::string(box_type->outputs.front().id),
                                  made.id, std::string(source_type->inputs.front().id)});
    // The id must be read before `made` is moved into the list.
    source = made.id;
    workflow.nodes.push_back(std::move(made));
  }
  if (!source_type || source_type->outputs.empty()) return false;
  // The new wire replaces any "via" wire the step had, keeping it at one.
  std::erase_if(workflow.edges, [&](const Edge& e) {
    return e.to_node == step_key && e.to_port == kViaPort;
  });
  workflow.edges.push_back(Edge{core::new_id(), *source,
                                std::string(source_type->outputs.front().id), step_key,
                                std::string(kViaPort)});
  return true;
}

bool link_sends_as_steps(const registry::Registry& registry, Workflow& workflow) {
  bool linked = false;
  // The list is taken once up front, while each step is looked up afresh because an earlier round
  // may have added nodes. Two steps given the same account box share one sender box: the first
  // round creates it and the next finds it fed.
  for (const auto& id : steps_without_sends_as_link(registry, workflow)) {
    const Node* step = find_node(workflow, id);
    if (!step) continue;
    const auto* type = registry::find_type(registry, step->type_id);
    if (!type) continue;
    auto key = account_key(*type);
    if (!key) continue;
    std::vector<const Node*> boxes;
    for (const auto& node : workflow.nodes)
      if (is_account_box_of(registry, node, *key)) boxes.push_back(&node);
    std::optional<std::string> chosen;
    // A step with its own account is matched by that account only; if no box carries it, nothing
    // is chosen, even when there is a single box.
    if (step->account_ref) {
      for (const Node* box : boxes) {
        if (box->account_ref == step->account_ref) {
          chosen = box->id;
          break;
        }
      }
    } else if (!provider_used_upstream(registry, workflow, step->id, *key) && boxes.size() == 1) {
      chosen = boxes.front()->id;
    }
    if (chosen && link_to_sends_as_source(registry, workflow, id, *chosen)) linked = true;
  }
  return linked;
}

}  // namespace talvick::pipelines::engine
