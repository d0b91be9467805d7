// Which documented fields each step of a pipeline hands on, worked out from the catalog while the
// pipeline is edited, without running anything: a step's set comes from its type, its settings
// and the sets of the steps wired into it, back to the triggers. The settings form offers these
// fields as "{{field}}" and "{{trigger.field}}" placeholders.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/store/records.h"

namespace talvick::pipelines::registry {

// The note for fields that cannot be known before the pipeline runs.
inline constexpr std::string_view kWhateverBefore = "Whatever the step before hands on";

// The fields a step hands on, and a remark shown instead of or beside them.
struct FieldSet {
  std::vector<OutputField> fields;
  std::optional<std::string> note;
  friend bool operator==(const FieldSet&, const FieldSet&) = default;
};

// How one step's set follows from its type, its settings and its inputs' sets (none: an input
// whose set is unknown). Triggers are given no input sets.
using StepFieldsFn = std::function<FieldSet(const NodeType& type, const Json& settings,
                                            const std::vector<std::optional<FieldSet>>& inputs)>;

// The set a step hands on when only the catalog is asked: its documented output fields; a trigger
// only those. Conditions, approvals, AI steps and types that pass their input on add what reaches
// them; a merge (not into one list) hands on what its inputs are all sure to hand on. The type's
// remark on further fields becomes the note of triggers and plain steps.
//
// A type whose schema has a "foundFields" setting also hands on the fields the user asked it to
// find (at most 100 of them), after its own, each name kept once.
[[nodiscard]] FieldSet found_fields_schema(const NodeType& type, const Json& settings,
                                           const std::vector<std::optional<FieldSet>>& inputs);
// The same rule under the name the editor's flow uses.
[[nodiscard]] inline FieldSet documented_step_fields(
    const NodeType& type, const Json& settings, const std::vector<std::optional<FieldSet>>& inputs) {
  return found_fields_schema(type, settings, inputs);
}

// One entry of a "foundFields" setting, {"name", "kind"} or [name, kind]: a field with that name
// (dotted parts of ASCII letters, digits and "_", at most 120 bytes) and kind, the kind's about
// text, may be empty. None for anything else.
[[nodiscard]] std::optional<OutputField> read_found_field(const Json& entry);

// The own fields followed by each incoming field whose name is not among them, with the incoming
// note.
[[nodiscard]] FieldSet merge_fields(std::vector<OutputField> own, FieldSet incoming);

// Whether a placeholder reference ("subject", "trigger.from", "items[0].title") names a known
// field: the whole text is a known name, or its base (before the first "[" or ".", trimmed) is the
// name of a field in one of the lists.
[[nodiscard]] bool field_reference_known(const std::vector<std::string>& known_names,
                                         const std::vector<const std::vector<OutputField>*>& lists,
                                         std::string_view reference);

// The working state for one question about one pipeline; read-only apart from its memo.
struct FieldFlow {
  std::map<std::string, const NodeType*, std::less<>> types;  // nodes whose type is known
  std::map<std::string, Json, std::less<>> settings;          // the same nodes' settings
  // The data wires into each node, in edge order; wires from provider, account, service, note
  // and group steps carry no fields and are left out.
  std::map<std::string, std::vector<std::string>, std::less<>> inputs;
  // A node's set once computed; none also while it is being computed, which ends a loop.
  std::map<std::string, std::optional<FieldSet>, std::less<>> memo;
  StepFieldsFn step_fields = documented_step_fields;
};

// The flow of one pipeline over the catalog.
[[nodiscard]] FieldFlow build_field_flow(const Registry& registry, const store::Workflow& workflow,
                                         StepFieldsFn step_fields = documented_step_fields);

// The nodes wired into the node; empty when it has none or is unknown.
[[nodiscard]] std::vector<std::string> inputs_of(const FieldFlow& flow, std::string_view node_id);

// What the node hands on; none for an unknown node, a kind that hands on nothing, or where a loop
// of wires closes. Each node is computed at most once per flow.
[[nodiscard]] std::optional<FieldSet> fields_of(FieldFlow& flow, std::string_view node_id);

// What several inputs together are sure to hand on: the first known set's fields that every
// other known set also has (by name), with the first note, else the "whatever" note when an input
// is unknown.
[[nodiscard]] FieldSet merge_field_sets(const std::vector<std::optional<FieldSet>>& sets);
[[nodiscard]] inline FieldSet incoming_fields(const std::vector<std::optional<FieldSet>>& sets) {
  return merge_field_sets(sets);
}

// The fields of a list of input nodes, for one group of the settings form.
struct FieldsOnlyIn {
  std::string from;
  std::string name;
  std::vector<OutputField> fields;
  friend bool operator==(const FieldsOnlyIn&, const FieldsOnlyIn&) = default;
};
struct FieldsIn {
  std::vector<std::string> from;
  std::vector<std::string> names;
  std::string prefix;
  std::vector<OutputField> fields;
  std::optional<std::string> more;
  std::vector<FieldsOnlyIn> only;  // with two or more inputs: what each hands on beyond `fields`
  friend bool operator==(const FieldsIn&, const FieldsIn&) = default;
};

[[nodiscard]] FieldsIn fields_in(FieldFlow& flow, const std::vector<std::string>& input_ids,
                                 std::string_view prefix);

// {"from", "names", "prefix", "fields", "more" (when there is a note), "only" (when not empty)},
// compact.
[[nodiscard]] std::string fields_in_json_text(const FieldsIn& in);

}  // namespace talvick::pipelines::registry
