#include "pipelines/live/socket_mode.h"

#include <chrono>
#include <utility>

#include "core/diag.h"
#include "core/json.h"
#include "core/ws_client.h"
#include "pipelines/auth/slack_accounts.h"
#include "pipelines/live/blocking.h"

namespace talvick::pipelines::live {

namespace asio = core::asio;
using Clock = std::chrono::steady_clock;

SocketEnvelope read_socket_envelope(std::string_view text) {
  SocketEnvelope out;
  auto parsed = core::parse_json<Json>(text);
  if (!parsed || !parsed->is_object()) return out;
  const Json& env = *parsed;
  if (auto t = env.find("type"); t != env.end() && t->is_string()) out.type = t->get<std::string>();
  if (out.type == "hello") {
    out.kind = SocketEnvelope::Kind::Hello;
    return out;
  }
  if (out.type == "disconnect") {
    out.kind = SocketEnvelope::Kind::Disconnect;
    if (auto r = env.find("reason"); r != env.end() && r->is_string())
      out.reason = r->get<std::string>();
    return out;
  }
  auto id = env.find("envelope_id");
  if (id == env.end() || !id->is_string()) return out;
  out.kind = SocketEnvelope::Kind::Acked;
  Json ack = {{"envelope_id", id->get<std::string>()}};
  if (out.type == "slash_commands") ack["payload"] = Json{{"text", std::string(kSlashAnswer)}};
  out.ack = ack.dump();  // sorted keys, no white space
  out.deliver = out.type == "events_api" || out.type == "slash_commands";
  if (out.deliver) {
    if (auto p = env.find("payload"); p != env.end()) out.payload = *p;
  }
  return out;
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

SlackSocketHub::SlackSocketHub(asio::any_io_executor executor, SocketOpener opener,
                               std::function<void()> wake, std::shared_ptr<core::Clock> clock,
                               LiveTimings timings)
    : executor_(std::move(executor)),
      opener_(std::move(opener)),
      wake_(std::move(wake)),
      connections_("Slack", std::move(clock), timings) {}

core::Result<LiveBatch> SlackSocketHub::subscribe(const std::string& account_id,
                                                  const std::string& subscriber_key) {
  auto reg = connections_.register_subscriber(account_id, subscriber_key);
  if (reg.start) {
    // Each account's task runs on a strand of its own: its socket is not shared across threads.
    asio::co_spawn(
        asio::make_strand(executor_),
        [self = shared_from_this(), account_id]() { return self->task(account_id); },
        asio::detached);
  }
  return std::move(reg.result);
}

void SlackSocketHub::unsubscribe(const std::string& subscriber_key) {
  connections_.remove_subscriber(subscriber_key);
}

asio::awaitable<void> SlackSocketHub::sleep(Ms d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> SlackSocketHub::task(std::string account_id) {
  ++tasks_;
  const LiveTimings& t = connections_.timings();
  Ms delay = t.backoff_first;
  while (connections_.still_wanted(account_id)) {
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
  auto opened = co_await opener_(account_id);
  if (!opened) co_return SessionEnd{opened.error(), false};
  connections_.set_info(account_id, opened->identity);
  std::string url = opened->url;
  core::WsOptions options;  // Slack's address as given: no extra headers, the 30 s limit
  auto socket = co_await core::WsClient::connect(std::move(url), std::move(options));
  if (!socket)
    co_return SessionEnd{SessionFailure{"Couldn't connect to Slack: " + socket.error().message, {}},
                         false};
  auto& ws = **socket;
  auto last_message = Clock::now();
  std::optional<Clock::time_point> hello_at;
  auto normal_end = [&]() {
    bool early = !hello_at || Clock::now() - *hello_at < t.early_end;
    return SessionEnd{std::nullopt, early};
  };
  for (;;) {
    auto message = co_await ws.read(t.read_wait);
    if (!message) {
      if (message.error().kind == core::ErrorKind::Timeout) {
        if (!connections_.still_wanted(account_id)) {
          [[maybe_unused]] auto closed = co_await ws.close(0);  // no close code
          co_return SessionEnd{};
        }
        if (Clock::now() - last_message >= t.idle_reconnect) co_return SessionEnd{};
        continue;
      }
      co_return SessionEnd{
          SessionFailure{"The Slack connection broke: " + message.error().message, {}}, false};
    }
    last_message = Clock::now();
    if (message->kind == core::WsMessage::Kind::Closed) co_return normal_end();
    if (message->kind != core::WsMessage::Kind::Text) continue;
    SocketEnvelope env = read_socket_envelope(message->data);
    switch (env.kind) {
      case SocketEnvelope::Kind::Skip:
        break;
      case SocketEnvelope::Kind::Hello:
        hello_at = Clock::now();
        connections_.set_status(account_id, ConnectionStatus::connected(), CountIt::Yes);
        break;
      case SocketEnvelope::Kind::Disconnect:
        if (env.reason == "link_disabled")
          co_return SessionEnd{
              SessionFailure{"Socket Mode is switched off in your Slack app's settings.",
                             t.refused_wait},
              false};
        co_return normal_end();
      case SocketEnvelope::Kind::Acked: {
        auto sent = co_await ws.send_text(env.ack);
        if (!sent)
          co_return SessionEnd{
              SessionFailure{"The Slack connection broke: " + sent.error().message, {}}, false};
        if (!env.deliver) break;
        std::optional<std::string> event_id;
        if (env.payload.is_object()) {
          if (auto id = env.payload.find("event_id"); id != env.payload.end() && id->is_string())
            event_id = id->get<std::string>();
        }
        // Repeats and envelopes for a gone entry wake nobody.
        if (connections_.deliver(account_id, env.type, event_id, std::move(env.payload)) && wake_)
          wake_();
        break;
      }
    }
  }
}

engine::LiveEventsServices live_events_services(std::shared_ptr<auth::AccountsContext> accounts,
                                                std::shared_ptr<engine::LiveHub> slack,
                                                std::shared_ptr<engine::LiveHub> telegram) {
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
  return live;
}

}  // namespace talvick::pipelines::live
