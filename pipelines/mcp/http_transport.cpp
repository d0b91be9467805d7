// The Streamable HTTP client transport: each message is POSTed to the server's address; the
// answer is nothing (202), one JSON message or a batch, or a stream of server-sent events that
// carries the answer and anything the server sends before it. The session id the server hands
// out goes on every later request, and closing the transport ends the session with a DELETE.
#include <fmt/format.h>

#include <mutex>

#include "ai/cloud_stream.h"
#include "core/json.h"
#include "core/text.h"
#include "pipelines/mcp/http_clients.h"
#include "pipelines/mcp/transport.h"

#include <boost/asio/experimental/concurrent_channel.hpp>

namespace talvick::pipelines::mcp {

namespace {

using Inbox = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

constexpr std::size_t kInboxCapacity = 4096;
// A message in an answer body or one event's data: the same cap as a line of the stdio framing.
constexpr std::size_t kMessageCap = 16u << 20;
// A POST's stream lasts as long as the server works on the request; the call's own limit ends
// the wait for its answer sooner.
constexpr std::chrono::minutes kStreamLimit{15};
constexpr std::chrono::milliseconds kDeleteLimit{5'000};
// All that one POST's stream may carry, its events together.
constexpr std::size_t kStreamCap = 64u << 20;

core::Error transport_closed() {
  return core::Error(core::ErrorKind::Network, "Transport closed").with_retryable(true);
}

struct Shared {
  std::mutex mutex;
  std::string session_id;
  std::string protocol_version;
  RequestFailure failed;  // set before the first send
};

// Why one POST ended without its answer, as its caller hears it.
enum class Overrun { None, Answer, Event, Stream };

// The failure of a POST that got no usable answer. A request that never reached the server is
// safe to send again, and is marked so (kind Unavailable).
core::Error post_failure(const core::Error& error, Overrun overrun) {
  const auto cap_text = [](std::size_t bytes) { return fmt::format("{} MiB", bytes >> 20); };
  switch (overrun) {
    case Overrun::Answer:
      return core::Error(core::ErrorKind::InvalidInput,
                         "its answer was longer than " + cap_text(kMessageCap) + ", more than Talvick reads");
    case Overrun::Event:
      return core::Error(core::ErrorKind::InvalidInput,
                         "it sent an event longer than " + cap_text(kMessageCap) + ", more than Talvick reads");
    case Overrun::Stream:
      return core::Error(core::ErrorKind::InvalidInput,
                         "its answer went on past " + cap_text(kStreamCap) + ", more than Talvick reads for one request");
    case Overrun::None:
      break;
  }
  const std::string& m = error.message;
  if (m.starts_with("the answer is larger than")) return post_failure(error, Overrun::Stream);
  if (m.find("couldn't connect") != std::string::npos || m.find("couldn't resolve") != std::string::npos)
    return core::Error(core::ErrorKind::Unavailable,
                       "the server couldn't be reached, so the request was never sent; trying again is safe")
        .with_retryable(true);
  return core::Error(core::ErrorKind::Network, m).with_retryable(true);
}

// What one POST's callbacks collect; they run on a runtime thread, one after another.
struct Reply {
  bool event_stream = false;
  Overrun over = Overrun::None;
  std::uint64_t received = 0;  // body bytes so far
  std::string body;
  ai::SseDecoder sse;
};

class HttpTransport final : public Transport {
 public:
  HttpTransport(asio::any_io_executor ex, McpHttp http, std::string url, core::HttpHeaders headers)
      : ex_(ex),
        http_(std::move(http)),
        url_(std::move(url)),
        headers_(std::move(headers)),
        inbox_(std::make_shared<Inbox>(ex, kInboxCapacity)),
        shared_(std::make_shared<Shared>()),
        cancel_(std::make_shared<std::atomic<bool>>(false)) {}

  ~HttpTransport() override {
    cancel_->store(true);
    inbox_->close();
  }

  asio::awaitable<core::Status> send(std::string text) override {
    if (closed_) co_return std::unexpected(transport_closed());
    // The answer may take long and may stream: the writer goes on with the next message.
    asio::co_spawn(ex_, post(http_, url_, request_headers(), std::move(text), inbox_, shared_, cancel_),
                   asio::detached);
    co_return core::Status{};
  }

  void set_request_failure(RequestFailure failed) override {
    std::lock_guard lock(shared_->mutex);
    shared_->failed = std::move(failed);
  }

  asio::awaitable<core::Result<std::string>> receive() override {
    auto [ec, text] = co_await inbox_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(transport_closed());
    co_return std::move(text);
  }

  asio::awaitable<void> close() override {
    if (closed_) co_return;
    closed_ = true;
    cancel_->store(true);
    inbox_->close();
    std::string session;
    {
      std::lock_guard lock(shared_->mutex);
      session = shared_->session_id;
    }
    if (session.empty()) co_return;
    core::HttpRequest request;
    request.method = "DELETE";
    request.url = url_;
    request.headers = request_headers();
    request.total_limit = kDeleteLimit;
    request.size_cap = 64 * 1024;
    request.over_cap = core::OverCap::Cut;
    (void)co_await http_.send(std::move(request));
  }

 private:
  core::HttpHeaders request_headers() const {
    core::HttpHeaders h = headers_;
    std::lock_guard lock(shared_->mutex);
    if (!shared_->session_id.empty()) h.emplace_back("Mcp-Session-Id", shared_->session_id);
    if (!shared_->protocol_version.empty())
      h.emplace_back("MCP-Protocol-Version", shared_->protocol_version);
    return h;
  }

  // Hands one message to the reader; the version a handshake answer names goes on later requests.
  static bool deliver(Inbox& inbox, Shared& shared, std::string text) {
    if (core::trim(text).empty()) return true;
    if (text.find("\"protocolVersion\"") != std::string::npos) {
      auto parsed = core::parse_json(text);
      const Json value = parsed ? std::move(*parsed) : Json();
      if (value.is_object() && value.contains("result") && value["result"].is_object()) {
        auto v = value["result"].find("protocolVersion");
        if (v != value["result"].end() && v->is_string()) {
          std::lock_guard lock(shared.mutex);
          shared.protocol_version = v->get<std::string>();
        }
      }
    }
    return inbox.try_send(boost::system::error_code{}, std::move(text));
  }

  static void deliver_body(Inbox& inbox, Shared& shared, std::string_view body) {
    auto parsed = core::parse_json(body);
    if (parsed && parsed->is_array()) {
      const Json& value = *parsed;
      for (const auto& m : value) (void)deliver(inbox, shared, m.dump());
      return;
    }
    (void)deliver(inbox, shared, std::string(body));
  }

  // The error answer a caller gets for a request the server refused at the HTTP level, so that
  // "401" reaches the one who waits for it.
  static std::optional<std::string> refusal_for(const Json& message, unsigned status) {
    if (!message.is_object() || !message.contains("method") || !message.contains("id")) return std::nullopt;
    Json answer{{"jsonrpc", "2.0"},
                {"id", message["id"]},
                {"error", {{"code", -32001}, {"message", fmt::format("HTTP {}", status == 401 ? "401 Unauthorized" : std::to_string(status))}}}};
    return answer.dump();
  }

  static asio::awaitable<void> post(McpHttp http, std::string url, core::HttpHeaders headers,
                                    std::string text, std::shared_ptr<Inbox> inbox,
                                    std::shared_ptr<Shared> shared,
                                    std::shared_ptr<std::atomic<bool>> cancel) {
    auto parsed_out = core::parse_json(text);
    const Json outgoing = parsed_out ? std::move(*parsed_out) : Json();
    auto reply = std::make_shared<Reply>();
    core::HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("Accept", "application/json, text/event-stream");
    request.body = std::move(text);
    request.total_limit = kStreamLimit;
    request.cancel = cancel;
    request.on_head = [reply, shared](const core::HttpResponse& head) {
      if (auto id = head.header("mcp-session-id"); id && !id->empty()) {
        std::lock_guard lock(shared->mutex);
        shared->session_id = std::string(*id);
      }
      auto type = head.header("content-type");
      reply->event_stream =
          type && core::iequals_ascii(core::trim(type->substr(0, type->find(';'))), "text/event-stream");
      return head.status >= 200 && head.status < 300;
    };
    request.on_body = [reply, inbox, shared](std::string_view piece) {
      reply->received += piece.size();
      if (reply->received > kStreamCap) return reply->over = Overrun::Stream, false;
      if (!reply->event_stream) {
        if (reply->body.size() + piece.size() > kMessageCap) return reply->over = Overrun::Answer, false;
        reply->body.append(piece);
        return true;
      }
      for (auto& event : ai::push_sse_bytes(reply->sse, piece)) {
        if (event.name && *event.name != "message") continue;
        if (!deliver(*inbox, *shared, std::move(event.data))) return false;
      }
      // An event that never ends is refused rather than held without bound.
      std::size_t pending = reply->sse.buffer.size();
      for (const auto& line : reply->sse.data_lines) pending += line.size();
      if (pending > kMessageCap) return reply->over = Overrun::Event, false;
      return true;
    };
    auto answer = co_await http.send(std::move(request));
    if (cancel->load()) co_return;
    if (!answer) {
      // The caller of a request hears what went wrong with it; a notification has none.
      const auto id = outgoing.is_object() ? outgoing.find("id") : outgoing.end();
      if (outgoing.is_object() && outgoing.contains("method") && id != outgoing.end() &&
          id->is_number_integer()) {
        RequestFailure failed;
        {
          std::lock_guard lock(shared->mutex);
          failed = shared->failed;
        }
        if (failed) failed(id->get<std::int64_t>(), post_failure(answer.error(), reply->over));
      }
      co_return;
    }
    if (answer->status == 404) {
      bool had_session = false;
      {
        std::lock_guard lock(shared->mutex);
        had_session = !shared->session_id.empty();
      }
      // The server forgot the session: this link is over; the next use connects again.
      if (had_session) {
        inbox->close();
        co_return;
      }
    }
    if (answer->status < 200 || answer->status >= 300) {
      if (auto refusal = refusal_for(outgoing, answer->status))
        (void)deliver(*inbox, *shared, std::move(*refusal));
      co_return;
    }
    if (reply->event_stream) {
      if (auto last = ai::finish_sse(reply->sse); last && (!last->name || *last->name == "message"))
        (void)deliver(*inbox, *shared, std::move(last->data));
      co_return;
    }
    if (!reply->body.empty()) deliver_body(*inbox, *shared, reply->body);
  }

  asio::any_io_executor ex_;
  McpHttp http_;
  std::string url_;
  core::HttpHeaders headers_;
  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Transport> streamable_http_transport(asio::any_io_executor executor, McpHttp http,
                                                     std::string url, core::HttpHeaders headers) {
  return std::make_unique<HttpTransport>(executor, std::move(http), std::move(url), std::move(headers));
}

}  // namespace talvick::pipelines::mcp
