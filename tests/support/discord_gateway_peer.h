// A stand-in for Discord's gateway on loopback, for the tests, the npm test and the benchmark:
// the gateway over WSS (Hello, Identify or Resume, READY with a resume address on a second port,
// heartbeats acknowledged or withheld, opcodes 7 and 9, close codes), scripted per connection,
// and the few REST calls a bot's session needs (gateway/bot, users/@me, applications/@me, one
// channel message) on its HTTPS port. Every connection's frames are logged, the bot token is
// checked on each call and each identification, and dispatches can be sent to live sessions at
// any time; a resumed session is sent what it missed.
//
// Host names: the REST API answers as discord.test, the gateway as gateway.discord.test and the
// resume address as resume.discord.test; the test routes those names to the ports.
#pragma once

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "tests/support/loopback_http.h"
#include "tests/support/test_ca.h"

namespace talvick::test {

class DiscordGatewayPeer {
 public:
  using Json = nlohmann::json;
  static constexpr const char* kApiHost = "discord.test";
  static constexpr const char* kGatewayHost = "gateway.discord.test";
  static constexpr const char* kResumeHost = "resume.discord.test";

  std::string bot_token = "MTIzNDU2Nzg5MDEyMzQ1Njc4.GpeerA.peer-bot-token-for-the-gateway-tests0";
  std::string bot_id = "900000000000000001";
  std::string bot_username = "talvick-test";
  std::string owner_id = "100000000000000001";
  std::string app_id = "900000000000000001";

  // What one connection does. The greeting is answered as Discord does unless the script says
  // otherwise: Identify with READY, Resume with the missed dispatches and RESUMED.
  struct Script {
    bool hello = true;
    std::optional<std::uint64_t> heartbeat_interval = 45000;  // none: Hello without one
    bool ack_heartbeats = true;
    // Instead of READY or RESUMED: a close code, or opcode 9 with this "d", or opcode 7.
    std::optional<std::uint16_t> close_on_greeting;
    std::optional<bool> invalid_on_greeting;
    bool reconnect_on_greeting = false;
    // After READY or RESUMED: a close code, or opcode 7, after `then_after`.
    std::optional<std::uint16_t> then_close;
    bool then_reconnect = false;
    std::chrono::milliseconds then_after{0};
    // A resume is sent this many dispatches from before its sequence number too (repeats).
    std::uint64_t replay_overlap = 0;
  };

  // One connection as the stand-in saw it.
  struct Connection {
    std::string host;    // kGatewayHost or kResumeHost
    std::string target;  // "/?v=10&encoding=json"
    std::vector<Json> received;
    std::optional<std::uint16_t> client_close;  // the code of the client's close frame
    int heartbeats = 0;
  };

  struct RestCall {
    std::string method, path, authorization;
  };

  explicit DiscordGatewayPeer(TestCa& ca)
      : gateway_(io_, ca, kGatewayHost), resume_(io_, ca, kResumeHost),
        api_(ca, [this](const HttpExchange& x) { return answer(x); }, {kApiHost}) {
    accept(gateway_);
    accept(resume_);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~DiscordGatewayPeer() { stop(); }
  DiscordGatewayPeer(const DiscordGatewayPeer&) = delete;
  DiscordGatewayPeer& operator=(const DiscordGatewayPeer&) = delete;

  void stop() {
    if (stopped_.exchange(true)) return;
    boost::asio::post(io_, [this] {
      boost::system::error_code ec;
      gateway_.acceptor.close(ec);
      resume_.acceptor.close(ec);
      for (auto& s : sessions_) boost::beast::get_lowest_layer(s->ws).socket().close(ec);
      sessions_.clear();
    });
    io_.stop();
    if (thread_.joinable()) thread_.join();
    api_.stop();
  }

  [[nodiscard]] unsigned short api_port() const { return api_.port(); }
  [[nodiscard]] unsigned short gateway_port() const { return gateway_.port; }
  [[nodiscard]] unsigned short resume_port() const { return resume_.port; }
  [[nodiscard]] std::string api_origin() const { return std::string("https://") + kApiHost + ":" + std::to_string(api_port()); }
  [[nodiscard]] std::string gateway_url() const {
    return std::string("wss://") + (by_address ? "127.0.0.1" : kGatewayHost) + ":" + std::to_string(gateway_port());
  }
  [[nodiscard]] std::string resume_url() const {
    return std::string("wss://") + (by_address ? "127.0.0.1" : kResumeHost) + ":" + std::to_string(resume_port());
  }
  // Addresses given as 127.0.0.1 rather than host names (for clients that can't route names).
  std::atomic<bool> by_address{false};
  // The resume address takes each connection (TLS and the upgrade) and drops it at once.
  std::atomic<bool> drop_resumes{false};
  // READY's "resume_gateway_url" as given, instead of the resume port's address.
  void set_resume_url(std::string url) {
    std::lock_guard lock(mutex_);
    resume_url_override_ = std::move(url);
  }
  // TCP connections the resume port accepted.
  [[nodiscard]] int resume_accepts() const { return resume_.accepts.load(); }
  [[nodiscard]] std::map<std::string, unsigned short> routes() const {
    return {{kApiHost, api_port()}, {kGatewayHost, gateway_port()}, {kResumeHost, resume_port()}};
  }

  // ---- Scripts and faults.
  void next_connection(Script script) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
  }
  // Every connection without a script of its own.
  void set_default_script(Script script) {
    std::lock_guard lock(mutex_);
    default_script_ = std::move(script);
  }
  // gateway/bot's "url" as given (JSON), for the address tests.
  void set_gateway_url(Json url) {
    std::lock_guard lock(mutex_);
    gateway_url_override_ = std::move(url);
  }
  // The next REST call of this path ("*": any) answers with this status (429 with retry_after).
  void fail_next(const std::string& path, unsigned status, double retry_after_s = 0) {
    std::lock_guard lock(mutex_);
    faults_[path].push_back({status, retry_after_s});
  }
  // The token Discord accepts from now on (a reset token).
  void reset_token(std::string token) {
    std::lock_guard lock(mutex_);
    bot_token = std::move(token);
  }
  void add_message(const Json& message) {
    std::lock_guard lock(mutex_);
    messages_[message.value("channel_id", "") + "/" + message.value("id", "")] = message;
  }

  // ---- Dispatches, to every session that is past its greeting (and kept for resumes).
  void dispatch(const std::string& t, const Json& d) {
    std::string text;
    {
      std::lock_guard lock(mutex_);
      const std::uint64_t s = ++seq_;
      text = Json{{"op", 0}, {"s", s}, {"t", t}, {"d", d}}.dump();
      log_.push_back({s, text});
      while (log_.size() > 4096) log_.pop_front();
    }
    boost::asio::post(io_, [this, text] {
      for (auto& s : sessions_)
        if (s->greeted) write(s, text);
    });
  }
  // `count` MESSAGE_CREATE dispatches at once, ids first_id, first_id + 1, …, kept out of the
  // resume log (a benchmark's burst). Answers when the frames were made and handed to the
  // writer: a benchmark times the client from there, not the stand-in's making them.
  std::chrono::steady_clock::time_point dispatch_burst(int count, std::uint64_t first_id,
                                                       const std::string& channel = "555") {
    auto texts = std::make_shared<std::vector<std::string>>();
    texts->reserve(static_cast<std::size_t>(count));
    {
      std::lock_guard lock(mutex_);
      const std::string head = R"({"op":0,"s":)";
      for (int i = 0; i < count; ++i) {
        const std::string id = std::to_string(first_id + static_cast<std::uint64_t>(i));
        std::string text = head + std::to_string(++seq_) +
                           R"(,"t":"MESSAGE_CREATE","d":{"id":")" + id + R"(","channel_id":")" + channel +
                           R"(","guild_id":"777","author":{"id":"200","username":"grace"},"content":"hello","mentions":[],"attachments":[]}})";
        texts->push_back(std::move(text));
      }
    }
    // Framed here and written in one go, so that the stand-in sends as fast as a client can read.
    auto framed = std::make_shared<std::string>();
    for (auto& text : *texts) append_text_frame(*framed, text);
    const auto ready = std::chrono::steady_clock::now();
    boost::asio::post(io_, [this, framed] {
      for (auto& s : sessions_)
        if (s->greeted) write(s, *framed, true);
    });
    return ready;
  }

  // Closes every live session with this code.
  void close_all(std::uint16_t code) {
    boost::asio::post(io_, [this, code] {
      auto live = sessions_;
      for (auto& s : live) close(s, code);
    });
  }

  // ---- What was seen.
  [[nodiscard]] std::vector<Connection> connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  [[nodiscard]] std::size_t connection_count() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }
  [[nodiscard]] int live_sessions() const { return live_.load(); }
  [[nodiscard]] int greeted_sessions() const { return greeted_.load(); }
  [[nodiscard]] std::vector<RestCall> rest_calls() const {
    std::lock_guard lock(mutex_);
    return rest_;
  }
  // The opcodes a connection sent, in order (heartbeats included).
  [[nodiscard]] std::vector<std::uint64_t> opcodes(std::size_t connection) const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> out;
    if (connection >= connections_.size()) return out;
    for (auto& f : connections_[connection].received)
      if (f.contains("op") && f["op"].is_number_unsigned()) out.push_back(f["op"].get<std::uint64_t>());
    return out;
  }

 private:
  using Stream = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;
  struct Listener {
    Listener(boost::asio::io_context& io, TestCa& ca, const char* host_name)
        : tls(boost::asio::ssl::context::tls_server), acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0}),
          host(host_name) {
      auto issued = ca.issue({host_name});
      tls.use_certificate_chain(boost::asio::buffer(issued.cert_pem));
      tls.use_private_key(boost::asio::buffer(issued.key_pem), boost::asio::ssl::context::pem);
      port = acceptor.local_endpoint().port();
    }
    boost::asio::ssl::context tls;
    boost::asio::ip::tcp::acceptor acceptor;
    std::string host;
    unsigned short port = 0;
    std::atomic<int> accepts{0};
  };
  struct Session {
    Session(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls) : ws(std::move(socket), tls) {}
    Stream ws;
    boost::beast::flat_buffer buffer;
    boost::beast::http::request<boost::beast::http::string_body> upgrade;
    std::deque<std::string> out;
    std::deque<bool> raw;  // per queued item: already framed bytes, written past the WebSocket layer
    bool writing = false;
    bool corked = false;
    bool open = false;
    bool greeted = false;
    std::optional<std::uint16_t> closing;
    std::size_t index = 0;  // into connections_
    Script script;
    std::string session_id;
  };
  using SessionPtr = std::shared_ptr<Session>;
  struct Fault {
    unsigned status;
    double retry_after;
  };

  HttpReply answer(const HttpExchange& x) {
    const std::string path = x.target.substr(0, x.target.find('?'));
    std::lock_guard lock(mutex_);
    rest_.push_back({x.method, path, x.header("authorization")});
    for (const std::string& key : {path, std::string("*")}) {
      auto it = faults_.find(key);
      if (it == faults_.end() || it->second.empty()) continue;
      Fault f = it->second.front();
      it->second.pop_front();
      HttpReply r{f.status, Json{{"message", "fault"}, {"code", 0}, {"retry_after", f.retry_after}}.dump()};
      if (f.status == 429) r.headers.emplace_back("Retry-After", std::to_string(static_cast<int>(f.retry_after)));
      return r;
    }
    if (x.header("authorization") != "Bot " + bot_token)
      return HttpReply{401, Json{{"message", "401: Unauthorized"}, {"code", 0}}.dump()};
    if (path == "/api/v10/gateway/bot") {
      Json url = gateway_url_override_ ? *gateway_url_override_ : Json(gateway_url());
      return HttpReply{200, Json{{"url", url},
                                 {"shards", 1},
                                 {"session_start_limit",
                                  {{"total", 1000}, {"remaining", 999}, {"reset_after", 14400000}, {"max_concurrency", 1}}}}
                                .dump()};
    }
    if (path == "/api/v10/users/@me")
      return HttpReply{200, Json{{"id", bot_id}, {"username", bot_username}, {"bot", true}, {"avatar", nullptr}}.dump()};
    if (path == "/api/v10/applications/@me")
      return HttpReply{200, Json{{"id", app_id},
                                 {"name", "Talvick Test"},
                                 {"owner", {{"id", owner_id}, {"username", "owner"}, {"global_name", "The Owner"}}},
                                 {"team", nullptr}}
                                .dump()};
    const std::string prefix = "/api/v10/channels/";
    if (path.starts_with(prefix)) {
      const std::string rest = path.substr(prefix.size());
      const auto slash = rest.find("/messages/");
      if (slash != std::string::npos) {
        auto it = messages_.find(rest.substr(0, slash) + "/" + rest.substr(slash + 10));
        if (it != messages_.end()) return HttpReply{200, it->second.dump()};
        return HttpReply{404, Json{{"message", "Unknown Message"}, {"code", 10008}}.dump()};
      }
    }
    return HttpReply{404, Json{{"message", "404: Not Found"}, {"code", 0}}.dump()};
  }

  void accept(Listener& l) {
    l.acceptor.async_accept([this, &l](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
      if (ec) return;
      ++l.accepts;
      socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
      auto s = std::make_shared<Session>(std::move(socket), l.tls);
      const std::string host = l.host;
      s->ws.next_layer().async_handshake(boost::asio::ssl::stream_base::server, [this, s, host](boost::system::error_code ec) {
        if (ec) return;
        boost::beast::http::async_read(s->ws.next_layer(), s->buffer, s->upgrade,
                                       [this, s, host](boost::system::error_code ec, std::size_t) {
                                         if (!ec) upgrade(s, host);
                                       });
      });
      accept(l);
    });
  }

  void upgrade(const SessionPtr& s, const std::string& host) {
    if (!boost::beast::websocket::is_upgrade(s->upgrade)) return;
    {
      std::lock_guard lock(mutex_);
      if (!scripts_.empty()) {
        s->script = scripts_.front();
        scripts_.pop_front();
      } else {
        s->script = default_script_;
      }
      s->index = connections_.size();
      connections_.push_back({host, std::string(s->upgrade.target()), {}, std::nullopt, 0});
    }
    s->ws.set_option(boost::beast::websocket::stream_base::timeout::suggested(boost::beast::role_type::server));
    const bool drop = host == kResumeHost && drop_resumes;
    s->ws.async_accept(s->upgrade, [this, s, drop](boost::system::error_code ec) {
      if (ec) return;
      if (drop) {
        boost::beast::get_lowest_layer(s->ws).socket().close(ec);
        return;
      }
      s->open = true;
      ++live_;
      sessions_.push_back(s);
      if (s->script.hello) {
        Json d = Json::object();
        if (s->script.heartbeat_interval) d["heartbeat_interval"] = *s->script.heartbeat_interval;
        write(s, Json{{"op", 10}, {"s", nullptr}, {"t", nullptr}, {"d", d}}.dump());
      }
      read(s);
    });
  }

  void read(const SessionPtr& s) {
    s->ws.async_read(s->buffer, [this, s](boost::system::error_code ec, std::size_t) {
      if (ec) {
        if (ec == boost::beast::websocket::error::closed) {
          std::lock_guard lock(mutex_);
          connections_[s->index].client_close = static_cast<std::uint16_t>(s->ws.reason().code);
        }
        drop(s);
        return;
      }
      const std::string text = boost::beast::buffers_to_string(s->buffer.data());
      s->buffer.consume(s->buffer.size());
      handle(s, Json::parse(text, nullptr, false));
      read(s);
    });
  }

  void handle(const SessionPtr& s, const Json& frame) {
    const std::uint64_t op = frame.is_object() && frame.contains("op") && frame["op"].is_number_unsigned()
                                 ? frame["op"].get<std::uint64_t>()
                                 : 999;
    std::string token;
    if (op == 2 || op == 6) token = frame["d"].value("token", "");
    std::vector<std::pair<std::uint64_t, std::string>> replay;
    bool token_ok = false;
    std::string resumed_session;
    std::optional<std::uint64_t> resumed_seq;
    {
      std::lock_guard lock(mutex_);
      connections_[s->index].received.push_back(frame);
      if (op == 1) ++connections_[s->index].heartbeats;
      token_ok = token == bot_token;
      if (op == 6) {
        resumed_session = frame["d"].value("session_id", "");
        if (frame["d"].contains("seq") && frame["d"]["seq"].is_number_unsigned())
          resumed_seq = frame["d"]["seq"].get<std::uint64_t>();
        const std::uint64_t from = resumed_seq ? *resumed_seq : 0;
        const std::uint64_t after = from > s->script.replay_overlap ? from - s->script.replay_overlap : 0;
        for (auto& [seq, text] : log_)
          if (seq > after) replay.emplace_back(seq, text);
      }
    }
    if (op == 1) {
      if (s->script.ack_heartbeats) write(s, R"({"op":11,"s":null,"t":null,"d":null})");
      return;
    }
    if (op != 2 && op != 6) return;
    if (!token_ok) return close(s, 4004);
    if (s->script.close_on_greeting) return close(s, *s->script.close_on_greeting);
    if (s->script.invalid_on_greeting) {
      write(s, Json{{"op", 9}, {"s", nullptr}, {"t", nullptr}, {"d", *s->script.invalid_on_greeting}}.dump());
      return;
    }
    if (s->script.reconnect_on_greeting) {
      write(s, R"({"op":7,"s":null,"t":null,"d":null})");
      return;
    }
    if (op == 2) {
      std::uint64_t s_no = 0;
      std::string session;
      {
        std::lock_guard lock(mutex_);
        session = "session-" + std::to_string(++session_counter_);
        known_sessions_.push_back(session);
        s_no = ++seq_;
      }
      s->session_id = session;
      std::string resume_address;
      {
        std::lock_guard lock(mutex_);
        resume_address = resume_url_override_.empty() ? resume_url() : resume_url_override_;
      }
      Json ready = {{"v", 10},
                    {"session_id", session},
                    {"resume_gateway_url", resume_address},
                    {"user", {{"id", bot_id}, {"username", bot_username}, {"bot", true}}},
                    {"guilds", Json::array()},
                    {"application", {{"id", app_id}}}};
      write(s, Json{{"op", 0}, {"s", s_no}, {"t", "READY"}, {"d", ready}}.dump());
    } else {
      bool known = false;
      {
        std::lock_guard lock(mutex_);
        known = std::find(known_sessions_.begin(), known_sessions_.end(), resumed_session) != known_sessions_.end();
      }
      if (!known) {
        write(s, R"({"op":9,"s":null,"t":null,"d":false})");
        return;
      }
      for (auto& [seq, text] : replay) write(s, text);
      std::uint64_t s_no = 0;
      {
        std::lock_guard lock(mutex_);
        s_no = ++seq_;
      }
      write(s, Json{{"op", 0}, {"s", s_no}, {"t", "RESUMED"}, {"d", nullptr}}.dump());
    }
    s->greeted = true;
    ++greeted_;
    if (s->script.then_close || s->script.then_reconnect) {
      auto timer = std::make_shared<boost::asio::steady_timer>(io_, s->script.then_after);
      timer->async_wait([this, s, timer](boost::system::error_code) {
        if (s->script.then_close)
          close(s, *s->script.then_close);
        else
          write(s, R"({"op":7,"s":null,"t":null,"d":null})");
      });
    }
  }

  // After the writes already queued: a close may not overlap a write.
  void close(const SessionPtr& s, std::uint16_t code) {
    if (!s->open || s->closing) return;
    s->closing = code;
    if (!s->writing) start_close(s);
  }
  void start_close(const SessionPtr& s) {
    s->ws.async_close(boost::beast::websocket::close_reason(*s->closing),
                      [this, s](boost::system::error_code) { drop(s); });
  }

  void drop(const SessionPtr& s) {
    if (!s->open) return;
    s->open = false;
    --live_;
    if (s->greeted) --greeted_;
    std::erase(sessions_, s);
  }

  void write(const SessionPtr& s, std::string text, bool raw = false) {
    if (s->closing) return;
    s->out.push_back(std::move(text));
    s->raw.push_back(raw);
    if (!s->writing) write_next(s);
  }
  // A queue of several frames leaves corked, in as few segments as the kernel can make, as a
  // busy server's would; the last one uncorks.
  static void cork(const SessionPtr& s, bool on) {
    if (s->corked == on) return;
    s->corked = on;
    const int v = on ? 1 : 0;
    ::setsockopt(boost::beast::get_lowest_layer(s->ws).socket().native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
  }
  void write_next(const SessionPtr& s) {
    if (s->out.empty() || !s->open) {
      s->writing = false;
      if (s->open) cork(s, false);
      if (s->open && s->closing) start_close(s);
      return;
    }
    cork(s, s->out.size() > 1);
    s->writing = true;
    s->ws.text(true);
    auto done = [this, s](boost::system::error_code ec, std::size_t) {
      s->out.pop_front();
      s->raw.pop_front();
      if (ec) {
        s->writing = false;
        drop(s);
        return;
      }
      write_next(s);
    };
    if (s->raw.front())
      boost::asio::async_write(s->ws.next_layer(), boost::asio::buffer(s->out.front()), std::move(done));
    else
      s->ws.async_write(boost::asio::buffer(s->out.front()), std::move(done));
  }

  // Unmasked text frames, as a server writes them, one after another in one buffer.
  static void append_text_frame(std::string& out, const std::string& payload) {
    out.push_back(static_cast<char>(0x81));
    const std::size_t n = payload.size();
    if (n < 126) {
      out.push_back(static_cast<char>(n));
    } else if (n < 65536) {
      out.push_back(static_cast<char>(126));
      out.push_back(static_cast<char>(n >> 8));
      out.push_back(static_cast<char>(n & 0xFF));
    } else {
      out.push_back(static_cast<char>(127));
      for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    out += payload;
  }

  mutable std::mutex mutex_;
  std::deque<Script> scripts_;
  Script default_script_;
  std::optional<Json> gateway_url_override_;
  std::string resume_url_override_;
  std::map<std::string, std::deque<Fault>> faults_;
  std::map<std::string, Json> messages_;
  std::vector<Connection> connections_;
  std::vector<RestCall> rest_;
  std::deque<std::pair<std::uint64_t, std::string>> log_;
  std::vector<std::string> known_sessions_;
  std::uint64_t seq_ = 0;
  std::uint64_t session_counter_ = 0;

  boost::asio::io_context io_;
  Listener gateway_;
  Listener resume_;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
  std::atomic<int> live_{0};
  std::atomic<int> greeted_{0};
  // io_ thread only.
  std::vector<SessionPtr> sessions_;
  // Last: its handler uses the members above.
  LoopbackTlsServer api_;
};

}  // namespace talvick::test
