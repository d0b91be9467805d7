// The "MCP tool" step (`mcp.tool`): one tool of one of the user's MCP servers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/mcp_port.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::mcp {

using Json = core::Json;

[[nodiscard]] std::vector<registry::NodeType> mcp_catalog();

// Typed arguments: the type a schema declares ("" when none), a value rendered against the
// input item into that type, and the problems of an arguments object under the tool's schema.
[[nodiscard]] std::string schema_type(const Json& schema);
[[nodiscard]] Json render_tool_argument(const Json& schema, const Json& value, const Json& item);
[[nodiscard]] std::vector<std::string> check_tool_arguments(const Json& schema, const Json& arguments);
void check_argument_value(const std::string& name, const Json& schema, const Json& value,
                          std::vector<std::string>& problems);

// The tool's answer: its text (50,000 characters at most), its links, and the step's item.
[[nodiscard]] std::string tool_result_text(const Json& result);
[[nodiscard]] Json tool_result_links(const Json& result);
[[nodiscard]] Json tool_result_to_item(const std::string& server_name, const std::string& tool,
                                       const Json& result);

// The step's functions (the catalog entry holds them).
[[nodiscard]] registry::StepOutcome mcp_tool_step_run(const registry::StepContext& context,
                                                      const Json& settings, const Json& input);
[[nodiscard]] std::vector<std::string> mcp_tool_settings_check(const Json& settings);
[[nodiscard]] std::optional<std::string> mcp_tool_test_note(const Json& settings, const Json& input);

// None, or why the saved tool no longer is the one the step was set up with.
[[nodiscard]] std::optional<std::string> check_saved_tool(const Json& settings,
                                                          const std::optional<engine::ToolInfo>& saved);

}  // namespace talvick::pipelines::nodes::mcp
