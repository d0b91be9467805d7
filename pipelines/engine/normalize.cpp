/*
 * Turns a received pipeline into its stored form: first come the checks that can refuse it, then
 * repairs that report nothing. Later steps lean on earlier ones, since ids must be unique before
 * parents and edges are matched by id, and kinds must come from the registry before groups are
 * recognised. The UTF-8 helpers serve the name cut and the shortened id in an error.
 */
#include "pipelines/engine/normalize.h"

#include <algorithm>
#include <unordered_set>

#include "core/text.h"
#include "pipelines/engine/links.h"

namespace talvick::pipelines::engine {

using store::NodeKind;

namespace {
// A byte that continues a UTF-8 sequence.
bool continues(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

// Stops at the first byte of the character after the last one kept, so a sequence is never split:
// for "aéb" and a count of 2 the loop breaks at byte 3 and returns "aé".
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size(); ++i) {
    if (continues(text[i])) continue;
    if (seen == count) break;
    ++seen;
  }
  return std::string(text.substr(0, i));
}

std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !continues(c); }));
}

std::string clean_pipeline_name(std::string_view name) {
  std::string cut = first_chars(core::trim(name), kMaxPipelineNameChars);
  return cut.empty() ? std::string(store::kUntitledPipeline) : cut;
}

core::Result<store::Workflow> normalize_workflow(const registry::Registry& registry,
                                                 store::Workflow workflow) {
  if (!store::within_node_limit(workflow))
    return core::fail(core::ErrorKind::InvalidInput,
                      "A pipeline can have at most " + std::to_string(store::kMaxPipelineNodes) +
                          " nodes.");
  // Links, cursors and run history name steps by id: two steps with one id would share them.
  {
    // The views point into the nodes' own ids, so the set must be gone before the nodes are
    // reordered.
    std::unordered_set<std::string_view> seen;
    for (const auto& node : workflow.nodes)
      if (!seen.insert(node.id).second)
        return core::fail(core::ErrorKind::InvalidInput,
                          "Two steps have the same id \u201c" + first_chars(node.id, 80) +
                              "\u201d.");
  }
  for (auto& node : workflow.nodes) {
    const registry::NodeType* type = registry::find_type(registry, node.type_id);
    if (!type)
      return core::fail(core::ErrorKind::InvalidInput, "Unknown node type " + node.type_id + ".");
    node.kind = type->kind;
    // Only null is replaced; an empty object counts as sent settings.
    if (node.config.is_null()) node.config = type->default_config;
  }

  apply_links(registry, workflow);

  std::unordered_set<std::string> groups;
  for (const auto& node : workflow.nodes)
    if (node.kind == NodeKind::Group) groups.insert(node.id);
  // Needs the complete set of groups, because a member may stand before its group in the list.
  for (auto& node : workflow.nodes) {
    if (node.kind == NodeKind::Group || (node.parent && !groups.contains(*node.parent)))
      node.parent.reset();
  }
  std::stable_partition(workflow.nodes.begin(), workflow.nodes.end(),
                        [](const store::Node& n) { return n.kind == NodeKind::Group; });

  std::unordered_set<std::string> ids;
  for (const auto& node : workflow.nodes) ids.insert(node.id);
  // Runs after the links are applied, so edges left by that step are checked too.
  std::erase_if(workflow.edges, [&](const store::Edge& e) {
    return e.from_node == e.to_node || !ids.contains(e.from_node) || !ids.contains(e.to_node);
  });

  workflow.name = clean_pipeline_name(workflow.name);
  return workflow;
}

}  // namespace talvick::pipelines::engine
