// The MCP port: the tools of configured MCP servers, a tool call's result, and the MCP service
// that the MCP client implements.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/asio.h"
#include "core/result.h"
#include "core/sqlite.h"
#include "pipelines/engine/port_basics.h"

namespace talvick::pipelines::engine {

// One tool of a configured MCP server, as its saved tool list has it.
struct ToolInfo {
  std::string name;
  std::string description;
  Json input_schema;
  // The saved tool's content hash (a step runs only the version the user reviewed) and the
  // server's own hints, none when it gave none.
  std::string hash;
  std::optional<bool> read_only;
  std::optional<bool> destructive;
  friend bool operator==(const ToolInfo&, const ToolInfo&) = default;
};
// A configured MCP server with its saved tools.
struct McpServerTools {
  std::string id;
  std::vector<ToolInfo> tools;
};
// A failed tool call: the message, and whether another try may help.
struct McpFailure {
  std::string message;
  bool retryable = false;
  bool may_have_arrived = false;  // the call went out before the failure
};
using McpResult = std::expected<Json, McpFailure>;

class McpService {
 public:
  virtual ~McpService() = default;
  // The configured servers with their saved tool lists, read on the store's connection.
  [[nodiscard]] virtual core::Result<std::vector<McpServerTools>> read_servers(
      core::Database& db) = 0;
  [[nodiscard]] virtual core::asio::awaitable<McpResult> call_tool(std::string server_id,
                                                                   std::string tool,
                                                                   Json arguments) = 0;
};

}  // namespace talvick::pipelines::engine
