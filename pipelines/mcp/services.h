// The MCP client as the application holds it: the manager started with the pipelines, and what
// the window's server commands do (list with live state, add with secrets in the keychain,
// approve, remove, set one secret).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "pipelines/engine/pipelines_state.h"
#include "pipelines/mcp/manager.h"
#include "pipelines/mcp/paste.h"

namespace talvick::pipelines::mcp {

// The shared state the window's MCP commands find by type.
struct McpClient {
  std::shared_ptr<McpManager> manager;
};

// Makes the manager on the pipelines store, hands it to the engine's host for `mcp.tool` steps
// and starts the idle close. `changed` tells the windows ("pipelines_mcp"). None without a store.
[[nodiscard]] std::shared_ptr<McpClient> start_mcp_client(core::Runtime& runtime,
                                                          engine::Pipelines& pipelines,
                                                          std::shared_ptr<platform::SecretStore> keychain,
                                                          std::function<void()> changed);

// Every server with its review data and live state, as the window lists them.
asio::awaitable<core::Result<core::OrderedJson>> load_mcp_servers(McpManager& manager);
asio::awaitable<core::Result<core::OrderedJson>> add_mcp_server(McpManager& manager, std::string name,
                                                                ServerTransport transport,
                                                                std::optional<std::string> token,
                                                                std::uint64_t now_ms);
asio::awaitable<core::Status> approve_mcp_server(McpManager& manager, std::string id,
                                                 std::string run_hash, std::uint64_t now_ms);
asio::awaitable<core::Status> remove_mcp_server(McpManager& manager, std::string id);
core::Status set_mcp_secret(McpManager& manager, const std::string& id, const std::string& name,
                            const std::string& value);

// The tools the planner may offer: those of the servers the user approved as they are now, in
// stored order, each server's tools in their saved order. None when the store can't be read.
struct OfferedTool {
  std::string server;
  std::string server_name;
  ToolInfo tool;
};
[[nodiscard]] std::vector<OfferedTool> approved_server_tools(store::SharedStore& store);
// The approved servers (id → name), for the answers of a draft.
[[nodiscard]] std::map<std::string, std::string> approved_servers(store::SharedStore& store);

// The first problem of a pipeline's `mcp.tool` steps against the saved tools, none when fine.
[[nodiscard]] std::vector<std::string> mcp_step_problems(store::SharedStore& store,
                                                         const std::vector<store::Node>& nodes);

}  // namespace talvick::pipelines::mcp
