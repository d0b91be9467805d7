// The AI-apps panel's one status object and the two texts the user pastes into an AI app.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "mcp_server/registry.h"

namespace talvick::mcp_server {

// The running program's path as text, or "Talvick".
[[nodiscard]] std::string program_path_text();
// {"mcpServers": {"talvick": {"args": ["--mcp"], "command": path}}}, pretty, ten lines.
[[nodiscard]] std::string mcp_config_snippet(std::string_view program);
// "claude mcp add -s user talvick -- '<path>' --mcp", the path in POSIX single quotes so that a
// shell expands nothing in it.
[[nodiscard]] std::string claude_code_command(std::string_view program);

// The panel status, compact JSON in its declared key order.
[[nodiscard]] core::OrderedJson build_ai_apps_status(AiAppsRegistry& registry);
[[nodiscard]] core::OrderedJson ai_apps_log_json(AiAppsStore& store);

}  // namespace talvick::mcp_server
