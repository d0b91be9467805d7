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

// The version offered first, and the older ones accepted when the server answers with one.
inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr std::array<std::string_view, 3> kSupportedProtocolVersions = {
    "2025-06-18", "2025-03-26", "2024-11-05"};

struct ClientIdentity {
  std::string name;
  std::string version;
};

struct ServerHello {
  std::string protocol_version;  // the version both sides now speak
  Json server_info;              // "serverInfo" as given (null when absent)
  Json capabilities;             // "capabilities" as given (an empty object when absent)
  Json result;                   // the whole answer
};

// "initialize" with our identity and no capabilities, then "notifications/initialized". The
// server may answer an older version that we also speak; any other version fails the handshake
// ("The server speaks MCP {version}, which this client doesn't."), as does an answer that isn't
// an initialize result.
asio::awaitable<core::Result<ServerHello>> initialize(Connection& connection,
                                                      const ClientIdentity& client,
                                                      std::chrono::milliseconds limit);

}  // namespace talvick::pipelines::mcp
