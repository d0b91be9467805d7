// HTTP/1.1 servers on 127.0.0.1 and a free port, for tests that play an outside service: each
// request is recorded and answered by the test's handler. Connections are served side by side
// (one thread each) and kept alive while the client wants; a reply can also misbehave as real
// servers do (late, in slow pieces, without a length, cut short, stalled midway).
// LoopbackTlsServer speaks TLS with a certificate of the run's TestCa.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/asio.h"
#include "tests/support/test_ca.h"

namespace talvick::test {

// Where an echoing reply's body puts the request it repeats.
inline constexpr std::string_view kEchoedRequest = "{request}";

struct HttpExchange {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  // Every header line as received (names in lower case), repeats included.
  std::vector<std::pair<std::string, std::string>> header_lines;
  std::string body;
  [[nodiscard]] std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  // The request on one line as a service that repeats it in a refusal would: the method and
  // target, every header line, then the body.
  [[nodiscard]] std::string repeated() const {
    std::string said = method + " " + target;
    for (const auto& [name, value] : header_lines) said += " | " + name + ": " + value;
    return said + " | " + body;
  }
};

struct HttpReply {
  unsigned status = 200;
  // With `echo`, each kEchoedRequest in it becomes the request (HttpExchange::repeated), escaped
  // as a JSON string's inside: a fault that repeats the request in the service's own words.
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Before the answer is written.
  std::chrono::milliseconds delay{0};
  // When set, the body goes out in pieces of this many bytes with `pause` after each.
  std::size_t piece = 0;
  std::chrono::milliseconds pause{0};
  // Leaves out Content-Length and closes the connection after the body.
  bool no_length = false;
  // Announces a longer body than it sends, then closes the connection: a cut body.
  bool cut_short = false;
  // Closes the connection without answering: a server that took the request and went away.
  bool drop = false;
  bool echo = false;
  // After this many body bytes the server sends nothing for `stall`, then the rest.
  std::optional<std::size_t> stall_after;
  std::chrono::milliseconds stall{0};
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpExchange&)>;

  explicit LoopbackHttpServer(Handler handler) : LoopbackHttpServer(std::move(handler), nullptr) {}
  // On a chosen address and port (a service that must be found where its clients look).
  LoopbackHttpServer(Handler handler, const std::string& address, unsigned short port)
      : handler_(std::move(handler)),
        acceptor_(io_, {boost::asio::ip::make_address(address), port}),
        address_(address) {
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackHttpServer() { stop(); }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  [[nodiscard]] unsigned short port() const { return port_; }
  [[nodiscard]] std::string origin() const {
    const bool v6 = address_.find(':') != std::string::npos;
    return std::string(tls_ ? "https" : "http") + "://" + (v6 ? "[" + address_ + "]" : address_) + ":" +
           std::to_string(port());
  }
  [[nodiscard]] std::string url(std::string_view path = "/") const {
    return origin() + std::string(path);
  }
  [[nodiscard]] std::vector<HttpExchange> requests() const {
    std::lock_guard guard(mutex_);
    return seen_;
  }
  [[nodiscard]] int connections() const { return connections_.load(); }
  void set_handler(Handler handler) {
    std::lock_guard guard(mutex_);
    handler_ = std::move(handler);
  }

  void stop() {
    if (stopped_.exchange(true)) return;
    {
      std::lock_guard guard(mutex_);
    }
    wake_.notify_all();
    io_.stop();
    if (thread_.joinable()) thread_.join();
    {
      std::lock_guard guard(mutex_);
      for (auto& socket : live_) {
        boost::system::error_code ec;
        socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      }
    }
    for (auto& worker : workers_)
      if (worker.joinable()) worker.join();
  }

 protected:
  LoopbackHttpServer(Handler handler, std::shared_ptr<boost::asio::ssl::context> tls,
                     const std::string& address = "127.0.0.1")
      : handler_(std::move(handler)),
        tls_(std::move(tls)),
        acceptor_(io_, {boost::asio::ip::make_address(address), 0}),
        address_(address) {
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec,
                                  boost::asio::ip::tcp::socket socket) {
      if (ec) return;
      ++connections_;
      boost::system::error_code ignored;
      socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
      auto shared = std::make_shared<boost::asio::ip::tcp::socket>(std::move(socket));
      {
        std::lock_guard guard(mutex_);
        live_.push_back(shared);
        workers_.emplace_back([this, shared] { serve(shared); });
      }
      accept();
    });
  }

  void serve(std::shared_ptr<boost::asio::ip::tcp::socket> socket) {
    boost::system::error_code ec;
    if (tls_) {
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> stream(*socket, *tls_);
      stream.handshake(boost::asio::ssl::stream_base::server, ec);
      if (!ec) exchange_all(stream);
      stream.shutdown(ec);
    } else {
      exchange_all(*socket);
    }
    socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }

  template <class Stream>
  void exchange_all(Stream& stream) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    while (!stopped_) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(256u << 20);
      boost::system::error_code ec;
      http::read(stream, buffer, parser, ec);
      if (ec) return;
      auto request = parser.release();
      HttpExchange exchange;
      exchange.method = std::string(request.method_string());
      exchange.target = std::string(request.target());
      for (const auto& field : request) {
        std::string name(field.name_string());
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        exchange.headers[name] = std::string(field.value());
        exchange.header_lines.emplace_back(name, std::string(field.value()));
      }
      exchange.body = request.body();
      Handler handler;
      {
        std::lock_guard guard(mutex_);
        seen_.push_back(exchange);
        handler = handler_;
      }
      HttpReply reply = handler(exchange);
      if (reply.echo) reply.body = echoed(reply.body, exchange);
      if (reply.drop) return;
      if (reply.delay.count() > 0) pause_for(reply.delay);
      const bool keep = request.keep_alive() && !reply.no_length && !reply.cut_short;
      if (!write_reply(stream, reply, keep) || !keep) return;
    }
  }

  template <class Stream>
  bool write_reply(Stream& stream, const HttpReply& reply, bool keep) {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
    if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    if (reply.cut_short)
      head += "Content-Length: " + std::to_string(reply.body.size() * 2 + 10) + "\r\n";
    else if (!reply.no_length)
      head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    head += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    boost::system::error_code ec;
    if (reply.stall_after) {
      boost::asio::write(stream, boost::asio::buffer(head), ec);
      if (ec) return false;
      const std::size_t first = std::min(*reply.stall_after, reply.body.size());
      boost::asio::write(stream, boost::asio::buffer(reply.body.data(), first), ec);
      if (ec) return false;
      pause_for(reply.stall);
      if (stopped_) return false;
      boost::asio::write(stream, boost::asio::buffer(reply.body.data() + first,
                                                     reply.body.size() - first), ec);
      return !ec;
    }
    if (reply.piece == 0) {
      // One write: a head and a body in separate segments meet the client's delayed ACK.
      head += reply.body;
      boost::asio::write(stream, boost::asio::buffer(head), ec);
      return !ec;
    }
    boost::asio::write(stream, boost::asio::buffer(head), ec);
    if (ec) return false;
    for (std::size_t at = 0; at < reply.body.size() && !stopped_; at += reply.piece) {
      boost::asio::write(stream, boost::asio::buffer(reply.body.data() + at,
                                                     std::min(reply.piece, reply.body.size() - at)),
                         ec);
      if (ec) return false;
      pause_for(reply.pause);
    }
    return true;
  }

  static std::string echoed(std::string body, const HttpExchange& x) {
    std::string said = nlohmann::json(x.repeated()).dump();
    said = said.substr(1, said.size() - 2);
    for (auto at = body.find(kEchoedRequest); at != std::string::npos;
         at = body.find(kEchoedRequest, at + said.size()))
      body.replace(at, kEchoedRequest.size(), said);
    return body;
  }

  // Waits for `time`, or less when the server stops.
  void pause_for(std::chrono::milliseconds time) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, time, [this] { return stopped_.load(); });
  }

  Handler handler_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string address_ = "127.0.0.1";
  unsigned short port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<HttpExchange> seen_;
  std::list<std::shared_ptr<boost::asio::ip::tcp::socket>> live_;
  std::list<std::thread> workers_;
};

// The same server behind TLS, with a certificate from `ca` for loopback and `hosts`; on another
// loopback address when one is given (127.0.0.2: a site a test counts as the public internet).
class LoopbackTlsServer : public LoopbackHttpServer {
 public:
  LoopbackTlsServer(TestCa& ca, Handler handler, const std::vector<std::string>& hosts = {})
      : LoopbackHttpServer(std::move(handler), context(ca, hosts)) {}
  LoopbackTlsServer(TestCa& ca, Handler handler, std::vector<std::string> hosts, const std::string& address)
      : LoopbackHttpServer(std::move(handler), context(ca, with(std::move(hosts), address)), address) {}
  // On another loopback address, which its certificate names too.
  struct OnAddress {
    std::string address;
  };
  LoopbackTlsServer(const OnAddress& on, TestCa& ca, Handler handler)
      : LoopbackTlsServer(ca, std::move(handler), {}, on.address) {}

 private:
  static std::vector<std::string> with(std::vector<std::string> hosts, const std::string& address) {
    hosts.push_back(address);
    return hosts;
  }
  static std::shared_ptr<boost::asio::ssl::context> context(TestCa& ca,
                                                            const std::vector<std::string>& hosts) {
    auto issued = ca.issue(hosts);
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    ctx->use_certificate_chain(boost::asio::buffer(issued.cert_pem));
    ctx->use_private_key(boost::asio::buffer(issued.key_pem), boost::asio::ssl::context::pem);
    return ctx;
  }
};

// The form pairs of an application/x-www-form-urlencoded body, decoded.
inline std::map<std::string, std::string> form_fields(std::string_view body) {
  const auto decode = [](std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        out += ' ';
      } else if (text[i] == '%' && i + 2 < text.size()) {
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string> fields;
  while (!body.empty()) {
    const auto amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    const auto eq = pair.find('=');
    fields[decode(pair.substr(0, eq))] =
        eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return fields;
}

}  // namespace talvick::test
