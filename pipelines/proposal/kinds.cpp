/*
 * Sorts a node type's settings into kinds by reading its config schema. The private lookups return
 * null for anything absent or of the wrong shape, so an unknown key gets an empty format and
 * counts as no picker. The three tests build on each other: is_resource_setting accepts whatever
 * is_picker_setting does, and is_bound_resource_setting adds settings that go with a resource.
 */
#include "pipelines/proposal/kinds.h"

#include <algorithm>
#include <array>

namespace talvick::pipelines::proposal {

using core::Json;
using registry::NodeType;

namespace {

// The pointer leads into `object`, so it is valid only while that object lives unchanged.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// get_ptr gives null when the member is not a string, so callers need only one check.
const std::string* text_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v ? v->get_ptr<const std::string*>() : nullptr;
}

const Json* schema_properties(const NodeType& type) {
  const Json* p = member(type.config_schema, "properties");
  return p && p->is_object() ? p : nullptr;
}

const Json* property_of(const NodeType& type, std::string_view key) {
  const Json* props = schema_properties(type);
  if (!props) return nullptr;
  const Json* p = member(*props, key);
  return p && p->is_object() ? p : nullptr;
}

}  // namespace

std::string setting_format(const NodeType& type, std::string_view key) {
  const Json* p = property_of(type, key);
  const std::string* f = p ? text_member(*p, "format") : nullptr;
  return f ? *f : std::string();
}

std::string setting_title(const NodeType& type, std::string_view key) {
  const Json* p = property_of(type, key);
  const std::string* t = p ? text_member(*p, "title") : nullptr;
  // Without a title in the schema the key itself is shown.
  return t ? *t : std::string(key);
}

bool is_picker_setting(const NodeType& type, std::string_view key) {
  static constexpr std::array<std::string_view, 6> kPickers = {"driveFiles",     "asanaProject",
                                                               "asanaSection",   "slackChannel",
                                                               "asanaWorkspace", "discordChannel"};
  const std::string format = setting_format(type, key);
  if (std::find(kPickers.begin(), kPickers.end(), format) != kPickers.end()) return true;
  const Json* p = property_of(type, key);
  // A setting with another format is still a picker if it has "x-choices", unless their "what" is
  // one of the two excluded names. Choices without a "what" count as a picker.
  const Json* choices = p ? member(*p, "x-choices") : nullptr;
  if (!choices) return false;
  // Lists of services and regions are the catalog's own, not the user's.
  if (const std::string* what = text_member(*choices, "what"))
    if (*what == "services" || *what == "regions") return false;
  return true;
}

bool is_resource_setting(const NodeType& type, std::string_view key) {
  // The tool an MCP step calls and its arguments are not among them: they travel with the step,
  // which asks before it calls; only the server is the user's own.
  static constexpr std::array<std::string_view, 6> kResources = {
      "hidden", "feedName", "feedTags", "mcpServer", "emailList", "webCredential"};
  if (is_picker_setting(type, key)) return true;
  const std::string format = setting_format(type, key);
  return std::find(kResources.begin(), kResources.end(), format) != kResources.end();
}

bool is_bound_resource_setting(const NodeType& type, std::string_view key) {
  // This has to come first, since the tests below could otherwise accept the key.
  if (type.type_id == "mcp.tool" && key == "serverName") return false;
  if (is_resource_setting(type, key)) return true;
  constexpr std::string_view kSuffix = "Name";
  if (key.size() < kSuffix.size() || !key.ends_with(kSuffix)) return false;
  // A key such as "channelName" is judged by its base "channel": it is bound if the schema has
  // that property and the property is a resource.
  const std::string_view base = key.substr(0, key.size() - kSuffix.size());
  const Json* props = schema_properties(type);
  // The base only has to be a member; what it holds is is_resource_setting's question.
  if (!props || !props->contains(base)) return false;
  return is_resource_setting(type, base);
}

}  // namespace talvick::pipelines::proposal
