/*
 * Works out from a step type's config schema which settings can be typed, which must be chosen
 * from a list, and what is still wrong with the values a step holds. step_settings_form and
 * step_settings_problems are the base; unfilled_settings combines them with is_setting_needed, and
 * step_question turns that result into what the user is asked. Need is partly found by trial: a
 * value is put into a copy of the settings and the problems are counted again. The functions keep
 * no state, and a schema without a "properties" object gives an empty form.
 */
#include "pipelines/planner/forms.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "pipelines/planner/text.h"
#include "pipelines/registry/validate.h"

namespace talvick::pipelines::planner {
namespace {

using core::Json;

// Keys listed here stay out of the typed form of every type, so they never appear in to_fill or
// picked. step_settings_problems still checks their values.
constexpr std::array<std::string_view, 8> kCommonSettings{
    "sendTo", "confirm", "retries", "logText", "privateText", "practice", "listMode", "dailyCap"};

// "hidden" is listed to keep such settings out of the typed form; unfilled_settings then leaves
// them out of to_choose too, so the user is never asked for them.
constexpr std::array<std::string_view, 14> kChoiceFormats{
    "hidden",       "mcpTool",       "feedName",     "feedTags",        "mcpServer",
    "emailList",    "driveFiles",    "asanaProject", "asanaSection",    "slackChannel",
    "mcpArguments", "webCredential", "asanaWorkspace", "discordChannel"};

// Returns a pointer into the schema, valid only as long as the schema lives, or null when there is
// no usable "properties" object.
const Json* properties_of(const Json& schema) {
  if (!schema.is_object()) return nullptr;
  auto it = schema.find("properties");
  return it != schema.end() && it->is_object() ? &*it : nullptr;
}

bool contains(const std::vector<std::string>& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// Gives empty text for a missing member, a member of another type or a non-object, so callers can
// compare directly but can't tell these cases apart.
std::string text_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<std::string> form_order(const Json& schema) {
  std::vector<std::string> keys;
  const Json* props = properties_of(schema);
  if (!props) return keys;
  if (auto order = schema.find("order"); order != schema.end() && order->is_array()) {
    // Entries that aren't text, name no property or repeat an earlier one are skipped, so each
    // returned key exists in "properties" exactly once.
    for (const auto& k : *order)
      if (k.is_string() && props->contains(k.get<std::string>()) &&
          !contains(keys, k.get<std::string>()))
        keys.push_back(k.get<std::string>());
  }
  // Properties that "order" forgets are added at the end. With order title, message and a further
  // property retries, the result is title, message, retries.
  for (auto it = props->begin(); it != props->end(); ++it)
    if (!contains(keys, it.key())) keys.push_back(it.key());
  return keys;
}

bool is_choice_setting(const Json& property) {
  if (!property.is_object()) return false;
  if (auto f = property.find("format"); f != property.end() && f->is_string()) {
    const auto format = f->get<std::string>();
    if (std::find(kChoiceFormats.begin(), kChoiceFormats.end(), format) != kChoiceFormats.end())
      return true;
  }
  // The mere presence of "x-choices" is enough; its value isn't looked at.
  return property.contains("x-choices");
}

bool setting_empty(const Json& settings, std::string_view key) {
  // Settings that aren't an object make each key count as empty.
  if (!settings.is_object()) return true;
  auto it = settings.find(key);
  if (it == settings.end() || it->is_null()) return true;
  if (it->is_string()) return trim_text(it->get_ref<const std::string&>()).empty();
  if (it->is_array()) return it->empty();
  return false;
}

// Walks the keys in form order and drops common settings, choices, the name twins of choices and
// types that can't be typed as plain values.
std::vector<FormField> step_settings_form(const registry::NodeType& type) {
  std::vector<FormField> form;
  const Json* props = properties_of(type.config_schema);
  if (!props) return form;
  for (const auto& key : form_order(type.config_schema)) {
    if (std::find(kCommonSettings.begin(), kCommonSettings.end(), key) != kCommonSettings.end())
      continue;
    // The const lookup can't add a missing key, so it depends on form_order returning only keys of
    // this object.
    const Json& p = (*props)[key];
    if (is_choice_setting(p)) continue;
    // The name shown for a choice belongs to that choice: "listName" gives "list", and if "list"
    // is a choice the name is skipped. Without such a partner the setting stays in the form.
    if (key.size() >= 4 && key.ends_with("Name")) {
      const std::string base = key.substr(0, key.size() - 4);
      if (props->contains(base) && is_choice_setting((*props)[base])) continue;
    }
    if (!p.is_object()) continue;
    const std::string t = text_member(p, "type");
    bool ok = t == "string" || t == "number" || t == "integer" || t == "boolean";
    // A list can be typed only when its items are declared as text; an array without "items" is
    // left out.
    if (t == "array") {
      auto items = p.find("items");
      ok = items != p.end() && items->is_object() && text_member(*items, "type") == "string";
    }
    if (!ok) continue;
    // The reduced schema is built from nothing, so titles, descriptions and other members are not
    // carried over; only the members named below are.
    Json schema = Json::object();
    schema["type"] = t;
    if (t == "array") schema["items"] = Json{{"type", "string"}};
    for (const char* member : {"enum", "minimum", "maximum", "maxLength", "maxItems"})
      if (p.contains(member)) schema[member] = p[member];
    form.push_back({key, std::move(schema)});
  }
  return form;
}

std::vector<std::string> step_settings_problems(const registry::NodeType& type,
                                                const Json& settings) {
  std::vector<std::string> problems = registry::validate_settings(type.config_schema, settings);
  if (type.check_fn) {
    auto own = type.check_fn(settings);
    problems.insert(problems.end(), own.begin(), own.end());
  }
  if (const Json* props = properties_of(type.config_schema)) {
    for (auto it = props->begin(); it != props->end(); ++it) {
      const Json& p = it.value();
      // Only the JSON value true marks a setting as needed; the text "true" or the number 1 does
      // not.
      if (!p.is_object() || !p.contains("needed") || p["needed"] != Json(true)) continue;
      if (!setting_empty(settings, it.key())) continue;
      const std::string title = text_member(p, "title");
      problems.push_back(fmt::format("{} is needed", p["title"].is_string() ? title : it.key()));
    }
  }
  // is_setting_needed compares counts taken after this removal, so two equal messages count as one
  // problem.
  return unique_texts(problems);
}

// A setting is needed if "required" lists it, if it is marked needed, or if a trial value lowers
// the number of problems. problem_count must come from step_settings_problems with the same type
// and settings, or the comparison means nothing.
bool is_setting_needed(const registry::NodeType& type, const Json& settings,
                       std::size_t problem_count, std::string_view key) {
  const Json& schema = type.config_schema;
  if (auto req = schema.find("required"); req != schema.end() && req->is_array())
    for (const auto& r : *req)
      if (r.is_string() && r.get<std::string>() == key) return true;
  const Json* props = properties_of(schema);
  const Json property = props && props->contains(key) ? (*props)[std::string(key)] : Json();
  if (property.is_object() && property.contains("needed") && property["needed"] == Json(true))
    return true;
  if (!settings.is_object()) return false;
  // The trial works on a copy, so the step's own settings stay as they are.
  Json probe = settings;
  const std::string t = text_member(property, "type");
  if (t == "number" || t == "integer")
    probe[std::string(key)] = 1;
  else if (t == "array")
    probe[std::string(key)] = Json::array({"x"});
  else
    probe[std::string(key)] = "x";
  // Going from 2 problems to 1 means needed. A trial value that removes one problem but causes
  // another leaves 2 and counts as not needed.
  return step_settings_problems(type, probe).size() < problem_count;
}

UnfilledSettings unfilled_settings(const registry::NodeType& type, const store::Node& step) {
  UnfilledSettings out;
  out.step = step.id;
  const Json& settings = step.config;
  // Counted once for the unchanged settings and used as the base for each trial below.
  const std::size_t count = step_settings_problems(type, settings).size();
  const Json* props = properties_of(type.config_schema);
  int optional_taken = 0;
  for (const auto& field : step_settings_form(type)) {
    if (!setting_empty(settings, field.key)) continue;
    if (is_setting_needed(type, settings, count, field.key)) {
      out.to_fill.push_back(field.key);
      continue;
    }
    // Triggers are also asked about blank settings they could do without, at most four in form
    // order; needed ones don't use up these four. Other kinds are asked only for what they need.
    if (type.kind != store::NodeKind::Trigger || optional_taken >= 4 || !props) continue;
    const Json& p = (*props)[field.key];
    if (text_member(p, "type") == "boolean") continue;
    if (text_member(p, "title").find("(advanced") != std::string::npos) continue;
    out.to_fill.push_back(field.key);
    ++optional_taken;
  }
  if (props) {
    // Choices are missing from the typed form, so they need this second walk, and only needed ones
    // are taken, for triggers too.
    for (const auto& key : form_order(type.config_schema)) {
      const Json& p = (*props)[key];
      if (!is_choice_setting(p) || text_member(p, "format") == "hidden") continue;
      if (!setting_empty(settings, key)) continue;
      if (!is_setting_needed(type, settings, count, key)) continue;
      out.to_choose.push_back(key);
    }
  }
  return out;
}

std::vector<std::string> step_problems(const registry::NodeType& type, const Json& settings) {
  return step_settings_problems(type, settings);
}

// Joins the keys to type and then those to choose, and lists the typed settings whose value
// differs from the default. With a default of "08:00", a step set to "06:00" has it in picked,
// while "08:00" is left out. Nothing to ask and nothing picked gives no question.
std::optional<StepQuestion> step_question(const registry::NodeType& type, const store::Node& node) {
  StepQuestion q;
  auto unfilled = unfilled_settings(type, node);
  q.keys = std::move(unfilled.to_fill);
  q.keys.insert(q.keys.end(), unfilled.to_choose.begin(), unfilled.to_choose.end());
  for (const auto& field : step_settings_form(type)) {
    if (setting_empty(node.config, field.key)) continue;
    // setting_empty returned false, so the config is an object that holds this key.
    const Json& value = node.config[field.key];
    // A setting without an entry in the defaults counts as picked as soon as it is filled.
    const bool is_default = type.default_config.is_object() &&
                            type.default_config.contains(field.key) &&
                            type.default_config[field.key] == value;
    if (!is_default) q.picked.push_back(field.key);
  }
  if (q.keys.empty() && q.picked.empty()) return std::nullopt;
  return q;
}

}  // namespace talvick::pipelines::planner
