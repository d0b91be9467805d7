/*
 * Opens an MCP session over a running Connection and reports what the server said about itself.
 * handshake() is the usual way in: it tries discovery first, and falls back to initialize() when
 * that yields no usable answer and the link is still open. Both paths end in a ServerHello whose
 * fields are copied out of the answer before the answer itself is moved into it. Failures come
 * back as error results, and one time budget is shared by the two requests.
 */
#include "pipelines/mcp/client.h"

#include <algorithm>

namespace talvick::pipelines::mcp {

// The connection and client are held by reference across suspensions, so both must outlive the
// awaited coroutine. The limit covers only the wait for the answer; the closing notification has
// no timer and may wait for room in the outbox.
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
  // Must come before the value() calls below, which throw on JSON that isn't an object.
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
  // Success here means the message was queued, not that the server has read it.
  auto sent = co_await connection.notify(std::move(initialized), std::nullopt);
  if (!sent) co_return std::unexpected(sent.error());
  co_return hello;
}

namespace {

// The pointer refers into result, so it's good only until result is moved or changed. Null means
// "_meta" is absent, isn't an object or lacks the key.
const Json* meta_member(const Json& result, const char* key) {
  auto meta = result.find("_meta");
  if (meta == result.end() || !meta->is_object()) return nullptr;
  auto it = meta->find(key);
  return it == meta->end() ? nullptr : &*it;
}

}  // namespace

asio::awaitable<core::Result<ServerHello>> handshake(Connection& connection,
                                                     const ClientIdentity& client,
                                                     std::chrono::milliseconds limit,
                                                     std::chrono::milliseconds discover_limit) {
  const auto started = std::chrono::steady_clock::now();
  Json params{{"_meta",
               {{"io.modelcontextprotocol/protocolVersion", std::string(kDiscoverVersion)},
                {"io.modelcontextprotocol/clientInfo",
                 {{"name", client.name}, {"version", client.version}}},
                {"io.modelcontextprotocol/clientCapabilities", Json::object()}}}};
  std::string method = "server/discover";
  // With limit 30 s and discover_limit 10 s, a silent server leaves about 20 s for initialize();
  // with limit 5 s discovery may use it all.
  auto answer = co_await connection.call(std::move(method), std::move(params),
                                         std::min(discover_limit, limit));
  // A discovery error isn't returned: it only leads on to the fallback.
  if (answer && answer->is_object()) {
    std::string version;
    // A top-level string wins even when it names another version; "_meta" is read only without
    // one.
    if (auto v = answer->find("protocolVersion"); v != answer->end() && v->is_string())
      version = v->get<std::string>();
    else if (auto* m = meta_member(*answer, "io.modelcontextprotocol/protocolVersion");
             m && m->is_string())
      version = m->get<std::string>();
    if (version == kDiscoverVersion) {
      ServerHello hello;
      hello.protocol_version = version;
      hello.discovered = true;
      if (auto info = answer->find("serverInfo"); info != answer->end())
        hello.server_info = *info;
      else if (auto* m = meta_member(*answer, "io.modelcontextprotocol/serverInfo"))
        hello.server_info = *m;
      // Unlike the server info, capabilities of a wrong type are passed over, so the field always
      // ends up an object.
      if (auto caps = answer->find("capabilities"); caps != answer->end() && caps->is_object())
        hello.capabilities = *caps;
      else if (auto* m = meta_member(*answer, "io.modelcontextprotocol/serverCapabilities");
               m && m->is_object())
        hello.capabilities = *m;
      else
        hello.capabilities = Json::object();
      hello.result = std::move(*answer);
      co_return hello;
    }
  }
  if (connection.closed())
    co_return core::fail(core::Error(core::ErrorKind::Network,
                                     "discover and legacy initialize both failed: Transport closed")
                             .with_retryable(true));
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  // Never zero or negative: 5000 ms allowed and 5003 spent gives 1 ms.
  auto left = limit > spent ? limit - spent : std::chrono::milliseconds(1);
  auto hello = co_await initialize(connection, client, left);
  if (!hello) {
    // Works on a copy of the error, so its kind and retryable mark survive the new message.
    auto e = hello.error();
    e.message = "discover and legacy initialize both failed: " + e.message;
    co_return std::unexpected(std::move(e));
  }
  co_return hello;
}

}  // namespace talvick::pipelines::mcp
