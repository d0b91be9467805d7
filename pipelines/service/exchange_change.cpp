/*
 * Writes a stored pipeline as a JSON text with short step ids, and later merges an edited version
 * of that text into a copy of the stored pipeline. export_for_change comes first, and its
 * SharedPipeline remembers the id map, settings and positions that were shown.
 * change_identity_problems and apply_change_to_copy read that record to tell what was really
 * edited from what was merely sent back. The merge also needs the checked draft of the edited
 * document. change_value_text and applied_change_json put the outcome into readable form.
 */
#include "pipelines/service/exchange_change.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/proposal/fingerprint.h"
#include "pipelines/proposal/kinds.h"
#include "pipelines/store/document.h"

namespace talvick::pipelines::service {

using core::Json;
using core::OrderedJson;
using registry::NodeType;
using store::Edge;
using store::Node;
using store::NodeKind;
using store::Workflow;

namespace {

// Null means that `object` is not an object or lacks the key; a member holding JSON null still
// gives a pointer. The pointer leads into `object` and lasts only while that member stays in
// place.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing member, one that is not a string and a blank one all give "", so callers cannot tell
// them apart.
std::string trimmed_text(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || !v->is_string()) return {};
  return std::string(core::trim_white_space(v->get_ref<const std::string&>()));
}

const Json* schema_properties(const NodeType& type) {
  const Json* p = member(type.config_schema, "properties");
  return p && p->is_object() ? p : nullptr;
}

// Each part is preceded by its byte length, so that different splits of the same letters stay
// different: "ab", "c" begins "2:ab1:c", while "a", "bc" begins "1:a2:bc". Links are compared by
// this key throughout, not by their ids.
std::string edge_key(std::string_view a, std::string_view ap, std::string_view b,
                     std::string_view bp) {
  // The separator cannot occur in ids the store keeps apart; the four texts are compared whole.
  std::string k;
  for (auto part : {a, ap, b, bp}) {
    k += std::to_string(part.size());
    k += ':';
    k += part;
  }
  return k;
}
std::string edge_key(const Edge& e) {
  return edge_key(e.from_node, e.from_port, e.to_node, e.to_port);
}

// Groups are not boxes: apply_change_to_copy may drop added boxes that no new step needs, but it
// never drops a frame that way.
bool is_box_kind(NodeKind kind) {
  return kind == NodeKind::Provider || kind == NodeKind::Account || kind == NodeKind::Service;
}

// JSON has no way to write infinity or NaN, so such a coordinate is written as null.
OrderedJson position_json(const store::Position& p) {
  auto coord = [](double v) { return std::isfinite(v) ? OrderedJson(v) : OrderedJson(nullptr); };
  return OrderedJson{{"x", coord(p.x)}, {"y", coord(p.y)}};
}

OrderedJson to_ordered(const Json& value) { return OrderedJson::parse(value.dump()); }

}  // namespace

// Keys named in the schema's "order" come first, then the other properties; settings found in
// neither are left out. With order ["b"], properties a, b, c and all three set, the result is b,
// a, c.
std::vector<std::pair<std::string, Json>> ordered_step_settings(const NodeType& type,
                                                                const Json& settings) {
  std::vector<std::pair<std::string, Json>> out;
  if (!type.config_schema.is_object()) return out;
  std::vector<std::string> keys;
  if (const Json* order = member(type.config_schema, "order"); order && order->is_array())
    for (const auto& k : *order)
      if (k.is_string()) keys.push_back(k.get<std::string>());
  if (const Json* props = schema_properties(type))
    for (auto it = props->begin(); it != props->end(); ++it)
      if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) keys.push_back(it.key());
  for (const auto& k : keys)
    if (const Json* v = member(settings, k)) out.emplace_back(k, *v);
  return out;
}

// An unknown type gives an empty list, since without a schema nothing tells which settings may be
// shown. Settings bound to a resource are held back here, and apply_change_to_copy skips the same
// ones, so the two tests must stay in step.
std::vector<std::pair<std::string, Json>> shareable_step_settings(const NodeType* type,
                                                                  const Json& settings) {
  std::vector<std::pair<std::string, Json>> out;
  if (!type || !settings.is_object()) return out;
  const Json* props = schema_properties(*type);
  if (!props) return out;
  for (auto it = settings.begin(); it != settings.end(); ++it)
    if (props->contains(it.key()) && !proposal::is_bound_resource_setting(*type, it.key()))
      out.emplace_back(it.key(), *it);
  return out;
}

// The text is built from the export document rather than the stored pipeline, so whatever the
// export refuses or takes out holds here too. `version` and `feeds` stay unset, as the text below
// writes neither the program version nor the feed labels.
core::Result<SharedText> export_for_change(
    const Workflow& workflow, const registry::Registry& registry,
    const std::function<std::optional<std::string>(const std::string&)>& credential_origin,
    std::optional<std::string> home, std::string_view handle) {
  ExportInputs inputs;
  inputs.credential_origin = credential_origin;
  inputs.home = std::move(home);
  auto exported = export_pipeline_document(workflow, registry, inputs);
  if (!exported)
    return core::fail(
        fmt::format("Talvick can't share this pipeline: {}", exported.error().message));
  const PipelineFile& file = exported->file;

  SharedText out;
  SharedPipeline& shared = out.shared;
  shared.pipeline_id = workflow.id;
  shared.name = file.name;
  // Taken from the stored pipeline, not from the exported file, whose settings may differ from it.
  shared.fingerprint = proposal::pipeline_fingerprint(workflow);
  // Short ids follow the order of the file's nodes: the third node becomes "n3". The loop below
  // relies on id_map having the same indexes as file.nodes.
  for (std::size_t i = 0; i < file.nodes.size(); ++i)
    shared.id_map.emplace_back(fmt::format("n{}", i + 1), file.nodes[i].id);
  // Gives "" for a node id that is not in the map.
  auto short_id = [&](const std::string& node_id) -> std::string {
    for (const auto& [s, n] : shared.id_map)
      if (n == node_id) return s;
    return {};
  };

  OrderedJson nodes = OrderedJson::array();
  for (std::size_t i = 0; i < file.nodes.size(); ++i) {
    const Node& node = file.nodes[i];
    const std::string& sid = shared.id_map[i].first;
    const NodeType* type = registry::find_type(registry, node.type_id);
    Json shown = Json::object();
    for (auto& [k, v] : shareable_step_settings(type, node.config)) shown[k] = v;
    // The rounded position is both shown and remembered. A step stored at x 120.4 is shown at 120,
    // and when 120 comes back, apply_change_to_copy sees an echo and keeps 120.4.
    const store::Position rounded{std::round(node.position.x), std::round(node.position.y)};
    OrderedJson n = OrderedJson::object();
    n["id"] = sid;
    n["typeId"] = node.type_id;
    if (node.parent) n["parent"] = short_id(*node.parent);
    n["position"] = position_json(rounded);
    if (type && !shown.empty()) {
      OrderedJson config = OrderedJson::object();
      for (auto& [k, v] : ordered_step_settings(*type, shown)) config[k] = to_ordered(v);
      n["config"] = std::move(config);
    }
    nodes.push_back(std::move(n));
    // Moved only now, because the config above is filled from it. Steps without shareable settings
    // get an entry as well.
    shared.shown_settings[sid] = std::move(shown);
    shared.shown_positions[sid] = rounded;
  }
  OrderedJson edges = OrderedJson::array();
  for (const Edge& e : file.edges)
    edges.push_back(OrderedJson{{"fromNode", short_id(e.from_node)},
                                {"fromPort", e.from_port},
                                {"toNode", short_id(e.to_node)},
                                {"toPort", e.to_port}});
  OrderedJson slots = OrderedJson::array();
  for (const Slot& slot : file.slots) {
    // A slot is written as its need's members plus the short ids of its steps; its own id and its
    // step count are left out.
    OrderedJson need = OrderedJson::object();
    write_need_members(need, slot.need);
    Json sorted = Json::parse(need.dump());
    Json ids = Json::array();
    for (const auto& id : slot.nodes) ids.push_back(short_id(id));
    sorted["nodes"] = std::move(ids);
    slots.push_back(to_ordered(sorted));
  }
  OrderedJson doc = OrderedJson::object();
  // The text names the pipeline by the caller's handle; the stored id goes into `shared` instead.
  doc["pipeline"] = std::string(handle);
  doc["name"] = file.name;
  doc["switched_on"] = workflow.enabled;
  doc["nodes"] = std::move(nodes);
  doc["edges"] = std::move(edges);
  doc["slots"] = std::move(slots);
  doc["to_change_it"] = std::string(kToChangeIt);
  // With `replace`, invalid UTF-8 becomes the replacement character in this final write instead of
  // raising an exception.
  out.text = doc.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
  return out;
}

// Returns one sentence per problem, and an empty list when there are none. A missing name counts
// as a changed one, since it reads as "".
std::vector<std::string> change_identity_problems(const Json& document,
                                                  const SharedPipeline& shared,
                                                  const std::vector<Node>& stored_nodes) {
  std::vector<std::string> out;
  if (trimmed_text(document, "name") != shared.name)
    out.push_back(fmt::format("“name” must stay “{}”: a change can't rename the pipeline.",
                              shared.name));
  const Json* nodes = member(document, "nodes");
  if (!nodes || !nodes->is_array()) return out;
  for (const Json& step : *nodes) {
    if (!step.is_object()) continue;
    const std::string id = trimmed_text(step, "id");
    const Json* t = member(step, "typeId");
    const std::string type_id = t && t->is_string() ? t->get<std::string>() : std::string();
    auto mapped = std::find_if(shared.id_map.begin(), shared.id_map.end(),
                               [&](const auto& pair) { return pair.first == id; });
    // An id that was never handed out belongs to a new step and may have any type. A handed-out id
    // whose node is no longer stored is passed over in the same way.
    if (mapped == shared.id_map.end()) continue;
    auto stored = std::find_if(stored_nodes.begin(), stored_nodes.end(),
                               [&](const Node& n) { return n.id == mapped->second; });
    if (stored == stored_nodes.end() || stored->type_id == type_id) continue;
    out.push_back(fmt::format(
        "Node `{}`: it was a {} step; a kept node keeps its typeId. Give a new step a new id.", id,
        stored->type_id));
  }
  return out;
}

// Works on copies; `stored` itself is not touched. Kept steps start from their stored node and
// take over only real edits, while new steps come from the draft. The order of the stages matters:
// nodes, links, unneeded boxes, layout, frame sizes, then the lists of differences, which must
// describe the final result.
core::Result<AppliedChange> apply_change_to_copy(const Workflow& stored,
                                                 const SharedPipeline& shared,
                                                 const Json& document, const ProposalCheck& check,
                                                 const registry::Registry& registry) {
  if (!check.draft) return core::fail(std::string(kChangeNotChecked));
  const Workflow& draft = check.draft->pipeline;

  // Three sets of ids meet here: the document's ("n2"), the draft's fresh ones and the stored
  // ones. step_ids links document to draft, and shared.id_map links document to stored, so a draft
  // node reaches its stored node by way of the document id.
  std::unordered_map<std::string, std::string> draft_to_doc;
  std::unordered_map<std::string, std::string> doc_to_draft;
  for (const auto& [doc_id, draft_id] : check.step_ids) {
    draft_to_doc[draft_id] = doc_id;
    doc_to_draft[doc_id] = draft_id;
  }
  // Ids are trimmed before they become keys, so " n2 " finds n2. If an id occurs twice, the later
  // step wins. The pointers lead into `document`.
  std::unordered_map<std::string, const Json*> doc_steps;
  if (const Json* nodes = member(document, "nodes"); nodes && nodes->is_array())
    for (const Json& step : *nodes)
      if (const Json* id = member(step, "id"); id && id->is_string())
        doc_steps[std::string(core::trim_white_space(id->get_ref<const std::string&>()))] = &step;
  std::unordered_map<std::string, std::string> short_to_stored(shared.id_map.begin(),
                                                               shared.id_map.end());
  std::unordered_map<std::string, const Node*> stored_by_id;
  for (const Node& n : stored.nodes) stored_by_id.emplace(n.id, &n);

  // The stored node a draft node stands for, when it is a kept node.
  auto kept_of = [&](const Node& d) -> const Node* {
    // Each link of the chain must hold and the type must be the same. If one fails, the draft node
    // counts as new, keeps its draft id, and the stored node it might have replaced ends up among
    // the removed ones.
    auto doc = draft_to_doc.find(d.id);
    if (doc == draft_to_doc.end()) return nullptr;
    auto sid = short_to_stored.find(doc->second);
    if (sid == short_to_stored.end()) return nullptr;
    auto s = stored_by_id.find(sid->second);
    if (s == stored_by_id.end() || s->second->type_id != d.type_id) return nullptr;
    return s->second;
  };
  // Must be complete before the nodes are built, because a step may name a parent that comes later
  // in the list. Kept steps map to their stored id, new ones to themselves.
  std::unordered_map<std::string, std::string> translation;
  for (const Node& d : draft.nodes) {
    const Node* s = kept_of(d);
    translation[d.id] = s ? s->id : d.id;
  }
  auto translate = [&](const std::string& id) {
    auto it = translation.find(id);
    return it == translation.end() ? id : it->second;
  };

  AppliedChange out;
  std::vector<Node> nodes;
  std::unordered_set<std::string> to_lay_out;
  for (const Node& d : draft.nodes) {
    std::optional<std::string> parent;
    if (d.parent) parent = translate(*d.parent);
    const Json* doc_step = nullptr;
    std::string doc_id;
    if (auto it = draft_to_doc.find(d.id); it != draft_to_doc.end()) {
      doc_id = it->second;
      if (auto s = doc_steps.find(doc_id); s != doc_steps.end()) doc_step = s->second;
    }
    if (const Node* s = kept_of(d)) {
      // Starting from the stored node keeps what the document doesn't carry, such as the account
      // link and settings that were never shown. Leaving a setting out of the document therefore
      // does not clear it.
      Node copy = *s;
      std::vector<std::string> changes;
      const NodeType* type = registry::find_type(registry, s->type_id);
      const Json* config = doc_step ? member(*doc_step, "config") : nullptr;
      if (type && config && config->is_object() && !config->empty()) {
        Json shown = Json::object();
        if (auto it = shared.shown_settings.find(doc_id); it != shared.shown_settings.end())
          shown = it->second;
        const Json* props = schema_properties(*type);
        for (auto it = config->begin(); it != config->end(); ++it) {
          const std::string& key = it.key();
          if (shown.is_object() && !shown.empty()) {
            // A value equal to what was shown is no edit, even where the stored value differs from
            // it. If a path under the home folder was shown as "~/notes" and comes back as
            // "~/notes", the full stored path stays.
            const Json* was = member(shown, key);
            if (was && engine::json_values_equal(*was, *it)) continue;
          }
          if (proposal::is_bound_resource_setting(*type, key)) continue;
          if (!props || !props->contains(key)) continue;
          // The document only shows that the key was edited; the value comes from the draft, where
          // the import has already tested it. A setting the import didn't take is missing there
          // and changes nothing.
          const Json* value = member(d.config, key);
          if (!value) continue;
          // Writing an equal value would list the step as changed although nothing differs.
          if (const Json* now = member(copy.config, key);
              now && engine::json_values_equal(*now, *value))
            continue;
          if (!copy.config.is_object()) copy.config = Json::object();
          copy.config[key] = *value;
          changes.push_back(proposal::setting_title(*type, key));
          // A tool or arguments an app chose aren't reviewed: the user checks the step again.
          if (type->type_id == "mcp.tool" && (key == "tool" || key == "arguments"))
            copy.config["toolHash"] = "";
        }
      }
      if (const Json* pos = doc_step ? member(*doc_step, "position") : nullptr;
          pos && pos->is_object()) {
        const Json* x = member(*pos, "x");
        const Json* y = member(*pos, "y");
        if (x && y && x->is_number() && y->is_number()) {
          auto shown = shared.shown_positions.find(doc_id);
          // The exact comparison of doubles works because the shown coordinates were rounded to
          // whole numbers and remembered as such. A move is not added to `changes`, so a step that
          // only moved isn't in changed_nodes.
          const bool echoed = shown != shared.shown_positions.end() &&
                              shown->second.x == x->get<double>() &&
                              shown->second.y == y->get<double>();
          if (!echoed) copy.position = d.position;
        }
      }
      // Both sides are stored ids or ids of new frames by now. A kept step that has no parent in
      // the draft leaves its frame, and that counts as a change.
      if (parent != s->parent) {
        changes.push_back("Frame");
        copy.parent = parent;
      }
      if (!changes.empty()) out.changed_nodes.emplace_back(copy.id, std::move(changes));
      nodes.push_back(std::move(copy));
    } else {
      Node copy = d;
      copy.parent = parent;
      copy.account_ref.reset();
      // Besides steps without a position, this catches nodes the import added itself, such as
      // account boxes, as they have no step in the document.
      if (!doc_step || !doc_step->is_object() || !member(*doc_step, "position"))
        to_lay_out.insert(copy.id);
      nodes.push_back(std::move(copy));
    }
  }

  // Links.
  std::unordered_map<std::string, const Edge*> stored_edges;
  for (const Edge& e : stored.edges) stored_edges.emplace(edge_key(e), &e);
  // The links the document itself lists, in final ids. They are needed to tell them from links the
  // import added to the draft. An entry with an unknown step or an empty port is skipped.
  std::unordered_set<std::string> proposed;
  if (const Json* edges = member(document, "edges"); edges && edges->is_array()) {
    for (const Json& e : *edges) {
      if (!e.is_object()) continue;
      auto end = [&](std::string_view key) -> std::optional<std::string> {
        const Json* v = member(e, key);
        if (!v || !v->is_string()) return std::nullopt;
        auto it = doc_to_draft.find(std::string(core::trim_white_space(v->get_ref<const std::string&>())));
        if (it == doc_to_draft.end()) return std::nullopt;
        return translate(it->second);
      };
      auto port = [&](std::string_view key) -> std::optional<std::string> {
        const Json* v = member(e, key);
        if (!v || !v->is_string()) return std::nullopt;
        return std::string(core::trim_white_space(v->get_ref<const std::string&>()));
      };
      auto from = end("fromNode");
      auto to = end("toNode");
      auto fp = port("fromPort");
      auto tp = port("toPort");
      if (from && to && fp && tp && !fp->empty() && !tp->empty())
        proposed.insert(edge_key(*from, *fp, *to, *tp));
    }
  }
  std::vector<Edge> edges;
  std::unordered_set<std::string> taken;
  for (const Edge& d : draft.edges) {
    Edge e = d;
    e.from_node = translate(d.from_node);
    e.to_node = translate(d.to_node);
    const std::string key = edge_key(e);
    // A link that was already stored gets its old id back, so it is neither added nor removed.
    if (auto s = stored_edges.find(key); s != stored_edges.end()) {
      e.id = s->second->id;
    } else if (stored_by_id.contains(e.from_node) && stored_by_id.contains(e.to_node)) {
      // Between two kept steps only what the app itself asked for.
      if (!proposed.contains(key)) continue;
    }
    // Two draft links can have the same ends and ports; the first is kept.
    if (!taken.insert(key).second) continue;
    edges.push_back(std::move(e));
  }

  // Account boxes the draft added only for steps the pipeline already had are dropped.
  std::unordered_set<std::string> boxes;
  // Candidates are boxes that neither the document nor the stored pipeline has, so they can only
  // come from the import.
  for (const Node& n : nodes)
    if (!draft_to_doc.contains(n.id) && is_box_kind(n.kind) && !stored_by_id.contains(n.id))
      boxes.insert(n.id);
  std::unordered_set<std::string> needed;
  // Need travels backwards along the links, from new steps to the boxes feeding them, and may take
  // several passes. With provider → account → new step listed in that order, the first pass finds
  // the account, the second the provider, and the third finds nothing and ends the loop. A box
  // that leads only to kept steps is never reached.
  for (bool grew = true; grew;) {
    grew = false;
    for (const Edge& e : edges) {
      if (!boxes.contains(e.from_node) || needed.contains(e.from_node)) continue;
      const bool new_step = !stored_by_id.contains(e.to_node) && !boxes.contains(e.to_node);
      if (needed.contains(e.to_node) || new_step) {
        needed.insert(e.from_node);
        grew = true;
      }
    }
  }
  auto dropped = [&](const std::string& id) { return boxes.contains(id) && !needed.contains(id); };
  std::erase_if(nodes, [&](const Node& n) { return dropped(n.id); });
  // Links of a dropped box go with it, or they would name a node that no longer exists.
  std::erase_if(edges, [&](const Edge& e) { return dropped(e.from_node) || dropped(e.to_node); });

  // Laying out the new steps the document did not place.
  std::vector<std::pair<std::string, store::Position>> placed;
  // The pointer leads into `placed` and is invalid after the next emplace_back; place_by_neighbour
  // copies the coordinates out before anything is added.
  auto placed_at = [&](const std::string& id) -> const store::Position* {
    for (const auto& [pid, pos] : placed)
      if (pid == id) return &pos;
    return nullptr;
  };
  std::vector<std::string> waiting;
  for (const Node& n : nodes) {
    // Steps inside a frame take no part, because their positions count from the frame's corner, as
    // the sizing of frames below shows. They keep the position they have.
    if (n.parent) continue;
    if (to_lay_out.contains(n.id))
      waiting.push_back(n.id);
    else
      placed.emplace_back(n.id, n.position);
  }
  auto crowded = [&](const store::Position& p) {
    return std::any_of(placed.begin(), placed.end(), [&](const auto& other) {
      return std::abs(other.second.x - p.x) < 140 && std::abs(other.second.y - p.y) < 70;
    });
  };
  // A placed step that feeds this one is preferred, giving a spot 280 to its right and moving down
  // while crowded. Otherwise the spot is 140 above a step this one feeds, moving up. With a source
  // at (100, 200) the spot is (380, 200), or (380, 340) if that is taken. Neighbours not placed
  // yet are passed over.
  auto place_by_neighbour = [&](const std::string& id) -> std::optional<store::Position> {
    if (edges.empty() || placed.empty()) return std::nullopt;
    const store::Position* up = nullptr;
    const store::Position* down = nullptr;
    for (const Edge& e : edges)
      if (e.to_node == id)
        if ((up = placed_at(e.from_node))) break;
    for (const Edge& e : edges)
      if (e.from_node == id)
        if ((down = placed_at(e.to_node))) break;
    store::Position p;
    double step = 0;
    if (up) {
      p = {up->x + 280, up->y};
      step = 140;
    } else if (down) {
      p = {down->x, down->y - 140};
      step = -140;
    } else {
      return std::nullopt;
    }
    while (crowded(p)) p.y += step;
    return p;
  };
  std::unordered_map<std::string, store::Position> laid;
  // Each step placed can serve as a neighbour for others, so the passes repeat. When a pass places
  // nothing, the first waiting step goes below everything, at the left edge: with the smallest x
  // 40 and the largest y 300 it lands at (40, 480). Each round takes at least one step out of
  // `waiting`, so the loop ends.
  while (!waiting.empty()) {
    bool any = false;
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (auto p = place_by_neighbour(*it)) {
        placed.emplace_back(*it, *p);
        laid[*it] = *p;
        it = waiting.erase(it);
        any = true;
      } else {
        ++it;
      }
    }
    if (any) continue;
    store::Position p{0, 0};
    if (!placed.empty()) {
      double min_x = std::numeric_limits<double>::infinity();
      double max_y = -std::numeric_limits<double>::infinity();
      for (const auto& [pid, pos] : placed) {
        min_x = std::min(min_x, pos.x);
        max_y = std::max(max_y, pos.y);
      }
      p = {min_x, max_y + 140 + 40};
    }
    placed.emplace_back(waiting.front(), p);
    laid[waiting.front()] = p;
    waiting.erase(waiting.begin());
  }
  for (Node& n : nodes)
    if (auto it = laid.find(n.id); it != laid.end()) n.position = it->second;

  // Making room beside new steps the document placed itself.
  std::vector<std::size_t> movers;
  // Steps laid out above already avoid their neighbours, so only the other new steps, frames
  // excepted, are treated here. Indexes are kept because positions change on the way.
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (!stored_by_id.contains(nodes[i].id) && !laid.contains(nodes[i].id) &&
        nodes[i].kind != NodeKind::Group)
      movers.push_back(i);
  // Going from left to right lets the shift made for one step carry on to those further right;
  // steps with equal x keep their order.
  std::stable_sort(movers.begin(), movers.end(), [&](std::size_t a, std::size_t b) {
    return nodes[a].position.x < nodes[b].position.x;
  });
  for (std::size_t i : movers) {
    Node& n = nodes[i];
    // Only nodes with the same parent are compared, since positions in different frames have
    // different origins. Two nodes without a parent count as siblings.
    auto siblings = [&](auto&& fn) {
      for (std::size_t j = 0; j < nodes.size(); ++j)
        if (j != i && nodes[j].parent == n.parent) fn(nodes[j]);
    };
    // If a sibling on the left is closer than 240 across and 90 down, the new step moves to 280
    // from the rightmost such one: with a sibling at x 100, a step at 200 goes to 380.
    std::optional<double> left;
    siblings([&](const Node& s) {
      if (s.position.x < n.position.x && std::abs(s.position.x - n.position.x) < 240 &&
          std::abs(s.position.y - n.position.y) < 90)
        left = std::max(left.value_or(s.position.x), s.position.x);
    });
    if (left) n.position.x = *left + 280;
    // Finds the shift that gives each sibling still too close a distance of 280. With the step at
    // 380 and a sibling at 400, the shift is 260 and the sibling lands at 660.
    std::optional<double> push;
    siblings([&](const Node& s) {
      if (s.position.x > n.position.x - 240 && std::abs(s.position.x - n.position.x) < 240 &&
          std::abs(s.position.y - n.position.y) < 90) {
        const double v = n.position.x + 280 - s.position.x;
        push = std::max(push.value_or(v), v);
      }
    });
    if (push && *push > 0) {
      // The whole row moves by the same amount, whatever its height, so the siblings keep their
      // distances from each other. This can move kept steps too.
      const double from_x = n.position.x - 120;
      for (std::size_t j = 0; j < nodes.size(); ++j)
        if (j != i && nodes[j].parent == n.parent && nodes[j].position.x >= from_x)
          nodes[j].position.x += *push;
    }
  }

  // Frames grow to hold their children; they never shrink.
  for (Node& g : nodes) {
    // Runs after all moves, as it needs the final positions. A child counts as 240 by 90 with a
    // margin of 30, so one at (300, 100) asks for a frame of at least 570 by 220.
    if (g.kind != NodeKind::Group) continue;
    std::vector<const Node*> children;
    for (const Node& c : nodes)
      if (c.parent && *c.parent == g.id) children.push_back(&c);
    if (children.empty()) continue;
    // A frame whose children are all stored ones in their old places keeps its size, even if the
    // sum below would ask for more.
    const bool untouched =
        !stored.nodes.empty() && std::all_of(children.begin(), children.end(), [&](const Node* c) {
          auto s = stored_by_id.find(c->id);
          return s != stored_by_id.end() && s->second->position == c->position;
        });
    if (untouched) continue;
    double w = 0, h = 0;
    for (const Node* c : children) {
      w = std::max(w, c->position.x + 240 + 30);
      h = std::max(h, c->position.y + 90 + 30);
    }
    // A width or height that is missing or not a number is left as it is; only an existing smaller
    // number is raised. The growth is not reported in changed_nodes.
    if (!g.config.is_object()) continue;
    if (const Json* width = member(g.config, "width"); width && width->is_number() &&
                                                       width->get<double>() < w)
      g.config["width"] = w;
    if (const Json* height = member(g.config, "height"); height && height->is_number() &&
                                                         height->get<double>() < h)
      g.config["height"] = h;
  }

  // The differences are worked out from the final lists, so a dropped box never shows up as added.
  // Links are compared by their ends and ports, not by id.
  std::unordered_set<std::string> new_ids;
  std::unordered_set<std::string> new_keys;
  for (const Node& n : nodes) {
    new_ids.insert(n.id);
    if (!stored_by_id.contains(n.id)) out.added_nodes.push_back(n.id);
  }
  for (const Node& n : stored.nodes)
    if (!new_ids.contains(n.id)) out.removed_nodes.push_back(n.id);
  for (const Edge& e : edges) {
    new_keys.insert(edge_key(e));
    if (!stored_edges.contains(edge_key(e))) out.added_edges.push_back(e.id);
  }
  for (const Edge& e : stored.edges)
    if (!new_keys.contains(edge_key(e))) out.removed_edges.push_back(e.id);

  // The name comes from the stored pipeline, so a change can't rename it. The copy is switched off
  // even if the stored pipeline is on. The lists above had to be filled first, because `nodes` and
  // `edges` are moved away here.
  out.pipeline.id = stored.id;
  out.pipeline.name = stored.name;
  out.pipeline.enabled = false;
  out.pipeline.nodes = std::move(nodes);
  out.pipeline.edges = std::move(edges);
  out.pipeline.created_at = stored.created_at;
  out.pipeline.updated_at = stored.updated_at;
  return out;
}

// A missing value, JSON null and a blank text all read "(empty)". A text that is one of the
// schema's "enum" values is replaced by the label at the same index in "enumLabels", or stays as
// it is when that label is missing. Other values become compact JSON.
std::string change_value_text(const NodeType& type, std::string_view key, const Json* value) {
  if (!value || value->is_null()) return "(empty)";
  std::string text;
  if (value->is_string()) {
    const std::string& s = value->get_ref<const std::string&>();
    if (core::trim_white_space(s).empty()) return "(empty)";
    text = s;
    const Json* props = schema_properties(type);
    const Json* prop = props ? member(*props, key) : nullptr;
    const Json* options = prop ? member(*prop, "enum") : nullptr;
    const Json* labels = prop ? member(*prop, "enumLabels") : nullptr;
    if (options && options->is_array())
      for (std::size_t i = 0; i < options->size(); ++i)
        if ((*options)[i] == *value) {
          if (labels && labels->is_array() && i < labels->size() && (*labels)[i].is_string())
            text = (*labels)[i].get<std::string>();
          break;
        }
  } else {
    text = value->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  // One blank between words, none at the ends.
  std::string joined;
  std::string word;
  for (std::size_t i = 0; i < text.size();) {
    auto [c, len] = core::decode_utf8(text, i);
    // At least one byte is passed each time, so the loop also ends on text that can't be decoded.
    if (len == 0) len = 1;
    const std::string_view piece(text.data() + i, len);
    // A character is white space when trimming it leaves nothing, which keeps this in line with
    // the trimming used elsewhere.
    if (core::trim_white_space(piece).empty() && !piece.empty()) {
      if (!word.empty()) {
        if (!joined.empty()) joined += ' ';
        joined += word;
        word.clear();
      }
    } else {
      word += piece;
    }
    i += len;
  }
  if (!word.empty()) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  // Counts characters, not bytes: UTF-8 continuation bytes (binary 10xxxxxx) are passed over, so
  // "é" counts once. A text of exactly 60 stays whole; a longer one is cut with a limit of 59,
  // leaving room for the "…".
  std::size_t chars = 0;
  for (unsigned char c : joined)
    if ((c & 0xC0) != 0x80) ++chars;
  if (chars > 60) return core::truncate_chars(joined, 59) + "…";
  return joined;
}

// "changes" holds setting titles and "Frame", not values. Steps that only moved and frames that
// only grew show up in "pipeline" alone.
OrderedJson applied_change_json(const AppliedChange& change) {
  OrderedJson out = OrderedJson::object();
  out["pipeline"] = store::workflow_json(change.pipeline);
  out["addedNodes"] = change.added_nodes;
  out["removedNodes"] = change.removed_nodes;
  OrderedJson changed = OrderedJson::array();
  for (const auto& [id, list] : change.changed_nodes)
    changed.push_back(OrderedJson{{"id", id}, {"changes", list}});
  out["changedNodes"] = std::move(changed);
  out["addedEdges"] = change.added_edges;
  out["removedEdges"] = change.removed_edges;
  return out;
}

}  // namespace talvick::pipelines::service
