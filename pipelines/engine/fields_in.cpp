/*
 * Works out which placeholders a step's form can offer and returns them as JSON. step_fields_in
 * first completes its own copy of the pipeline, then finds the step, builds the field flow and
 * passes both to fields_available_to_step, which fills up to three groups. The completion has to
 * come first: the code after it takes the step's type to be known and looks it up without a check.
 */
#include "pipelines/engine/fields_in.h"

#include <algorithm>
#include <string>
#include <vector>

#include "pipelines/engine/normalize.h"
#include "pipelines/registry/field_flow.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::engine {
namespace {

using core::Json;
using store::NodeKind;

// The pipeline as it would be saved, with every setting the step's type has by default, so that
// the form's fields see the settings a run would use.
core::Status complete_document(const registry::Registry& registry, store::Workflow& workflow) {
  workflow = TRY(normalize_workflow(registry, std::move(workflow)));
  for (auto& node : workflow.nodes) {
    // The pointer is used unchecked below, because normalize_workflow has already failed on an
    // unknown type.
    const registry::NodeType* type = registry::find_type(registry, node.type_id);
    if (!node.config.is_object()) node.config = Json::object();
    // Only missing keys are filled, so a setting that is present keeps its value, even null.
    for (const auto& [key, value] : type->default_config.items())
      if (!node.config.contains(key)) node.config[key] = value;
  }
  return {};
}

core::Result<Json> group_json(const registry::FieldsIn& in) {
  return core::parse_json(registry::fields_in_json_text(in));
}

}  // namespace

FieldsAvailable fields_available_to_step(registry::FieldFlow& flow,
                                        std::span<const store::Edge> edges,
                                        const registry::NodeType& type, std::string_view node_id) {
  FieldsAvailable out;
  if (!type.own_fields.empty()) {
    registry::FieldsIn own;
    own.from = {std::string(node_id)};
    own.names = {std::string(kThisStep)};
    own.fields = type.own_fields;
    out.own = std::move(own);
  }
  // A trigger gets its own group alone, even with another step wired into it.
  if (type.kind == NodeKind::Trigger) return out;
  const auto inputs = registry::inputs_of(flow, node_id);
  // A merging step skips just this group; the search for triggers below still runs.
  if (!inputs.empty() && !type.merges_inputs) out.before = registry::fields_in(flow, inputs, "");
  // Every trigger above the step, in ascending id order (the set is ordered).
  std::vector<std::string> triggers;
  for (const auto& id : store::upstream_nodes(edges, node_id)) {
    auto it = flow.types.find(id);
    if (it != flow.types.end() && it->second->kind == NodeKind::Trigger) triggers.push_back(id);
  }
  // The prefix turns a trigger's field subject into trigger.subject.
  if (!triggers.empty()) out.trigger = registry::fields_in(flow, triggers, "trigger.");
  return out;
}

core::Result<Json> step_fields_in(const registry::Registry& registry, store::Workflow workflow,
                                  std::string_view node_id) {
  TRY(complete_document(registry, workflow));
  const auto step = std::find_if(workflow.nodes.begin(), workflow.nodes.end(),
                                 [&](const store::Node& n) { return n.id == node_id; });
  if (step == workflow.nodes.end()) return core::fail("That step is no longer in the pipeline.");
  const registry::NodeType& type = *registry::find_type(registry, step->type_id);

  auto flow = registry::build_field_flow(registry, workflow);
  const FieldsAvailable available = fields_available_to_step(flow, workflow.edges, type, node_id);
  // All three keys are in the answer from the start; a group that isn't available stays null.
  Json answer = {{"before", nullptr}, {"trigger", nullptr}, {"own", nullptr}};
  if (available.own) answer["own"] = TRY(group_json(*available.own));
  if (available.before) answer["before"] = TRY(group_json(*available.before));
  if (available.trigger) answer["trigger"] = TRY(group_json(*available.trigger));
  return answer;
}

}  // namespace talvick::pipelines::engine
