// One JSON-RPC connection to a peer: any number of callers send requests at the same time and
// each gets its own answer, matched by id; one writer puts messages on the transport in turn.
//
// Every call waits at most its time limit; a call that runs out of time is announced to the peer
// with "notifications/cancelled" and fails. When the peer closes or breaks the link, every waiting
// call fails at once with "Transport closed", or with what broke it when the transport says (a
// line over the cap). An answer that can't be read fails its own call at once, with the reason.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/asio.h"
#include "core/result.h"
#include "pipelines/mcp/jsonrpc.h"
#include "pipelines/mcp/transport.h"

#include <boost/asio/experimental/concurrent_channel.hpp>

namespace talvick::pipelines::mcp {

struct ConnectionHandlers {
  // Requests from the peer, answered on the reader's strand (so a handler must not block). Without
  // one, "ping" is answered with {} and anything else with
  // "Method not found".
  std::function<std::variant<Json, RpcError>(const Request&)> on_request;
  std::function<void(const Notification&)> on_notification;
};

// It lives until close() or the end of the link, whichever comes first, even with no caller
// holding it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Starts the reader and the writer on a strand of `executor`.
  static std::shared_ptr<Connection> start(asio::any_io_executor executor,
                                           std::unique_ptr<Transport> transport,
                                           ConnectionHandlers handlers = {});
  ~Connection();

  // Sends a request and waits for its answer, at most `limit`. The result member on success; on
  // failure an error answer as describe() words it (kind Other), "Transport closed" or what ended
  // the link (kind Network, retryable), the transport's failure of this one request (kind
  // Unavailable when it never reached the peer), an answer that can't be read (kind
  // InvalidInput), or the time-out (kind Timeout, retryable).
  asio::awaitable<core::Result<Json>> call(std::string method, std::optional<Json> params,
                                           std::chrono::milliseconds limit);

  // Sends a notification (it has no answer).
  asio::awaitable<core::Status> notify(std::string method, std::optional<Json> params);

  // True once the link is gone: the peer closed it, it broke, or close() ran.
  [[nodiscard]] bool closed() const { return closed_.load(); }

  // Ends the link, fails every waiting call and waits until the reader and the transport are done
  // (the child reaped); a second caller waits for the first one's close.
  asio::awaitable<void> close();

  Connection(asio::any_io_executor executor, std::unique_ptr<Transport> transport,
             ConnectionHandlers handlers);

 private:
  using Answer = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                             core::Result<Json>)>;
  using Outbox = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  asio::awaitable<void> close_on_strand();
  void handle(Message message);
  void post_message(const Message& message);
  void fail_all();
  // Ends one waiting call with `error`; nothing when none waits under the id.
  void fail_request(std::int64_t id, core::Error error);
  [[nodiscard]] core::Error end_error();

  asio::strand<asio::any_io_executor> strand_;
  std::unique_ptr<Transport> transport_;
  ConnectionHandlers handlers_;
  Outbox outbox_;
  Done reader_done_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> close_started_{false};
  std::atomic<bool> close_finished_{false};
  std::atomic<std::int64_t> next_id_{1};
  std::mutex pending_mutex_;
  std::map<std::int64_t, std::shared_ptr<Answer>> pending_;
  std::optional<core::Error> ended_by_;  // under pending_mutex_: what ended the link
};

}  // namespace talvick::pipelines::mcp
