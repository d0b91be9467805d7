/*
 * Finds where restricted data could leave the computer in a pipeline graph. For each node whose
 * type sends out, it walks back over the edges to the upstream nodes and reads the restrictions
 * their types declare. Restrictions lifted by the source's own settings are dropped, and the rest
 * become flows of two node ids and a mark. A separate switch turns a mark into the texts shown to
 * the user.
 */
#include "pipelines/planner/restricted_flows.h"

#include "pipelines/store/template.h"

namespace talvick::pipelines::planner {

namespace {

// Linear search that returns the first match if ids repeat. The pointer refers into the caller's
// vector, so it holds only while that vector is unchanged.
const store::Node* node_with_id(const std::vector<store::Node>& nodes, std::string_view id) {
  for (const auto& node : nodes)
    if (node.id == id) return &node;
  return nullptr;
}

// The restriction does not apply when the source's settings hold the lifting value.
bool lifted(const registry::Restriction& restriction, const core::Json& settings) {
  // Without a lifting setting, or with settings that are null or an array, the restriction stays
  // in force.
  if (!restriction.unless_setting || !settings.is_object()) return false;
  const auto& [key, value] = *restriction.unless_setting;
  const auto it = settings.find(std::string(key));
  // The string check must come before get_ref, which throws on another JSON type. A boolean false
  // therefore never equals the text "off".
  return it != settings.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

}  // namespace

RestrictedMarkTexts restricted_mark_texts(registry::RestrictedMark mark) {
  using registry::RestrictedMark;
  switch (mark) {
    case RestrictedMark::OthersMessages:
      return {"other people's Discord, Instagram or X messages",
              "these services let apps pass a message on only when the person who wrote it asks"};
    case RestrictedMark::Connections:
      return {"connection data", "connection data stays on this computer"};
    case RestrictedMark::Clipboard:
      return {"what you copy", "copied text can hold passwords and private text"};
    case RestrictedMark::TabTitles:
      return {"browser tab titles", "tab titles stay on this computer"};
    case RestrictedMark::ServerLogs:
      return {"server logs", "server logs may hold customer data or secrets"};
  }
  return {"", ""};
}

std::vector<RestrictedFlow> restricted_flows(const registry::Registry& registry,
                                             const std::vector<store::Node>& nodes,
                                             const std::vector<store::Edge>& edges) {
  std::vector<RestrictedFlow> flows;
  for (const auto& node : nodes) {
    const registry::NodeType* type = registry::find_type(registry, node.type_id);
    // An id that the registry does not know gives null, and such a step is skipped rather than
    // reported.
    if (!type || !type->sends_out) continue;
    // A std::set keeps the ids in ascending byte order.
    for (const auto& source_id : store::upstream_nodes(edges, node.id)) {
      const store::Node* source = node_with_id(nodes, source_id);
      if (!source) continue;
      const registry::NodeType* source_type = registry::find_type(registry, source->type_id);
      if (!source_type) continue;
      for (const auto& restriction : source_type->restricted) {
        if (restriction.mark == registry::RestrictedMark::ServerLogs) continue;
        if (lifted(restriction, source->config)) continue;
        flows.push_back({node.id, source->id, restriction.mark});
      }
    }
  }
  return flows;
}

}  // namespace talvick::pipelines::planner
