// The client side of the MCP handshake over a connection.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "core/asio.h"
#include "core/result.h"
#include "pipelines/mcp/connection.h"

namespace talvick::pipelines::mcp {

// The version offered through "server/discover", the one offered by the classic "initialize" of
// a server that doesn't discover, and the older ones accepted when it answers with one.
inline constexpr std::string_view kDiscoverVersion = "2026-07-28";
inline constexpr std::string_view kProtocolVersion = "2025-11-25";
inline constexpr std::array<std::string_view, 4> kSupportedProtocolVersions = {
    "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
// How long the discovery request may take before the classic handshake is tried.
inline constexpr std::chrono::milliseconds kDiscoverLimit{10'000};

struct ClientIdentity {
  std::string name;
  std::string version;
};

struct ServerHello {
  std::string protocol_version;  // the version both sides now speak
  Json server_info;              // "serverInfo" as given (null when absent)
  Json capabilities;             // "capabilities" as given (an empty object when absent)
  Json result;                   // the whole answer
  bool discovered = false;       // "server/discover" answered (no "initialize" was sent)
};

// "initialize" with our identity and no capabilities, then "notifications/initialized". The
// server may answer an older version that we also speak; any other version fails the handshake
// ("The server speaks MCP {version}, which this client doesn't."), as does an answer that isn't
// an initialize result.
asio::awaitable<core::Result<ServerHello>> initialize(Connection& connection,
                                                      const ClientIdentity& client,
                                                      std::chrono::milliseconds limit);

// The whole handshake: "server/discover" offering kDiscoverVersion, answered within
// min(kDiscoverLimit, limit); when the server refuses it (any error answer, or an answer for
// another version) or stays silent, the classic initialize() in the time left. When both fail:
// "discover and legacy initialize both failed: {the initialize failure}".
asio::awaitable<core::Result<ServerHello>> handshake(Connection& connection,
                                                     const ClientIdentity& client,
                                                     std::chrono::milliseconds limit,
                                                     std::chrono::milliseconds discover_limit = kDiscoverLimit);

}  // namespace talvick::pipelines::mcp
