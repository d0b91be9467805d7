// The application's door for AI apps: while "Let AI apps use Talvick" is on, one task owns the
// per-user "mcp" channel and serves at most eight bridges at once. Each connection must be a
// `talvick --mcp` bridge of this user (the kernel's word: SO_PEERCRED and the peer's program
// file), opens with its Hello line, and is then served MCP.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/asio.h"
#include "core/result.h"
#include "core/runtime.h"
#include "mcp_server/bridge/launcher.h"
#include "mcp_server/registry.h"
#include "platform/channel.h"

namespace talvick::mcp_server::listener {

namespace asio = core::asio;

inline constexpr std::size_t kHelloBytes = 4096;
inline constexpr std::size_t kMaxConnections = 8;

struct Hello {
  std::uint32_t version = 0;
  std::string launcher;
};

// The object form (members in any order, others ignored, each of the two exactly once) or the
// array form [version, launcher]; white space around the value only.
[[nodiscard]] core::Result<Hello> parse_hello(std::string_view line);

// Who the peer of a connection is, as the kernel says: the launcher found from its ancestors,
// or a failure when it is not this program's "--mcp" bridge.
using PeerCheck = std::function<core::Result<std::string>(int socket_fd)>;

// The real check: the peer's /proc/<pid>/exe is `bridge_program` and its arguments are exactly
// "--mcp"; the launcher is found from the peer's ancestors.
[[nodiscard]] PeerCheck bridge_peer_check(std::filesystem::path bridge_program, bridge::ProcessLookup lookup);

struct ListenerOptions {
  PeerCheck peer_check;  // none: the real check against this program
  std::chrono::milliseconds hello_within{5000};
  std::chrono::milliseconds claim_for{10'000};
  std::chrono::milliseconds claim_every{250};
  std::chrono::milliseconds accept_pause{200};
};

// One connection: the Hello within its time and size, then MCP until the peer leaves or `stop`.
asio::awaitable<void> serve_mcp_connection(platform::ChannelStream pipe, std::shared_ptr<McpServerContext> context,
                                           std::optional<platform::StopSubscription> stop,
                                           const ListenerOptions& options);

// Brings the listener in line with the switch: starts it when on and not running; when off,
// stops it, declines every waiting question and withdraws the waiting suggestions. Quick; never
// waits for the listener task. `quit` is the application's exit signal, when there is one.
void set_mcp_listener_running(AiAppsRegistry& registry, core::Runtime& runtime,
                              std::optional<platform::StopSubscription> quit,
                              std::shared_ptr<const ListenerOptions> options = nullptr);

}  // namespace talvick::mcp_server::listener
