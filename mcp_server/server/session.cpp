#include "mcp_server/server/session.h"

#include <unistd.h>

#include <deque>
#include <map>
#include <vector>

#include "core/text.h"
#include "mcp_server/server/catalogue.h"
#include "mcp_server/server/dispatch.h"
#include "pipelines/mcp/jsonrpc.h"

namespace talvick::mcp_server::server {

using namespace boost::asio::experimental::awaitable_operators;

using core::Json;
namespace rpc = pipelines::mcp;

namespace {

constexpr std::string_view kServerVersion = "2026-07-28";
constexpr std::string_view kOlderVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

Json initialize_result(const Json& params) {
  Json requested = params.is_object() && params.contains("protocolVersion") ? params["protocolVersion"] : Json();
  return Json::object({{"protocolVersion", answered_protocol_version(requested)},
                       {"capabilities", {{"prompts", Json::object()}, {"tools", Json::object()}}},
                       {"serverInfo", {{"name", "Talvick"}, {"version", "0.1.1"}}},
                       {"instructions", kInstructions}});
}

rpc::RpcError rpc_error(std::int64_t code, std::string message) { return {code, std::move(message), std::nullopt}; }

// One connection: its socket, the queue of answers waiting to be written, and a timer that is
// cancelled when the connection ends so that running requests are dropped with it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(platform::ChannelStream stream, McpServerHandler handler)
      : stream_(std::move(stream)), handler_(std::move(handler)), wake_(stream_.get_executor()) {
    wake_.expires_at(asio::steady_timer::time_point::max());
  }

  asio::awaitable<void> run(std::string buffered, std::optional<platform::StopSubscription> stop) {
    auto self = shared_from_this();
    // Writes are tried at once (send_text): one that would wait is left to the writer.
    boost::system::error_code ec;
    stream_.non_blocking(true, ec);
    asio::co_spawn(stream_.get_executor(), writer(self), asio::detached);
    // The stop signal is watched once for the whole connection, not on every read.
    if (stop) {
      auto reading = read_all(std::move(buffered));
      auto stopping = platform::wait_watch_changed(*stop);
      co_await (std::move(reading) || std::move(stopping));
    } else {
      co_await read_all(std::move(buffered));
    }
    close();
  }

 private:
  asio::awaitable<void> read_all(std::string buffered) {
    rpc::LineFramer framer(kMaxMessageBytes);
    framer.feed(buffered);
    std::string chunk(8192, '\0');
    for (;;) {
      // Every whole line first, then more bytes.
      for (;;) {
        auto line = framer.next();
        if (!line) co_return;  // overlong: the peer can't be followed any more
        if (!*line) break;
        handle_line(**line);
      }
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      framer.feed(std::string_view(chunk.data(), n));
    }
  }

  void close() {
    if (closing_) return;
    closing_ = true;
    // Requests still running are dropped with the connection.
    for (auto& [id, running] : running_) running->drop();
    wake_.cancel();
    boost::system::error_code ec;
    stream_.shutdown(asio::socket_base::shutdown_both, ec);
    stream_.close(ec);
  }

  void send(const rpc::Message& message) { send_text(rpc::message_text(message)); }

  void send_text(std::string line) {
    if (closing_) return;
    line += '\n';
    // Nothing queued or being written: the answer goes out now, from this handler, rather than
    // after waking the writer. What the socket doesn't take at once is left to the writer.
    if (out_.empty() && !writing_) {
      boost::system::error_code ec;
      const std::size_t n = stream_.write_some(asio::buffer(line), ec);
      if (!ec && n == line.size()) return;
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        close();
        return;
      }
      if (!ec) line.erase(0, n);
    }
    out_.push_back(std::move(line));
    wake_.cancel_one();
  }

  static asio::awaitable<void> writer(std::shared_ptr<Session> self) {
    while (!self->closing_) {
      if (self->out_.empty()) {
        self->wake_.expires_at(asio::steady_timer::time_point::max());
        co_await self->wake_.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      std::string line = std::move(self->out_.front());
      self->out_.pop_front();
      self->writing_ = true;
      auto [ec, n] = co_await asio::async_write(self->stream_, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
      self->writing_ = false;
      (void)n;
      if (ec) {
        self->close();
        break;
      }
    }
  }

  // One request being answered; dropping it cancels the task where it waits (for the user, the
  // pairing question, a sample), and what it comes to anyway is not sent.
  struct Running {
    asio::cancellation_signal signal;
    bool dropped = false;
    void drop() {
      if (dropped) return;
      dropped = true;
      signal.emit(asio::cancellation_type::terminal);
    }
  };
  using RunningMap = std::multimap<std::string, std::shared_ptr<Running>>;

  // The answers of one batch, sent together as one array once its last request is done.
  struct Batch {
    std::vector<std::string> answers;
    std::size_t open = 1;  // the elements being read count as one until they are all read
  };

  void handle_line(std::string_view line) {
    if (core::trim(line).empty()) return;
    auto value = rpc::parse_message_json(line);
    if (!value) {
      send(rpc::Response{Json(), rpc_error(rpc::kParseError, "Parse error")});
      return;
    }
    if (!value->is_array()) {
      handle_value(std::move(*value), nullptr);
      return;
    }
    // Batches belong to the one protocol version that had them; "initialize" is never batched,
    // so before it there is no version that allows one.
    if (!allows_batches(protocol_)) {
      send(rpc::Response{Json(), rpc_error(rpc::kInvalidRequest,
                                           "Invalid Request: batches aren't part of this protocol version.")});
      return;
    }
    if (value->empty()) {
      send(rpc::Response{Json(), rpc_error(rpc::kInvalidRequest, "Invalid Request: the batch is empty.")});
      return;
    }
    auto batch = std::make_shared<Batch>();
    for (auto& element : *value) handle_value(std::move(element), batch);
    batch_done(batch);
  }

  static bool allows_batches(std::string_view version) { return version == "2025-03-26"; }

  void reply(const std::shared_ptr<Batch>& batch, const rpc::Response& response) {
    if (batch) batch->answers.push_back(rpc::message_text(response));
    else send(response);
  }

  void batch_done(const std::shared_ptr<Batch>& batch) {
    if (--batch->open > 0 || batch->answers.empty()) return;
    std::string line = "[";
    for (std::size_t i = 0; i < batch->answers.size(); ++i) {
      if (i > 0) line += ',';
      line += batch->answers[i];
    }
    line += ']';
    send_text(std::move(line));
  }

  void handle_value(Json value, const std::shared_ptr<Batch>& batch) {
    // An id that can be told is echoed in the error; any other (an object, a fraction) is null.
    Json id;
    if (value.is_object())
      if (auto it = value.find("id"); it != value.end() && (it->is_string() || it->is_number_integer())) id = *it;
    auto message = rpc::message_from_json(std::move(value));
    if (!message) {
      reply(batch, rpc::Response{std::move(id), rpc_error(rpc::kInvalidRequest, "Invalid Request")});
      return;
    }
    if (auto* request = std::get_if<rpc::Request>(&*message)) {
      if (request->method == "initialize") {
        if (batch) {
          reply(batch, rpc::Response{request->id,
                                     rpc_error(rpc::kInvalidRequest, "Invalid Request: initialize can't be batched.")});
          return;
        }
        // Answered in line, so every later request sees the pinned client.
        const Json params = request->params.value_or(Json::object());
        if (!handler_.client_info && params.is_object() && params.contains("clientInfo"))
          handler_.client_info = params["clientInfo"];
        Json result = initialize_result(params);
        protocol_ = result["protocolVersion"].get<std::string>();
        send(rpc::Response{request->id, std::move(result)});
        return;
      }
      auto running = std::make_shared<Running>();
      auto entry = running_.emplace(request->id.dump(), running);
      if (batch) ++batch->open;
      auto self = shared_from_this();
      asio::co_spawn(stream_.get_executor(), answer_task(self, std::move(*request)),
                     asio::bind_cancellation_slot(
                         running->signal.slot(),
                         [self, entry, running, batch](std::exception_ptr, std::optional<rpc::Response> response) {
                           self->running_.erase(entry);
                           // A dropped request is owed no answer, whatever it came to.
                           if (response && !running->dropped) self->reply(batch, *response);
                           if (batch) self->batch_done(batch);
                         }));
      return;
    }
    if (auto* notice = std::get_if<rpc::Notification>(&*message)) {
      if (notice->method == "notifications/cancelled") cancel(*notice);
    }
    // Other notifications and answers to nothing the server asked are let go.
  }

  // The AI app no longer wants a request's answer (its user stopped it, or its own time ran out):
  // the request is dropped where it waits, as when the connection ends, and nothing it asked for
  // runs afterwards. Its question leaves the panel at once.
  void cancel(const rpc::Notification& notice) {
    if (!notice.params || !notice.params->is_object()) return;
    auto it = notice.params->find("requestId");
    if (it == notice.params->end()) return;
    auto [from, to] = running_.equal_range(it->dump());
    for (auto at = from; at != to; ++at) at->second->drop();
  }

  static asio::awaitable<std::optional<rpc::Response>> answer_task(std::shared_ptr<Session> self,
                                                                   rpc::Request request) {
    co_return co_await self->answer(request);
  }

  asio::awaitable<std::optional<rpc::Response>> answer(const rpc::Request& request) {
    const std::string& m = request.method;
    const Json params = request.params.value_or(Json::object());
    if (m == "ping") co_return rpc::Response{request.id, Json::object()};
    if (m == "tools/list") co_return rpc::Response{request.id, tools_list_result()};
    if (m == "prompts/list") co_return rpc::Response{request.id, prompts_list_result()};
    if (m == "prompts/get") {
      std::string name = params.is_object() && params.contains("name") && params["name"].is_string()
                             ? params["name"].get<std::string>()
                             : std::string();
      const Json* args = params.is_object() && params.contains("arguments") ? &params["arguments"] : nullptr;
      auto result = prompt_get_result(name, args);
      if (!result) co_return rpc::Response{request.id, rpc_error(rpc::kInvalidParams, "No such prompt.")};
      co_return rpc::Response{request.id, std::move(*result)};
    }
    if (m == "resources/list") co_return rpc::Response{request.id, Json::object({{"resources", Json::array()}})};
    if (m == "resources/templates/list")
      co_return rpc::Response{request.id, Json::object({{"resourceTemplates", Json::array()}})};
    if (m == "tools/call") {
      if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
        co_return rpc::Response{request.id, rpc_error(rpc::kInvalidParams, "Invalid params")};
      CallContext call;
      call.tool = params["name"].get<std::string>();
      if (params.contains("arguments") && params["arguments"].is_object()) call.arguments = params["arguments"];
      call.client = client_name(handler_.client_info ? &*handler_.client_info : nullptr);
      call.launcher = handler_.launcher;
      call.server = handler_.context;
      auto dispatched = mcp_tools_dispatch(std::move(call));
      auto result = co_await std::move(dispatched);
      co_return rpc::Response{request.id, result.to_json()};
    }
    co_return rpc::Response{request.id, rpc_error(rpc::kMethodNotFound, "Method not found")};
  }

  platform::ChannelStream stream_;
  McpServerHandler handler_;
  asio::steady_timer wake_;
  std::deque<std::string> out_;
  // The requests being answered, by their id's JSON text.
  RunningMap running_;
  // The protocol version "initialize" answered; none before it.
  std::string protocol_;
  bool closing_ = false;
  bool writing_ = false;  // the writer has a write under way
};

}  // namespace

std::string answered_protocol_version(const Json& requested) {
  if (requested.is_string()) {
    const auto& v = requested.get_ref<const std::string&>();
    for (auto known : kOlderVersions)
      if (v == known) return v;
  }
  // The server declares the newest version; the answer is the newest older one it knows.
  (void)kServerVersion;
  return "2025-11-25";
}

std::string client_name(const Json* client_info) {
  std::string chosen;
  if (client_info && client_info->is_object()) {
    if (auto t = client_info->find("title"); t != client_info->end() && t->is_string())
      chosen = one_line_text(t->get<std::string>(), 60);
    else if (auto n = client_info->find("name"); n != client_info->end() && n->is_string())
      chosen = one_line_text(n->get<std::string>(), 60);
  }
  return chosen.empty() ? std::string("An unnamed AI app") : chosen;
}

std::optional<platform::ChannelStream> move_stream_to(platform::ChannelStream& stream,
                                                      asio::any_io_executor executor) {
  boost::system::error_code ec;
  const auto native = stream.release(ec);
  if (ec) return std::nullopt;
  platform::ChannelStream moved(std::move(executor));
  moved.assign(asio::local::stream_protocol(), native, ec);
  if (ec) {
    ::close(native);
    return std::nullopt;
  }
  return moved;
}

asio::awaitable<void> serve_mcp_session(platform::ChannelStream stream, std::string buffered,
                                        McpServerHandler handler,
                                        std::optional<platform::StopSubscription> stop) {
  // Everything of one connection runs on one strand: the answer queue needs no lock.
  auto strand = asio::make_strand(stream.get_executor());
  auto on_strand = move_stream_to(stream, strand);
  if (!on_strand) co_return;
  auto session = std::make_shared<Session>(std::move(*on_strand), std::move(handler));
  auto running = session->run(std::move(buffered), std::move(stop));
  co_await asio::co_spawn(strand, std::move(running), asio::use_awaitable);
}

}  // namespace talvick::mcp_server::server
