#include "mcp_server/server/session.h"

#include <deque>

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
      : stream_(std::move(stream)), handler_(std::move(handler)), wake_(stream_.get_executor()),
        closed_(stream_.get_executor()) {
    wake_.expires_at(asio::steady_timer::time_point::max());
    closed_.expires_at(asio::steady_timer::time_point::max());
  }

  asio::awaitable<void> run(std::string buffered, std::optional<platform::StopSubscription> stop) {
    auto self = shared_from_this();
    rpc::LineFramer framer(kMaxMessageBytes);
    framer.feed(buffered);
    asio::co_spawn(stream_.get_executor(), writer(self), asio::detached);
    std::string chunk(8192, '\0');
    bool open = true;
    while (open) {
      // Every whole line first, then more bytes.
      for (;;) {
        auto line = framer.next();
        if (!line) {
          open = false;  // overlong: the peer can't be followed any more
          break;
        }
        if (!*line) break;
        handle_line(**line);
      }
      if (!open) break;
      std::optional<std::size_t> got;
      if (stop) {
        auto reading = stream_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        auto stopping = platform::wait_watch_changed(*stop);
        auto r = co_await (std::move(reading) || std::move(stopping));
        if (r.index() == 0 && !std::get<0>(std::get<0>(r))) got = std::get<1>(std::get<0>(r));
      } else {
        auto [ec, n] = co_await stream_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (!ec) got = n;
      }
      if (!got) break;
      framer.feed(std::string_view(chunk.data(), *got));
    }
    close();
  }

 private:
  void close() {
    if (closing_) return;
    closing_ = true;
    closed_.cancel();
    wake_.cancel();
    boost::system::error_code ec;
    stream_.shutdown(asio::socket_base::shutdown_both, ec);
    stream_.close(ec);
  }

  void send(const rpc::Message& message) {
    if (closing_) return;
    out_.push_back(rpc::message_text(message) + "\n");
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
      auto [ec, n] = co_await asio::async_write(self->stream_, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) {
        self->close();
        break;
      }
    }
  }

  void handle_line(std::string_view line) {
    if (core::trim(line).empty()) return;
    auto message = rpc::parse_message(line);
    if (!message) {
      send(rpc::Response{Json(), rpc_error(rpc::kParseError, "Parse error")});
      return;
    }
    if (auto* request = std::get_if<rpc::Request>(&*message)) {
      if (request->method == "initialize") {
        // Answered in line, so every later request sees the pinned client.
        const Json params = request->params.value_or(Json::object());
        if (!handler_.client_info && params.is_object() && params.contains("clientInfo"))
          handler_.client_info = params["clientInfo"];
        send(rpc::Response{request->id, initialize_result(params)});
        return;
      }
      auto self = shared_from_this();
      asio::co_spawn(stream_.get_executor(), request_task(self, std::move(*request)),
                     [](std::exception_ptr) {});
    }
    // Notifications and answers to nothing the server asked are let go.
  }

  static asio::awaitable<void> request_task(std::shared_ptr<Session> self, rpc::Request request) {
    auto handled = self->answer(request);
    auto ended = self->closed_.async_wait(asio::as_tuple(asio::use_awaitable));
    auto r = co_await (std::move(handled) || std::move(ended));
    if (r.index() == 0 && std::get<0>(r)) self->send(std::move(*std::get<0>(r)));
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
  asio::steady_timer closed_;
  std::deque<std::string> out_;
  bool closing_ = false;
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

asio::awaitable<void> serve_mcp_session(platform::ChannelStream stream, std::string buffered,
                                        McpServerHandler handler,
                                        std::optional<platform::StopSubscription> stop) {
  // Everything of one connection runs on one strand: the answer queue needs no lock.
  auto strand = asio::make_strand(stream.get_executor());
  platform::ChannelStream on_strand(strand);
  boost::system::error_code ec;
  auto native = stream.release(ec);
  if (ec) co_return;
  on_strand.assign(asio::local::stream_protocol(), native, ec);
  if (ec) co_return;
  auto session = std::make_shared<Session>(std::move(on_strand), std::move(handler));
  auto running = session->run(std::move(buffered), std::move(stop));
  co_await asio::co_spawn(strand, std::move(running), asio::use_awaitable);
}

}  // namespace talvick::mcp_server::server
