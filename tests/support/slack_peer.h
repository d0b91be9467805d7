// A stand-in for Slack on loopback, for the tests and the window: the Web API (which tells bot,
// user and app-level tokens apart), a file host for uploads, and Socket Mode over WSS, all behind
// TLS with certificates of the run's TestCa. It keeps the workspace's state (channels, messages,
// reactions, files, the user's status), logs every Web API call, answers queued faults (429 with
// Retry-After, 500, invalid_auth) and records every acknowledgement, checking each one is exact.
//
// Host names: the Web API and file host answer as api.slack.test and files.slack.test, Socket
// Mode as wss-primary.slack.test; the test routes those names to the ports (loopback_ports).
#pragma once

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <time.h>
#include <sys/socket.h>

#include "core/gathered_writes.h"
#include "tests/support/loopback_http.h"
#include "tests/support/test_ca.h"

namespace talvick::test {

class SlackPeer {
 public:
  using Json = nlohmann::json;
  static constexpr const char* kApiHost = "api.slack.test";
  static constexpr const char* kFilesHost = "files.slack.test";
  static constexpr const char* kWssHost = "wss-primary.slack.test";

  // The workspace's tokens: a call names its token's kind in the log.
  std::string team_id = "T0TALVICK";
  std::string team = "Talvick Test";
  std::string app_token = "xapp-1-A0APP-peer-app-token";
  std::string bot_token = "xoxb-peer-bot-token";
  std::string user_token = "xoxp-peer-user-token";
  std::string user_id = "U0ADA";
  std::string bot_user_id = "U0BOT";
  std::string bot_id = "B0BOT";
  // The most channels one conversations.list page holds (0: as the caller's limit asks).
  std::size_t channel_page_size = 0;

  // One Web API call as the peer saw it.
  struct Call {
    std::string method;      // "chat.postMessage"
    std::string token_kind;  // "bot", "user", "app", "none" or "unknown"
    std::map<std::string, std::string> fields;  // form pairs, or a JSON body's top members as text
    std::string content_type;
    std::string body;
  };

  // What the next Socket Mode session does.
  enum class Session {
    Normal,         // hello, then the queued envelopes
    Silence,        // hello, then nothing at all
    AbruptClose,    // hello, then the TCP connection drops without a close frame
    Disconnect,     // hello, then {"type":"disconnect","reason":...}
    RefuseUpgrade,  // the upgrade is answered with HTTP 403
  };

  // One acknowledgement: what came back for an envelope, and whether it was the exact one.
  struct Ack {
    std::string envelope_id;
    std::string text;
    bool exact = false;
    std::chrono::nanoseconds after{0};  // from the envelope's sending to its acknowledgement
  };

  explicit SlackPeer(TestCa& ca)
      : tls_(boost::asio::ssl::context::tls_server),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        api_(ca, [this](const HttpExchange& x) { return answer(x); }, {kApiHost, kFilesHost}) {
    auto issued = ca.issue({kWssHost});
    tls_.use_certificate_chain(boost::asio::buffer(issued.cert_pem));
    tls_.use_private_key(boost::asio::buffer(issued.key_pem), boost::asio::ssl::context::pem);
    wss_port_ = acceptor_.local_endpoint().port();
    channels_ = {
        {{"id", "C0GENERAL"}, {"name", "general"}, {"is_private", false}, {"is_member", true}, {"is_archived", false}},
        {{"id", "C0RANDOM"}, {"name", "random"}, {"is_private", false}, {"is_member", true}, {"is_archived", false}},
        {{"id", "G0SECRET"}, {"name", "secret-plans"}, {"is_private", true}, {"is_member", true}, {"is_archived", false}},
    };
    users_ = {
        {{"id", user_id}, {"name", "ada"}, {"real_name", "Ada Lovelace"},
         {"profile", {{"real_name", "Ada Lovelace"}, {"display_name", "ada"}, {"email", "ada@example.test"}}}},
        {{"id", "U0GRACE"}, {"name", "grace"}, {"real_name", "Grace Hopper"},
         {"profile", {{"real_name", "Grace Hopper"}, {"display_name", "grace"}, {"email", "grace@example.test"}}}},
        {{"id", bot_user_id}, {"name", "talvick"}, {"is_bot", true}, {"real_name", "Talvick"},
         {"profile", {{"real_name", "Talvick"}, {"display_name", "talvick"}}}},
    };
    accept();
    tick();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SlackPeer() { stop(); }
  SlackPeer(const SlackPeer&) = delete;
  SlackPeer& operator=(const SlackPeer&) = delete;

  void stop() {
    if (stopped_.exchange(true)) return;
    boost::asio::post(io_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      for (auto& s : sessions_) boost::beast::get_lowest_layer(s->ws).socket().close(ec);
      sessions_.clear();
    });
    io_.stop();
    if (thread_.joinable()) thread_.join();
    api_.stop();
  }

  [[nodiscard]] unsigned short api_port() const { return api_.port(); }
  [[nodiscard]] unsigned short wss_port() const { return wss_port_; }
  // The origins for the endpoints table (slack_api, slack_files).
  [[nodiscard]] std::string api_origin() const { return std::string("https://") + kApiHost + ":" + std::to_string(api_port()); }
  [[nodiscard]] std::string files_origin() const { return std::string("https://") + kFilesHost + ":" + std::to_string(api_port()); }
  // The host names a test routes to loopback, with their ports.
  [[nodiscard]] std::map<std::string, unsigned short> routes() const {
    return {{kApiHost, api_port()}, {kFilesHost, api_port()}, {kWssHost, wss_port()}};
  }

  // ---- Faults: the next call of `method` ("*": of any method) fails this way.
  void fail_next_rate_limited(const std::string& method, int retry_after_s) { push_fault(method, {429, retry_after_s, ""}); }
  void fail_next_server_error(const std::string& method) { push_fault(method, {500, 0, ""}); }
  void fail_next_invalid_auth(const std::string& method) { push_fault(method, {200, 0, "invalid_auth"}); }
  void fail_next_error(const std::string& method, const std::string& code) { push_fault(method, {200, 0, code}); }

  // ---- State.
  [[nodiscard]] std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  [[nodiscard]] std::vector<Call> calls_of(const std::string& method) const {
    std::vector<Call> out;
    for (auto& c : calls())
      if (c.method == method) out.push_back(c);
    return out;
  }
  [[nodiscard]] std::vector<Json> messages(const std::string& channel) const {
    std::lock_guard lock(mutex_);
    auto it = history_.find(channel);
    return it == history_.end() ? std::vector<Json>{} : it->second;
  }
  [[nodiscard]] std::vector<Json> reactions() const {
    std::lock_guard lock(mutex_);
    return reactions_;
  }
  [[nodiscard]] std::map<std::string, std::string> uploaded_bytes() const {
    std::lock_guard lock(mutex_);
    return uploaded_;
  }
  [[nodiscard]] Json profile() const {
    std::lock_guard lock(mutex_);
    return profile_;
  }
  [[nodiscard]] Json state() const {
    std::lock_guard lock(mutex_);
    Json out = {{"channels", channels_}, {"reactions", reactions_}, {"profile", profile_}, {"history", history_}};
    Json files = Json::object();
    for (auto& [id, bytes] : uploaded_) files[id] = bytes.size();
    out["files"] = files;
    return out;
  }
  [[nodiscard]] Json log_json() const {
    Json out = Json::array();
    for (auto& c : calls()) out.push_back({{"method", c.method}, {"tokenKind", c.token_kind}, {"fields", c.fields}});
    return out;
  }
  [[nodiscard]] std::vector<Ack> acks() const {
    std::lock_guard lock(mutex_);
    return acks_;
  }
  // Cheap looks for waiting loops: how many acknowledgements came, and the latest one.
  [[nodiscard]] std::size_t ack_count() const {
    std::lock_guard lock(mutex_);
    return acks_.size();
  }
  [[nodiscard]] std::optional<Ack> last_ack() const {
    std::lock_guard lock(mutex_);
    if (acks_.empty()) return std::nullopt;
    return acks_.back();
  }
  [[nodiscard]] Json acks_json() const {
    Json out = Json::array();
    for (auto& a : acks())
      out.push_back({{"envelopeId", a.envelope_id}, {"text", a.text}, {"exact", a.exact},
                     {"afterUs", std::chrono::duration<double, std::micro>(a.after).count()}});
    return out;
  }
  // Sessions open now, and opened so far.
  [[nodiscard]] int live_sessions() const { return live_.load(); }
  [[nodiscard]] int sessions_opened() const { return opened_.load(); }
  // How late each paced envelope was handed to the sessions, after its due time: the stand-in's
  // own share of a paced delay (its thread woken late on a busy machine, say).
  [[nodiscard]] std::vector<std::chrono::nanoseconds> paced_lateness() const {
    std::lock_guard lock(mutex_);
    return paced_late_;
  }
  // TLS records the Socket Mode sessions received, and the pongs that answered their pings.
  [[nodiscard]] unsigned long long records_received() const { return records_.load(); }
  // Time on a CPU so far of the stand-in's own thread (its sessions' reading and writing), in
  // nanoseconds: its share of a benchmark's figure.
  [[nodiscard]] std::uint64_t thread_cpu_ns() {
    clockid_t id;
    timespec t{};
    if (pthread_getcpuclockid(thread_.native_handle(), &id) != 0 || clock_gettime(id, &t) != 0) return 0;
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(t.tv_nsec);
  }
  [[nodiscard]] int pongs() const { return pongs_.load(); }
  // TCP connections the Socket Mode port accepted (before any TLS).
  [[nodiscard]] int socket_accepts() const { return accepts_.load(); }

  // The host apps.connections.open names in its "url" (the Socket Mode port stays): a test of
  // where a client refuses to go. Empty: kWssHost.
  void set_socket_host(std::string host) {
    std::lock_guard lock(mutex_);
    socket_host_ = std::move(host);
  }

  void add_channel(const std::string& id, const std::string& name, bool is_private = false, bool archived = false) {
    std::lock_guard lock(mutex_);
    channels_.push_back({{"id", id}, {"name", name}, {"is_private", is_private}, {"is_member", true}, {"is_archived", archived}});
  }

  // Adds a message to a channel's history without telling anyone (for catch-up).
  Json add_history(const std::string& channel, const std::string& text, const std::string& user = "U0GRACE",
                   const std::string& thread_ts = "") {
    std::lock_guard lock(mutex_);
    return add_message_locked(channel, text, user, thread_ts, false);
  }

  // Someone writes in a channel: it joins the history, and every live session hears of it.
  Json user_writes(const std::string& channel, const std::string& text, const std::string& user = "U0GRACE",
                   const std::string& thread_ts = "") {
    Json message;
    {
      std::lock_guard lock(mutex_);
      message = add_message_locked(channel, text, user, thread_ts, false);
    }
    Json event = message;
    event["channel"] = channel;
    event["channel_type"] = channel.starts_with("D") ? "im" : (channel.starts_with("G") ? "group" : "channel");
    if (text.find("<@" + bot_user_id + ">") != std::string::npos) {
      Json mention = event;
      mention["type"] = "app_mention";
      send_event(mention);
    }
    send_event(event);
    return message;
  }

  // Queues an events_api envelope with the event; returns its envelope id.
  std::string send_event(const Json& event, std::string event_id = "") {
    const std::string envelope_id = next_id("env");
    if (event_id.empty()) event_id = next_id("Ev");
    Json payload = {{"token", "verification-unused"}, {"team_id", team_id}, {"api_app_id", "A0APP"},
                    {"event", event}, {"type", "event_callback"}, {"event_id", event_id},
                    {"event_time", 1767000000}};
    send_envelope({{"envelope_id", envelope_id}, {"payload", payload}, {"type", "events_api"},
                   {"accepts_response_payload", false}, {"retry_attempt", 0}, {"retry_reason", ""}});
    return envelope_id;
  }
  // `count` message events at once in one hand-over to the sessions, each as send_event would
  // write it; the texts come from one template, so that the stand-in keeps up with fast clients.
  // With `ping_after`, a ping goes out after that many envelopes. The envelope ids, in order.
  std::vector<std::string> send_burst(int count, const std::string& ts_prefix, int ping_after = -1) {
    std::vector<std::string> ids;
    const auto now = std::chrono::steady_clock::now();
    auto texts = message_texts(count, ts_prefix, ids, [now](int) { return now; });
    if (ping_after >= 0 && ping_after < count) texts->insert(texts->begin() + ping_after, kPing);
    boost::asio::post(io_, [this, texts] {
      for (auto& text : *texts) {
        if (sessions_.empty()) {
          pending_.push_back(text);
          continue;
        }
        for (auto& s : sessions_) write(s, text);
      }
    });
    return ids;
  }
  // `count` message events at a steady `per_second`, as a busy workspace sends them. Each
  // acknowledgement's delay counts from the time its envelope was due, not from when it left:
  // envelopes the stand-in sends late (behind a slow client, say) count their lateness too.
  std::vector<std::string> send_paced(int count, int per_second, const std::string& ts_prefix) {
    std::vector<std::string> ids;
    const auto period = std::chrono::nanoseconds(1'000'000'000LL / std::max(per_second, 1));
    auto texts = message_texts(count, ts_prefix, ids, [](int) { return std::chrono::steady_clock::now(); });
    // Due times from once the texts are made: making them takes a while for a long run.
    const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < ids.size(); ++i) expected_[ids[i]].sent = start + static_cast<long>(i) * period;
    }
    auto pacer = std::make_shared<Pacer>(Pacer{std::move(*texts), start, period, 0,
                                               boost::asio::steady_timer(io_)});
    boost::asio::post(io_, [this, pacer] { pace(pacer); });
    return ids;
  }
  std::string send_slash(const std::string& text, const std::string& channel = "C0GENERAL",
                         const std::string& command = "/talvick") {
    const std::string envelope_id = next_id("env");
    Json payload = {{"token", "verification-unused"}, {"team_id", team_id}, {"channel_id", channel},
                    {"user_id", user_id},          {"command", command}, {"text", text},
                    {"api_app_id", "A0APP"},       {"trigger_id", next_id("trig")},
                    {"response_url", api_origin() + "/commands/respond"}};
    send_envelope({{"envelope_id", envelope_id}, {"payload", payload}, {"type", "slash_commands"},
                   {"accepts_response_payload", true}});
    return envelope_id;
  }
  std::string send_interactive(const Json& payload) {
    const std::string envelope_id = next_id("env");
    send_envelope({{"envelope_id", envelope_id}, {"payload", payload}, {"type", "interactive"},
                   {"accepts_response_payload", false}});
    return envelope_id;
  }
  // Any envelope as it is: sent to every live session, or to the next one to open.
  void send_envelope(const Json& envelope) {
    const std::string text = envelope.dump();
    {
      std::lock_guard lock(mutex_);
      if (envelope.contains("envelope_id") && envelope["envelope_id"].is_string()) {
        expected_[envelope["envelope_id"].get<std::string>()] = {exact_ack(envelope), std::chrono::steady_clock::now()};
      }
    }
    boost::asio::post(io_, [this, text] {
      if (sessions_.empty()) {
        pending_.push_back(text);
        return;
      }
      for (auto& s : sessions_) write(s, text);
    });
  }
  // Ends every live session with a disconnect message of this reason.
  void disconnect_all(const std::string& reason) {
    const std::string text = Json{{"type", "disconnect"}, {"reason", reason}, {"debug_info", {{"host", "peer"}}}}.dump();
    boost::asio::post(io_, [this, text] {
      for (auto& s : sessions_) write(s, text);
    });
  }
  void next_session(Session mode, std::string reason = "") {
    std::lock_guard lock(mutex_);
    scripts_.push_back({mode, std::move(reason)});
  }

  // The acknowledgement Slack expects for an envelope: its id alone, with the answer's payload
  // for a slash command.
  static std::string exact_ack(const Json& envelope) {
    Json ack = {{"envelope_id", envelope.value("envelope_id", "")}};
    if (envelope.value("type", "") == "slash_commands") ack["payload"] = {{"text", "Talvick got it."}};
    return ack.dump();
  }

 private:
  struct Fault {
    unsigned status;
    int retry_after;
    std::string error;
  };
  // Message event envelopes from one template, recorded as expected with their due times.
  template <class Due>
  std::shared_ptr<std::vector<std::string>> message_texts(int count, const std::string& ts_prefix,
                                                          std::vector<std::string>& ids, Due due) {
    static const std::string kEnv = "@@ENVELOPE@@", kEv = "@@EVENT@@", kTs = "@@TS@@";
    Json payload = {{"token", "verification-unused"}, {"team_id", team_id}, {"api_app_id", "A0APP"},
                    {"event", {{"type", "message"}, {"channel", "C0GENERAL"}, {"user", "U0GRACE"},
                               {"text", "hello"}, {"ts", kTs}}},
                    {"type", "event_callback"}, {"event_id", kEv}, {"event_time", 1767000000}};
    const std::string templ = Json{{"envelope_id", kEnv}, {"payload", payload}, {"type", "events_api"},
                                   {"accepts_response_payload", false}, {"retry_attempt", 0},
                                   {"retry_reason", ""}}.dump();
    const auto at_env = templ.find(kEnv), at_ts = templ.find(kTs), at_ev = templ.find(kEv);
    if (!(at_env < at_ts && at_ts < at_ev && at_ev != std::string::npos)) std::abort();  // members in name order
    auto texts = std::make_shared<std::vector<std::string>>();
    texts->reserve(static_cast<std::size_t>(count) + 1);
    ids.reserve(static_cast<std::size_t>(count));
    std::lock_guard lock(mutex_);
    expected_.reserve(expected_.size() + static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      const std::string env = next_id("env"), ev = next_id("Ev");
      std::string text;
      text.reserve(templ.size() + ts_prefix.size() + 32);
      text.append(templ, 0, at_env).append(env);
      text.append(templ, at_env + kEnv.size(), at_ts - at_env - kEnv.size()).append(ts_prefix).append(std::to_string(100000 + i));
      text.append(templ, at_ts + kTs.size(), at_ev - at_ts - kTs.size()).append(ev);
      text.append(templ, at_ev + kEv.size());
      expected_[env] = {"", due(i)};
      texts->push_back(std::move(text));
      ids.push_back(env);
    }
    return texts;
  }
  struct Pacer {
    std::vector<std::string> texts;
    std::chrono::steady_clock::time_point start;
    std::chrono::nanoseconds period;
    std::size_t next;
    boost::asio::steady_timer timer;
  };
  // io_ thread: sends what is due, then sleeps until the next one is.
  void pace(const std::shared_ptr<Pacer>& p) {
    const auto now = std::chrono::steady_clock::now();
    while (p->next < p->texts.size() && p->start + static_cast<long>(p->next) * p->period <= now) {
      for (auto& s : sessions_) write(s, p->texts[p->next]);
      {
        std::lock_guard lock(mutex_);
        paced_late_.push_back(now - (p->start + static_cast<long>(p->next) * p->period));
      }
      ++p->next;
    }
    if (p->next == p->texts.size() || stopped_) return;
    p->timer.expires_at(p->start + static_cast<long>(p->next) * p->period);
    p->timer.async_wait([this, p](boost::system::error_code ec) {
      if (!ec) pace(p);
    });
  }
  // In a session's queue of texts: a ping goes out there (no envelope is this text).
  static constexpr const char* kPing = "\x01ping";
  static void count_record(int write_p, int, int content_type, const void*, std::size_t, SSL*, void* arg) {
    if (write_p == 0 && content_type == SSL3_RT_HEADER) ++static_cast<SlackPeer*>(arg)->records_;
  }
  struct WsSession {
    explicit WsSession(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls)
        : ws(std::move(socket), tls) {}
    // Below TLS, a queue of envelopes is sent a few records at a time (see write_next).
    boost::beast::websocket::stream<boost::beast::ssl_stream<core::GatheredWrites<boost::beast::tcp_stream>>> ws;
    boost::beast::flat_buffer buffer;
    std::deque<std::string> out;
    bool writing = false;
    bool corked = false;
    bool open = false;
    boost::beast::http::request<boost::beast::http::string_body> upgrade;
  };
  using SessionPtr = std::shared_ptr<WsSession>;

  void push_fault(const std::string& method, Fault f) {
    std::lock_guard lock(mutex_);
    faults_[method].push_back(std::move(f));
  }

  std::string next_id(const std::string& prefix) {
    return prefix + std::to_string(++counter_);
  }

  Json add_message_locked(const std::string& channel, const std::string& text, const std::string& user,
                          const std::string& thread_ts, bool bot) {
    const auto n = ++ts_counter_;
    char ts[32];
    std::snprintf(ts, sizeof ts, "1767000000.%06llu", static_cast<unsigned long long>(n * 100));
    Json message = {{"type", "message"}, {"user", user}, {"text", text}, {"ts", ts}, {"team", team_id}};
    if (bot) message["bot_id"] = bot_id;
    if (!thread_ts.empty()) message["thread_ts"] = thread_ts;
    history_[channel].push_back(message);
    return message;
  }

  std::string token_kind(const HttpExchange& x) const {
    const std::string auth = x.header("authorization");
    if (!auth.starts_with("Bearer ")) return "none";
    const std::string token = auth.substr(7);
    if (token == bot_token) return "bot";
    if (token == user_token) return "user";
    if (token == app_token) return "app";
    return "unknown";
  }

  // The query's pairs, then the body's (form or JSON) over them.
  static std::map<std::string, std::string> fields_of(const HttpExchange& x) {
    auto fields = body_fields(x);
    if (const auto q = x.target.find('?'); q != std::string::npos)
      for (auto& [k, v] : form_fields(std::string_view(x.target).substr(q + 1))) fields.emplace(k, v);
    return fields;
  }
  static std::map<std::string, std::string> body_fields(const HttpExchange& x) {
    if (x.header("content-type").starts_with("application/json")) {
      std::map<std::string, std::string> out;
      auto body = Json::parse(x.body, nullptr, false);
      if (body.is_object())
        for (auto& [k, v] : body.items()) out[k] = v.is_string() ? v.get<std::string>() : v.dump();
      return out;
    }
    if (x.header("content-type").starts_with("application/x-www-form-urlencoded")) return form_fields(x.body);
    return {};
  }

  static HttpReply ok(Json body) {
    body["ok"] = true;
    return HttpReply{200, body.dump()};
  }
  static HttpReply error(const std::string& code) { return HttpReply{200, Json{{"ok", false}, {"error", code}}.dump()}; }

  HttpReply answer(const HttpExchange& x) {
    std::string path = x.target.substr(0, x.target.find('?'));
    // The file host: the bytes of an upload, to the address files.getUploadURLExternal gave.
    if (path.starts_with("/upload/")) {
      std::lock_guard lock(mutex_);
      const std::string id = path.substr(8);
      if (!upload_urls_.contains(id)) return HttpReply{404, "no such upload", "text/plain"};
      uploaded_[id] = x.body;
      calls_.push_back({"upload", token_kind(x), {{"file", id}, {"bytes", std::to_string(x.body.size())}},
                        x.header("content-type"), ""});
      return HttpReply{200, "OK - " + std::to_string(x.body.size()), "text/plain"};
    }
    if (!path.starts_with("/api/")) return HttpReply{404, "not found", "text/plain"};
    const std::string method = path.substr(5);
    Call call{method, token_kind(x), fields_of(x), x.header("content-type"), x.body};
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    for (const std::string& key : {method, std::string("*")}) {
      auto it = faults_.find(key);
      if (it == faults_.end() || it->second.empty()) continue;
      Fault f = it->second.front();
      it->second.pop_front();
      if (f.status == 429) {
        HttpReply r{429, Json{{"ok", false}, {"error", "ratelimited"}}.dump()};
        r.headers.emplace_back("Retry-After", std::to_string(f.retry_after));
        return r;
      }
      if (f.status == 500) return HttpReply{500, "<html>Internal Server Error</html>", "text/html"};
      // A code with kEchoedRequest in it repeats the request there.
      HttpReply refused = error(f.error);
      refused.echo = f.error.find(kEchoedRequest) != std::string::npos;
      return refused;
    }
    if (call.token_kind == "none") return error("not_authed");
    if (call.token_kind == "unknown") return error("invalid_auth");
    const bool app_method = method == "apps.connections.open";
    if (app_method != (call.token_kind == "app")) return error("not_allowed_token_type");
    if (method == "users.profile.set" && call.token_kind != "user") return error("not_allowed_token_type");
    return web_api(method, call);
  }

  HttpReply web_api(const std::string& method, const Call& call) {
    const auto field = [&](const std::string& name) {
      auto it = call.fields.find(name);
      return it == call.fields.end() ? std::string() : it->second;
    };
    HttpReply scoped;
    if (method == "auth.test") {
      const bool bot = call.token_kind == "bot";
      Json body = {{"url", "https://talvick-test.slack.com/"}, {"team", team}, {"team_id", team_id},
                   {"user", bot ? "talvick" : "ada"}, {"user_id", bot ? bot_user_id : user_id}};
      if (bot) body["bot_id"] = bot_id;
      HttpReply r = ok(body);
      // What the app's settings that Talvick makes ask for, so that every Slack step can run.
      r.headers.emplace_back("x-oauth-scopes",
                             bot ? "channels:history,channels:read,groups:history,groups:read,chat:write,commands,"
                                   "reactions:write,files:write,im:write,users:read,users:read.email"
                                 : "users.profile:write,search:read,chat:write,channels:history,groups:history,"
                                   "im:history,mpim:history,reactions:read");
      return r;
    }
    if (method == "apps.connections.open") {
      const std::string ticket = next_id("ticket-");
      tickets_.insert(ticket);
      return ok({{"url", "wss://" + (socket_host_.empty() ? std::string(kWssHost) : socket_host_) + ":" +
                             std::to_string(wss_port_) + "/link/?ticket=" + ticket + "&app_id=A0APP"}});
    }
    if (method == "users.info") {
      for (auto& u : users_)
        if (u["id"] == field("user")) return ok({{"user", u}});
      return error("user_not_found");
    }
    if (method == "users.list") return ok({{"members", users_}, {"response_metadata", {{"next_cursor", ""}}}});
    if (method == "conversations.list") {
      // Pages of `limit`, or fewer (channel_page_size), so that clients must follow the cursor.
      std::size_t limit = field("limit").empty() ? 100 : std::max(1, std::stoi(field("limit")));
      if (channel_page_size > 0) limit = std::min(limit, channel_page_size);
      const std::size_t from = field("cursor").empty() ? 0 : std::stoul(field("cursor").substr(5));
      std::vector<Json> listed;
      for (auto& c : channels_)
        if (field("exclude_archived") != "true" || c["is_archived"] == false) listed.push_back(c);
      Json page = Json::array();
      for (std::size_t i = from; i < listed.size() && page.size() < limit; ++i) page.push_back(listed[i]);
      const std::size_t next = from + page.size();
      return ok({{"channels", page},
                 {"response_metadata", {{"next_cursor", next < listed.size() ? "page-" + std::to_string(next) : ""}}}});
    }
    if (method == "conversations.info") {
      for (auto& c : channels_)
        if (c["id"] == field("channel")) return ok({{"channel", c}});
      if (field("channel").starts_with("D")) return ok({{"channel", {{"id", field("channel")}, {"is_im", true}}}});
      return error("channel_not_found");
    }
    if (method == "conversations.open") {
      const std::string users = field("users");
      if (users.empty()) return error("users_list_not_supplied");
      return ok({{"channel", {{"id", "D" + users}}}});
    }
    if (method == "conversations.history" || method == "conversations.replies") {
      const std::string channel = field("channel");
      if (!known_channel(channel)) return error("channel_not_found");
      // Newest first, paged by cursor; replies: the thread's parent and its replies, oldest first.
      std::vector<Json> all;
      for (auto& m : history_[channel]) {
        const std::string ts = m["ts"];
        if (method == "conversations.replies") {
          if (ts != field("ts") && m.value("thread_ts", "") != field("ts")) continue;
        } else if (m.contains("thread_ts") && m["thread_ts"] != m["ts"]) {
          continue;
        }
        // As Slack: "oldest" and "latest" leave their own ts out unless "inclusive" is true.
        const bool inclusive = field("inclusive") == "true";
        if (!field("oldest").empty() && (inclusive ? ts < field("oldest") : ts <= field("oldest"))) continue;
        if (!field("latest").empty() && (inclusive ? ts > field("latest") : ts >= field("latest"))) continue;
        all.push_back(m);
      }
      if (method == "conversations.history") std::reverse(all.begin(), all.end());
      const std::size_t limit = field("limit").empty() ? 100 : std::max(1, std::stoi(field("limit")));
      const std::size_t from = field("cursor").empty() ? 0 : std::stoul(field("cursor").substr(5));
      Json page = Json::array();
      for (std::size_t i = from; i < all.size() && page.size() < limit; ++i) page.push_back(all[i]);
      const std::size_t next = from + page.size();
      return ok({{"messages", page},
                 {"has_more", next < all.size()},
                 {"response_metadata", {{"next_cursor", next < all.size() ? "page-" + std::to_string(next) : ""}}}});
    }
    if (method == "chat.postMessage") {
      std::string channel = field("channel");
      if (channel.starts_with("U")) channel = "D" + channel;
      if (!known_channel(channel)) return error("channel_not_found");
      const std::string text = field("text");
      if (text.empty() && field("blocks").empty()) return error("no_text");
      Json message = add_message_locked(channel, text, call.token_kind == "bot" ? bot_user_id : user_id,
                                        field("thread_ts"), call.token_kind == "bot");
      return ok({{"channel", channel}, {"ts", message["ts"]}, {"message", message}});
    }
    if (method == "chat.getPermalink") {
      const std::string ts = field("message_ts");
      std::string digits;
      for (char c : ts)
        if (c != '.') digits += c;
      return ok({{"channel", field("channel")},
                 {"permalink", "https://talvick-test.slack.com/archives/" + field("channel") + "/p" + digits}});
    }
    if (method == "reactions.add") {
      const std::string channel = field("channel"), ts = field("timestamp"), name = field("name");
      if (!known_channel(channel)) return error("channel_not_found");
      if (name.empty()) return error("invalid_name");
      bool found = false;
      for (auto& m : history_[channel]) found = found || m["ts"] == ts;
      if (!found) return error("message_not_found");
      for (auto& r : reactions_)
        if (r["channel"] == channel && r["ts"] == ts && r["name"] == name) return error("already_reacted");
      reactions_.push_back({{"channel", channel}, {"ts", ts}, {"name", name}, {"tokenKind", call.token_kind}});
      return ok(Json::object());
    }
    if (method == "files.getUploadURLExternal") {
      if (field("filename").empty() || field("length").empty()) return error("invalid_arguments");
      const std::string id = next_id("F0FILE");
      upload_urls_[id] = field("length");
      return ok({{"upload_url", files_origin() + "/upload/" + id}, {"file_id", id}});
    }
    if (method == "files.completeUploadExternal") {
      auto files = Json::parse(field("files"), nullptr, false);
      if (!files.is_array() || files.empty()) return error("invalid_arguments");
      Json done = Json::array();
      for (auto& f : files) {
        const std::string id = f.value("id", "");
        auto it = uploaded_.find(id);
        if (it == uploaded_.end()) return error("file_not_found");
        if (std::to_string(it->second.size()) != upload_urls_[id]) return error("file_size_mismatch");
        done.push_back({{"id", id}, {"title", f.value("title", "")}, {"size", it->second.size()}});
      }
      if (!field("channel_id").empty()) {
        if (!known_channel(field("channel_id"))) return error("channel_not_found");
        Json m = add_message_locked(field("channel_id"), field("initial_comment"), bot_user_id, field("thread_ts"), true);
        history_[field("channel_id")].back()["files"] = done;
      }
      return ok({{"files", done}});
    }
    if (method == "users.profile.set") {
      auto profile = Json::parse(field("profile"), nullptr, false);
      if (!profile.is_object()) return error("invalid_profile");
      for (auto& [k, v] : profile.items()) profile_[k] = v;
      return ok({{"profile", profile_}});
    }
    if (method == "users.profile.get") return ok({{"profile", profile_}});
    return error("unknown_method");
  }

  bool known_channel(const std::string& id) const {
    if (id.starts_with("D")) return true;
    for (auto& c : channels_)
      if (c["id"] == id) return true;
    return false;
  }

  // Keeps the earliest timer of the stand-in's thread at most a second ahead: the sessions' idle
  // timers, restarted by every message read, then never re-arm the kernel's timer (a system
  // call each); they keep their limits.
  void tick() {
    tick_.expires_after(std::chrono::seconds(1));
    tick_.async_wait([this](boost::system::error_code ec) {
      if (!ec && !stopped_) tick();
    });
  }

  // ---- Socket Mode.
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
      if (ec) return;
      ++accepts_;
      // Envelopes go out as they are queued, as Slack's servers send them.
      socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
      auto s = std::make_shared<WsSession>(std::move(socket), tls_);
      // Keep OpenSSL's record buffers between messages (Asio frees them by default).
      SSL_clear_mode(s->ws.next_layer().native_handle(), SSL_MODE_RELEASE_BUFFERS);
      SSL_set_msg_callback(s->ws.next_layer().native_handle(), &SlackPeer::count_record);
      SSL_set_msg_callback_arg(s->ws.next_layer().native_handle(), this);
      s->ws.control_callback([this](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
        if (kind == boost::beast::websocket::frame_type::pong) ++pongs_;
      });
      s->ws.next_layer().async_handshake(boost::asio::ssl::stream_base::server, [this, s](boost::system::error_code ec) {
        if (ec) return;
        boost::beast::http::async_read(s->ws.next_layer(), s->buffer, s->upgrade,
                                       [this, s](boost::system::error_code ec, std::size_t) {
                                         if (!ec) upgrade(s);
                                       });
      });
      accept();
    });
  }

  void upgrade(const SessionPtr& s) {
    namespace http = boost::beast::http;
    std::pair<Session, std::string> script{Session::Normal, ""};
    bool known = false;
    {
      std::lock_guard lock(mutex_);
      if (!scripts_.empty()) {
        script = scripts_.front();
        scripts_.pop_front();
      }
      const std::string target(s->upgrade.target());
      const auto at = target.find("ticket=");
      if (at != std::string::npos) {
        const std::string ticket = target.substr(at + 7, target.find('&', at) - at - 7);
        // A ticket serves one connection.
        known = tickets_.erase(ticket) > 0;
      }
    }
    if (!known || script.first == Session::RefuseUpgrade || !boost::beast::websocket::is_upgrade(s->upgrade)) {
      auto reply = std::make_shared<http::response<http::string_body>>(http::status::forbidden, 11);
      reply->body() = known ? "refused" : "unknown ticket";
      reply->prepare_payload();
      http::async_write(s->ws.next_layer(), *reply, [s, reply](boost::system::error_code, std::size_t) {
        boost::system::error_code ec;
        boost::beast::get_lowest_layer(s->ws).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      });
      return;
    }
    s->ws.set_option(boost::beast::websocket::stream_base::timeout::suggested(boost::beast::role_type::server));
    s->ws.async_accept(s->upgrade, [this, s, script](boost::system::error_code ec) {
      if (ec) return;
      ++opened_;
      ++live_;
      s->open = true;
      write(s, Json{{"type", "hello"}, {"num_connections", 1},
                    {"debug_info", {{"host", "peer"}, {"approximate_connection_time", 18060}}},
                    {"connection_info", {{"app_id", "A0APP"}}}}.dump());
      switch (script.first) {
        case Session::Silence:
          break;
        case Session::AbruptClose: {
          // After the hello has gone out.
          auto timer = std::make_shared<boost::asio::steady_timer>(io_, std::chrono::milliseconds(50));
          timer->async_wait([this, s, timer](boost::system::error_code) {
            boost::system::error_code ec;
            boost::beast::get_lowest_layer(s->ws).socket().close(ec);
            drop(s);
          });
          break;
        }
        case Session::Disconnect:
          write(s, Json{{"type", "disconnect"}, {"reason", script.second}, {"debug_info", {{"host", "peer"}}}}.dump());
          break;
        default:
          sessions_.push_back(s);
          for (auto& text : pending_) write(s, text);
          pending_.clear();
      }
      read(s);
    });
  }

  void read(const SessionPtr& s) {
    s->ws.async_read(s->buffer, [this, s](boost::system::error_code ec, std::size_t) {
      if (ec) {
        drop(s);
        return;
      }
      std::string text = boost::beast::buffers_to_string(s->buffer.data());
      s->buffer.consume(s->buffer.size());
      Ack ack{ack_envelope_id(text), {}, false};
      {
        std::lock_guard lock(mutex_);
        // Exact: the one Slack expects, and the first for its envelope.
        if (auto it = expected_.find(ack.envelope_id); it != expected_.end()) {
          ack.exact = it->second.ack.empty() ? is_id_alone(text, ack.envelope_id) : it->second.ack == text;
          ack.after = std::chrono::steady_clock::now() - it->second.sent;
          expected_.erase(it);
        }
        ack.text = std::move(text);
        acks_.push_back(std::move(ack));
      }
      read(s);
    });
  }

  // Whether the acknowledgement is {"envelope_id":"<id>"} exactly.
  static bool is_id_alone(std::string_view text, std::string_view id) {
    constexpr std::string_view head = R"({"envelope_id":")", tail = "\"}";
    return text.size() == head.size() + id.size() + tail.size() && text.starts_with(head) &&
           text.substr(head.size(), id.size()) == id && text.ends_with(tail);
  }
  // The "envelope_id" an acknowledgement names ("" when none): read as JSON unless it has the
  // shape of the usual one, {"envelope_id":"…"} with printable ASCII and no escape in the id.
  static std::string ack_envelope_id(const std::string& text) {
    constexpr std::string_view head = R"({"envelope_id":")", tail = "\"}";
    const std::string_view t(text);
    if (t.size() > head.size() + tail.size() && t.starts_with(head) && t.ends_with(tail)) {
      const std::string_view id = t.substr(head.size(), t.size() - head.size() - tail.size());
      if (std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }))
        return std::string(id);
    }
    auto json = Json::parse(text, nullptr, false);
    return json.is_object() ? json.value("envelope_id", "") : "";
  }

  void drop(const SessionPtr& s) {
    if (!s->open) return;
    s->open = false;
    --live_;
    std::erase(sessions_, s);
  }

  void write(const SessionPtr& s, std::string text) {
    s->out.push_back(std::move(text));
    if (!s->writing) write_next(s);
  }
  // A queue of several messages leaves corked, in as few segments as the kernel can make, as
  // a busy server's would; the last one uncorks.
  static void cork(const SessionPtr& s, bool on) {
    if (s->corked == on) return;
    s->corked = on;
    const int v = on ? 1 : 0;
    ::setsockopt(boost::beast::get_lowest_layer(s->ws).socket().native_handle(), IPPROTO_TCP, TCP_CORK, &v,
                 sizeof v);
  }
  // Each message is its own frame and its own TLS record, as Slack sends them; a queue's records
  // are handed to the kernel a few at a time (up to kSendGather bytes, in one send), as a busy
  // server's writes would be, instead of one system call each. What the client receives is the
  // same either way: the queue leaves corked. The frames are written into the held layer below
  // TLS synchronously (that only copies them; nothing waits), and only its release waits for the
  // socket: a burst then costs the stand-in one completion per send, not one per message.
  static constexpr std::size_t kSendGather = 16 * 1024;
  void write_next(const SessionPtr& s) {
    auto& gather = s->ws.next_layer().next_layer();
    if (s->open && !s->out.empty()) {
      cork(s, s->out.size() > 1);
      gather.hold();
      s->writing = true;
      boost::system::error_code ec;
      while (!ec && !s->out.empty() && gather.gathered() < kSendGather) {
        if (s->out.front() == kPing) {
          s->ws.ping({}, ec);
        } else {
          s->ws.text(true);
          s->ws.write(boost::asio::buffer(s->out.front()), ec);
        }
        s->out.pop_front();
      }
      if (ec) {
        s->writing = false;
        drop(s);
        return;
      }
    }
    if (gather.held()) {
      gather.async_release([this, s](boost::system::error_code ec) {
        if (ec) {
          s->writing = false;
          drop(s);
          return;
        }
        write_next(s);
      });
      return;
    }
    s->writing = false;
    if (s->open) cork(s, false);
  }

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::map<std::string, std::deque<Fault>> faults_;
  std::vector<Json> channels_;
  std::vector<Json> users_;
  std::map<std::string, std::vector<Json>> history_;
  std::vector<Json> reactions_;
  std::map<std::string, std::string> upload_urls_;  // file id → announced length
  std::map<std::string, std::string> uploaded_;     // file id → bytes
  Json profile_ = {{"status_text", ""}, {"status_emoji", ""}, {"status_expiration", 0}};
  std::set<std::string> tickets_;
  // Per envelope sent and not yet acknowledged: the acknowledgement Slack expects, and when the
  // envelope was sent (or due).
  struct Expected {
    std::string ack;  // empty: the envelope's id alone, {"envelope_id":"…"} (most envelopes)
    std::chrono::steady_clock::time_point sent;
  };
  std::unordered_map<std::string, Expected> expected_;
  std::vector<Ack> acks_;
  std::vector<std::chrono::nanoseconds> paced_late_;
  std::deque<std::pair<Session, std::string>> scripts_;
  std::atomic<unsigned long long> counter_{0};
  unsigned long long ts_counter_ = 0;

  boost::asio::io_context io_;
  boost::asio::steady_timer tick_{io_};
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short wss_port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
  std::atomic<int> live_{0};
  std::atomic<int> opened_{0};
  std::atomic<unsigned long long> records_{0};
  std::atomic<int> pongs_{0};
  std::atomic<int> accepts_{0};
  std::string socket_host_;
  // io_ thread only.
  std::vector<SessionPtr> sessions_;
  std::vector<std::string> pending_;
  // Last: its handler uses the members above.
  LoopbackTlsServer api_;
};

}  // namespace talvick::test
