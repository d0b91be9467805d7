// How JSON-RPC messages travel to one peer. A connection drives its transport from one strand:
// one writer, one reader, so a transport needs no locking of its own. The stdio transport carries
// one message per line over a child's pipes; a Streamable HTTP transport fits the same shape (each
// send a POST, each answer or server event a received message).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/asio.h"
#include "core/result.h"
#include "pipelines/mcp/http_clients.h"
#include "pipelines/mcp/jsonrpc.h"
#include "platform/child_process.h"

namespace talvick::pipelines::mcp {

namespace asio = core::asio;

// A request that failed on the transport's side: no answer will come for it. Kind Unavailable
// when it never reached the peer, so that sending it again is safe.
using RequestFailure = std::function<void(std::int64_t id, core::Error error)>;

// The error a Streamable HTTP transport answers for a request the server refused with HTTP 401,
// as the caller's call reads it.
inline constexpr std::string_view kUnauthorizedAnswer = "Mcp error: -32001: HTTP 401 Unauthorized";

class Transport {
 public:
  virtual ~Transport() = default;
  // Where the transport reports a request it couldn't carry (set once, before the first send;
  // called on any thread). A transport whose failures all end the link needs none.
  virtual void set_request_failure(RequestFailure) {}
  // Sends the text of one message.
  virtual asio::awaitable<core::Status> send(std::string text) = 0;
  // The text of the next message; a failure, for good, once the peer closed or broke the link.
  virtual asio::awaitable<core::Result<std::string>> receive() = 0;
  // Ends the link; a receive under way ends with a failure. Idempotent.
  virtual asio::awaitable<void> close() = 0;
};

// The standard error of a local server, one line at a time (without "\n" or "\r\n"), until it ends.
using StderrLines = std::function<void(std::string line)>;

// A local server over its standard input (to it) and output (from it). Standard error goes to
// `on_stderr` line by line, or is read and dropped when none is given, so that a chatty server
// never blocks on a full pipe. Closing closes the pipes, sends SIGTERM to the child's group and
// SIGKILL after `grace`, and reaps it.
[[nodiscard]] std::unique_ptr<Transport> stdio_transport(
    asio::any_io_executor executor, std::unique_ptr<platform::ChildProcess> child,
    StderrLines on_stderr = {}, std::chrono::milliseconds grace = platform::kChildGrace);

// A remote server over Streamable HTTP at `url`: every request carries `headers` (a credential),
// and after the handshake the session id and the protocol version the server named. Answers come
// as JSON or as server-sent events; a request refused with an HTTP status is answered to its
// caller as an error naming the status. Closing cancels what is under way and ends the session.
[[nodiscard]] std::unique_ptr<Transport> streamable_http_transport(asio::any_io_executor executor,
                                                                   McpHttp http, std::string url,
                                                                   core::HttpHeaders headers = {});

}  // namespace talvick::pipelines::mcp
