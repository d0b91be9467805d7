// The window's commands for the user's MCP servers: list, paste, preview, add, approve, set a
// secret, remove, list tools, disconnect, the log, and a remote server's sign-in.
#pragma once

#include "app/dispatch.h"

namespace talvick::app {

[[nodiscard]] core::asio::awaitable<Answer> pipelines_mcp_servers(Invocation& in);
[[nodiscard]] Answer pipelines_mcp_parse(Invocation& in);
[[nodiscard]] Answer pipelines_mcp_preview(Invocation& in);
[[nodiscard]] core::asio::awaitable<Answer> pipelines_mcp_add(Invocation& in);
[[nodiscard]] core::asio::awaitable<Answer> pipelines_mcp_approve(Invocation& in);
[[nodiscard]] Answer pipelines_mcp_set_secret(Invocation& in);
[[nodiscard]] core::asio::awaitable<Answer> pipelines_mcp_remove(Invocation& in);
[[nodiscard]] core::asio::awaitable<Answer> pipelines_mcp_tools(Invocation& in);
[[nodiscard]] core::asio::awaitable<Answer> pipelines_mcp_disconnect(Invocation& in);
[[nodiscard]] Answer pipelines_mcp_log(Invocation& in);
[[nodiscard]] core::asio::awaitable<Answer> pipelines_mcp_sign_in(Invocation& in);
[[nodiscard]] Answer pipelines_mcp_cancel_sign_in(Invocation& in);

}  // namespace talvick::app
