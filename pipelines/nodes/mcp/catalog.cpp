/*
 * Builds the single registry entry for "mcp.tool": its texts, ports, settings with their defaults,
 * output fields, and the functions that run, check and describe a test of the step. The three main
 * settings are gathered first and handed to the entry together; the hidden, confirm, practice and
 * retries settings are then added to the schema and defaults the entry already holds.
 */
#include "pipelines/nodes/mcp/mcp.h"
#include "pipelines/registry/schema.h"

namespace talvick::pipelines::nodes::mcp {

namespace {

using registry::DataKind;
using registry::FieldKind;
using registry::NodeKind;
using registry::NodeType;

registry::NodeType mcp_tool_catalog() {
  NodeType t = registry::new_node_type("mcp.tool", "MCP tool", NodeKind::Action);
  t.category = "mcp";
  t.icon = "mcp";
  // The names in braces are settings keys; serverName is one of the hidden settings added below.
  t.summary = "{serverName}: {tool}";
  t.description =
      "Runs one tool of an MCP server you added (Accounts → MCP servers). Its settings come from the "
      "tool's own description; use {{field}} to fill them from earlier steps. Asks you first, with "
      "the exact settings, unless you turn that off.";
  t.inputs = {{"in", "Data", DataKind::Any}};
  t.outputs = {{"out", "Result", DataKind::Json}};
  t.suggest_next = {"local.notify.desktop", "ai.summarize"};
  t.keywords = {"mcp", "tool", "server", "model context protocol", "plugin", "connector"};
  t.more_fields = "the fields of the tool's structured answer, named by the tool";
  registry::SchemaParts p;
  registry::add_setting(p, "server",
                        {{"type", "string"}, {"title", "Server"}, {"maxLength", 100}, {"format", "mcpServer"}},
                        "");
  registry::add_setting(p, "tool",
                        {{"type", "string"}, {"title", "Tool"}, {"maxLength", 128}, {"format", "mcpTool"}}, "");
  // The default is an empty object rather than "", so an untouched step already fits the declared
  // type.
  registry::add_setting(p, "arguments",
                        {{"type", "object"}, {"title", "Settings for the tool"}, {"format", "mcpArguments"}},
                        Json::object());
  // p is moved from here, so later settings go straight into t.
  registry::set_settings(t, std::move(p));
  // Kept with the step but not shown in the form.
  t.config_schema["properties"]["serverName"] = {
      {"type", "string"}, {"title", "Server name"}, {"maxLength", 100}, {"format", "hidden"}};
  // A step whose toolHash is missing is refused at run time as changed, so this value must survive
  // saving although the form hides it.
  t.config_schema["properties"]["toolHash"] = {
      {"type", "string"}, {"title", "Reviewed version"}, {"maxLength", 64}, {"format", "hidden"}};
  t.default_config["serverName"] = "";
  t.default_config["toolHash"] = "";
  // Confirm starts switched on. This call comes before the retries one, matching the order the
  // catalog test expects.
  registry::add_confirm_practice_settings(t.config_schema, t.default_config,
                                          "Ask me before each call (recommended)",
                                          "Practice mode: log the call, send nothing");
  registry::add_retries_setting(t.config_schema, t.default_config, 0);
  auto result = registry::output_field("result", FieldKind::Object, "Its structured answer, when not fields", "[…]", true);
  // The samples of result and links are JSON text set after construction, which is why both are
  // built before the list.
  result.sample = R"({"count": 3})";
  auto links = registry::output_field("links", FieldKind::List, "Links it returned: uri, name", "file:///…/report.md", true);
  links.sample = R"([{"uri": "file:///tmp/report.md", "name": "report.md"}])";
  // The four fields built with a trailing true are ones an item can lack: an empty answer gives no
  // links, images or audio, and a null structured answer gives no result.
  t.output_fields = {
      registry::output_field("text", FieldKind::LongText, "The tool's text answer", "3 open pull requests: …"),
      result,
      links,
      registry::output_field("images", FieldKind::Number, "How many images it returned (not passed on)", "0", true),
      registry::output_field("audio", FieldKind::Number, "How many audio clips it returned (not passed on)", "0", true),
      registry::output_field("server", FieldKind::Text, "The MCP server", "github"),
      registry::output_field("tool", FieldKind::Text, "The tool", "list_pull_requests"),
  };
  t.run_fn = mcp_tool_step_run;
  t.check_fn = mcp_tool_settings_check;
  t.sample_fn = mcp_tool_test_note;
  return t;
}

}  // namespace

std::vector<registry::NodeType> mcp_catalog() { return {mcp_tool_catalog()}; }

}  // namespace talvick::pipelines::nodes::mcp
