/*
 * Builds the JSON answers an AI app works from when it drafts a pipeline. Discovery goes from
 * coarse to fine: list_step_types_tool gives short entries, and step_type_detail_tool expands
 * chosen ones through pipeline_drafting_help. Both put types through is_offered_step_type, so a
 * type that isn't offered is missing from the list and counts as unknown in the details.
 * check_pipeline_tool then validates a whole document, and check_pipeline_report turns the result
 * into either errors to fix or a summary of what is left for the user. Nothing is remembered
 * between calls; the catalogue, settings and document come in as arguments.
 */
#include "mcp_server/pipeline_tools/pipeline_tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "ai/cloud_models.h"
#include "core/shared_text.h"
#include "core/text.h"
#include "core/unicode.h"
#include "mcp_server/tools/tools.h"
#include "pipelines/engine/pipelines_state.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/planner/text.h"
#include "pipelines/proposal/kinds.h"
#include "pipelines/service/drafts.h"
#include "pipelines/store/permissions.h"

namespace talvick::mcp_server {

namespace {

using pipelines::store::NodeKind;
using registry::NodeType;

constexpr std::string_view kOwnFieldsNote =
    "It fills these in itself for its own settings, whatever reached it; it doesn't hand them on.";
constexpr std::string_view kSendsAs = "The “via” input is the account the step works as; Talvick wires it.";
constexpr std::string_view kSendsOut = "Sends text off this computer; the user sees every send first.";
constexpr std::string_view kMcpNote =
    "Set “tool” and “serverName” as connected_services lists them, and “arguments”. The user binds "
    "the server in Talvick.";
constexpr std::string_view kAccountNote =
    "Leave the provider, account and service boxes out: Talvick adds them, and the user picks the "
    "account in Talvick.";
constexpr std::string_view kConfirmNote = "Stays on in a proposal: the step asks the user first.";
// Explains the bare triples that list_step_types_tool builds for its category list, so the order
// named here and the order built there must change together.
constexpr std::string_view kHow =
    "Each step is [type, name, kind]. Call list_step_types with a category or query for inputs, "
    "outputs and accounts, then step_type_detail for settings.";
constexpr std::string_view kNoMatch = "No step matches. list_step_types without arguments lists the categories.";
constexpr std::string_view kServicesNote =
    "Counts only. Steps of a service without an account still work in a proposal: the user signs in "
    "when they open it.";
constexpr std::string_view kCheckNext =
    "Fix these and check again. step_type_detail lists each step's settings and ports.";

// The switch has no default, so a compiler can warn when a new mark lacks a text. The return after
// it covers a value outside the enumeration.
std::string_view mark_text(registry::RestrictedMark mark) {
  switch (mark) {
    case registry::RestrictedMark::OthersMessages: return "other people's Discord, Instagram or X messages";
    case registry::RestrictedMark::Connections: return "connection data";
    case registry::RestrictedMark::Clipboard: return "what you copy";
    case registry::RestrictedMark::TabTitles: return "browser tab titles";
    case registry::RestrictedMark::ServerLogs: return "server logs";
  }
  return "connection data";
}

Json text_list(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

// Passes the default settings for both configurations, so the answer is for a step nobody has
// edited. No answer counts as not asking.
bool asks_first_by_default(const NodeType& type) {
  return pipelines::store::asks_first(type.type_id, type.default_config, type.default_config).value_or(false);
}

// The account a step works as: its provider, else its category when it asks for scopes.
std::optional<std::string_view> account_provider(const NodeType& type) {
  // An explicit provider wins over the category. A type with neither provider nor scopes works
  // without an account, which the JSON shows as null.
  if (type.provider) return *type.provider;
  if (!type.scopes.empty()) return type.category;
  return std::nullopt;
}

// Merges three sources: the schema property gives title, type and limits, the type's default
// configuration gives the default, and the proposal rules tell whether the user chooses the value.
// A missing title falls back to the key, and a missing type or default becomes null, so those
// members are present for every setting.
Json setting_description(const NodeType& type, const std::string& key, const Json& property,
                         const std::vector<std::string_view>& required) {
  Json d = Json::object();
  d["key"] = key;
  const bool is_object = property.is_object();
  // Returns null for a property that isn't an object as well, so a schema entry of plain `true`
  // still yields a description with key, title and null type.
  auto member = [&](std::string_view name) -> const Json* {
    if (!is_object) return nullptr;
    auto it = property.find(name);
    return it == property.end() ? nullptr : &*it;
  };
  const Json* title = member("title");
  d["title"] = title && title->is_string() ? *title : Json(key);
  const Json* t = member("type");
  d["type"] = t ? *t : Json(nullptr);
  // `def` may be dereferenced only when has_default is true: without a configuration object, or
  // without this key in it, it is an end iterator.
  auto def = type.default_config.is_object() ? type.default_config.find(key) : type.default_config.end();
  const bool has_default = type.default_config.is_object() && def != type.default_config.end();
  d["default"] = has_default ? *def : Json(nullptr);
  if (const Json* hint = member("description")) d["hint"] = *hint;
  for (const char* name : {"enum", "enumLabels", "minimum", "maximum", "maxLength", "maxItems", "items", "placeholder"})
    if (const Json* v = member(name)) d[name] = *v;
  // A setting is needed if the schema's required list names it or its own property says "needed":
  // true. A "needed" that isn't a boolean is ignored.
  const Json* needed = member("needed");
  if (std::find(required.begin(), required.end(), key) != required.end() ||
      (needed && needed->is_boolean() && needed->get<bool>()))
    d["needed"] = true;
  // pipeline_drafting_help looks for chosen_by to keep such settings out of its example. The
  // confirm note is added only where the default is true, so a step that has confirm off by
  // default doesn't claim to ask.
  if (pipelines::proposal::is_bound_resource_setting(type, key)) {
    d["chosen_by"] = "user";
  } else if (key == "confirm" && has_default &&
             pipelines::engine::json_values_equal(*def, Json(true))) {
    d["note"] = kConfirmNote;
  }
  return d;
}

// The text `type_id`, name, category, description and keywords, lower-cased, for matching.
std::string search_text(const NodeType& type) {
  // The space keeps neighbouring keywords apart: a query word contains no white space, so it can't
  // match across the end of one and the start of the next.
  std::string keywords;
  for (auto k : type.keywords) {
    if (!keywords.empty()) keywords += ' ';
    keywords += k;
  }
  return core::to_lower(fmt::format("{} {} {} {} {}", type.type_id, type.name, type.category,
                                    type.description, keywords));
}

// Lower-cases first, to match search_text, then splits at white space: "  Send  Mail " gives
// "send" and "mail". A blank query gives no words, which list_step_types_tool treats like no
// query.
std::vector<std::string> query_words(std::string_view query) {
  const std::string lower = core::to_lower(query);
  std::vector<std::string> words;
  std::string current;
  for (std::size_t i = 0; i < lower.size();) {
    auto [c, len] = core::decode_utf8(lower, i);
    // A length of 0 from the decoder still moves one byte on; otherwise the loop would stay at the
    // same place for good.
    const std::size_t n = len == 0 ? 1 : len;
    const std::string_view piece(lower.data() + i, n);
    i += n;
    if (core::has_white_space(piece)) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string is valid but its content is unspecified, so it has to be cleared
      // before the next word is collected.
      current.clear();
    } else {
      current += piece;
    }
    (void)c;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// The short form for search results: one sentence of the description, and ports without the
// account ones. The account is named separately, as null when the step needs none.
Json step_summary(const NodeType& type) {
  Json s = Json::object();
  s["type"] = type.type_id;
  s["name"] = type.name;
  s["kind"] = step_kind_text(type.kind);
  s["category"] = type.category;
  s["what"] = pipelines::planner::first_sentence(type.description);
  s["inputs"] = port_list_json(type.inputs, AccountPorts::LeaveOut);
  s["outputs"] = port_list_json(type.outputs, AccountPorts::LeaveOut);
  s["asks_first"] = asks_first_by_default(type);
  s["costs_money"] = type.cost.has_value();
  auto provider = account_provider(type);
  s["account"] = provider ? Json(*provider) : Json(nullptr);
  return s;
}

// A node that isn't an object, a missing member and a non-string member all give an empty view, so
// callers can't tell them from an empty text. The view points into `node`, which has to outlive
// it.
std::string_view text_member(const Json& node, std::string_view key) {
  if (!node.is_object()) return {};
  auto it = node.find(key);
  if (it == node.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Step-type description

std::string_view step_kind_text(NodeKind kind) {
  switch (kind) {
    case NodeKind::Trigger: return "trigger";
    case NodeKind::Ai: return "local AI";
    case NodeKind::Logic: return "logic";
    case NodeKind::Approval: return "approval";
    // Kinds without a case of their own, Service among them, are described as actions.
    default: return "action";
  }
}

Json port_list_json(const std::vector<registry::Port>& ports, AccountPorts account_ports) {
  Json out = Json::array();
  for (const auto& p : ports) {
    // Goes by data type and not by port id, so an account port is dropped whatever it is called.
    if (account_ports == AccountPorts::LeaveOut && p.data_type == registry::DataKind::Account) continue;
    Json o = Json::object();
    o["port"] = p.id;
    o["label"] = p.label;
    o["type"] = registry::data_kind_name(p.data_type);
    out.push_back(std::move(o));
  }
  return out;
}

// Sorted so that the result doesn't depend on how the JSON object orders its members;
// step_settings_list relies on this for keys its schema gives no order for.
std::vector<std::string> schema_property_keys(const Json& properties) {
  std::vector<std::string> keys;
  if (!properties.is_object()) return keys;
  for (auto it = properties.begin(); it != properties.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Lists the settings in the schema's own order, followed by those it doesn't mention,
// alphabetically. A schema that isn't an object, or has no object of properties, gives an empty
// list and not an error.
Json step_settings_list(const NodeType& type) {
  Json out = Json::array();
  const Json& schema = type.config_schema;
  if (!schema.is_object()) return out;
  auto props_it = schema.find("properties");
  if (props_it == schema.end() || !props_it->is_object()) return out;
  const Json& properties = *props_it;
  // Static because top_array returns a reference; a local empty array would be gone by the time
  // the caller reads it.
  static const Json kNone = Json::array();
  auto top_array = [&](std::string_view name) -> const Json& {
    auto it = schema.find(name);
    return it == schema.end() ? kNone : *it;
  };
  const auto order = core::json_array_strings(top_array("order"));
  const auto required = core::json_array_strings(top_array("required"));
  std::vector<std::string> keys = schema_property_keys(properties);
  // Keys missing from the order share the position after the last one. With order [to, body] and
  // sorted keys [body, cc, to] the positions are 1, 2 and 0, giving to, body, cc.
  const auto position = [&](const std::string& key) {
    auto it = std::find(order.begin(), order.end(), key);
    return it == order.end() ? order.size() : static_cast<std::size_t>(it - order.begin());
  };
  // Must be stable: unlisted keys compare equal, and only a stable sort keeps them alphabetical.
  std::stable_sort(keys.begin(), keys.end(),
                   [&](const std::string& a, const std::string& b) { return position(a) < position(b); });
  for (const auto& key : keys) {
    if (pipelines::proposal::is_bound_resource_setting(type, key)) {
      if (pipelines::proposal::setting_format(type, key) == "hidden") continue;
      // Drops a "…Name" companion when the setting it belongs to is there too: "listName" goes if
      // "list" exists and stays if it doesn't. The length check keeps a key that is just "Name"
      // from being looked up as an empty string.
      if (key.size() > 4 && key.ends_with("Name") && properties.contains(key.substr(0, key.size() - 4))) continue;
    }
    out.push_back(setting_description(type, key, properties[key], required));
  }
  return out;
}

// Describes one type in full. The whole catalogue is needed as well, because the service a step
// belongs to is recorded on the service's side, in its suggestions.
Json pipeline_drafting_help(const NodeType& type, std::span<const NodeType> catalog) {
  Json d = Json::object();
  const Json settings = step_settings_list(type);
  d["type"] = type.type_id;
  d["name"] = type.name;
  d["kind"] = step_kind_text(type.kind);
  d["category"] = type.category;
  d["description"] = type.description;
  d["inputs"] = port_list_json(type.inputs, AccountPorts::Keep);
  d["outputs"] = port_list_json(type.outputs, AccountPorts::Keep);
  d["settings"] = settings;

  // The example holds the settings a draft can't leave out, minus those the user chooses in the
  // app. Each gets its default, or null if it has none, so null marks a value the drafter must
  // supply.
  Json config = Json::object();
  for (const Json& s : settings) {
    if (s.contains("chosen_by")) continue;
    auto needed = s.find("needed");
    if (needed == s.end() || *needed != Json(true)) continue;
    auto key = s.find("key");
    if (key == s.end() || !key->is_string()) continue;
    config[key->get<std::string>()] = s.value("default", Json(nullptr));
  }
  d["example_node"] = Json{{"id", "step1"}, {"typeId", type.type_id}, {"config", std::move(config)}};

  Json fields = Json::array();
  for (const auto& f : type.output_fields) {
    Json o = Json::object();
    o["field"] = f.name;
    o["about"] = f.about;
    o["example"] = f.example;
    if (f.may_be_empty) o["may_be_empty"] = true;
    if (f.derived) {
      // A readable range names both of its ends, as in "from–end"; other derived texts name their
      // single source field.
      o["easy_to_read_of"] = f.derived->rule == registry::DerivedText::ReadableRange
                                 ? fmt::format("{}–{}", f.derived->from, f.derived->end)
                                 : std::string(f.derived->from);
    }
    fields.push_back(std::move(o));
  }
  d["output_fields"] = std::move(fields);

  if (auto provider = account_provider(type)) {
    Json account = Json::object();
    account["provider"] = *provider;
    Json service = nullptr;
    // Takes the first service, in catalogue order, that suggests this type as a next step. If none
    // does, the service stays null.
    for (const auto& other : catalog) {
      if (other.kind != NodeKind::Service) continue;
      if (std::find(other.suggest_next.begin(), other.suggest_next.end(), type.type_id) != other.suggest_next.end()) {
        service = other.type_id;
        break;
      }
    }
    account["service"] = std::move(service);
    account["sends_as_from"] = type.links_from ? Json(*type.links_from) : Json(nullptr);
    account["note"] = kAccountNote;
    d["account"] = std::move(account);
  } else {
    d["account"] = nullptr;
  }
  d["asks_first"] = asks_first_by_default(type);
  if (type.more_fields) d["more_fields"] = *type.more_fields;
  if (!type.own_fields.empty()) {
    Json own = Json::array();
    for (const auto& f : type.own_fields) own.push_back(Json{{"field", f.name}, {"about", f.about}, {"example", f.example}});
    d["own_fields"] = std::move(own);
    d["own_fields_note"] = kOwnFieldsNote;
  }

  // Tells the drafter which fields the following step can read. AI, logic and approval steps pass
  // everything on unless they merge their inputs; an action does so only if marked, and otherwise
  // hands on just its own output. Triggers, services and merging steps get neither member.
  const bool ai_like = type.kind == NodeKind::Ai || type.kind == NodeKind::Logic || type.kind == NodeKind::Approval;
  if (ai_like && !type.merges_inputs) {
    d["passes_on"] =
        "Every field it gets, plus its output_fields. check_pipeline holds each step's {{fields}} to what the "
        "step before it hands on.";
  } else if (type.kind == NodeKind::Action && type.passes_on) {
    d["passes_on"] = "Every field it gets, plus its output_fields.";
  } else if (type.kind == NodeKind::Action) {
    d["hands_on"] = "Only its output_fields: the step after it reads the trigger's fields as {{trigger.field}}.";
  }

  switch (type.testable.kind) {
    case registry::Testable::Kind::Live:
      // The billing text needs both a cost and a trigger or action kind. A live step without a
      // cost, or of another kind, gets the text about running for real.
      d["test"] = (type.kind == NodeKind::Trigger || type.kind == NodeKind::Action) && type.cost
                      ? "Test this node uses example values; it reads for real (billed) only when the user asks."
                      : "Test this node runs it for real; where it can't (no account, nothing to read, the local AI "
                        "off), example values stand in and it says why.";
      break;
    case registry::Testable::Kind::Describes:
      d["test"] = "Test this node only says what it would do; nothing is sent or changed.";
      break;
    case registry::Testable::Kind::Example:
      d["test"] = "Test this node makes up an example event; nothing is read.";
      break;
    case registry::Testable::Kind::No:
      // The one case that uses the reason stored with the type.
      d["test"] = fmt::format("Test this node can't run it: {}", type.testable.reason);
      break;
  }
  if (std::any_of(type.inputs.begin(), type.inputs.end(), [](const registry::Port& p) { return p.id == "via"; }))
    d["sends_as"] = kSendsAs;
  if (type.cost) {
    Json prices = Json::array();
    // Written as [what, price] pairs in an array, which keeps the order of the price list.
    for (const auto& [what, price] : type.cost->prices) prices.push_back(Json::array({what, price}));
    d["costs_money"] = Json{{"billed_by", type.cost->billed_by}, {"prices", std::move(prices)}, {"note", type.cost->note}};
  }
  if (!type.restricted.empty()) {
    Json marks = Json::array();
    // Sends the readable phrase for each mark: Clipboard, for example, becomes "what you copy".
    for (const auto& r : type.restricted) marks.push_back(mark_text(r.mark));
    d["output_cant_reach_cloud_steps"] = std::move(marks);
  }
  if (type.sends_out) d["sends_out"] = kSendsOut;
  if (type.type_id == "mcp.tool") d["mcp"] = kMcpNote;
  return d;
}

// ---------------------------------------------------------------------------------------------
// list_step_types, step_type_detail, connected_services

bool is_offered_step_type(const NodeType& type) { return pipelines::service::is_ai_app_step_type(type); }

// Has two answers. Without a filter it lists all offered types as short triples grouped by
// category; with a category or query it gives fuller summaries of the matches, up to
// kMaxStepSummaries.
Json list_step_types_tool(const registry::Registry& reg, std::optional<std::string_view> category,
                          std::optional<std::string_view> query) {
  // Trimmed first, so a category of nothing but white space counts as not given.
  std::string_view cat = category ? core::trim_white_space(*category) : std::string_view{};
  const std::vector<std::string> words = query ? query_words(*query) : std::vector<std::string>{};
  Json out = Json::object();
  if (cat.empty() && words.empty()) {
    // The map puts categories in order of their id, while the steps inside keep registry order. A
    // category appears only once an offered type is put in it, so none is listed empty.
    std::map<std::string, Json> by_category;
    for (const auto& type : reg.types) {
      if (!is_offered_step_type(type)) continue;
      auto [it, fresh] = by_category.try_emplace(std::string(type.category), Json::array());
      it->second.push_back(Json::array({type.type_id, type.name, step_kind_text(type.kind)}));
    }
    Json categories = Json::array();
    for (auto& [id, steps] : by_category) {
      // The id stands in as the label for a category the registry has no entry for.
      std::string label = id;
      for (const auto& c : reg.categories)
        if (c.id == id) {
          label = std::string(c.label);
          break;
        }
      categories.push_back(Json{{"category", id}, {"label", label}, {"steps", std::move(steps)}});
    }
    out["categories"] = std::move(categories);
    out["how"] = kHow;
    return out;
  }
  Json steps = Json::array();
  std::size_t matches = 0;
  for (const auto& type : reg.types) {
    if (!is_offered_step_type(type)) continue;
    // Compared exactly, case included, unlike the query words, which are matched in lower case.
    if (!cat.empty() && type.category != cat) continue;
    if (!words.empty()) {
      const std::string text = search_text(type);
      // Every word must occur somewhere, in any order and also inside a longer word: "mail send"
      // matches a text with "send an email".
      if (!std::all_of(words.begin(), words.end(), [&](const std::string& w) { return text.find(w) != std::string::npos; }))
        continue;
    }
    // Counting goes on past the limit so that the "more" line can give the exact number left out:
    // three matches beyond the limit give "3 more".
    if (++matches <= kMaxStepSummaries) steps.push_back(step_summary(type));
  }
  out["steps"] = std::move(steps);
  if (matches > kMaxStepSummaries)
    out["more"] = fmt::format("{} more; narrow it with a category or more words.", matches - kMaxStepSummaries);
  if (matches == 0) out["note"] = kNoMatch;
  return out;
}

// No value, or one that isn't an array, gives nullopt; an array without strings gives an empty
// list, so callers can tell the two apart. Items of other types are dropped: ["a", 1] gives ["a"].
std::optional<std::vector<std::string>> string_items_arg(const Json* value) {
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *value)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

core::Result<Json> step_type_detail_tool(const registry::Registry& reg, std::span<const std::string> types) {
  // The "1 to 10" is written out here and not taken from kMaxDetailTypes, so a new limit means
  // changing this text as well.
  if (types.empty())
    return core::fail(core::ErrorKind::InvalidInput, "“types” is empty: name 1 to 10 step types from list_step_types.");
  // Counts the names as given, repeats included, since each one is expanded in full.
  if (types.size() > kMaxDetailTypes)
    return core::fail(core::ErrorKind::InvalidInput, fmt::format("At most {} types per call.", kMaxDetailTypes));
  Json steps = Json::array();
  Json unknown = Json::array();
  // An unknown name doesn't fail the call: the rest are still described, and it is returned on one
  // line, shortened to 80, under "unknown". A type that exists but isn't offered gets the same
  // answer as one that doesn't exist.
  for (const auto& name : types) {
    const NodeType* type = registry::find_type(reg, name);
    if (type && is_offered_step_type(*type)) steps.push_back(pipeline_drafting_help(*type, reg.types));
    else unknown.push_back(one_line_text(name, 80));
  }
  Json out = Json::object();
  out["steps"] = std::move(steps);
  if (!unknown.empty()) out["unknown"] = std::move(unknown);
  return out;
}

// Expects one entry in account_services per account, so a service with two accounts appears twice.
// Only counts go out for accounts and email lists, while servers are given with their names and
// tools.
Json connected_services_json(std::span<const std::string> account_services,
                             std::span<const McpServerTools> mcp_servers, std::size_t email_lists) {
  Json accounts = Json::object();
  for (const auto& service : account_services) {
    // Indexing creates a null member for a service seen for the first time, which is how the next
    // line knows to start at 1. Entries a, a, b end as a: 2 and b: 1.
    Json& n = accounts[service];
    n = n.is_null() ? 1u : n.get<std::uint64_t>() + 1;
  }
  Json servers = Json::array();
  for (const auto& s : mcp_servers) {
    Json tools = Json::array();
    for (const auto& t : s.tools) tools.push_back(t);
    servers.push_back(Json{{"name", s.name}, {"tools", std::move(tools)}});
  }
  Json out = Json::object();
  out["accounts"] = std::move(accounts);
  out["email_lists"] = email_lists;
  out["mcp_servers"] = std::move(servers);
  out["note"] = kServicesNote;
  return out;
}

// ---------------------------------------------------------------------------------------------
// check_pipeline

ai::CloudProvider check_cloud_provider(const ai::AiSettings& settings) {
  // The provider returned is the one of the model that would be used: the model saved for the
  // chosen provider if the catalogue knows it, else that provider's default model.
  const ai::CloudProvider provider = settings.cloud_provider.value_or(ai::CloudProvider::Anthropic);
  const ai::CloudModel* model = nullptr;
  if (auto it = settings.cloud_models.find(provider); it != settings.cloud_models.end())
    model = ai::cloud_model_catalogue(provider, it->second);
  if (!model) model = &ai::default_cloud_model(provider);
  return model->provider;
}

// Makes text from a document fit into a message line. The limit counts characters, not bytes, and
// the ellipsis comes on top of it: with limit 3, "abcd" gives "abc…" and "abc" stays as it is.
std::string one_line_cut(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto [c, len] = core::decode_utf8(text, i);
    const std::size_t n = len == 0 ? 1 : len;
    // Checked before a character is added, and reached only while text is left, so a text of
    // exactly the limit gets no ellipsis.
    if (chars == limit) return out + "…";
    // Control characters, including line breaks, delete and the range 128 to 159, become one space
    // each, which keeps the character count unchanged.
    if (c < 32 || (c >= 127 && c <= 159)) out += ' ';
    else out.append(text.substr(i, n));
    i += n;
    ++chars;
  }
  return out;
}

// Runs the general validation first, then adds what depends on this installation: where Google
// sign-in isn't available, every node whose type needs the user's own client becomes a problem. A
// document without a node array keeps the validator's result as it is.
PipelineCheck check_pipeline_tool(const registry::Registry& reg, const Json& document,
                                  const ai::AiSettings& ai_settings, bool google_sign_in_available) {
  pipelines::service::ProposalContext context;
  context.lookups.cloud_provider = check_cloud_provider(ai_settings);
  PipelineCheck check = pipelines::service::validate_pipeline_document(reg, document, context);
  if (google_sign_in_available || !document.is_object()) return check;
  auto nodes = document.find("nodes");
  if (nodes == document.end() || !nodes->is_array()) return check;
  std::vector<std::string> messages;
  for (const Json& node : *nodes) {
    // A node without a text typeId is looked up by an empty name. Types that aren't found are
    // passed over here, leaving them to the validator's own messages.
    const NodeType* type = registry::find_type(reg, text_member(node, "typeId"));
    if (!type || !type->needs_own_client) continue;
    // Both forms of the advice must end in "can", because the message goes on with "set up their
    // own client". The email version is suggested only if the registry really has it.
    std::string advice = "The user can";
    if (type->email_version)
      if (const NodeType* email = registry::find_type(reg, *type->email_version))
        advice = fmt::format("Use the email-account version, “{}” ({}), or the user can", email->name, email->type_id);
    messages.push_back(fmt::format(
        "Node `{}` ({}): needs the user's own Google client, which isn't set up in this Talvick, so it can't run. "
        "{} set up their own client (Pipelines → Accounts → Google, guided setup).",
        one_line_cut(text_member(node, "id"), 64), type->name, advice));
  }
  if (messages.empty()) return check;
  // These problems go ahead of the validator's, and repeats are removed from the joined list.
  messages.insert(messages.end(), check.problems.begin(), check.problems.end());
  check.problems = pipelines::service::dedupe_messages(messages);
  // With problems added the draft no longer stands, so it is dropped even if the validator
  // produced one.
  check.draft.reset();
  return check;
}

// Takes the catalogue and the Google sign-in state from the running pipelines and leaves the
// checking to the overload above.
PipelineCheck check_pipeline_tool(pipelines::engine::Pipelines& p, const ai::AiSettings& ai_settings,
                                  const Json& document) {
  return check_pipeline_tool(pipelines::engine::pipelines_catalog(p), document, ai_settings,
                             pipelines::service::google_sign_in_available(p));
}

Json check_pipeline_report(const PipelineCheck& check) {
  Json out = Json::object();
  // Any problem makes this a short answer with just the errors and the next step. Gaps,
  // permissions and notes are reported only for a document that passed.
  if (!check.problems.empty()) {
    out["ok"] = false;
    out["errors"] = text_list(check.problems);
    out["next"] = kCheckNext;
    return out;
  }
  out["ok"] = true;
  // Reports 0 nodes if the check carries no draft, instead of reading an empty optional.
  out["nodes"] = check.draft ? check.draft->pipeline.nodes.size() : 0;
  out["user_binds"] = text_list(check.need_lines);
  Json gaps = Json::array();
  for (const StepGap& g : check.step_forms) {
    Json o = Json::object();
    o["node"] = g.step;
    o["step"] = g.step_type;
    // Empty lists are left out, but the node itself is still named, so each step form in the check
    // gives one entry.
    if (!g.to_fill.empty()) o["empty_settings"] = text_list(g.to_fill);
    if (!g.to_choose.empty()) o["user_picks_in_talvick"] = text_list(g.to_choose);
    if (!g.problems.empty()) o["problems"] = text_list(g.problems);
    gaps.push_back(std::move(o));
  }
  out["still_to_fill"] = std::move(gaps);
  Json permissions = Json::array();
  for (const PermissionNote& n : check.data_access_notes)
    permissions.push_back(
        Json{{"class", pipelines::store::permission_class_name(n.permission_class)}, {"text", n.text}});
  out["permissions"] = std::move(permissions);
  // Turned round on purpose: true means the document gave no positions.
  out["laid_out_by_talvick"] = !check.positions_given;
  if (!check.notes.empty()) out["notes"] = text_list(check.notes);
  return out;
}

}  // namespace talvick::mcp_server
