#include "pipelines/live/socket_mode.h"

#include <chrono>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "core/diag.h"
#include "core/json.h"
#include "core/json_scan.h"
#include "core/thread.h"
#include "core/ws_client.h"
#include "pipelines/auth/slack_accounts.h"
#include "pipelines/live/blocking.h"

namespace talvick::pipelines::live {

namespace asio = core::asio;
using Clock = std::chrono::steady_clock;

namespace {
// A member's value where a text is wanted: whether it was one, and how it stood in the message.
struct TextValue {
  bool is_text = false;
  std::string_view json;                  // the value's own text, quotes included
  std::optional<std::string_view> plain;  // its contents when it has no escape
};

std::string decoded(const TextValue& v) {
  if (!v.is_text) return {};
  if (v.plain) return std::string(*v.plain);
  // Escapes are rare in these members: the JSON reader decodes them.
  auto read = core::parse_json<Json>(v.json);
  return read && read->is_string() ? read->get<std::string>() : std::string();
}

// The value as the JSON writer writes a text. One without escapes is written as it came: none
// of its bytes is one the writer escapes, since the reader takes no control character bare.
void append_text(std::string& out, const TextValue& v) {
  if (v.plain) {
    out += '"';
    out += *v.plain;
    out += '"';
    return;
  }
  out += Json(decoded(v)).dump();
}

const std::string& slash_ack_tail() {
  static const std::string tail = R"(,"payload":{"text":)" + Json(std::string(kSlashAnswer)).dump() + "}";
  return tail;
}

}  // namespace

SocketEnvelope read_socket_envelope(std::string_view text) {
  SocketEnvelope out;
  TextValue type, reason, id, event_id;
  std::optional<std::pair<std::size_t, std::size_t>> payload;
  core::JsonScanner scan(text, kEnvelopeDepthMax);
  auto text_value = [&scan](TextValue& v) {
    v = {};
    const std::size_t begin = scan.pos();
    if (scan.peek() != '"') return scan.skip();
    v.is_text = true;
    if (!scan.string(&v.plain)) return false;
    v.json = scan.since(begin);
    return true;
  };
  const bool read = scan.document([&] {
    if (scan.peek() != '{') return false;
    return scan.object([&](std::string_view name) {
      if (name == "type") return text_value(type);
      if (name == "reason") return text_value(reason);
      if (name == "envelope_id") return text_value(id);
      if (name != "payload") return scan.skip();
      const std::size_t begin = scan.pos();
      event_id = {};
      const bool ok = scan.peek() != '{' ? scan.skip() : scan.object([&](std::string_view inner) {
        return inner == "event_id" ? text_value(event_id) : scan.skip();
      });
      payload.emplace(begin, scan.pos());
      return ok;
    });
  });
  if (!read) return out;
  out.type = decoded(type);
  if (out.type == "hello") {
    out.kind = SocketEnvelope::Kind::Hello;
    return out;
  }
  if (out.type == "disconnect") {
    out.kind = SocketEnvelope::Kind::Disconnect;
    out.reason = decoded(reason);
    return out;
  }
  if (!id.is_text) return out;
  out.kind = SocketEnvelope::Kind::Acked;
  // Compact, members in name order: "envelope_id" before "payload".
  const bool slash = out.type == "slash_commands";
  out.ack.reserve(20 + id.json.size() + (slash ? slash_ack_tail().size() : 0));
  out.ack = R"({"envelope_id":)";
  append_text(out.ack, id);
  if (slash) out.ack += slash_ack_tail();
  out.ack += '}';
  out.deliver = slash || out.type == "events_api";
  if (out.deliver) {
    if (payload) std::tie(out.payload_begin, out.payload_end) = *payload;
    if (event_id.is_text) out.event_id = decoded(event_id);
  }
  return out;
}

LiveConnections::LaterMembers socket_payload_later(const SocketEnvelope& envelope, std::string text) {
  LiveConnections::LaterMembers later;
  if (envelope.payload_end > envelope.payload_begin) {
    later.members[0] = {"", envelope.payload_begin, envelope.payload_end};
    later.count = 1;
  }
  later.depth_limit = kEnvelopeDepthMax - 1;
  later.text = std::move(text);
  return later;
}

Json read_socket_payload(std::string_view text, const SocketEnvelope& envelope) {
  const auto later = socket_payload_later(envelope, std::string());
  const auto& member = later.members[0];
  if (later.count == 0 || member.end > text.size()) return Json();
  core::JsonReadOptions options;
  options.depth_limit = later.depth_limit;
  auto read = core::parse_json<Json>(text.substr(member.begin, member.end - member.begin), options);
  return read ? std::move(*read) : Json();
}

SessionFailure open_failure(const core::Error& error) {
  const std::string& m = error.message;
  if (m == "not_authed" || m == "invalid_auth" || m == "token_revoked")
    return {
        "Slack didn't accept the app-level token. Make a new one (Basic Information → "
        "App-Level Tokens) and paste it in Pipelines → Accounts.",
        Ms(300000)};
  if (m == "ratelimited") return {"Slack asked Talvick to slow down", std::nullopt};
  if (error.http_status != 0)
    return {"Slack wouldn't open a live connection (" + m +
                "). Is Socket Mode on in the app's settings?",
            std::nullopt};
  return {m, std::nullopt};
}


SocketOpener slack_opener(std::shared_ptr<auth::AccountsContext> accounts,
                          std::shared_ptr<core::HttpClient> http, std::string base,
                          std::function<void(std::function<void()>)> run_blocking) {
  return [accounts, http, base, run_blocking](
             std::string account_id) -> asio::awaitable<std::expected<SocketOpen, SessionFailure>> {
    std::function<core::Result<auth::SlackAccount>()> load = [accounts, account_id] {
      return auth::load_slack_account(*accounts, account_id);
    };
    auto loaded = co_await on_blocking(run_blocking, load);
    if (!loaded) co_return std::unexpected(SessionFailure{loaded.error().message, Ms(300000)});
    const auto& cred = loaded->credential;
    SocketOpen open;
    open.identity = Json{{"teamId", cred.team_id},
                         {"userId", cred.user_id},
                         {"botUserId", cred.bot_user_id},
                         {"botId", cred.bot_id}};
    std::string method = "apps.connections.open";
    std::string token = cred.app_token;
    core::FormPairs no_fields;
    auto answer = co_await auth::slack_api_call(*http, base, std::move(method), std::move(token),
                                                std::move(no_fields));
    if (!answer) co_return std::unexpected(open_failure(answer.error()));
    auto url = answer->body.find("url");
    if (url == answer->body.end() || !url->is_string() || url->get<std::string>().size() < 6 ||
        !url->get<std::string>().starts_with("wss://"))
      co_return std::unexpected(
          open_failure(core::Error("Slack didn't give a connection address").with_status(200)));
    open.url = url->get<std::string>();
    co_return open;
  };
}

SlackSocketHub::SlackSocketHub(SocketOpener opener, std::function<void()> wake,
                               std::shared_ptr<core::Clock> clock, LiveTimings timings,
                               Sleeper sleeper)
    : opener_(std::move(opener)),
      wake_(std::move(wake)),
      sleeper_(std::move(sleeper)),
      connections_("Slack", std::move(clock), timings) {
  lane_guard_.emplace(lane_.get_executor());
  lane_thread_ = core::spawn_thread("pl-live", [this] { lane_.run(); });
}

SlackSocketHub::~SlackSocketHub() {
  stopping_ = true;
  // An opener's keychain read or Web API call answers within its own time limit.
  const auto until = Clock::now() + std::chrono::seconds(40);
  while (opening_.load() > 0 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  lane_guard_.reset();
  lane_.stop();
  // Nothing on the lane holds the hub, so its end comes from another thread.
  if (lane_thread_.joinable()) lane_thread_.join();
}

core::Result<engine::LiveTake> SlackSocketHub::take_events(const std::string& account_id,
                                                             const std::string& subscriber_key) {
  auto reg = connections_.register_subscriber(account_id, subscriber_key);
  if (reg.start) {
    // On the hub's one thread: no socket is shared across threads. The tasks hold no
    // reference to the hub: its end stops the lane first and then drops their frames.
    asio::co_spawn(
        lane_, [this, account_id]() { return task(account_id); }, asio::detached);
  }
  return std::move(reg.result);
}

void SlackSocketHub::unsubscribe(const std::string& subscriber_key) {
  connections_.remove_subscriber(subscriber_key);
}

asio::awaitable<void> SlackSocketHub::sleep(Ms d) { return sleep_or_wait(sleeper_, d); }

asio::awaitable<void> SlackSocketHub::task(std::string account_id) {
  ++tasks_;
  const LiveTimings& t = connections_.timings();
  Ms delay = t.backoff_first;
  while (!stopping_ && connections_.still_wanted(account_id)) {
    SessionEnd end = co_await session(account_id);
    if (!end.failure && !end.early) {
      delay = t.backoff_first;
      continue;
    }
    Ms wait = delay;
    if (end.failure) {
      core::diag("pipelines: ", "Slack connection: " + end.failure->message);
      connections_.set_status(account_id, ConnectionStatus::failed(end.failure->message),
                              CountIt::No);
      if (end.failure->wait) wait = *end.failure->wait;
    }
    delay = std::min(delay * 2, t.backoff_max);
    auto sleeper = [this](Ms d) { return sleep(d); };
    const bool wanted = co_await wait_while_wanted(connections_, account_id, wait, sleeper);
    if (!wanted) break;
  }
  --tasks_;
}

asio::awaitable<SlackSocketHub::SessionEnd> SlackSocketHub::session(const std::string& account_id) {
  const LiveTimings& t = connections_.timings();
  ++opening_;
  if (stopping_) {
    --opening_;
    co_return SessionEnd{};
  }
  auto opening = opener_(account_id);  // named: g++ 12 destroys co_await temporaries twice
  auto opened = co_await std::move(opening);
  --opening_;
  if (!opened) co_return SessionEnd{opened.error(), false};
  connections_.set_info(account_id, opened->identity);
  std::string url = opened->url;
  core::WsOptions options;  // Slack's address as given: no extra headers, the 30 s limit
  auto socket = co_await core::WsClient::connect(std::move(url), std::move(options));
  if (!socket)
    co_return SessionEnd{SessionFailure{"Couldn't connect to Slack: " + socket.error().message, {}},
                         false};
  auto& ws = **socket;
  // The silence and early-end limits read the hub's clock, so tests can move it.
  core::Clock& clock = connections_.clock();
  const auto since = [&clock](core::Millis at) { return Ms(clock.monotonic_ms() - at); };
  core::Millis last_message = clock.monotonic_ms();
  std::optional<core::Millis> hello_at;
  auto normal_end = [&]() {
    bool early = !hello_at || since(*hello_at) < t.early_end;
    return SessionEnd{std::nullopt, early};
  };
  // A run of envelopes that came together is answered together: their acknowledgements are
  // gathered and leave in one write, and only once written are their events queued, with one
  // wake-up for the run. The run ends when no message is ready even after the reader had its
  // turns: a lone envelope is then acknowledged and queued at once.
  Run run;
  constexpr std::size_t kRunMax = 64;
  // Kept from run to run: a vector grown afresh for each run cost a large allocation and a
  // consolidation of the freed small ones.
  run.acked.reserve(kRunMax);
  for (;;) {
    // A held acknowledgement is gathered without waiting, so the reader has had no turn since
    // this envelope was taken: its next message may be a hand-over or two away. It gets those
    // turns before the run ends for want of a message.
    for (int turns = 0; turns < 2 && run.held && !ws.ready() && run.acked.size() < kRunMax; ++turns) {
      auto turn = asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_await std::move(turn);
    }
    if ((run.held || !run.acked.empty()) && (!ws.ready() || run.acked.size() >= kRunMax)) {
      auto ending = end_run(ws, account_id, run);  // named: g++ 12 destroys co_await temporaries twice
      if (auto written = co_await std::move(ending); !written)
        co_return SessionEnd{
            SessionFailure{"The Slack connection broke: " + written.error().message, {}}, false};
    }
    auto message = co_await ws.read(t.read_wait);
    if (!message) {
      {
        auto ending = end_run(ws, account_id, run);
        co_await std::move(ending);
      }
      if (message.error().kind == core::ErrorKind::Timeout) {
        if (!connections_.still_wanted(account_id)) {
          // A closing frame with no code at all: a bare 0 is no code the protocol allows.
          [[maybe_unused]] auto closed = co_await ws.close(1005);
          co_return SessionEnd{};
        }
        if (since(last_message) >= t.idle_reconnect) co_return SessionEnd{};
        continue;
      }
      co_return SessionEnd{
          SessionFailure{"The Slack connection broke: " + message.error().message, {}}, false};
    }
    last_message = clock.monotonic_ms();
    if (message->kind == core::WsMessage::Kind::Closed) {
      {
        auto ending = end_run(ws, account_id, run);
        co_await std::move(ending);
      }
      co_return normal_end();
    }
    if (message->kind != core::WsMessage::Kind::Text) continue;
    SocketEnvelope env = read_socket_envelope(message->data);
    switch (env.kind) {
      case SocketEnvelope::Kind::Skip:
        break;
      case SocketEnvelope::Kind::Hello:
        hello_at = clock.monotonic_ms();
        connections_.set_status(account_id, ConnectionStatus::connected(), CountIt::Yes);
        break;
      case SocketEnvelope::Kind::Disconnect:
        {
          auto ending = end_run(ws, account_id, run);
          co_await std::move(ending);
        }
        if (env.reason == "link_disabled")
          co_return SessionEnd{
              SessionFailure{"Socket Mode is switched off in your Slack app's settings.",
                             t.refused_wait},
              false};
        co_return normal_end();
      case SocketEnvelope::Kind::Acked: {
        if (!run.held) {
          // Held from the first: the run's end, not the first envelope, decides whether more came.
          ws.hold_writes();
          run.held = true;
        }
        auto sent = co_await ws.send_text(std::move(env.ack));
        if (!sent) {
          // This envelope's acknowledgement did not go out; the run's earlier ones may have.
          {
            auto ending = end_run(ws, account_id, run);
            co_await std::move(ending);
          }
          co_return SessionEnd{
              SessionFailure{"The Slack connection broke: " + sent.error().message, {}}, false};
        }
        if (!env.deliver) break;
        // The payload's tree is built as a trigger takes the event, on the trigger's thread,
        // from the message's text that goes along with it.
        auto later = socket_payload_later(env, std::move(message->data));
        run.acked.push_back({std::move(env.type), std::move(env.event_id), Json(), std::move(later)});
        break;
      }
    }
  }
}

asio::awaitable<core::Status> acknowledge_run(core::WsClient& ws, bool held, LiveConnections& connections,
                                              const std::string& account_id,
                                              std::vector<LiveConnections::Delivery>& acked,
                                              const std::function<void()>& wake) {
  core::Status written{};
  if (held) {
    auto releasing = ws.release_writes();  // named: g++ 12 destroys co_await temporaries twice
    written = co_await std::move(releasing);
  }
  // An event is taken only once its acknowledgement was written: after a failed write none of
  // the run's is (Slack sends again what it didn't hear acknowledged). Repeats and envelopes
  // for a gone entry wake nobody.
  if (written && !acked.empty()) {
    const bool woke = connections.deliver_all(account_id, std::span<LiveConnections::Delivery>(acked)) > 0;
    if (woke && wake) wake();
  }
  acked.clear();
  co_return written;
}

asio::awaitable<core::Status> SlackSocketHub::end_run(core::WsClient& ws,
                                                      const std::string& account_id, Run& run) {
  const bool held = run.held;
  run.held = false;
  auto acknowledging = acknowledge_run(ws, held, connections_, account_id, run.acked, wake_);
  co_return co_await std::move(acknowledging);
}

engine::LiveEventsServices live_events_services(std::shared_ptr<auth::AccountsContext> accounts,
                                                std::shared_ptr<engine::LiveHub> slack,
                                                std::shared_ptr<engine::LiveHub> telegram,
                                                std::shared_ptr<engine::LiveHub> discord) {
  engine::LiveEventsServices live;
  live.account_provider = [accounts](const std::string& id) -> core::Result<std::string> {
    auto account = auth::load_account(*accounts, id);
    if (!account) return core::fail(account.error());
    return account->provider;
  };
  live.account_name = [accounts](const std::string& id) -> std::optional<std::string> {
    auto account = auth::load_account(*accounts, id);
    if (!account) return std::nullopt;
    return account->display_name;
  };
  live.slack = std::move(slack);
  live.telegram = std::move(telegram);
  live.discord = std::move(discord);
  return live;
}

}  // namespace talvick::pipelines::live
