#include "pipelines/mcp/client.h"

#include <algorithm>

namespace talvick::pipelines::mcp {

asio::awaitable<core::Result<ServerHello>> initialize(Connection& connection,
                                                      const ClientIdentity& client,
                                                      std::chrono::milliseconds limit) {
  Json params{{"protocolVersion", std::string(kProtocolVersion)},
              {"capabilities", Json::object()},
              {"clientInfo", {{"name", client.name}, {"version", client.version}}}};
  // Named first: g++ 12 destroys some temporaries of a co_await expression twice.
  std::string method = "initialize";
  auto answer = co_await connection.call(std::move(method), std::move(params), limit);
  if (!answer) co_return std::unexpected(answer.error());
  if (!answer->is_object())
    co_return core::fail(core::ErrorKind::InvalidInput, "The initialize answer isn't an object.");
  auto version = answer->find("protocolVersion");
  if (version == answer->end() || !version->is_string())
    co_return core::fail(core::ErrorKind::InvalidInput,
                         "The initialize answer names no protocol version.");
  const std::string v = version->get<std::string>();
  if (std::find(kSupportedProtocolVersions.begin(), kSupportedProtocolVersions.end(), v) ==
      kSupportedProtocolVersions.end())
    co_return core::fail(core::ErrorKind::Unsupported,
                         "The server speaks MCP " + v + ", which this client doesn't.");
  ServerHello hello;
  hello.protocol_version = v;
  hello.server_info = answer->value("serverInfo", Json());
  hello.capabilities = answer->value("capabilities", Json::object());
  hello.result = std::move(*answer);
  std::string initialized = "notifications/initialized";
  auto sent = co_await connection.notify(std::move(initialized), std::nullopt);
  if (!sent) co_return std::unexpected(sent.error());
  co_return hello;
}

}  // namespace talvick::pipelines::mcp
