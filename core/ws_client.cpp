#include "core/ws_client.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <optional>
#include <utility>

#include "core/certificate_reason.h"
#include "core/gathered_writes.h"
#include "core/endpoints.h"
#include "core/tls.h"
#include "core/url.h"

namespace talvick::core {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

using Stream = websocket::stream<GatheredWrites<beast::ssl_stream<beast::tcp_stream>>>;

constexpr auto kWriteTimeout = std::chrono::seconds(30);
constexpr auto kCloseTimeout = std::chrono::seconds(5);
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

struct WsClient::Impl {
  Impl(asio::any_io_executor ex, std::string host_name)
      : host(std::move(host_name)),
        ssl(asio::ssl::context::tls_client),
        write_wait(ex),
        messages(ex, 64) {}

  std::string host;
  asio::ssl::context ssl;
  std::unique_ptr<Stream> ws;
  beast::flat_buffer buffer;
  asio::steady_timer write_wait;
  bool writing = false;
  bool reading = false;
  bool aborted = false;
  std::uint64_t pings = 0;
  std::size_t max_message = 0;
  asio::experimental::channel<void(boost::system::error_code, Result<WsMessage>)> messages;
  bool reader_started = false;
  std::optional<Result<WsMessage>> ended;  // the closing message or failure, for later reads

  Error dropped(const boost::system::error_code& ec) const {
    if (ec == beast::error::timeout)
      return Error(ErrorKind::Timeout, fmt::format("{} stopped answering.", host)).with_retryable();
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow)
      return Error(ErrorKind::InvalidInput,
                   fmt::format("{} sent a message over the 16 MiB limit.", host));
    return Error(ErrorKind::Network, fmt::format("The connection to {} dropped.", host))
        .with_retryable();
  }

  asio::awaitable<void> lock_writes() {
    while (writing) {
      write_wait.expires_at(asio::steady_timer::time_point::max());
      co_await write_wait.async_wait(tuple_awaitable);
    }
    writing = true;
  }
  void unlock_writes() {
    writing = false;
    write_wait.cancel();
  }
};

// One whole message (defined below).
asio::awaitable<Result<WsMessage>> read_one(std::shared_ptr<WsClient::Impl> impl);

namespace {

// Reads messages one after another into the client's channel, so that a caller's deadline can
// lapse without tearing down a frame half read. Ends after the connection's last message.
asio::awaitable<void> reader(std::shared_ptr<WsClient::Impl> impl) {
  for (;;) {
    auto message = co_await read_one(impl);
    bool last = !message || message->kind == WsMessage::Kind::Closed;
    // Straight into the channel while it has room: no suspension, no posted wake-up.
    if (impl->messages.try_send(boost::system::error_code{}, std::move(message))) {
      if (last) co_return;
      continue;
    }
    auto [ec] = co_await impl->messages.async_send(boost::system::error_code{}, std::move(message),
                                                   tuple_awaitable);
    if (ec || last) co_return;
  }
}
}  // namespace

asio::awaitable<Result<WsMessage>> WsClient::read(std::chrono::milliseconds deadline) {
  auto impl = impl_;
  if (impl->ended) co_return *impl->ended;
  if (!impl->reader_started) {
    impl->reader_started = true;
    asio::co_spawn(impl->write_wait.get_executor(), reader(impl), asio::detached);
  }
  // A message already waiting is taken without a timer; only an empty channel waits.
  std::optional<Result<WsMessage>> ready;
  boost::system::error_code ready_ec;
  impl->messages.try_receive([&](boost::system::error_code ec, Result<WsMessage> m) {
    ready_ec = ec;
    ready.emplace(std::move(m));
  });
  if (!ready) co_return co_await read_waiting(impl, deadline);
  if (ready_ec) co_return fail(impl->dropped(ready_ec));
  if (!*ready || (*ready)->kind == WsMessage::Kind::Closed) impl->ended = *ready;
  co_return std::move(*ready);
}

asio::awaitable<Result<WsMessage>> WsClient::read_waiting(std::shared_ptr<Impl> impl,
                                                          std::chrono::milliseconds deadline) {
  asio::steady_timer limit(impl->write_wait.get_executor(), deadline);
  // Both outcomes are looked at: a message handed over as the deadline lapsed is taken, not
  // dropped with the cancelled receive.
  auto [order, ec, message, timer_ec] =
      co_await asio::experimental::make_parallel_group(impl->messages.async_receive(asio::deferred),
                                                       limit.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)timer_ec;
  if (ec == asio::error::operation_aborted || ec == asio::experimental::error::channel_cancelled)
    co_return fail(
        Error(ErrorKind::Timeout, fmt::format("Nothing came from {} in time.", impl->host))
            .with_retryable());
  if (ec) co_return fail(impl->dropped(ec));
  if (!message || message->kind == WsMessage::Kind::Closed) impl->ended = message;
  co_return std::move(message);
}

WsClient::WsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() {
  if (impl_) impl_->messages.close();
  if (impl_ && impl_->ws) {
    boost::system::error_code ec;
    beast::get_lowest_layer(*impl_->ws).socket().close(ec);
  }
}

const std::string& WsClient::host() const { return impl_->host; }
std::uint64_t WsClient::pings_answered() const { return impl_->pings; }

asio::awaitable<Result<std::unique_ptr<WsClient>>> WsClient::connect(std::string url_text,
                                                                     WsOptions options) {
  auto parsed = parse_url(url_text);
  if (!parsed || !parsed->host || parsed->host->empty())
    co_return fail(ErrorKind::InvalidInput, "That isn't a WebSocket address.");
  if (parsed->scheme != "wss")
    co_return fail(ErrorKind::InvalidInput,
                   "Live connections are made over encrypted (wss) addresses only.");
  const std::string host = parsed->host_name();
  const std::uint16_t port = parsed->port_or_default();
  const std::string target = parsed->target();

  auto executor = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(executor, host);

  SSL_CTX* ctx = impl->ssl.native_handle();
  if (auto st = apply_tls_config(ctx); !st) co_return fail(st.error());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  X509_STORE* roots = shared_trust_roots(endpoints()->test.extra_ca_pem);
  if (!roots)
    co_return fail(ErrorKind::Other, "The computer's trusted certificates couldn't be read.");
  SSL_CTX_set1_cert_store(ctx, roots);
  X509_STORE_free(roots);

  impl->ws = std::make_unique<Stream>(executor, impl->ssl);
  Stream& ws = *impl->ws;
  auto& tls = ws.next_layer().next_layer();
  SSL* ssl = tls.native_handle();
  // Asio asks OpenSSL to free its record buffers whenever they empty; on a live connection
  // that is a 17 KiB allocation and free for every message each way.
  SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  }

  // Test runs answer some host names on loopback ports; the name checks still use the name.
  tcp::resolver::results_type endpoints_found;
  const auto& routes = endpoints()->test.loopback_ports;
  auto& lowest = beast::get_lowest_layer(ws);
  lowest.expires_after(options.connect_timeout);
  if (auto route = routes.find(host); route != routes.end()) {
    endpoints_found = tcp::resolver::results_type::create(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), route->second), host, "");
  } else {
    tcp::resolver resolver(executor);
    asio::steady_timer limit(executor, options.connect_timeout);
    const std::string service = std::to_string(port);
    auto resolved = co_await (resolver.async_resolve(host, service, tuple_awaitable) ||
                              limit.async_wait(tuple_awaitable));
    if (resolved.index() == 1)
      co_return fail(Error(ErrorKind::Timeout, fmt::format("{} didn't answer in time.", host))
                         .with_retryable());
    auto [ec, results] = std::get<0>(resolved);
    if (ec)
      co_return fail(
          Error(ErrorKind::Network, fmt::format("Couldn't find {}.", host)).with_retryable());
    endpoints_found = results;
  }

  auto [connect_ec, _] = co_await lowest.async_connect(endpoints_found, tuple_awaitable);
  if (connect_ec) {
    if (connect_ec == beast::error::timeout)
      co_return fail(Error(ErrorKind::Timeout, fmt::format("{} didn't answer in time.", host))
                         .with_retryable());
    co_return fail(
        Error(ErrorKind::Network, fmt::format("Couldn't reach {}: {}.", host, connect_ec.message()))
            .with_retryable());
  }
  // Acknowledgements are small writes that must leave at once, not wait for the peer's ACK.
  {
    boost::system::error_code ignored;
    lowest.socket().set_option(tcp::no_delay(true), ignored);
  }

  auto [tls_ec] =
      co_await tls.async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
  if (tls_ec) {
    long verify = SSL_get_verify_result(ssl);
    ERR_clear_error();
    if (tls_ec == beast::error::timeout)
      co_return fail(Error(ErrorKind::Timeout, fmt::format("{} didn't answer in time.", host))
                         .with_retryable());
    if (verify != X509_V_OK)
      co_return fail(ErrorKind::PermissionDenied, fmt::format("{}'s certificate was refused: {}.",
                                                              host, certificate_reason(verify)));
    co_return fail(
        Error(ErrorKind::Network, fmt::format("Encryption with {} couldn't start.", host))
            .with_retryable());
  }

  websocket::permessage_deflate no_compression;
  no_compression.client_enable = false;
  ws.set_option(no_compression);
  ws.read_message_max(0);
  impl->max_message = options.max_message_bytes;
  ws.auto_fragment(false);
  auto headers = options.headers;
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, "Talvick");
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  std::weak_ptr<Impl> weak = impl;
  ws.control_callback([weak](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::ping) return;
    if (auto self = weak.lock()) ++self->pings;
  });

  std::string host_header = parsed->port ? fmt::format("{}:{}", host, port) : host;
  if (host.find(':') != std::string::npos)
    host_header = parsed->port ? fmt::format("[{}]:{}", host, port) : fmt::format("[{}]", host);
  websocket::response_type answer;
  auto [up_ec] = co_await ws.async_handshake(answer, host_header, target, tuple_awaitable);
  if (up_ec) {
    if (up_ec == beast::error::timeout)
      co_return fail(Error(ErrorKind::Timeout, fmt::format("{} didn't answer in time.", host))
                         .with_retryable());
    if (up_ec == websocket::error::upgrade_declined) {
      int status = static_cast<int>(answer.result_int());
      co_return fail(Error(ErrorKind::Unavailable,
                           fmt::format("{} refused the live connection (HTTP {}).", host, status))
                         .with_status(status)
                         .with_retryable(status >= 500 || status == 429));
    }
    co_return fail(
        Error(ErrorKind::Network, fmt::format("{} didn't open the live connection.", host))
            .with_retryable());
  }
  lowest.expires_never();
  co_return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

asio::awaitable<Result<WsMessage>> read_one(std::shared_ptr<WsClient::Impl> impl) {
  if (impl->aborted) co_return fail(impl->dropped({}));
  Stream& ws = *impl->ws;
  auto& lowest = beast::get_lowest_layer(ws);
  impl->buffer.clear();
  impl->reading = true;
  // Read in pieces and count them ourselves: Beast's own cap tears the stream down in a way
  // that hides why it ended.
  boost::system::error_code ec;
  bool too_big = false;
  for (;;) {
    auto [piece_ec, piece] = co_await ws.async_read_some(impl->buffer, 64 * 1024, tuple_awaitable);
    ec = piece_ec;
    if (ec) break;
    if (impl->buffer.size() > impl->max_message) {
      too_big = true;
      break;
    }
    if (ws.is_message_done()) break;
  }
  impl->reading = false;
  if (!impl->writing) lowest.expires_never();
  if (too_big) {
    impl->aborted = true;
    boost::system::error_code ignored;
    lowest.socket().close(ignored);
    co_return fail(impl->dropped(websocket::error::message_too_big));
  }
  if (ec == websocket::error::closed) {
    WsMessage closed;
    closed.kind = WsMessage::Kind::Closed;
    const auto& why = ws.reason();
    closed.close_code =
        why.code == websocket::close_code::none ? 1005 : static_cast<std::uint16_t>(why.code);
    closed.close_reason = std::string(why.reason.data(), why.reason.size());
    co_return closed;
  }
  if (ec) co_return fail(impl->dropped(ec));
  WsMessage message;
  message.kind = ws.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
  message.data = beast::buffers_to_string(impl->buffer.data());
  impl->buffer.clear();
  co_return message;
}

asio::awaitable<Status> WsClient::send_text(std::string text) {
  auto impl = impl_;
  if (impl->aborted) co_return fail(impl->dropped({}));
  Stream& ws = *impl->ws;
  auto& gather = ws.next_layer();
  // Held, with no other message on its way: the frame only joins what gathered, so it is
  // written synchronously (nothing waits, nothing is posted). A message on its way may be
  // half written: this one then waits its turn below, as it would unheld.
  if (gather.held() && !impl->writing) {
    boost::system::error_code ec;
    ws.text(true);
    ws.write(asio::buffer(text), ec);
    if (ec) co_return fail(impl->dropped(ec));
    co_return Status{};
  }
  co_await impl->lock_writes();
  auto& lowest = beast::get_lowest_layer(ws);
  if (!impl->reading) lowest.expires_after(kWriteTimeout);
  ws.text(true);
  auto [ec, bytes] = co_await ws.async_write(asio::buffer(text), tuple_awaitable);
  // Unless held, the message is written when this returns: it may have joined a write that
  // was on its way (a pong's), which is then waited for.
  if (!ec && !gather.held() && !gather.idle()) {
    auto [released] = co_await gather.async_release(tuple_awaitable);
    ec = released;
  }
  if (!impl->reading) lowest.expires_never();
  impl->unlock_writes();
  if (ec) co_return fail(impl->dropped(ec));
  co_return Status{};
}

asio::awaitable<Status> WsClient::close(std::uint16_t code, std::string_view reason) {
  auto impl = impl_;
  if (impl->aborted) co_return Status{};
  co_await impl->lock_writes();
  Stream& ws = *impl->ws;
  auto& lowest = beast::get_lowest_layer(ws);
  lowest.expires_after(kCloseTimeout);
  // What gathered leaves before the closing frame.
  auto [released] = co_await ws.next_layer().async_release(tuple_awaitable);
  (void)released;
  websocket::close_reason why(static_cast<websocket::close_code>(code),
                              beast::string_view(reason.data(), reason.size()));
  auto [ec] = co_await ws.async_close(why, tuple_awaitable);
  impl->unlock_writes();
  boost::system::error_code ignored;
  lowest.socket().close(ignored);
  if (ec && ec != asio::error::operation_aborted) co_return fail(impl->dropped(ec));
  co_return Status{};
}

bool WsClient::ready() const { return impl_->ended.has_value() || impl_->messages.ready(); }

void WsClient::hold_writes() {
  if (impl_->ws && !impl_->aborted) impl_->ws->next_layer().hold();
}

asio::awaitable<Status> WsClient::release_writes() {
  auto impl = impl_;
  if (!impl->ws) co_return Status{};
  auto& gather = impl->ws->next_layer();
  if (!gather.held() && gather.idle()) {
    if (gather.failed()) co_return fail(impl->dropped(gather.failed()));
    co_return Status{};
  }
  auto& lowest = beast::get_lowest_layer(*impl->ws);
  if (!impl->reading) lowest.expires_after(kWriteTimeout);
  auto [ec] = co_await gather.async_release(tuple_awaitable);
  if (!impl->reading) lowest.expires_never();
  if (ec) co_return fail(impl->dropped(ec));
  co_return Status{};
}

std::uint64_t WsClient::tls_writes() const {
  return impl_->ws ? impl_->ws->next_layer().writes() : 0;
}

void WsClient::abort() {
  auto impl = impl_;
  asio::dispatch(impl->write_wait.get_executor(), [impl] {
    impl->aborted = true;
    boost::system::error_code ec;
    beast::get_lowest_layer(*impl->ws).socket().cancel(ec);
    beast::get_lowest_layer(*impl->ws).socket().close(ec);
  });
}

}  // namespace talvick::core
