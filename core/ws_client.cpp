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
#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

#include "core/certificate_reason.h"
#include "core/gathered_writes.h"
#include "core/endpoints.h"
#include "core/net_address.h"
#include "core/tls.h"
#include "core/random.h"
#include "core/url.h"

namespace talvick::core {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Below the WebSocket stream, which reads only the upgrade's answer: each read hands it the
// bytes up to the answer's blank line and no more. What the server sent after it (its first
// frames, often in the same TLS record) waits here for the client's own frame reader.
template <class Next>
class UpgradeReads {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit UpgradeReads(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          auto ex = asio::get_associated_executor(handler, next_.get_executor());
          next_.async_read_some(
              b, asio::bind_executor(ex, [this, b, h = std::move(handler)](boost::system::error_code ec,
                                                                           std::size_t n) mutable {
                std::move(h)(ec, keep_after_head(b, n));
              }));
        },
        token, buffers);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }
  // The synchronous forms, which Beast's synchronous write asks of the layer below. Reads
  // that way come only after the upgrade, so they pass straight through.
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    return next_.write_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return next_.write_some(buffers);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    return next_.read_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return next_.read_some(buffers);
  }

  // The bytes read after the upgrade's answer.
  [[nodiscard]] std::string take_spare() { return std::move(spare_); }

 private:
  // Of the `n` bytes just read into the buffers, those up to the end of the answer's head stay;
  // the rest moves to the spare bytes.
  template <class Buffers>
  std::size_t keep_after_head(const Buffers& buffers, std::size_t n) {
    std::size_t kept = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && n > 0; ++it) {
      const asio::mutable_buffer piece(*it);
      const std::size_t size = std::min(piece.size(), n);
      const char* bytes = static_cast<const char*>(piece.data());
      std::size_t i = 0;
      for (; i < size && !head_done_ && !passing_; ++i) {
        static constexpr char kEnd[] = "\r\n\r\n";
        if (status_.size() < 12) status_.push_back(bytes[i]);
        matched_ = bytes[i] == kEnd[matched_] ? matched_ + 1 : (bytes[i] == '\r' ? 1 : 0);
        if (matched_ == 4) {
          head_done_ = true;
          // Only the switch to WebSocket ends the answer there: a refusal's body is the stream's.
          passing_ = !status_.starts_with("HTTP/1.1 101");
        }
      }
      if (passing_) i = size;
      kept += i;
      spare_.append(bytes + i, size - i);
      n -= size;
    }
    return kept;
  }

  Next next_;
  std::size_t matched_ = 0;
  bool head_done_ = false;
  bool passing_ = false;  // the answer isn't a switch: everything passes
  std::string status_;    // the answer's first bytes
  std::string spare_;
};

using Gathered = GatheredWrites<beast::ssl_stream<beast::tcp_stream>>;
using Stream = websocket::stream<UpgradeReads<Gathered>>;

constexpr auto kWriteTimeout = std::chrono::seconds(30);
constexpr auto kCloseTimeout = std::chrono::seconds(5);
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// "16 MiB", "120 KiB", "1000 bytes".
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024, kMiB = 1024 * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes >= kKiB && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} bytes", bytes);
}

Error local_refused(const std::string& host) {
  return Error(ErrorKind::PermissionDenied,
               fmt::format("{} is on this computer or the local network, so Talvick doesn't connect to it.", host));
}

// A control frame as a client writes it: masked, the payload cut at 125 bytes.
std::string control_frame(unsigned op, std::string_view payload) {
  std::string frame;
  frame.reserve(6 + payload.size());
  frame.push_back(static_cast<char>(0x80 | op));
  frame.push_back(static_cast<char>(0x80 | std::min<std::size_t>(payload.size(), 125)));
  const std::string mask = random_bytes(4);
  frame += mask;
  for (std::size_t i = 0; i < payload.size() && i < 125; ++i)
    frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return frame;
}

}  // namespace

struct WsClient::Impl {
  Impl(asio::any_io_executor ex, std::string host_name)
      : host(std::move(host_name)),
        ssl(asio::ssl::context::tls_client),
        write_wait(ex),
        messages(ex, 64),
        close_wait(ex) {}

  std::string host;
  asio::ssl::context ssl;
  std::unique_ptr<Stream> ws;
  asio::steady_timer write_wait;
  bool writing = false;
  bool aborted = false;
  std::uint64_t pings = 0;
  std::uint64_t pongs = 0;
  // The answer the newest unanswered ping waits for (it stands for those before it), and whether
  // a writer of pongs runs: however fast pings come, one pong waits.
  std::optional<std::string> pong_due;
  bool pong_writer = false;
  // Writes that took their turn (waiting, or writing), and the most there ever were.
  std::size_t in_turn = 0;
  std::size_t most_in_turn = 0;
  std::size_t max_message = 0;
  std::optional<WsFrameReader> frames;
  asio::experimental::channel<void(boost::system::error_code, Result<WsMessage>)> messages;
  bool reader_started = false;
  bool reader_done = false;
  // Our closing frame is out: the reader waits for the server's, and close() for the reader.
  bool closing = false;
  asio::steady_timer close_wait;
  std::optional<Result<WsMessage>> ended;  // the closing message or failure, for later reads

  Gathered& gather() { return ws->next_layer().next_layer(); }
  // Whether the reader's read is pending (it reads from the first read to the connection's end).
  [[nodiscard]] bool reading() const { return reader_started && !reader_done; }
  beast::ssl_stream<beast::tcp_stream>& tls() { return gather().next_layer(); }
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(*ws); }

  Error dropped(const boost::system::error_code& ec) const {
    if (ec == beast::error::timeout)
      return Error(ErrorKind::Timeout, fmt::format("{} stopped answering.", host)).with_retryable();
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow)
      return Error(ErrorKind::InvalidInput,
                   fmt::format("{} sent a message over the {} limit.", host, size_text(max_message)));
    return Error(ErrorKind::Network, fmt::format("The connection to {} dropped.", host))
        .with_retryable();
  }
  // A frame against the protocol, named, with the code the connection was closed with.
  Error faulted(std::uint16_t code, std::string_view what) const {
    return Error(ErrorKind::Network,
                 fmt::format("{} went against the WebSocket protocol: {} (closed with {}).", host, what, code))
        .with_retryable();
  }

  asio::awaitable<void> lock_writes() {
    most_in_turn = std::max(most_in_turn, ++in_turn);
    while (writing) {
      write_wait.expires_at(asio::steady_timer::time_point::max());
      co_await write_wait.async_wait(tuple_awaitable);
    }
    writing = true;
  }
  void unlock_writes() {
    --in_turn;
    writing = false;
    write_wait.cancel();
  }

  // Writes a frame of ours while holding the turn; unless held, it is out when this returns.
  asio::awaitable<boost::system::error_code> write_in_turn(const std::string& frame) {
    auto& g = gather();
    auto [ec, n] = co_await asio::async_write(g, asio::buffer(frame), tuple_awaitable);
    (void)n;
    if (!ec && !g.held() && !g.idle()) {
      auto [released] = co_await g.async_release(tuple_awaitable);
      ec = released;
    }
    co_return ec;
  }

  // A control frame of ours (a closing frame), masked as a client's are, written in turn with
  // the messages; unless held, it is out when this returns.
  asio::awaitable<boost::system::error_code> write_control(unsigned op, std::string_view payload) {
    const std::string frame = control_frame(op, payload);
    co_await lock_writes();
    auto ec = co_await write_in_turn(frame);
    unlock_writes();
    co_return ec;
  }

  // Answers pings until none waits: each turn answers the newest ping that came meanwhile.
  static asio::awaitable<void> write_pongs(std::shared_ptr<Impl> impl) {
    while (impl->pong_due && !impl->closing && !impl->aborted) {
      co_await impl->lock_writes();
      if (!impl->pong_due || impl->closing || impl->aborted) {
        impl->unlock_writes();
        break;
      }
      const std::string frame = control_frame(0xA, *impl->pong_due);
      impl->pong_due.reset();
      auto ec = co_await impl->write_in_turn(frame);
      impl->unlock_writes();
      if (ec) break;
      ++impl->pongs;
    }
    impl->pong_writer = false;
  }
  // The closing frame, with its code (none for 1005) and reason.
  asio::awaitable<boost::system::error_code> write_close(std::uint16_t code, std::string_view reason) {
    std::string payload;
    if (code != 1005) {
      payload.push_back(static_cast<char>(code >> 8));
      payload.push_back(static_cast<char>(code & 0xFF));
      payload.append(reason.substr(0, 123));
    }
    co_return co_await write_control(0x8, payload);
  }
  // Ends the connection as a WebSocket client does: TLS's own close, then the socket's.
  asio::awaitable<void> teardown() {
    // TLS's close waits for the server's: not for longer than a closing handshake.
    lowest().expires_after(kCloseTimeout);
    auto [ec] = co_await asio::async_initiate<decltype(tuple_awaitable), void(boost::system::error_code)>(
        [this](auto handler) { async_teardown(beast::role_type::client, gather(), std::move(handler)); },
        tuple_awaitable);
    (void)ec;
    boost::system::error_code ignored;
    lowest().socket().close(ignored);
  }
};

namespace {

// Hands one message (or the end) to the channel, waiting for room; false once nobody takes them.
asio::awaitable<bool> hand_over_waiting(const std::shared_ptr<WsClient::Impl>& impl, Result<WsMessage> message) {
  auto [ec] = co_await impl->messages.async_send(boost::system::error_code{}, std::move(message),
                                                 tuple_awaitable);
  co_return !ec;
}

asio::awaitable<bool> hand_over(const std::shared_ptr<WsClient::Impl>& impl, Result<WsMessage> message) {
  if (impl->messages.try_send(boost::system::error_code{}, std::move(message))) co_return true;
  co_return co_await hand_over_waiting(impl, std::move(message));
}

// Reads the connection in large pieces (many frames to one TLS read) and hands the messages,
// one by one, to the client's channel, so that a caller's deadline can lapse without tearing
// down a frame half read. Answers pings; answers the server's closing frame with its code and
// ends the connection, as after a frame against the protocol. Ends after the last message.
asio::awaitable<void> reader(std::shared_ptr<WsClient::Impl> impl) {
  struct Done {
    WsClient::Impl& impl;
    ~Done() {
      impl.reader_done = true;
      impl.close_wait.cancel();
    }
  } done{*impl};
  WsFrameReader& frames = *impl->frames;
  for (;;) {
    while (auto event = frames.next()) {
      switch (event->kind) {
        case WsFrameEvent::Kind::Text:
        case WsFrameEvent::Kind::Binary: {
          if (impl->closing) break;  // after our closing frame, only the server's counts
          Result<WsMessage> message{std::in_place};
          message->kind = event->kind == WsFrameEvent::Kind::Text ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
          message->data = std::move(event->data);
          message->held = std::move(event->held);
          // Straight into the channel while it has room: no suspension, no posted wake-up.
          if (impl->messages.try_send(boost::system::error_code{}, std::move(message))) break;
          if (!co_await hand_over_waiting(impl, std::move(message))) co_return;
          break;
        }
        case WsFrameEvent::Kind::Ping:
          if (impl->closing) break;
          ++impl->pings;
          // Answered beside the reading, in turn with the messages written. A ping whose answer
          // hasn't left yet is answered by the newest one's (as the protocol allows), so a flood
          // of pings holds one pong, not one write each.
          impl->pong_due = std::move(event->data);
          if (!impl->pong_writer) {
            impl->pong_writer = true;
            asio::co_spawn(impl->write_wait.get_executor(), WsClient::Impl::write_pongs(impl), asio::detached);
          }
          break;
        case WsFrameEvent::Kind::Pong:
          break;
        case WsFrameEvent::Kind::Close: {
          if (!impl->closing && !impl->aborted) {
            impl->closing = true;
            [[maybe_unused]] auto ec = co_await impl->write_close(event->code == 1005 ? 1000 : event->code, {});
          }
          if (!impl->aborted) co_await impl->teardown();
          WsMessage closed;
          closed.kind = WsMessage::Kind::Closed;
          closed.close_code = event->code;
          closed.close_reason = std::move(event->data);
          co_await hand_over(impl, std::move(closed));
          co_return;
        }
        case WsFrameEvent::Kind::Failed: {
          if (event->code == 1009) {
            // Over the cap: dropped at once, as Beast's own cap would not say why.
            impl->aborted = true;
            boost::system::error_code ignored;
            impl->lowest().socket().close(ignored);
            co_await hand_over(impl, fail(impl->dropped(websocket::error::message_too_big)));
            co_return;
          }
          if (!impl->closing && !impl->aborted) {
            impl->closing = true;
            [[maybe_unused]] auto ec = co_await impl->write_close(event->code, {});
          }
          if (!impl->aborted) co_await impl->teardown();
          co_await hand_over(impl, fail(impl->faulted(event->code, event->data)));
          co_return;
        }
      }
    }
    if (impl->aborted) {
      co_await hand_over(impl, fail(impl->dropped({})));
      co_return;
    }
    auto [at, size] = frames.room(frames.read_size());
    auto [ec, n] = co_await impl->tls().async_read_some(asio::buffer(at, size), tuple_awaitable);
    frames.commit(n);
    if (ec && n == 0) {
      if (impl->closing) {
        // Our closing frame was out and the server went without answering.
        boost::system::error_code ignored;
        impl->lowest().socket().close(ignored);
      }
      co_await hand_over(impl, fail(impl->dropped(ec)));
      co_return;
    }
  }
}

void start_reader(const std::shared_ptr<WsClient::Impl>& impl) {
  if (impl->reader_started) return;
  impl->reader_started = true;
  asio::co_spawn(impl->write_wait.get_executor(), reader(impl), asio::detached);
}

}  // namespace

std::optional<Result<WsMessage>> WsClient::take_ready() {
  Impl& impl = *impl_;
  if (impl.ended) return std::nullopt;
  std::optional<Result<WsMessage>> ready;
  boost::system::error_code ready_ec;
  impl.messages.try_receive([&](boost::system::error_code ec, Result<WsMessage> m) {
    ready_ec = ec;
    ready.emplace(std::move(m));
  });
  if (!ready) return std::nullopt;
  if (ready_ec) return fail(impl.dropped(ready_ec));
  if (!*ready || (*ready)->kind == WsMessage::Kind::Closed) impl.ended = *ready;
  return ready;
}

asio::awaitable<Result<WsMessage>> WsClient::read(std::chrono::milliseconds deadline) {
  auto impl = impl_;
  if (impl->ended) co_return *impl->ended;
  start_reader(impl);
  // A message already waiting is taken without a timer; only an empty channel waits.
  if (auto ready = take_ready()) co_return std::move(*ready);
  co_return co_await read_waiting(impl, deadline);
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
std::uint64_t WsClient::pongs_written() const { return impl_->pongs; }
std::size_t WsClient::most_writes_waiting() const { return impl_->most_in_turn; }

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
  // Test runs answer some host names on loopback ports: those are the services' stand-ins.
  const auto table = endpoints();
  const auto& routes = table->test.loopback_ports;
  const auto route = routes.find(host);
  const bool routed = route != routes.end();
  // Every form of a local address (a name, a literal in any notation, a mapped IPv6 one) is
  // judged here as the URL reader wrote it, and what a name resolves to below.
  if (!options.local_peers && !routed &&
      (is_localhost_name(host) || (is_ip_literal(host) && !is_public_address(host))))
    co_return fail(local_refused(host));

  auto executor = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(executor, host);

  SSL_CTX* ctx = impl->ssl.native_handle();
  if (auto st = apply_tls_config(ctx); !st) co_return fail(st.error());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  X509_STORE* roots = shared_trust_roots(table->test.extra_ca_pem);
  if (!roots)
    co_return fail(ErrorKind::Other, "The computer's trusted certificates couldn't be read.");
  SSL_CTX_set1_cert_store(ctx, roots);
  X509_STORE_free(roots);

  impl->ws = std::make_unique<Stream>(executor, impl->ssl);
  Stream& ws = *impl->ws;
  auto& tls = impl->tls();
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

  // A host the test run routes goes to loopback; the name checks still use the name.
  tcp::resolver::results_type endpoints_found;
  auto& lowest = beast::get_lowest_layer(ws);
  lowest.expires_after(options.connect_timeout);
  if (routed) {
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
    if (!options.local_peers) {
      // Only the public addresses a name resolves to are dialled.
      std::vector<tcp::endpoint> public_ones;
      for (const auto& found : results)
        if (is_public_address(found.endpoint().data(), static_cast<socklen_t>(found.endpoint().size())))
          public_ones.push_back(found.endpoint());
      if (public_ones.empty()) co_return fail(local_refused(host));
      endpoints_found = tcp::resolver::results_type::create(public_ones.begin(), public_ones.end(), host, service);
    }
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
  impl->max_message = options.max_message_bytes;
  ws.auto_fragment(false);
  auto headers = options.headers;
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, "Talvick");
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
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
  // From here on the client reads the frames itself, beginning with what came after the answer.
  impl->frames.emplace(impl->max_message, options.shared_blocks);
  impl->frames->feed(ws.next_layer().take_spare());
  co_return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

asio::awaitable<Status> WsClient::send_text(std::string text) {
  auto impl = impl_;
  if (impl->aborted || impl->closing) co_return fail(impl->dropped({}));
  Stream& ws = *impl->ws;
  auto& gather = impl->gather();
  // Held, with no other frame on its way (a message, a pong, a closing frame): the frame only
  // joins what gathered, so it is written synchronously (nothing waits, nothing is posted). A
  // frame on its way may be half written: this one then waits its turn below, as it would
  // unheld.
  if (gather.held() && !impl->writing) {
    boost::system::error_code ec;
    ws.text(true);
    ws.write(asio::buffer(text), ec);
    if (ec) co_return fail(impl->dropped(ec));
    co_return Status{};
  }
  co_await impl->lock_writes();
  auto& lowest = impl->lowest();
  // The reader's pending read shares the socket's time limit: only a write alone sets one.
  const bool reading = impl->reading();
  if (!reading) lowest.expires_after(kWriteTimeout);
  ws.text(true);
  auto [ec, bytes] = co_await ws.async_write(asio::buffer(text), tuple_awaitable);
  // Unless held, the message is written when this returns: it may have joined a write that
  // was on its way (a pong's), which is then waited for.
  if (!ec && !gather.held() && !gather.idle()) {
    auto [released] = co_await gather.async_release(tuple_awaitable);
    ec = released;
  }
  if (!reading) lowest.expires_never();
  impl->unlock_writes();
  if (ec) co_return fail(impl->dropped(ec));
  co_return Status{};
}

asio::awaitable<Status> WsClient::close(std::uint16_t code, std::string_view reason) {
  auto impl = impl_;
  if (impl->aborted) co_return Status{};
  auto& lowest = impl->lowest();
  // The server's answer is waited for this long (the reader's read gives up then too).
  lowest.expires_after(kCloseTimeout);
  boost::system::error_code ec;
  if (!impl->closing && !impl->reader_done) {
    impl->closing = true;
    // What gathered leaves before the closing frame.
    co_await impl->lock_writes();
    auto [released] = co_await impl->gather().async_release(tuple_awaitable);
    (void)released;
    impl->unlock_writes();
    ec = co_await impl->write_close(code, reason);
  }
  // The reader takes the server's closing frame (dropping the messages before it) and ends.
  start_reader(impl);
  if (!ec && !impl->reader_done) {
    impl->close_wait.expires_after(kCloseTimeout);
    auto [waited] = co_await impl->close_wait.async_wait(tuple_awaitable);
    (void)waited;
  }
  boost::system::error_code ignored;
  lowest.socket().close(ignored);
  if (ec && ec != asio::error::operation_aborted) co_return fail(impl->dropped(ec));
  co_return Status{};
}

bool WsClient::ready() const { return impl_->ended.has_value() || impl_->messages.ready(); }

void WsClient::hold_writes() {
  if (impl_->ws && !impl_->aborted) impl_->gather().hold();
}

asio::awaitable<Status> WsClient::release_writes() {
  auto impl = impl_;
  if (!impl->ws) co_return Status{};
  auto& gather = impl->gather();
  if (!gather.held() && gather.idle()) {
    if (gather.failed()) co_return fail(impl->dropped(gather.failed()));
    co_return Status{};
  }
  auto& lowest = impl->lowest();
  const bool reading = impl->reading();
  if (!reading) lowest.expires_after(kWriteTimeout);
  auto [ec] = co_await gather.async_release(tuple_awaitable);
  if (!reading) lowest.expires_never();
  if (ec) co_return fail(impl->dropped(ec));
  co_return Status{};
}

std::uint64_t WsClient::tls_writes() const { return impl_->ws ? impl_->gather().writes() : 0; }

void WsClient::abort() {
  auto impl = impl_;
  asio::dispatch(impl->write_wait.get_executor(), [impl] {
    impl->aborted = true;
    boost::system::error_code ec;
    beast::get_lowest_layer(*impl->ws).socket().cancel(ec);
    beast::get_lowest_layer(*impl->ws).socket().close(ec);
  });
}

// ---- The frame reader.

std::optional<std::size_t> utf8_checked_prefix(std::string_view bytes, bool last) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char lead = s[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;        // no overlong forms
      else if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      else if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
      return std::nullopt;
    }
    const std::size_t have = std::min(length, n - i);
    if (have >= 2 && (s[i + 1] < low || s[i + 1] > high)) return std::nullopt;
    for (std::size_t k = 2; k < have; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return std::nullopt;
    if (have < length) {
      if (last) return std::nullopt;
      return i;
    }
    i += length;
  }
  return i;
}

namespace {

constexpr std::size_t kKeptRoom = 1u << 20;

// The codes a closing frame may carry: the protocol's own that an endpoint may send (1004 to
// 1006 and 1015 are reserved; 1012 to 1014 are registered since), and the ones registered for
// libraries and applications, 3000 to 4999. Nothing below 1000 or from 5000 on.
bool valid_close_code(std::uint16_t code) {
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1014) return true;
  return code >= 3000 && code <= 4999;
}

}  // namespace

std::pair<char*, std::size_t> WsFrameReader::room(std::size_t least) {
  // Bytes an event still views are never written over. An event's reference is dropped on its
  // reader's thread: seeing the block ours alone, the fence orders those reads before our writes.
  const bool viewed = block_.use_count() > 1;
  if (!viewed) std::atomic_thread_fence(std::memory_order_acquire);
  std::string* buffer = &block_->bytes;
  if (begin_ == end_ && !viewed) {
    begin_ = end_ = 0;
    // The room a large message took is given back once it is read.
    if (buffer->size() > kKeptRoom && frame_size_ == 0) {
      buffer->resize(0);
      buffer->shrink_to_fit();
    }
  }
  // A frame whose header was read gets room for all of it at once.
  const std::size_t want = std::max(least, frame_size_ > end_ - begin_ ? frame_size_ - (end_ - begin_) : 0);
  if (buffer->size() - end_ < want) {
    const std::size_t waiting = end_ - begin_;
    const std::size_t block = shared_blocks_ ? kSharedBlockBytes : 0;
    if (viewed) {
      // What waits moves to a block of its own; the events keep the old one.
      auto fresh = std::make_shared<Block>();
      fresh->bytes.resize(std::max(block, waiting + want));
      std::memcpy(fresh->bytes.data(), buffer->data() + begin_, waiting);
      block_ = std::move(fresh);
      buffer = &block_->bytes;
      begin_ = 0;
      end_ = waiting;
    } else {
      if (begin_ > 0) {
        std::memmove(buffer->data(), buffer->data() + begin_, waiting);
        end_ -= begin_;
        begin_ = 0;
      }
      if (buffer->size() - end_ < want) buffer->resize(std::max(block, end_ + want));
    }
  }
  return {buffer->data() + end_, buffer->size() - end_};
}

bool WsFrameReader::share(WsFrameEvent& event, std::string_view payload) {
  if (shared_blocks_ == 0) return false;
  if (!block_->held) {
    // The block's first event: the block counts toward the limit from now until it is freed.
    if (held_->load(std::memory_order_relaxed) >= shared_blocks_) return false;
    held_->fetch_add(1, std::memory_order_relaxed);
    block_->held = held_;
  }
  event.held = {block_, payload};
  return true;
}

void WsFrameReader::feed(std::string_view bytes) {
  auto [at, size] = room(bytes.size());
  (void)size;
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
  commit(bytes.size());
}

WsFrameEvent WsFrameReader::fail(std::uint16_t code, std::string what) {
  ended_ = true;
  message_.clear();
  message_.shrink_to_fit();
  return WsFrameEvent{WsFrameEvent::Kind::Failed, std::move(what), code};
}

std::optional<WsFrameEvent> WsFrameReader::next() {
  constexpr std::uint16_t kProtocol = 1002, kNotUtf8 = 1007, kTooBig = 1009;
  constexpr const char* kReservedBits = "a frame with a reserved bit set";
  constexpr const char* kLongLength = "a length not in its shortest form";
  constexpr const char* kNotUtf8Text = "a text that isn't UTF-8";
  while (!ended_) {
    const std::size_t waiting = end_ - begin_;
    if (waiting < 2) return std::nullopt;
    const char* bytes = block_->bytes.data();
    const auto* p = reinterpret_cast<const unsigned char*>(bytes + begin_);
    const unsigned op = p[0] & 0x0F;
    const bool fin = (p[0] & 0x80) != 0;
    const bool reserved_bits = (p[0] & 0x70) != 0;
    const bool masked = (p[1] & 0x80) != 0;
    const unsigned short_length = p[1] & 0x7F;
    std::size_t head = short_length == 126 ? 4 : short_length == 127 ? 10 : 2;
    if (masked) head += 4;
    if (waiting < head) return std::nullopt;
    switch (op) {
      case 1:
      case 2:
        if (reserved_bits) return fail(kProtocol, kReservedBits);
        if (in_message_) return fail(kProtocol, "a new message amid the fragments of another");
        break;
      case 0:
        if (reserved_bits) return fail(kProtocol, kReservedBits);
        if (!in_message_) return fail(kProtocol, "a continuation without a message");
        break;
      case 8:
      case 9:
      case 10:
        if (reserved_bits) return fail(kProtocol, kReservedBits);
        if (!fin || short_length > 125) return fail(kProtocol, "a control frame fragmented or over 125 bytes");
        break;
      default:
        return fail(kProtocol, fmt::format("a frame of the unknown kind {}", op));
    }
    // A server never masks its frames.
    if (masked) return fail(kProtocol, "a masked frame");
    std::uint64_t length = short_length;
    if (short_length == 126) {
      length = (std::uint64_t{p[2]} << 8) | p[3];
      if (length < 126) return fail(kProtocol, kLongLength);
    } else if (short_length == 127) {
      length = 0;
      for (int k = 0; k < 8; ++k) length = (length << 8) | p[2 + k];
      if (length < 65536) return fail(kProtocol, kLongLength);
    }
    const bool data = op <= 2;
    if (data) {
      const std::size_t so_far = op == 0 ? message_.size() : 0;
      if (length > max_message_ || so_far > max_message_ - length) return fail(kTooBig, "a message over the cap");
    }
    if (waiting - head < length) {
      frame_size_ = head + static_cast<std::size_t>(length);
      return std::nullopt;
    }
    frame_size_ = 0;
    const std::string_view payload(bytes + begin_ + head, static_cast<std::size_t>(length));
    begin_ += head + static_cast<std::size_t>(length);
    if (op == 9) return WsFrameEvent{WsFrameEvent::Kind::Ping, std::string(payload), 0};
    if (op == 10) return WsFrameEvent{WsFrameEvent::Kind::Pong, std::string(payload), 0};
    if (op == 8) {
      if (payload.empty()) {
        ended_ = true;
        return WsFrameEvent{WsFrameEvent::Kind::Close, {}, 1005};
      }
      if (payload.size() == 1) return fail(kProtocol, "a closing frame of one byte");
      const auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                   static_cast<unsigned char>(payload[1]));
      const std::string_view reason = payload.substr(2);
      if (!valid_close_code(code))
        return fail(kProtocol, fmt::format("the closing code {}, which it doesn't allow", code));
      if (!utf8_checked_prefix(reason, true)) return fail(kProtocol, "a closing reason that isn't UTF-8");
      ended_ = true;
      return WsFrameEvent{WsFrameEvent::Kind::Close, std::string(reason), code};
    }
    if (op != 0) {
      text_ = op == 1;
      // A whole message in one frame: straight out of the buffer.
      if (fin) {
        if (text_ && !utf8_checked_prefix(payload, true)) return fail(kNotUtf8, kNotUtf8Text);
        WsFrameEvent whole{text_ ? WsFrameEvent::Kind::Text : WsFrameEvent::Kind::Binary, {}, 0};
        if (!share(whole, payload)) whole.data.assign(payload);
        return whole;
      }
      in_message_ = true;
      message_.clear();
      checked_ = 0;
    }
    message_.append(payload);
    if (text_) {
      // The message's last character must be whole when its final frame brings bytes; after an
      // empty final frame one cut off passes, as it did with Beast's client.
      auto checked = utf8_checked_prefix(std::string_view(message_).substr(checked_), fin && !payload.empty());
      if (!checked) return fail(kNotUtf8, kNotUtf8Text);
      checked_ += *checked;
    }
    if (fin) {
      in_message_ = false;
      WsFrameEvent whole{text_ ? WsFrameEvent::Kind::Text : WsFrameEvent::Kind::Binary, std::move(message_), 0};
      message_ = std::string();
      return whole;
    }
  }
  return std::nullopt;
}

}  // namespace talvick::core
