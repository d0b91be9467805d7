/*
 * Pins down how one setting key of a step type is classified, with gtest cases over step types
 * built in memory. Each type gets a hand-written JSON schema, and the functions from kinds.h are
 * then asked about single keys of it. The cases rest on the implications between the answers: a
 * picker is also a resource, and a resource is also bound, while a key can be bound without being
 * a resource.
 */
#include "pipelines/proposal/kinds.h"

#include <gtest/gtest.h>

namespace talvick::pipelines::proposal {
namespace {

using core::Json;

// Builds a bare action type and replaces its schema, so the answers depend on just the type id and
// the properties passed in.
registry::NodeType type_with(std::string_view type_id, Json properties) {
  auto type = registry::new_node_type(type_id, "Step", store::NodeKind::Action);
  type.config_schema = Json{{"type", "object"}, {"properties", std::move(properties)}};
  return type;
}

// "channel" shows that a picker format wins over "x-choices": a "what" of "services" alone makes
// no picker, yet with "slackChannel" beside it the key is one. A "what" of "services" or "regions"
// is a plain choice, while a list or an empty object under "x-choices" counts as a picker.
TEST(SettingKindsTest, Table) {
  const auto type = type_with(
      "x.action.do",
      Json{{"plain", {{"type", "string"}, {"title", "Plain text"}}},
           {"untitled", {{"type", "string"}, {"title", ""}}},
           {"services", {{"x-choices", {{"what", "services"}}}}},
           {"regions", {{"x-choices", {{"what", "regions"}}}}},
           {"accounts", {{"x-choices", {{"what", "accounts"}}}}},
           {"listChoices", {{"x-choices", Json::array({"a"})}}},
           {"emptyChoices", {{"x-choices", Json::object()}}},
           {"channel", {{"format", "slackChannel"}, {"x-choices", {{"what", "services"}}}}},
           {"list", {{"format", "emailList"}}},
           {"upper", {{"format", "EmailList"}}},
           {"secret", {{"format", "hidden"}}},
           {"server", {{"format", "mcpServer"}}},
           {"serverName", {{"type", "string"}}},
           {"tool", {{"format", "mcpTool"}}},
           {"arguments", {{"format", "mcpArguments"}}},
           {"notObject", "text"}});
  struct Case {
    std::string_view key;
    std::string format;
    std::string title;
    bool picker;
    bool resource;
    bool bound;
  };
  // "upper" guards the exact spelling of formats: "EmailList" is returned as written but is not
  // taken for "emailList". "listName" is bound because "list" is a resource, "plainName" is not
  // because "plain" is none, and "Name" alone has no setting in front of it.
  const Case cases[] = {
      {"absent", "", "absent", false, false, false},
      {"plain", "", "Plain text", false, false, false},
      {"untitled", "", "", false, false, false},
      {"services", "", "services", false, false, false},
      {"regions", "", "regions", false, false, false},
      {"accounts", "", "accounts", true, true, true},
      {"listChoices", "", "listChoices", true, true, true},
      {"emptyChoices", "", "emptyChoices", true, true, true},
      {"channel", "slackChannel", "channel", true, true, true},
      {"list", "emailList", "list", false, true, true},
      {"upper", "EmailList", "upper", false, false, false},
      {"secret", "hidden", "secret", false, true, true},
      {"notObject", "", "notObject", false, false, false},
      // Companions name a resource: bound even when the companion is not a property.
      {"listName", "", "listName", false, false, true},
      {"channelName", "", "channelName", false, false, true},
      {"plainName", "", "plainName", false, false, false},
      {"absentName", "", "absentName", false, false, false},
      {"Name", "", "Name", false, false, false},
      {"serverName", "", "serverName", false, false, true},
      // An MCP step's tool and arguments travel with it; only its server is the user's own.
      {"tool", "mcpTool", "tool", false, false, false},
      {"arguments", "mcpArguments", "arguments", false, false, false},
  };
  // EXPECT checks go on after a failure, so one run reports each wrong answer, with the key
  // attached by the trace.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(setting_format(type, c.key), c.format);
    EXPECT_EQ(setting_title(type, c.key), c.title);
    EXPECT_EQ(is_picker_setting(type, c.key), c.picker);
    EXPECT_EQ(is_resource_setting(type, c.key), c.resource);
    EXPECT_EQ(is_bound_resource_setting(type, c.key), c.bound);
  }
}

// The same "serverName" property is bound for "x.action.do" in the table above, so it is the type
// id that makes the difference here.
TEST(SettingKindsTest, McpToolServerNameIsNeverBound) {
  const auto tool = type_with("mcp.tool", Json{{"server", {{"format", "mcpServer"}}},
                                               {"serverName", {{"type", "string"}}}});
  EXPECT_FALSE(is_bound_resource_setting(tool, "serverName"));
  EXPECT_TRUE(is_bound_resource_setting(tool, "server"));
}

TEST(SettingKindsTest, SchemaWithoutPropertiesKnowsNothing) {
  auto type = registry::new_node_type("x.a", "A", store::NodeKind::Action);
  // Covers a null schema, an array and a "properties" that is text: lookups must fall back to
  // their defaults, not throw.
  for (Json schema : {Json(nullptr), Json::array(), Json{{"properties", "x"}}}) {
    type.config_schema = schema;
    EXPECT_EQ(setting_title(type, "list"), "list");
    EXPECT_FALSE(is_resource_setting(type, "list"));
    EXPECT_FALSE(is_bound_resource_setting(type, "listName"));
  }
}

}  // namespace
}  // namespace talvick::pipelines::proposal
