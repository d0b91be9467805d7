/*
 * Runs one tool on an MCP server as a pipeline step. The run function compares the saved tool with
 * the one the settings were made for, turns away input marked as not from the owner, renders and
 * checks the arguments, then puts them to the gate. Only after that does it call the tool, so a
 * failure before this point leaves it uncalled.
 */
#include "core/text.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/nodes/mcp/mcp.h"
#include "pipelines/registry/gate.h"
#include "pipelines/registry/schema.h"

namespace talvick::pipelines::nodes::mcp {

namespace {

using registry::StepContext;
using registry::StepOutcome;

// A missing key, a value of another type and settings that aren't an object all read as empty
// text, so callers test for empty only.
std::string text_setting(const Json& settings, const char* key) {
  if (!settings.is_object()) return "";
  auto it = settings.find(key);
  return it != settings.end() && it->is_string() ? it->get<std::string>() : "";
}

registry::StepFailed failed(std::string message) {
  return registry::StepFailed{registry::StepError{core::ErrorKind::Other, std::move(message), false}};
}

std::string joined(const std::vector<std::string>& problems) {
  std::string out;
  for (const auto& p : problems) out += (out.empty() ? "" : "; ") + p;
  return out;
}

// Only an explicit false counts, on the input itself or on its message object. A missing or
// non-boolean fromOwner lets the input through.
bool from_someone_else(const Json& input) {
  if (!input.is_object()) return false;
  auto false_mark = [](const Json& o) {
    auto it = o.find("fromOwner");
    return it != o.end() && it->is_boolean() && !it->get<bool>();
  };
  if (false_mark(input)) return true;
  auto m = input.find("message");
  return m != input.end() && m->is_object() && false_mark(*m);
}

}  // namespace

// No chosen tool gives no problem here, because the run function reports that case itself. A
// missing toolHash reads as empty text and so counts as changed against a non-empty saved hash.
std::optional<std::string> check_saved_tool(const Json& settings,
                                            const std::optional<engine::ToolInfo>& saved) {
  const std::string tool = text_setting(settings, "tool");
  if (!settings.is_object() || tool.empty()) return std::nullopt;
  const std::string server_name = text_setting(settings, "serverName");
  if (!saved)
    return server_name + ": the tool " + tool + " isn't there any more (list its tools again in Accounts).";
  if (text_setting(settings, "toolHash") != saved->hash)
    return server_name + ": the tool " + tool + " changed. Open the step and check its settings.";
  return std::nullopt;
}

StepOutcome mcp_tool_step_run(const StepContext& context, const Json& settings, const Json& input) {
  const std::string server = text_setting(settings, "server");
  const std::string tool = text_setting(settings, "tool");
  const std::string server_name = text_setting(settings, "serverName");
  if (!settings.is_object() || server.empty() || tool.empty())
    return failed("Choose an MCP server and one of its tools.");
  engine::PipelineHost& host = engine::pipeline_host(context);
  auto saved = host.mcp_tool_info(server, tool);
  // Once this passes, saved holds a value: tool is known to be non-empty, and an empty saved would
  // have produced a problem. The schema reference below depends on that.
  if (auto problem = check_saved_tool(settings, saved)) return failed(*problem);
  if (from_someone_else(input))
    return failed(
        "This is someone else's Discord message. Talvick doesn't send other people's Discord "
        "messages to MCP servers (Discord's terms allow it only when the person asks).");

  const Json& schema = saved->input_schema;
  Json properties;
  if (schema.is_object())
    if (auto p = schema.find("properties"); p != schema.end() && p->is_object()) properties = *p;
  Json arguments = Json::object();
  if (auto a = settings.find("arguments"); a != settings.end() && a->is_object()) {
    for (auto it = a->begin(); it != a->end(); ++it) {
      if (it->is_null() || (it->is_string() && core::trim(it->get_ref<const std::string&>()).empty()))
        continue;
      Json property = properties.is_object() && properties.contains(it.key()) ? properties[it.key()] : Json();
      Json rendered = render_tool_argument(property, *it, input);
      // Blank values are dropped a second time because a template can render to nothing: {{note}}
      // passes the first test, but with an empty note it would otherwise be sent as an empty
      // argument.
      if (rendered.is_string() && core::trim(rendered.get_ref<const std::string&>()).empty()) continue;
      arguments[it.key()] = std::move(rendered);
    }
  }
  if (auto problems = check_tool_arguments(schema, arguments); !problems.empty())
    return failed("The settings don't fit " + tool + ": " + joined(problems) + ".");

  std::vector<std::string> notes;
  if (saved->read_only == true) notes.emplace_back("the server says it only reads");
  if (saved->destructive == true) notes.emplace_back("the server says it can delete or change things");
  std::string summary = server_name + ": " + tool;
  if (!notes.empty()) summary += " (" + joined(notes) + ")";

  registry::GateAsk ask;
  ask.title = "Run this tool?";
  ask.message = summary;
  // The arguments are copied into the question, since the originals are still needed for the call
  // when no edit comes back.
  ask.data = Json{{"server", server_name}, {"tool", tool}, {"arguments", arguments}};
  registry::GateContext gate{host, context.run, context.node_id, context.testing, {}};
  auto decided = registry::confirm_or_practice(gate, settings, std::move(ask));
  // Finished carries a complete outcome, so the step ends here without calling the tool.
  if (auto* finished = std::get_if<registry::Finished>(&decided)) return std::move(finished->outcome);
  const auto& proceed = std::get<registry::Proceed>(decided);
  // An edit replaces the whole set and isn't merged, so a key removed from it isn't sent. It gets
  // its own schema check but isn't rendered again, so a template typed there goes out as it
  // stands.
  if (auto edited = proceed.data().find("arguments");
      proceed.data().is_object() && edited != proceed.data().end() && edited->is_object()) {
    if (auto problems = check_tool_arguments(schema, *edited); !problems.empty())
      return failed("The edited settings don't fit " + tool + ": " + joined(problems) + ".");
    arguments = *edited;
  }

  auto result = host.call_mcp_tool(server, tool, std::move(arguments));
  if (!result) return registry::StepFailed{std::move(result.error())};
  // The call itself worked here, but the tool reported a failure in its result. Its text becomes
  // the step's error message.
  if (auto e = result->find("isError"); result->is_object() && e != result->end() && e->is_boolean() && e->get<bool>()) {
    const std::string text = tool_result_text(*result);
    return failed(text.empty() ? tool + " reported an error." : tool + ": " + text);
  }
  return registry::StepOutput{tool_result_to_item(server_name, tool, *result), std::nullopt};
}

std::vector<std::string> mcp_tool_settings_check(const Json& settings) {
  if (text_setting(settings, "server").empty() || text_setting(settings, "tool").empty())
    return {"Choose a server and one of its tools"};
  return {};
}

std::optional<std::string> mcp_tool_test_note(const Json& settings, const Json&) {
  std::string tool = text_setting(settings, "tool");
  if (tool.empty()) tool = "the tool";
  return "A test doesn't call " + tool + ", so its answer can't be known: the steps after it get example values.";
}

}  // namespace talvick::pipelines::nodes::mcp
