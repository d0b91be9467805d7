// A stored pipeline shared with an AI app so that it can propose a change, and the change it
// sends back applied to a copy: the app may add, remove, move and rewire steps and change
// ordinary settings of the steps it keeps, never rename the pipeline, change what a kept step
// is, swap its account or touch settings that point at the user's own resources.
//
// Pure: no lock, no store. The commands that keep waiting changes and save accepted ones are
// in drafts.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/service/exchange.h"
#include "pipelines/service/exchange_check.h"
#include "pipelines/store/records.h"

namespace talvick::pipelines::service {

// A step's settings in its schema's order: the "order" list first, then the other properties
// in key order; keys the schema does not name are left out.
[[nodiscard]] std::vector<std::pair<std::string, core::Json>> ordered_step_settings(
    const registry::NodeType& type, const core::Json& settings);
// The settings that are the step's own plain ones: properties of its schema that are not bound
// to the user's resources, in key order. None without a type.
[[nodiscard]] std::vector<std::pair<std::string, core::Json>> shareable_step_settings(
    const registry::NodeType* type, const core::Json& settings);

// What an AI app was shown of a stored pipeline, kept under the handle of the share.
struct SharedPipeline {
  std::string pipeline_id;
  std::string name;
  std::vector<std::pair<std::string, std::string>> id_map;  // (short id "n1", stored node id)
  std::map<std::string, core::Json> shown_settings;         // short id → settings object
  std::map<std::string, store::Position> shown_positions;   // short id → rounded position
  std::uint64_t fingerprint = 0;
  friend bool operator==(const SharedPipeline&, const SharedPipeline&) = default;
};

inline constexpr std::string_view kToChangeIt =
    "Send the whole pipeline back to propose_change with this handle. Keep the id (n1, n2…) and "
    "typeId of every node you keep; give new nodes new ids. A setting left out or unchanged stays "
    "as it is; settings the user picks (accounts, files, channels) aren't shown and stay. Keep the "
    "name. Slots show what the user bound; you can't change them.";

struct SharedText {
  std::string text;
  SharedPipeline shared;
};

// The pipeline as the app reads it (short ids, no accounts or resources, the instruction), and
// the record of what it was shown. "Talvick can't share this pipeline: {}" with the export's
// refusal.
[[nodiscard]] core::Result<SharedText> export_for_change(
    const store::Workflow& workflow, const registry::Registry& registry,
    const std::function<std::optional<std::string>(const std::string&)>& credential_origin,
    std::optional<std::string> home, std::string_view handle);

// The change built on a copy of the stored pipeline, and what it adds, removes and changes.
struct AppliedChange {
  store::Workflow pipeline;
  std::vector<std::string> added_nodes;
  std::vector<std::string> removed_nodes;
  std::vector<std::pair<std::string, std::vector<std::string>>> changed_nodes;
  std::vector<std::string> added_edges;
  std::vector<std::string> removed_edges;
  [[nodiscard]] bool empty() const {
    return added_nodes.empty() && removed_nodes.empty() && changed_nodes.empty() &&
           added_edges.empty() && removed_edges.empty();
  }
};

inline constexpr std::string_view kChangeNotChecked = "The change didn't pass Talvick's check.";

// The sentences that refuse a change that renames the pipeline or gives a kept step another
// type; empty when it keeps the pipeline's identity.
[[nodiscard]] std::vector<std::string> change_identity_problems(
    const core::Json& document, const SharedPipeline& shared,
    const std::vector<store::Node>& stored_nodes);

// The changed copy (switched off), with the five lists; "The change didn't pass Talvick's
// check." when the check made no draft.
[[nodiscard]] core::Result<AppliedChange> apply_change_to_copy(const store::Workflow& stored,
                                                               const SharedPipeline& shared,
                                                               const core::Json& document,
                                                               const ProposalCheck& check,
                                                               const registry::Registry& registry);

// A setting value as the change view shows it: "(empty)", an enum label, the text, or compact
// JSON; white space runs become one blank, longer than 60 characters clipped with "…".
[[nodiscard]] std::string change_value_text(const registry::NodeType& type, std::string_view key,
                                            const core::Json* value);

// {"pipeline", "addedNodes", "removedNodes", "changedNodes": [{"id", "changes"}], "addedEdges",
// "removedEdges"}; the pipeline in its stored JSON form.
[[nodiscard]] core::OrderedJson applied_change_json(const AppliedChange& change);

}  // namespace talvick::pipelines::service
