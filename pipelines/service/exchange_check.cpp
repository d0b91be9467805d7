/*
 * Checks a pipeline document sent by an AI app and turns an accepted one into a draft with notes
 * and forms. validate_pipeline_document leads the way: check_proposal_document rebuilds the
 * document from checked steps, links and slots, import_pipeline_file makes the draft, and the
 * draft is checked again for restricted flows and size. The step loop fills an index from id to
 * step type that the later checks share, so it must be complete before parents, links, slots and
 * fields are looked at. Problems gather as sentences and a single one refuses the document, while
 * notes go along with an accepted one.
 */
#include "pipelines/service/exchange_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>

#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/engine/fields_in.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/registry/field_flow.h"
#include "pipelines/planner/forms.h"
#include "pipelines/proposal/kinds.h"
#include "pipelines/proposal/restricted.h"
#include "pipelines/registry/secret_text.h"
#include "pipelines/registry/validate.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::service {

using core::Json;
using core::OrderedJson;
using registry::NodeType;
using store::NodeKind;

namespace {

// Measured on the compact form, so spacing in the text the app sent doesn't count.
constexpr std::size_t kMaxDocumentBytes = 1'048'576;
constexpr std::size_t kMaxNameChars = 120;
constexpr std::size_t kMaxIdChars = 64;
// Applies to the compact text of one setting whose schema type is “object”. Such a setting is
// checked for its shape and this size, not by validate_settings.
constexpr std::size_t kMaxObjectSettingBytes = 100'000;

// Invalid UTF-8 is replaced instead of making dump throw, so broken text from an app can still be
// measured and searched.
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Counts the bytes that aren't UTF-8 continuation bytes (10xxxxxx). “é” is C3 A9: C3 counts, but
// A9 & C0 is 80 and doesn't, so the result is 1.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// A non-object, a missing key and a value that isn't a string all give empty text, so callers
// report a wrong type with the same sentence as a missing value.
std::string text_of(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string trimmed(std::string_view text) { return std::string(core::trim_white_space(text)); }

// Null when object isn't an object or lacks the key. A key that holds JSON null gives a pointer to
// that null, so callers for whom null means “left out” test for it themselves. The pointer is good
// only while object lives.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// For messages before the step's type is known; the id is clipped because its length hasn't been
// checked yet.
std::string node_label(std::string_view id) {
  return fmt::format("Node `{}`", clip_for_message(id, kMaxIdChars));
}
std::string node_label(std::string_view id, const NodeType& type) {
  return fmt::format("Node `{}` ({})", clip_for_message(id, kMaxIdChars), type.name);
}

// The field checks below don't follow links that start at these kinds, because they hand on an
// account and not a run's data.
bool is_account_box_kind(NodeKind kind) {
  return kind == NodeKind::Provider || kind == NodeKind::Account || kind == NodeKind::Service;
}

// A value the user picks in Talvick may stand only when it says nothing.
bool is_empty_pick(const Json& value) {
  // Null, blank text and empty lists or objects say nothing. Numbers and booleans say something,
  // even 0 and false.
  if (value.is_null()) return true;
  if (value.is_string()) return core::trim_white_space(value.get_ref<const std::string&>()).empty();
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

std::string property_names(const Json& properties) {
  std::vector<std::string> names;
  for (auto it = properties.begin(); it != properties.end(); ++it) names.push_back(it.key());
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Takes each setting through the same chain and leaves it at the first kind of trouble: an unknown
// name, a choice that is the user's, text like a key, then the schema's own rules. Trouble with
// one setting doesn't hide that of the next. settings must be an object; the caller passes an
// empty one when the step has none.
void check_settings(const NodeType& type, std::string_view label, const Json& settings,
                    std::vector<std::string>& problems, std::vector<std::string>& notes) {
  const Json* properties = member(type.config_schema, "properties");
  if (!properties || !properties->is_object()) {
    if (!settings.empty())
      problems.push_back(fmt::format("{}: this step has no settings; leave “config” out.", label));
    return;
  }
  // nlohmann's `json` walks members in ascending key order.
  for (auto it = settings.begin(); it != settings.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = *it;
    const Json* def = member(type.default_config, key);
    const Json default_value = def ? *def : Json(nullptr);
    auto prop = properties->find(key);
    if (prop == properties->end()) {
      // A type's defaults may hold keys its schema doesn't name. Such a key passes when it is sent
      // with its default value; with any other value it is an unknown setting.
      if (def && engine::json_values_equal(*def, value)) continue;
      problems.push_back(fmt::format("{}: no setting “{}” (its settings: {}).", label,
                                     clip_for_message(key, 60), property_names(*properties)));
      continue;
    }
    const std::string title = proposal::setting_title(type, key);
    if (proposal::is_bound_resource_setting(type, key)) {
      // Besides an empty pick, the type's own default passes, so an app may send a step's default
      // settings back whole.
      if (!is_empty_pick(value) && !engine::json_values_equal(value, default_value))
        problems.push_back(fmt::format(
            "{}: setting “{}” ({}) is chosen by the user in Talvick; leave it out.", label, key,
            title));
      continue;
    }
    const std::string text = compact(value);
    // The whole value is searched as text, so a key deep inside a list or object is seen too. The
    // message names the setting but leaves the value out, which would repeat the key.
    if (registry::looks_like_secret(text)) {
      problems.push_back(fmt::format(
          "{}: setting “{}” ({}) looks like it holds a key or token. Keys never go in a "
          "pipeline; the user adds them in Talvick.",
          label, key, title));
      continue;
    }
    std::vector<std::string> own;
    const Json* prop_type = member(*prop, "type");
    if (prop_type && prop_type->is_string() && prop_type->get_ref<const std::string&>() == "object") {
      if (!value.is_object())
        own.push_back(fmt::format("{} must be an object", title));
      else if (text.size() > kMaxObjectSettingBytes)
        own.push_back(fmt::format("{} is too big", title));
    } else {
      // The schema is cut down to this one property, so validate_settings can't complain about
      // settings the app left out; those turn up later in the step forms.
      own = registry::validate_settings(Json{{"properties", Json{{key, *prop}}}},
                                        Json{{key, value}});
    }
    for (const auto& p : own) problems.push_back(fmt::format("{}: setting “{}”: {}.", label, key, p));
    // Switching off a confirm that is on by default is no reason to refuse. This function only
    // tells the app; it doesn't rewrite the value.
    if (own.empty() && key == "confirm" && default_value == Json(true) && value == Json(false))
      notes.push_back(fmt::format(
          "{}: “confirm” stays on: steps that ask first always ask in a proposal.", label));
  }
}

// The account provider of a step type: its provider, else its category when it lists OAuth
// scopes or is a service box.
std::optional<std::string> account_provider(const NodeType& type) {
  if (type.provider) return std::string(*type.provider);
  if (!type.scopes.empty() || type.kind == NodeKind::Service) return std::string(type.category);
  // Without a provider a type takes no part in the account comparison of check_proposal_links, and
  // the link passes that test.
  return std::nullopt;
}

// Null when no port has the id. Otherwise the pointer leads into the type's own list, so nothing
// is copied.
const registry::Port* find_port(const std::vector<registry::Port>& ports, std::string_view id) {
  for (const auto& p : ports)
    if (p.id == id) return &p;
  return nullptr;
}

std::string data_kind_text(registry::DataKind kind) {
  return std::string(registry::data_kind_name(kind));
}

}  // namespace

// Makes text from a document fit for a one-line message: control characters (below 20 and 7F to
// 9F, in hex) become blanks, and what is longer than width characters is cut.
std::string clip_for_message(std::string_view text, std::size_t width) {
  std::string clean;
  clean.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto [c, len] = core::decode_utf8(text, i);
    // A length of zero would leave i where it is and the loop would never end; one byte forward
    // keeps it moving.
    if (len == 0) len = 1;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
      clean.push_back(' ');
    else
      clean.append(text.substr(i, len));
    i += len;
  }
  if (char_count(clean) <= width) return clean;
  // Handled apart because width is unsigned: 0 - 1 in the next line would wrap around to a huge
  // number.
  if (width == 0) return "…";
  // One place is kept for “…”: with width 40, a text of 41 characters becomes its first 39 and
  // “…”.
  return core::truncate_chars(clean, width - 1) + "…";
}

// Keeps the first of each set of equal messages, in the order found, and cuts a long list.
std::vector<std::string> dedupe_messages(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  // The views point into messages, which doesn't change here. Views into out would go bad when out
  // grows and moves its strings.
  std::set<std::string_view> seen;
  for (const auto& m : messages)
    if (seen.insert(m).second) out.push_back(m);
  if (out.size() > kMaxProposalMessages) {
    // Counted before the resize, which loses the number. Three messages over the limit give “…and
    // 3 more.” as one extra entry, so the result can be one longer than kMaxProposalMessages.
    const std::size_t more = out.size() - kMaxProposalMessages;
    out.resize(kMaxProposalMessages);
    out.push_back(fmt::format("…and {} more.", more));
  }
  return out;
}

// The two named types count even when hidden; for the others, hidden decides before the kind is
// looked at. Account boxes, notes and frames give false here, and check_proposal_document lets
// them in by a rule of its own.
bool is_ai_app_step_type(const NodeType& type) {
  if (type.type_id == "custom.script" || type.type_id == "mcp.tool") return true;
  if (type.hidden) return false;
  switch (type.kind) {
    case NodeKind::Trigger:
    case NodeKind::Action:
    case NodeKind::Ai:
    case NodeKind::Logic:
    case NodeKind::Approval:
      return true;
    default:
      return false;
  }
}

std::string_view node_kind_json(NodeKind kind) { return store::node_kind_name(kind); }

std::string port_list_text(const std::vector<registry::Port>& ports) {
  if (ports.empty()) return "none";
  std::string out;
  for (const auto& p : ports) {
    if (!out.empty()) out += ", ";
    out += p.id;
  }
  return out;
}

// Each test relies on the ones before it: the ends are named, the steps known, the ports found,
// and only then are data kinds and accounts compared. A refused link gets at most one sentence and
// is left out, and the links after it are still judged.
std::vector<Json> check_proposal_links(const registry::Registry& registry,
                                       const std::vector<Json>& links, const StepIndex& index,
                                       std::vector<std::string>& problems) {
  std::vector<Json> kept;
  std::set<std::array<std::string, 4>> seen;  // the kept links' four texts
  for (std::size_t i = 0; i < links.size(); ++i) {
    const Json& link = links[i];
    const std::string from = trimmed(text_of(link, "fromNode"));
    const std::string from_port = trimmed(text_of(link, "fromPort"));
    const std::string to = trimmed(text_of(link, "toNode"));
    const std::string to_port = trimmed(text_of(link, "toPort"));
    // Counts from 1 in the list as sent, refused links included, so the app can find the link that
    // is meant.
    const std::string label = fmt::format("Edge {} ({} → {})", i + 1, clip_for_message(from, 40),
                                          clip_for_message(to, 40));
    if (from.empty() || from_port.empty() || to.empty() || to_port.empty()) {
      problems.push_back(label + ": needs fromNode, fromPort, toNode and toPort.");
      continue;
    }
    auto from_it = index.find(from);
    auto to_it = index.find(to);
    if (from_it == index.end() || to_it == index.end()) {
      // When both ends are unknown, the message names the source.
      const std::string& unknown = from_it == index.end() ? from : to;
      // The backquotes are part of the search so that a short id isn't found inside a longer one:
      // `n1` doesn't occur in `n10`.
      const std::string quoted = "`" + unknown + "`";
      // A step the step checks refused, or an id an earlier link named, is reported once.
      const bool said = std::any_of(problems.begin(), problems.end(), [&](const std::string& p) {
        return p.find(quoted) != std::string::npos;
      });
      if (!said)
        problems.push_back(
            fmt::format("{}: no node has the id `{}`.", label, clip_for_message(unknown, 40)));
      continue;
    }
    if (from == to) {
      problems.push_back(label + ": a node can't feed itself.");
      continue;
    }
    const NodeType& ft = *from_it->second;
    const NodeType& tt = *to_it->second;
    const registry::Port* out = find_port(ft.outputs, from_port);
    if (!out) {
      problems.push_back(fmt::format("{}: {} has no output “{}” (its outputs: {}).", label,
                                     ft.name, clip_for_message(from_port, 40),
                                     port_list_text(ft.outputs)));
      continue;
    }
    const registry::Port* in = find_port(tt.inputs, to_port);
    if (!in) {
      problems.push_back(fmt::format("{}: {} has no input “{}” (its inputs: {}).", label, tt.name,
                                     clip_for_message(to_port, 40), port_list_text(tt.inputs)));
      continue;
    }
    const auto a = out->data_type;
    const auto b = in->data_type;
    using registry::DataKind;
    // An account port fits only another account port, so account to “any” is a clash. Between
    // other kinds, “any” on either side fits.
    const bool clash = (a == DataKind::Account || b == DataKind::Account)
                           ? a != b
                           : (a != b && a != DataKind::Any && b != DataKind::Any);
    if (clash) {
      problems.push_back(fmt::format("{}: {}'s “{}” gives {} but {}'s “{}” takes {}.", label,
                                     ft.name, from_port, data_kind_text(a), tt.name, to_port,
                                     data_kind_text(b)));
      continue;
    }
    // A “via” input takes links from the one type named in links_from and from no other; a type
    // that names none accepts nothing there, and the message then says “nothing”.
    if (to_port == "via" && (!tt.links_from || *tt.links_from != ft.type_id)) {
      std::string source = "nothing";
      if (tt.links_from && registry::find_type(registry, *tt.links_from))
        source = std::string(*tt.links_from);
      problems.push_back(
          fmt::format("{}: {}'s “Sends as” link must come from {}.", label, tt.name, source));
      continue;
    }
    // Both ports are account ports here, since the clash test has let the pair through. Providers
    // are compared only when both are known.
    if (a == DataKind::Account) {
      const auto fp = account_provider(ft);
      const auto tp = account_provider(tt);
      if (fp && tp && *fp != *tp) {
        problems.push_back(fmt::format("{}: a {} box can't give its account to {} ({}).", label,
                                       *fp, tt.name, *tp));
        continue;
      }
    }
    // A repeated link is dropped without a message. This comes after the other tests, so only kept
    // links enter seen and a repeat of a refused link is reported under its own number.
    if (!seen.insert({from, from_port, to, to_port}).second) continue;
    // The id keeps the place in the sent list. If the second of three links is refused, the others
    // are e1 and e3: unique, but not without gaps.
    kept.push_back(Json{{"id", fmt::format("e{}", i + 1)},
                        {"fromNode", from},
                        {"fromPort", from_port},
                        {"toNode", to},
                        {"toPort", to_port}});
  }
  return kept;
}

// slots must be an array, which the caller has tested. The first thing wrong with a slot ends its
// check, and the next slot is still looked at.
std::vector<Json> check_proposal_slots(const registry::Registry& registry, const Json& slots,
                                       const StepIndex& index, std::vector<std::string>& problems,
                                       std::vector<std::string>& notes) {
  std::vector<Json> kept;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const Json& slot = slots[i];
    const std::string label = fmt::format("Slot {}", i + 1);
    // Only a note, so a document with such a slot can still be accepted without it. The test
    // stands before read_json because NeedKind has a Setting too, which could otherwise go on as
    // an ordinary need.
    if (const Json* kind = member(slot, "kind"); kind && *kind == Json("setting")) {
      notes.push_back(label + ": “setting” slots come only from Talvick's templates; left out.");
      continue;
    }
    auto need = read_json(core::JsonIn(slot), std::type_identity<Need>{});
    if (!need || !slot.is_object()) {
      problems.push_back(label +
                         ": “kind” must be account (with provider), webCredential (with origin), "
                         "mcpServer (with serverName and tools) or emailList.");
      continue;
    }
    if (need->kind == NeedKind::Account) {
      // A provider is known when the registry has an account box for it; a step type that merely
      // uses the provider isn't enough.
      const bool known = std::any_of(registry.types.begin(), registry.types.end(), [&](const NodeType& t) {
        return t.kind == NodeKind::Account && t.provider && *t.provider == need->provider;
      });
      if (!known) {
        problems.push_back(fmt::format("{}: Talvick has no accounts of “{}”.", label,
                                       clip_for_message(need->provider, 40)));
        continue;
      }
    }
    // Entries that aren't text are passed over, so a list with nothing else in it counts as empty
    // and is refused.
    std::vector<std::string> ids;
    if (const Json* nodes = member(slot, "nodes"); nodes && nodes->is_array())
      for (const auto& n : *nodes)
        if (n.is_string()) ids.push_back(n.get<std::string>());
    if (ids.empty()) {
      problems.push_back(label + ": “nodes” lists no node ids.");
      continue;
    }
    auto unknown = std::find_if(ids.begin(), ids.end(), [&](const std::string& id) {
      return !index.contains(id);
    });
    if (unknown != ids.end()) {
      problems.push_back(
          fmt::format("{}: no node has the id `{}`.", label, clip_for_message(*unknown, 40)));
      continue;
    }
    // The slot's other members stay as sent, but id and steps are overwritten, so whatever the app
    // wrote in those two has no effect.
    Json copy = slot;
    copy["id"] = fmt::format("slot-{}", i + 1);
    copy["steps"] = 1;
    kept.push_back(std::move(copy));
  }
  return kept;
}

// Finds steps that comment on a task, take that task from a field and sit below the push trigger,
// whose runs have no such field. The ids returned are those already reported;
// check_handed_on_fields skips them so that one setting isn't complained about twice.
std::set<std::string> check_push_fields(const std::vector<Json>& steps,
                                        const std::vector<Json>& links, const StepIndex& index,
                                        std::vector<std::string>& problems) {
  // Step type to the setting that names its task. Steps of types not listed here are passed over.
  static const std::map<std::string_view, std::string_view> kTaskSetting = {
      {"asana.action.add_comment", "task"}, {"todoist.action.comment", "task"},
      {"trello.action.comment", "card"},    {"notion.action.append_text", "page"},
      {"jira.action.comment", "issue"},     {"linear.action.comment", "issue"}};
  std::set<std::string> reported;
  for (const auto& step : steps) {
    const std::string id = text_of(step, "id");
    const std::string type_id = text_of(step, "typeId");
    auto setting = kTaskSetting.find(type_id);
    auto self = index.find(id);
    if (setting == kTaskSetting.end() || self == index.end()) continue;
    // Walk upstream over the steps that feed data (not account boxes).
    std::set<std::string> seen{id};
    // The walk goes against the direction of the links. seen starts with the step itself and takes
    // each step once, so a circle of links can't keep the walk going.
    std::vector<std::string> todo{id};
    bool from_push = false;
    while (!todo.empty() && !from_push) {
      const std::string at = todo.back();
      todo.pop_back();
      for (const auto& l : links) {
        if (l["toNode"] != at) continue;
        const std::string from = l["fromNode"].get<std::string>();
        auto ft = index.find(from);
        if (ft == index.end() || is_account_box_kind(ft->second->kind)) continue;
        if (!seen.insert(from).second) continue;
        // The trigger may be several links away. Finding it once is enough and ends the outer
        // loop.
        if (ft->second->type_id == "github.trigger.new_push") from_push = true;
        todo.push_back(from);
      }
    }
    if (!from_push) continue;
    const Json* config = member(step, "config");
    const std::string value = trimmed(config ? text_of(*config, setting->second) : "");
    if (value.empty()) continue;
    // Only field references: nothing but blanks is left once every "{{…}}" is taken out.
    std::string rest;
    // Gathers what stands outside “{{…}}”. “{{a}} {{b}}” leaves one blank and is reported; “{{a}}
    // x” leaves “ x” and passes. An opening “{{” without its “}}” counts as plain text, so it
    // passes too.
    for (std::size_t i = 0; i < value.size();) {
      const auto open = value.find("{{", i);
      const auto close = open == std::string::npos ? open : value.find("}}", open + 2);
      if (close == std::string::npos) {
        rest += value.substr(i);
        break;
      }
      rest += value.substr(i, open - i);
      i = close + 2;
    }
    if (!core::trim_white_space(rest).empty()) continue;
    problems.push_back(fmt::format(
        "Node `{}` ({}): setting `{}` can't be a field: a push run has no {}. Leave it empty so "
        "each run updates the task its commits link to (New push's taskLinks), or put one task's "
        "link or ID.",
        clip_for_message(id, kMaxIdChars), self->second->name, setting->second,
        clip_for_message(value, 60)));
    reported.insert(id);
  }
  return reported;
}

// Looks for field references in the steps' settings that no source of the step hands on. It builds
// a throwaway pipeline for build_field_flow, asks it what each step can use, and writes at most
// two sentences per step: one for the step before it and one for the trigger.
void check_handed_on_fields(const registry::Registry& registry, const std::vector<Json>& steps,
                            const std::vector<Json>& links, const StepIndex& index,
                            const std::set<std::string>& reported,
                            std::vector<std::string>& problems) {
  // The proposal as a pipeline: its steps and the links that carry data.
  store::Workflow workflow;
  for (const Json& step : steps) {
    store::Node n;
    // The keys are read without asking whether they exist, so steps must be the objects built by
    // check_proposal_document, which sets id, typeId and config on each.
    n.id = step["id"].get<std::string>();
    n.type_id = step["typeId"].get<std::string>();
    n.config = step["config"];
    workflow.nodes.push_back(std::move(n));
  }
  for (const Json& l : links) {
    auto from = index.find(l["fromNode"].get<std::string>());
    if (from == index.end()) continue;
    const NodeKind k = from->second->kind;
    // Links out of account boxes, notes and frames are left out, so these don't count as a step
    // that comes before another.
    if (is_account_box_kind(k) || k == NodeKind::Note || k == NodeKind::Group) continue;
    workflow.edges.push_back({l["id"].get<std::string>(), l["fromNode"].get<std::string>(),
                              l["fromPort"].get<std::string>(), l["toNode"].get<std::string>(),
                              l["toPort"].get<std::string>()});
  }
  auto flow = registry::build_field_flow(registry, workflow);
  for (const store::Node& node : workflow.nodes) {
    if (reported.contains(node.id)) continue;
    auto type_it = index.find(node.id);
    if (type_it == index.end()) continue;
    const NodeType& type = *type_it->second;
    // The field references of the step's text settings, code left alone.
    std::vector<std::string> refs;
    // A std::function because the lambda calls itself for nested lists and objects. Numbers,
    // booleans and null hold no references.
    std::function<void(const Json&)> collect = [&](const Json& v) {
      if (v.is_string()) {
        for (auto& r : store::find_placeholders(v.get_ref<const std::string&>()))
          if (!r.empty()) refs.push_back(std::move(r));
      } else if (v.is_array() || v.is_object()) {
        for (const auto& el : v) collect(el);
      }
    };
    for (auto it = node.config.begin(); it != node.config.end(); ++it) {
      if (proposal::setting_format(type, it.key()) == "code") continue;
      collect(*it);
    }
    if (refs.empty()) continue;
    const engine::FieldsAvailable available =
        engine::fields_available_to_step(flow, workflow.edges, type, node.id);
    auto own = [&](std::string_view name) {
      return std::any_of(type.own_fields.begin(), type.own_fields.end(),
                         [&](const auto& f) { return f.name == name; });
    };
    auto known = [](const registry::FieldsIn& in, std::string_view name) {
      // A name is known when it stands in the fields list or in any one of the only lists; it
      // needn't be in all of them.
      std::vector<const std::vector<registry::OutputField>*> sets{&in.fields};
      for (const auto& only : in.only) sets.push_back(&only.fields);
      return registry::field_reference_known({}, sets, name);
    };
    auto report = [&](const registry::FieldsIn& in, const std::vector<std::string>& missing,
                      std::string_view which) {
      std::string ids, names, fields, used;
      for (const auto& id : in.from)
        ids += (ids.empty() ? "" : ", ") + ("`" + clip_for_message(id, kMaxIdChars) + "`");
      for (const auto& n : in.names) names += (names.empty() ? "" : ", ") + n;
      for (const auto& m : missing) used += (used.empty() ? "" : ", ") + ("{{" + m + "}}");
      // The set merges the lists, so a field found in several is shown once and the names come out
      // sorted. At most 40 are shown to keep the sentence readable.
      std::set<std::string> have;
      for (const auto& f : in.fields) have.insert(std::string(f.name));
      for (const auto& only : in.only)
        for (const auto& f : only.fields) have.insert(std::string(f.name));
      std::size_t shown = 0;
      for (const auto& f : have) {
        if (shown++ == 40) break;
        fields += (fields.empty() ? "" : ", ") + ("{{" + in.prefix + f + "}}");
      }
      problems.push_back(fmt::format("{}: uses {}, which {} ({}, {}) doesn't hand on. It has: {}.",
                                     node_label(node.id, type), used, which, ids, names,
                                     fields.empty() ? "nothing" : fields));
    };
    // A step that sends to a list hands each recipient's own fields to its settings.
    const bool per_recipient = proposal::setting_title(type, "sendTo") != "sendTo" ||
                               (type.config_schema.contains("properties") &&
                                type.config_schema["properties"].contains("sendTo"));
    std::vector<std::string> before, trigger;
    for (const auto& raw : refs) {
      if (own(raw)) continue;
      // Cut at the first dot or bracket: “recipient.email” and “recipient[0]” both give
      // “recipient”, while “recipients” stays whole and is judged like other names.
      if (per_recipient && raw.substr(0, raw.find_first_of(".[")) == "recipient") continue;
      // “trigger.” has 8 characters, so substr(8) turns “trigger.title” into “title” for the
      // lookup. The full form is what gets stored and shown. Other names are looked up among the
      // fields of the step before.
      if (raw.starts_with("trigger.")) {
        // A source whose fields can't be told (a note in place of its list) is not judged.
        if (available.trigger && !available.trigger->more && !known(*available.trigger, raw.substr(8)) &&
            std::find(trigger.begin(), trigger.end(), raw) == trigger.end())
          trigger.push_back(raw);
      } else if (available.before && !available.before->more && !known(*available.before, raw) &&
                 std::find(before.begin(), before.end(), raw) == before.end()) {
        before.push_back(raw);
      }
    }
    // Each list gets entries only when its source is set, so the dereference here always has a
    // value behind it.
    if (!before.empty()) report(*available.before, before, "the step before it");
    if (!trigger.empty()) report(*available.trigger, trigger, "the trigger");
  }
}

// Builds a new document out of the checked parts and never passes the sent one on. A wrong size, a
// wrong shape or too many nodes ends the check at once; other problems are gathered, so the app
// can mend several in one go. The result holds either problems or a document, not both.
CheckedProposal check_proposal_document(const registry::Registry& registry, const Json& document) {
  auto refuse = [](std::string sentence) {
    CheckedProposal out;
    out.problems = {std::move(sentence)};
    out.positions_given = false;
    return out;
  };
  if (compact(document).size() > kMaxDocumentBytes)
    return refuse("The pipeline is too big (over 1 MB).");
  if (!document.is_object())
    return refuse("The pipeline must be a JSON object with name, nodes and edges.");

  std::vector<std::string> problems;
  std::vector<std::string> notes;
  if (const Json* f = member(document, "format")) {
    if (*f != Json(kPipelineFormat) && *f != Json(kEarlierPipelineFormat))
      problems.push_back(fmt::format("“format” must be “{}”.", kPipelineFormat));
  }
  if (const Json* v = member(document, "version")) {
    // In a JSON comparison 1.0 equals 1, so the integer test is what keeps the floating-point form
    // out.
    const bool one = (v->is_number_unsigned() || v->is_number_integer()) && *v == Json(1);
    if (!one) problems.push_back("“version” must be 1.");
  }
  // Trimmed before it is measured, and it is the trimmed name that goes into the new document.
  const std::string name = trimmed(text_of(document, "name"));
  if (name.empty())
    problems.push_back("“name” is missing: give the pipeline a short name.");
  else if (char_count(name) > kMaxNameChars)
    problems.push_back(fmt::format("“name” must be at most {} characters.", kMaxNameChars));
  else if (registry::looks_like_secret(name))
    problems.push_back("“name” looks like a key or token.");

  const Json* nodes = member(document, "nodes");
  const bool have_steps = nodes && nodes->is_array() && !nodes->empty();
  if (!have_steps) {
    if (nodes && !nodes->is_array()) problems.push_back("“nodes” must be a list.");
    problems.push_back("“nodes” is empty: a pipeline needs at least one step.");
  }
  // Ends the check before the step loop runs. This counts the nodes as sent;
  // validate_pipeline_document counts again once account boxes have been added.
  if (have_steps && nodes->size() > kMaxProposalNodes)
    return refuse(fmt::format("A pipeline can have at most {} nodes.", kMaxProposalNodes));

  std::vector<Json> links;
  if (const Json* e = member(document, "edges")) {
    if (e->is_array())
      links.assign(e->begin(), e->end());
    else
      problems.push_back("“edges” must be a list.");
  }

  CheckedProposal out;
  StepIndex index;
  std::vector<Json> kept;
  if (have_steps) {
    for (std::size_t n = 1; n <= nodes->size(); ++n) {
      const Json& step = (*nodes)[n - 1];
      if (!step.is_object()) {
        problems.push_back(fmt::format("Node {}: must be an object.", n));
        continue;
      }
      const std::string id = trimmed(text_of(step, "id"));
      if (id.empty()) {
        problems.push_back(fmt::format("Node {}: “id” is missing.", n));
        continue;
      }
      std::string label = node_label(id);
      if (char_count(id) > kMaxIdChars) {
        problems.push_back(fmt::format("{}: “id” must be at most {} characters.", label, kMaxIdChars));
        continue;
      }
      // Only steps that passed the type test are in index, so the id of a step refused before that
      // point is still free for a later one.
      if (index.contains(id)) {
        problems.push_back(label + ": two nodes have this id.");
        continue;
      }
      const std::string type_id = text_of(step, "typeId");
      const NodeType* type = registry::find_type(registry, type_id);
      bool usable = false;
      if (type) {
        const NodeKind k = type->kind;
        // Besides the steps AI apps may use, account boxes and notes pass when they aren't hidden,
        // and frames pass hidden or not.
        usable = is_ai_app_step_type(*type) ||
                 (!type->hidden && (is_account_box_kind(k) || k == NodeKind::Note ||
                                    k == NodeKind::Group)) ||
                 (type->hidden && k == NodeKind::Group);
      }
      if (!usable) {
        if (!type_id.empty())
          problems.push_back(fmt::format(
              "{}: Talvick has no step “{}” that AI apps can use (list_step_types shows them).",
              label, clip_for_message(type_id, 80)));
        else
          problems.push_back(label + ": “typeId” is missing (list_step_types shows the types).");
        continue;
      }
      // Entered before position and settings are looked at. A step with a bad setting still exists
      // for links, slots and parents, so it isn't reported a second time as an unknown id.
      index.emplace(id, type);
      label = node_label(id, *type);
      if (const Json* a = member(step, "accountRef"); a && !a->is_null())
        problems.push_back(label +
                           ": “accountRef” can't be set. The user picks the account in Talvick; "
                           "leave it out.");
      const Json* position = member(step, "position");
      // One step without a position clears the flag for the whole document. A position of null
      // isn't a missing one: it has no x and y and is a problem.
      if (!position) {
        out.positions_given = false;
      } else {
        const Json* x = member(*position, "x");
        const Json* y = member(*position, "y");
        if (!x || !y || !x->is_number() || !y->is_number())
          problems.push_back(label +
                             ": “position” must be {\"x\": number, \"y\": number} (or left out).");
      }
      Json settings = Json::object();
      // null counts as left out, and the step is then checked with empty settings.
      if (const Json* c = member(step, "config"); c && !c->is_null()) {
        if (c->is_object())
          settings = *c;
        else
          problems.push_back(label + ": “config” must be an object.");
      }
      check_settings(*type, label, settings, problems, notes);
      // Kind and type id come from the registry, so a kind the app wrote is ignored, as is any
      // member not copied here. A missing position becomes (0, 0), which is why positions_given
      // has to be carried along.
      Json k{{"id", id},
             {"kind", std::string(node_kind_json(type->kind))},
             {"typeId", std::string(type->type_id)},
             {"position", position ? *position : Json{{"x", 0.0}, {"y", 0.0}}},
             {"config", settings}};
      if (const Json* p = member(step, "parent"); p && !p->is_null()) k["parent"] = *p;
      kept.push_back(std::move(k));
      // Added together with kept, so entry i of node_ids belongs to node i of the new document.
      // validate_pipeline_document pairs the ids by that place.
      out.node_ids.push_back(id);
    }
  }

  // A pass of its own, because a step may name a frame that comes later in the list and index is
  // complete only now.
  for (const auto& step : kept) {
    const Json* parent = member(step, "parent");
    if (!parent) continue;
    bool ok = false;
    if (parent->is_string()) {
      auto it = index.find(parent->get<std::string>());
      ok = it != index.end() && it->second->kind == NodeKind::Group;
    }
    if (!ok)
      problems.push_back(fmt::format(
          "Node `{}`: “parent” must be the id of a frame (core.group) in this pipeline.",
          clip_for_message(step["id"].get<std::string>(), kMaxIdChars)));
  }

  // The field checks further down read link members by key without testing for them, so they must
  // get these kept links and not the ones as sent.
  std::vector<Json> kept_links = check_proposal_links(registry, links, index, problems);
  std::vector<Json> kept_slots;
  if (const Json* s = member(document, "slots"); s && !s->is_null()) {
    if (s->is_array())
      kept_slots = check_proposal_slots(registry, *s, index, problems, notes);
    else
      problems.push_back("“slots” must be a list (or left out).");
  }
  // Runs before the check of handed-on fields, which needs the ids it has reported.
  const std::set<std::string> reported = check_push_fields(kept, kept_links, index, problems);
  check_handed_on_fields(registry, kept, kept_links, index, reported, problems);

  // Starts from a fresh result, so neither the node ids gathered so far nor the notes go out with
  // a refusal.
  if (!problems.empty()) {
    CheckedProposal refused;
    refused.problems = dedupe_messages(problems);
    refused.positions_given = false;
    return refused;
  }
  out.document = Json{{"format", std::string(kPipelineFormat)},
                      {"version", 1},
                      {"talvick", ""},
                      {"name", name},
                      {"nodes", kept},
                      {"edges", kept_links},
                      {"slots", kept_slots}};
  out.notes = std::move(notes);
  return out;
}

// One line per slot, in slot order, such as “An email list, used by 2 steps”; with exactly 1 the
// final s goes.
std::vector<std::string> describe_draft_needs(
    const std::vector<Slot>& slots,
    const std::function<std::optional<std::string>(std::string_view)>& provider_name) {
  std::vector<std::string> out;
  for (const auto& slot : slots) {
    std::string what;
    switch (slot.need.kind) {
      case NeedKind::Account: {
        std::optional<std::string> found;
        // Calling an empty std::function throws, so it is tested first. Without a lookup, or when
        // it finds nothing, the provider's id stands in for its name.
        if (provider_name) found = provider_name(slot.need.provider);
        const std::string name = found ? *found : slot.need.provider;
        const bool vowel = !name.empty() && std::string_view("AEIOU").find(name[0]) != std::string_view::npos;
        what = fmt::format("{} {} account", vowel ? "An" : "A", name);
        break;
      }
      case NeedKind::WebCredential:
        what = fmt::format("A web credential for {}", slot.need.origin);
        break;
      case NeedKind::McpServer:
        what = fmt::format("The MCP server “{}”", slot.need.server_name);
        break;
      case NeedKind::EmailList:
        what = "An email list";
        break;
      case NeedKind::Setting:
        what = slot.need.title;
        break;
    }
    out.push_back(fmt::format("{}, used by {} step{}", what, slot.steps, slot.steps == 1 ? "" : "s"));
  }
  return out;
}

// id_map leads from the draft's node ids to the ids in the document, and the forms use the latter
// because those are the ones the app knows. Nodes that aren't in the map, such as added account
// boxes, get no form, nor do steps with nothing to fill, choose or mend.
std::vector<StepForm> build_step_forms(const std::vector<store::Node>& nodes,
                                       const std::map<std::string, std::string>& id_map,
                                       const registry::Registry& registry) {
  std::vector<StepForm> out;
  if (id_map.empty()) return out;
  for (const store::Node& node : nodes) {
    auto doc_id = id_map.find(node.id);
    if (doc_id == id_map.end()) continue;
    const NodeType* type = registry::find_type(registry, node.type_id);
    if (!type || !is_ai_app_step_type(*type)) continue;
    const planner::UnfilledSettings unfilled = planner::unfilled_settings(*type, node);
    auto titled = [&](const std::vector<std::string>& keys) {
      std::vector<std::string> texts;
      for (const auto& k : keys)
        texts.push_back(fmt::format("{} ({})", k, proposal::setting_title(*type, k)));
      return texts;
    };
    StepForm form{doc_id->second, std::string(type->name), titled(unfilled.to_fill),
                  titled(unfilled.to_choose), planner::step_settings_problems(*type, node.config)};
    // The folder watch's own check speaks of the folder chosen on this computer, which the
    // form already asks for.
    if (type->type_id == "local.folder.watch" && type->check_fn) {
      // Runs the type's own check again and takes out exactly the sentences it gives, so problems
      // found in another way stay in the form.
      const auto own = type->check_fn(node.config);
      std::erase_if(form.problems, [&](const std::string& p) {
        return std::find(own.begin(), own.end(), p) != own.end();
      });
    }
    if (form.to_fill.empty() && form.to_choose.empty() && form.problems.empty()) continue;
    out.push_back(std::move(form));
  }
  return out;
}

OrderedJson step_form_json(const StepForm& form) {
  return OrderedJson{{"step", form.step},
                     {"stepType", form.step_type},
                     {"toFill", form.to_fill},
                     {"toChoose", form.to_choose},
                     {"problems", form.problems}};
}

// Each stage works on the result of the one before: checked document, imported draft, flow rules,
// size, and then ids, forms and notes. A stage that fails returns at once, so an outcome with
// problems never has a draft.
ProposalCheck validate_pipeline_document(const registry::Registry& registry, const Json& document,
                                         const ProposalContext& context) {
  // A stopped check carries its problems alone, even when notes were gathered before it stopped.
  auto stop = [](std::vector<std::string> problems) {
    ProposalCheck out;
    out.problems = std::move(problems);
    return out;
  };
  CheckedProposal checked = check_proposal_document(registry, document);
  if (!checked.accepted()) return stop(std::move(checked.problems));

  // The import reads text, so the checked document is written out again; what the app sent doesn't
  // reach it directly.
  auto draft = import_pipeline_file(compact(checked.document), registry, kMaxProposalNodes,
                                    ImportMode::Proposal);
  if (!draft) return stop({draft.error().message});
  // An import note with this wording becomes a refusal. The match is on the text itself, so
  // rewording that sentence in the import would let it pass as a plain note.
  for (const auto& note : draft->notes)
    if (note.find("isn't in this Talvick") != std::string::npos) return stop({note});

  ProposalCheck out;
  out.notes = std::move(checked.notes);
  const std::size_t steps = checked.node_ids.size();
  const std::size_t nodes = draft->pipeline.nodes.size();
  // Three steps that became five nodes give “2 account boxes”. The test also keeps the unsigned
  // subtraction from wrapping around.
  if (nodes > steps) {
    const std::size_t added = nodes - steps;
    out.notes.push_back(fmt::format(
        "Talvick added {} account box{} (provider, account, service) the steps need; the user "
        "picks the accounts.",
        added, added == 1 ? "" : "es"));
  }
  out.notes.insert(out.notes.end(), draft->notes.begin(), draft->notes.end());
  // Judged on the imported draft, so the account boxes the import added are part of the flow that
  // is looked at.
  if (auto restricted = proposal::restricted_flow_problems(registry, draft->pipeline);
      !restricted.empty())
    return stop(std::move(restricted));
  // A document within the limit as sent can go over it here, because the added boxes count too.
  if (nodes > kMaxProposalNodes)
    return stop({fmt::format(
        "A pipeline can have at most {} nodes (with the account boxes Talvick adds).",
        kMaxProposalNodes)});
  const bool has_trigger = std::any_of(draft->pipeline.nodes.begin(), draft->pipeline.nodes.end(),
                                       [](const store::Node& n) { return n.kind == NodeKind::Trigger; });
  if (!has_trigger)
    out.notes.push_back(
        "Nothing starts this pipeline: without a trigger it only runs when the user runs it by "
        "hand.");
  // Pairs by place: node i of the draft is taken to be step i of the document. This holds only
  // while the import keeps the order and puts its added boxes after the steps.
  for (std::size_t i = 0; i < steps && i < nodes; ++i)
    out.step_ids.emplace_back(checked.node_ids[i], draft->pipeline.nodes[i].id);
  // step_ids runs from document id to node id, and the forms need the opposite direction.
  std::map<std::string, std::string> id_map;
  for (const auto& [doc_id, node_id] : out.step_ids) id_map.emplace(node_id, doc_id);
  out.step_forms = build_step_forms(draft->pipeline.nodes, id_map, registry);
  out.need_lines = describe_draft_needs(draft->slots, context.lookups.provider_name);
  out.data_access_notes = proposal::step_data_access_notes(registry, draft->pipeline,
                                                           context.lookups, context.accepted);
  out.positions_given = checked.positions_given;
  // Moved last, because the lines above still read the draft's nodes and slots.
  out.draft = std::move(*draft);
  return out;
}

// The draft itself isn't written out; a caller that needs the built pipeline takes it from check.
OrderedJson proposal_check_json(const ProposalCheck& check) {
  OrderedJson out = OrderedJson::object();
  out["problems"] = check.problems;
  out["notes"] = check.notes;
  OrderedJson forms = OrderedJson::array();
  for (const auto& f : check.step_forms) forms.push_back(step_form_json(f));
  out["stepForms"] = std::move(forms);
  out["needLines"] = check.need_lines;
  OrderedJson ids = OrderedJson::array();
  // Each entry is a list of two, the document's id and then the draft's node id, in the order of
  // the document's nodes.
  for (const auto& [doc, node] : check.step_ids) ids.push_back(OrderedJson::array({doc, node}));
  out["stepIds"] = std::move(ids);
  out["positionsGiven"] = check.positions_given;
  return out;
}

}  // namespace talvick::pipelines::service
