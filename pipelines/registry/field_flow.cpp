/*
 * Works out which fields reach a step by walking the wires backwards. build_field_flow indexes the
 * nodes and wires once; fields_of then recurses from a node to its inputs, hands their sets to the
 * flow's step_fields rule and stores the result in the memo. The default rule,
 * found_fields_schema, joins a type's own fields with what merge_field_sets says its inputs share.
 * fields_in puts the sets of several inputs together for the settings form, and
 * fields_in_json_text writes that out. An unknown set travels as an empty optional, which is
 * different from a known set without fields.
 */
#include "pipelines/registry/field_flow.h"

#include <algorithm>
#include <unordered_set>

#include "pipelines/registry/catalog_json.h"
#include "pipelines/registry/schema.h"

namespace talvick::pipelines::registry {
namespace {

// Kinds whose steps hand on no fields.
bool hands_on_nothing(NodeKind kind) {
  return kind == NodeKind::Provider || kind == NodeKind::Account || kind == NodeKind::Service ||
         kind == NodeKind::Note || kind == NodeKind::Group;
}

bool has_field(const std::vector<OutputField>& fields, std::string_view name) {
  return std::any_of(fields.begin(), fields.end(),
                     [&](const OutputField& f) { return f.name == name; });
}

}  // namespace

// The step's own fields followed by those of the incoming set it doesn't already have, with the
// incoming set's note.
FieldSet with_incoming(std::vector<OutputField> own, FieldSet incoming) {
  // The test runs against the growing list, so a name that comes twice in the incoming set is also
  // added once. Own fields win: own {a}, incoming {a, b} gives {a, b} with the own a.
  for (auto& field : incoming.fields)
    if (!has_field(own, field.name)) own.push_back(std::move(field));
  return FieldSet{std::move(own), std::move(incoming.note)};
}

// Takes both stored shapes to a pair of pointers into the entry, so one set of checks serves them.
// The entry must outlive those pointers, which it does as they stay inside this call.
std::optional<OutputField> read_found_field(const Json& entry) {
  const Json* name = nullptr;
  const Json* kind = nullptr;
  if (entry.is_object()) {
    auto n = entry.find("name");
    auto k = entry.find("kind");
    if (n == entry.end() || k == entry.end()) return std::nullopt;
    name = &*n;
    kind = &*k;
  } else if (entry.is_array() && entry.size() == 2) {
    name = &entry[0];
    kind = &entry[1];
  } else {
    return std::nullopt;
  }
  if (!name->is_string() || !kind->is_string()) return std::nullopt;
  const std::string& text = name->get_ref<const std::string&>();
  if (text.empty() || text.size() > 120) return std::nullopt;
  // True while the current dotted part has no character yet. It refuses ".a" and "a..b" at the
  // dot, and "a." after the loop.
  bool part_empty = true;
  for (const char c : text) {
    if (c == '.') {
      if (part_empty) return std::nullopt;
      part_empty = true;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_';
    if (!ok) return std::nullopt;
    part_empty = false;
  }
  if (part_empty) return std::nullopt;
  static constexpr std::pair<FieldKind, std::string_view> kAbout[] = {
      {FieldKind::Text, "Text in the answer"},
      {FieldKind::LongText, "Longer text in the answer"},
      {FieldKind::Time, "A time in the answer"},
      {FieldKind::Date, "A day in the answer"},
      {FieldKind::Number, "A number in the answer"},
      {FieldKind::YesNo, "true or false, in the answer"},
      {FieldKind::List, "A list in the answer"},
      {FieldKind::Link, "A link in the answer"},
      {FieldKind::Email, "An email address in the answer"},
      {FieldKind::Object, "Several values in the answer"},
  };
  // The kind is matched by its catalog name, and a kind missing from the table gives none. The
  // name is interned only after a match, so a refused entry adds nothing to the shared table.
  for (const auto& [k, about] : kAbout) {
    if (field_kind_name(k) != kind->get_ref<const std::string&>()) continue;
    OutputField field;
    // The process-wide table keeps one copy of each name.
    field.name = intern_text(text);
    field.about = about;
    field.kind = k;
    field.may_be_empty = true;
    return field;
  }
  return std::nullopt;
}

FieldSet merge_fields(std::vector<OutputField> own, FieldSet incoming) {
  return with_incoming(std::move(own), std::move(incoming));
}

bool field_reference_known(const std::vector<std::string>& known_names,
                           const std::vector<const std::vector<OutputField>*>& lists,
                           std::string_view reference) {
  // The whole text is tried first because cutting loses the prefix: "trigger.from" has the base
  // "trigger", so it is normally found only as a known name. "items[0].title" is cut to "items"
  // and looked up in the lists.
  if (std::find(known_names.begin(), known_names.end(), reference) != known_names.end())
    return true;
  std::string_view base = reference.substr(0, reference.find_first_of("[."));
  while (!base.empty() && (base.front() == ' ' || base.front() == '\t')) base.remove_prefix(1);
  while (!base.empty() && (base.back() == ' ' || base.back() == '\t')) base.remove_suffix(1);
  // A null list is skipped, so a caller may pass one for a group it has no fields for.
  for (const auto* list : lists)
    if (list && has_field(*list, base)) return true;
  return false;
}

FieldSet found_fields_schema(const NodeType& type, const Json& settings,
                             const std::vector<std::optional<FieldSet>>& inputs) {
  std::vector<OutputField> own = type.output_fields;
  // Found fields count only if the type's schema declares the setting; a leftover "foundFields" in
  // the settings of another type is ignored. Each index follows a contains test, so null settings
  // are fine here.
  const Json* props = type.config_schema.is_object() && type.config_schema.contains("properties")
                          ? &type.config_schema["properties"]
                          : nullptr;
  if (props && props->is_object() && props->contains("foundFields") && settings.is_object() &&
      settings.contains("foundFields") && settings["foundFields"].is_array()) {
    int read = 0;
    for (const auto& entry : settings["foundFields"]) {
      // The limit counts readable entries, not array positions. Malformed ones are passed over for
      // free, but a repeated name uses up one of the 100 though it adds no field.
      if (read >= 100) break;
      auto field = read_found_field(entry);
      if (!field) continue;
      ++read;
      if (!has_field(own, field->name)) own.push_back(std::move(*field));
    }
  }
  const auto more = [&]() -> std::optional<std::string> {
    if (type.more_fields) return std::string(*type.more_fields);
    return std::nullopt;
  };
  // Returns before the inputs are looked at, so a trigger's set cannot depend on a wire into it.
  if (type.kind == NodeKind::Trigger) {
    auto note = more();
    if (!note && own.empty()) note = std::string(kWhateverBefore);
    return FieldSet{std::move(own), std::move(note)};
  }
  // Must come before the test on kinds: a merge is itself a Logic step and would otherwise put its
  // own fields in front of the shared ones.
  if (type.merges_inputs) {
    const bool as_list = settings.is_object() && settings.contains("mode") &&
                         settings["mode"].is_string() && settings["mode"] == "list";
    // The own fields are dropped here. In list mode, and for other merging types, they are the
    // whole answer and the inputs' fields and notes are left out.
    if (type.type_id == "logic.merge" && !as_list) return merge_field_sets(inputs);
    return FieldSet{std::move(own), std::nullopt};
  }
  // Conditions, approvals and AI steps send on the item that reached them.
  if (type.kind == NodeKind::Ai || type.kind == NodeKind::Logic ||
      type.kind == NodeKind::Approval)
    return with_incoming(std::move(own), merge_field_sets(inputs));

  FieldSet set = type.passes_on ? with_incoming(std::move(own), merge_field_sets(inputs))
                                : FieldSet{std::move(own), std::nullopt};
  // The type's remark replaces a note that came in with the inputs. The fallback is for steps that
  // do not pass on; one that does already has its note from merge_field_sets.
  if (auto note = more())
    set.note = std::move(note);
  else if (!type.passes_on && set.fields.empty())
    set.note = std::string(kWhateverBefore);
  return set;
}

FieldFlow build_field_flow(const Registry& registry, const store::Workflow& workflow,
                           StepFieldsFn step_fields) {
  FieldFlow flow;
  flow.step_fields = std::move(step_fields);
  for (const auto& node : workflow.nodes) {
    const NodeType* type = find_type(registry, node.type_id);
    // The first node with a given id wins. Both maps get the same keys, which fields_of relies on
    // when it reads the settings without a test.
    if (!type || flow.types.contains(node.id)) continue;
    flow.types.emplace(node.id, type);
    flow.settings.emplace(node.id, node.config);
  }
  // Needs the finished types map, so it cannot join the loop above. A wire from a node of unknown
  // type is dropped rather than counted as an unknown input. Two wires between the same nodes list
  // the source twice.
  for (const auto& edge : workflow.edges) {
    auto from = flow.types.find(edge.from_node);
    if (from == flow.types.end() || hands_on_nothing(from->second->kind)) continue;
    flow.inputs[edge.to_node].push_back(edge.from_node);
  }
  return flow;
}

std::vector<std::string> inputs_of(const FieldFlow& flow, std::string_view node_id) {
  auto it = flow.inputs.find(node_id);
  return it == flow.inputs.end() ? std::vector<std::string>{} : it->second;
}

std::optional<FieldSet> fields_of(FieldFlow& flow, std::string_view node_id) {
  if (auto it = flow.memo.find(node_id); it != flow.memo.end()) return it->second;
  // The placeholder has to be stored before the recursion. With a and b wired in a circle, asking
  // for a asks b, which asks a again and gets this none instead of recursing forever. It also
  // stays as the stored answer when the next test returns early.
  flow.memo.emplace(std::string(node_id), std::nullopt);

  auto type_it = flow.types.find(node_id);
  if (type_it == flow.types.end() || hands_on_nothing(type_it->second->kind)) return std::nullopt;
  const NodeType& type = *type_it->second;
  const Json settings = flow.settings.find(node_id)->second;

  std::vector<std::optional<FieldSet>> input_sets;
  // Inputs of a trigger are not even computed, so they leave no memo entry.
  if (type.kind != NodeKind::Trigger)
    for (const auto& input : inputs_of(flow, node_id)) input_sets.push_back(fields_of(flow, input));

  FieldSet set = flow.step_fields(type, settings, input_sets);
  // Has to overwrite: emplace would keep the placeholder, and the node would read as unknown from
  // then on.
  flow.memo.insert_or_assign(std::string(node_id), set);
  return set;
}

// Unknown sets do not narrow the fields; they only show in the note. The order and the details of
// each field come from the first known set.
FieldSet merge_field_sets(const std::vector<std::optional<FieldSet>>& sets) {
  std::vector<const FieldSet*> known;
  for (const auto& set : sets)
    if (set) known.push_back(&*set);
  if (known.empty()) return FieldSet{{}, std::string(kWhateverBefore)};

  FieldSet merged;
  for (const auto& field : known.front()->fields) {
    // Starts at the second known set. With one known set the range is empty and its fields are all
    // kept.
    const bool everywhere = std::all_of(known.begin() + 1, known.end(), [&](const FieldSet* s) {
      return has_field(s->fields, field.name);
    });
    if (everywhere) merged.fields.push_back(field);
  }
  for (const FieldSet* set : known)
    if (set->note) {
      merged.note = set->note;
      break;
    }
  // Only when no known set brought a note: {a, b} beside an unknown input gives a and b with the
  // "whatever" note.
  if (!merged.note && known.size() < sets.size()) merged.note = std::string(kWhateverBefore);
  return merged;
}

FieldsIn fields_in(FieldFlow& flow, const std::vector<std::string>& input_ids,
                   std::string_view prefix) {
  // Stays index for index with input_ids; the loop below pairs them by i.
  std::vector<std::optional<FieldSet>> sets;
  for (const auto& id : input_ids) sets.push_back(fields_of(flow, id));
  FieldSet merged = merge_field_sets(sets);

  FieldsIn in;
  in.from = input_ids;
  in.prefix = std::string(prefix);
  in.fields = std::move(merged.fields);
  in.more = std::move(merged.note);
  const auto type_name = [&](const std::string& id) -> std::optional<std::string> {
    auto it = flow.types.find(id);
    if (it == flow.types.end()) return std::nullopt;
    return std::string(it->second->name);
  };
  // A single input's fields are all in the merged set already, so nothing could be left over. For
  // {a, b, c} and {b, c, d} the merged set is {b, c}, leaving a for the first and d for the
  // second.
  if (input_ids.size() >= 2) {
    for (std::size_t i = 0; i < input_ids.size(); ++i) {
      if (!sets[i] || sets[i]->fields.empty()) continue;
      FieldsOnlyIn only{input_ids[i], type_name(input_ids[i]).value_or(""), {}};
      for (const auto& field : sets[i]->fields)
        if (!has_field(in.fields, field.name)) only.fields.push_back(field);
      if (!only.fields.empty()) in.only.push_back(std::move(only));
    }
  }
  // An id without a known type adds no name, so names can be shorter than from and must not be
  // paired with it by index.
  for (const auto& id : input_ids)
    if (auto name = type_name(id)) in.names.push_back(std::move(*name));
  return in;
}

std::string fields_in_json_text(const FieldsIn& in) {
  std::string out;
  JsonTextWriter w(out);
  // Writes the array even when the list is empty, so "from" and "names" are present in each
  // answer, unlike "more" and "only".
  const auto texts = [&](std::string_view key, const std::vector<std::string>& list) {
    w.key(key);
    w.begin_array();
    for (const auto& text : list) w.string(text);
    w.end_array();
  };
  w.begin_object();
  texts("from", in.from);
  texts("names", in.names);
  w.member("prefix", in.prefix);
  output_field_json(w, "fields", in.fields);
  if (in.more) w.member("more", *in.more);
  if (!in.only.empty()) {
    w.key("only");
    w.begin_array();
    for (const auto& only : in.only) {
      w.begin_object();
      w.member("from", only.from);
      w.member("name", only.name);
      output_field_json(w, "fields", only.fields);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
  return out;
}

}  // namespace talvick::pipelines::registry
