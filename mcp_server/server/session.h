// The MCP server role on one connection: newline-delimited JSON-RPC 2.0, one task per request
// (so a call that waits for the user holds up neither "ping" nor other calls), answers written
// one whole line at a time in the order they finish.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/asio.h"
#include "core/json.h"
#include "mcp_server/registry.h"
#include "platform/channel.h"

namespace talvick::mcp_server::server {

namespace asio = core::asio;

inline constexpr std::size_t kMaxMessageBytes = 4 * 1024 * 1024;

// The protocol version the initialize answer gives for the client's requested one.
[[nodiscard]] std::string answered_protocol_version(const core::Json& requested);

// The client name for the gate: clientInfo's title when present, else its name, on one line of
// at most 60 characters; "An unnamed AI app" without a usable one.
[[nodiscard]] std::string client_name(const core::Json* client_info);

// What one connection's server answers; `launcher` is the checked program that started the
// bridge. Public for tests: answers one request (none for a request the server leaves unanswered).
struct McpServerHandler {
  std::string launcher;
  std::shared_ptr<McpServerContext> context;
  // Pinned by "initialize": later per-request metadata does not change who the app is.
  std::optional<core::Json> client_info;
};

// The connection moved onto `executor` (its I/O then waits on that executor's own reactor); none,
// and the connection closed, when the move fails.
[[nodiscard]] std::optional<platform::ChannelStream> move_stream_to(platform::ChannelStream& stream,
                                                                    asio::any_io_executor executor);

// Serves until the peer closes, a line breaks the limits (4 MiB, nesting 128), or `stop` is set.
// `buffered` holds bytes already read after the handshake line. Requests still running when the
// connection ends are dropped.
asio::awaitable<void> serve_mcp_session(platform::ChannelStream stream, std::string buffered,
                                        McpServerHandler handler,
                                        std::optional<platform::StopSubscription> stop);

}  // namespace talvick::mcp_server::server
