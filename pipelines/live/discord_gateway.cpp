#include "pipelines/live/discord_gateway.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/diag.h"
#include "core/json.h"
#include "core/json_scan.h"
#include "core/random.h"
#include "core/shared_text.h"
#include "core/thread.h"
#include "core/ws_client.h"
#include "pipelines/auth/requests.h"
#include "pipelines/auth/telegram_link.h"
#include "pipelines/live/blocking.h"
#include "pipelines/live/telegram_hub.h"
#include "pipelines/store/store.h"

namespace talvick::pipelines::live {

namespace asio = core::asio;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::string_view kWebhookOnly =
    "A webhook can only post. For triggers, add your own Discord bot in Pipelines → Accounts.";
// How long frames already taken in are read for after a send failed.
constexpr Ms kReadAfterFailedSend{1000};
constexpr std::string_view kNoAddress = "Discord didn't give a gateway address";
constexpr std::string_view kTokenRefused =
    "Discord didn't accept the bot's token (it was reset). Paste the new one in Pipelines → Accounts.";

using core::json_member;
using core::json_text_member;
std::optional<std::uint64_t> unsigned_member(const Json& object, const char* key) {
  const Json& v = json_member(object, key);
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  return std::nullopt;
}

std::string broke(std::string_view why) { return "The Discord connection broke: " + std::string(why); }

}  // namespace

namespace {

// "op" and "s": an unsigned integer, as the strict reader reads one (digits that fit 64 bits).
std::optional<std::uint64_t> unsigned_text(std::string_view member) {
  if (member.empty() || !std::all_of(member.begin(), member.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(member.data(), member.data() + member.size(), v);
  if (ec != std::errc() || end != member.data() + member.size()) return std::nullopt;
  return v;
}

// A member's text as a string's value, appended; nothing when it is anything else.
void append_text(std::string& out, std::string_view member) {
  if (member.size() < 2 || member.front() != '"') return;
  const std::string_view inner = member.substr(1, member.size() - 2);
  if (inner.find('\\') == std::string_view::npos) {
    out += inner;
    return;
  }
  auto read = core::parse_json<Json>(member);
  if (read && read->is_string()) out += read->get_ref<const std::string&>();
}

// "t": a text, or "" when it is anything else.
std::string text_of(std::string_view member) {
  std::string out;
  append_text(out, member);
  return out;
}

}  // namespace

namespace {

// Passes the value the scanner stands on (the "d" of a frame), noting the members a repeat key
// is made of when it is an object.
bool scan_key_members(core::JsonScanner& scan, DispatchKeyMembers& out) {
  out = {};
  if (scan.peek() != '{') return scan.skip();
  return scan.object([&](std::string_view name) {
    const std::size_t begin = scan.pos();
    if (name == "emoji") {
      out.emoji_name = {};
      if (scan.peek() != '{') return scan.skip();
      return scan.object([&](std::string_view inner) {
        const std::size_t value = scan.pos();
        if (!scan.skip()) return false;
        if (inner == "name") out.emoji_name = scan.since(value);
        return true;
      });
    }
    if (!scan.skip()) return false;
    if (name == "id")
      out.id = scan.since(begin);
    else if (name == "message_id")
      out.message_id = scan.since(begin);
    else if (name == "user_id")
      out.user_id = scan.since(begin);
    return true;
  });
}

std::optional<std::string> key_of_members(std::string_view t, const DispatchKeyMembers& m) {
  const bool message = t == "MESSAGE_CREATE";
  if (!message && t != "MESSAGE_REACTION_ADD") return std::nullopt;
  std::string key;
  if (message) {
    if (m.id.empty() || m.id.front() != '"') return std::nullopt;
    key.reserve(m.id.size());
    key += "m/";
    append_text(key, m.id);
    return key;
  }
  key.reserve(m.message_id.size() + m.user_id.size() + m.emoji_name.size());
  key += "r/";
  append_text(key, m.message_id);
  key += '/';
  append_text(key, m.user_id);
  key += '/';
  append_text(key, m.emoji_name);
  return key;
}

}  // namespace

std::optional<GatewayHead> read_gateway_head(std::string_view text) {
  if (text.size() > kGatewayFrameMax) return std::nullopt;
  GatewayHead head;
  std::string_view op, s, t;
  // The frame is one object whose members' texts are noted by name (the last one wins).
  core::JsonScanner scan(text, kGatewayDepthMax);
  const bool read = scan.document([&] {
    if (scan.peek() != '{') return false;
    return scan.object([&](std::string_view name) {
      const std::size_t begin = scan.pos();
      if (name == "d") {
        if (!scan_key_members(scan, head.key_members)) return false;
        head.d = scan.since(begin);
        return true;
      }
      if (!scan.skip()) return false;
      const std::string_view member = scan.since(begin);
      if (name == "op")
        op = member;
      else if (name == "s")
        s = member;
      else if (name == "t")
        t = member;
      return true;
    });
  });
  if (!read) return std::nullopt;
  head.op = unsigned_text(op);
  head.s = unsigned_text(s);
  head.t = text_of(t);
  head.t_text = t;
  return head;
}

Json read_gateway_data(const GatewayHead& head) {
  if (head.d.empty()) return Json();
  // The frame's object is one level of the frame's limit.
  core::JsonReadOptions options;
  options.depth_limit = kGatewayDepthMax - 1;
  auto read = core::parse_json<Json>(head.d, options);
  return read ? std::move(*read) : Json();
}

std::optional<GatewayFrame> read_gateway_frame(std::string_view text) {
  auto head = read_gateway_head(text);
  if (!head) return std::nullopt;
  GatewayFrame frame;
  frame.op = head->op;
  frame.s = head->s;
  frame.t = std::move(head->t);
  frame.d = read_gateway_data(*head);
  return frame;
}

bool is_passed_dispatch(std::string_view t) { return t == "MESSAGE_CREATE" || t == "MESSAGE_REACTION_ADD"; }

std::optional<std::string> dispatch_key(std::string_view t, const Json& d) {
  if (t == "MESSAGE_CREATE") {
    const Json& id = json_member(d, "id");
    if (!id.is_string()) return std::nullopt;
    return "m/" + id.get<std::string>();
  }
  if (t == "MESSAGE_REACTION_ADD")
    return "r/" + json_text_member(d, "message_id") + "/" + json_text_member(d, "user_id") + "/" +
           json_text_member(json_member(d, "emoji"), "name");
  return std::nullopt;
}

std::optional<std::string> scanned_dispatch_key(std::string_view t, std::string_view d) {
  if (!is_passed_dispatch(t)) return std::nullopt;
  DispatchKeyMembers members;
  core::JsonScanner scan(d, kGatewayDepthMax - 1);
  if (!scan.document([&] { return scan_key_members(scan, members); })) members = {};
  return key_of_members(t, members);
}

std::optional<std::string> head_dispatch_key(std::string_view t, const GatewayHead& head) {
  return key_of_members(t, head.key_members);
}

namespace {

// The record's members as offsets into the text `head` was read from.
LiveConnections::LaterMembers gateway_later(const GatewayHead& head, std::string_view text) {
  const char* base = text.data();
  auto offset = [base](std::string_view part) { return static_cast<std::size_t>(part.data() - base); };
  LiveConnections::LaterMembers later;
  later.members[0] = {"t", offset(head.t_text), offset(head.t_text) + head.t_text.size()};
  later.members[1] = head.d.empty() ? LiveConnections::LaterMembers::Member{"d", 0, 0}
                                    : LiveConnections::LaterMembers::Member{"d", offset(head.d), offset(head.d) + head.d.size()};
  later.count = 2;
  later.depth_limit = kGatewayDepthMax - 1;
  return later;
}

}  // namespace

LiveConnections::Delivery gateway_delivery(const GatewayHead& head, std::string&& text) {
  LiveConnections::LaterMembers later = gateway_later(head, text);
  auto key = head_dispatch_key(head.t, head);
  later.text = std::move(text);
  return {"discord", std::move(key), Json(), std::move(later)};
}

LiveConnections::Delivery gateway_delivery(const GatewayHead& head, core::HeldText held) {
  LiveConnections::LaterMembers later = gateway_later(head, held.text);
  later.held = std::move(held);
  return {"discord", head_dispatch_key(head.t, head), Json(), std::move(later)};
}

std::string identify_frame(std::string_view token) {
  Json d = {{"token", std::string(token)},
            {"intents", kDiscordIntents},
            {"properties", {{"os", "linux"}, {"browser", "Talvick"}, {"device", "Talvick"}}}};
  return Json{{"op", 2}, {"d", std::move(d)}}.dump();
}

std::string resume_frame(std::string_view token, const ResumeState& state) {
  Json d = {{"token", std::string(token)},
            {"session_id", state.session_id},
            {"seq", state.seq ? Json(*state.seq) : Json(nullptr)}};
  return Json{{"op", 6}, {"d", std::move(d)}}.dump();
}

std::string heartbeat_frame(std::optional<std::uint64_t> seq) {
  return Json{{"op", 1}, {"d", seq ? Json(*seq) : Json(nullptr)}}.dump();
}

std::string trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

std::string gateway_connect_address(std::string_view base) {
  return trim_trailing_slashes(base) + "/?v=10&encoding=json";
}

CloseAction discord_close_code_action(std::uint16_t code) {
  switch (code) {
    case 4004:
      return {GatewayFailure{std::string(kTokenRefused), Ms(300000)}, true, true};
    case 4007:
    case 4009:
      return {GatewayEnd::NewSession, false, false};
    case 4008:
      return {GatewayFailure{"Discord asked Talvick to slow down", Ms(60000)}, false, false};
    case 4010:
    case 4011:
    case 4012:
    case 4013:
      return {GatewayFailure{"Discord closed the connection (" + std::to_string(code) + ").", Ms(300000)}, true,
              false};
    case 4014:
      return {GatewayFailure{"Switch on Message Content Intent for your bot (Developer Portal → your app → Bot → "
                             "Privileged Gateway Intents).",
                             Ms(300000)},
              true, false};
    // Unknown opcode, bad payload, not yet identified, identified twice: something this side
    // sent was wrong, and reconnecting at once would repeat it. The session stays resumable.
    case 4001:
    case 4002:
    case 4003:
    case 4005:
      return {GatewayFailure{"Discord closed the connection (" + std::to_string(code) + ").", std::nullopt}, false,
              false};
    default:
      return {GatewayEnd::ResumeNow, false, false};
  }
}

std::string identify_log_key(std::string_view account_id) {
  return "discord/identify/" + std::string(account_id);
}

std::vector<core::Millis> read_identify_log(std::string_view value) {
  std::vector<core::Millis> out;
  while (!value.empty() && out.size() < kIdentifiesPerDay) {
    const auto comma = value.find(',');
    const std::string_view part = value.substr(0, comma);
    core::Millis t = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), t);
    if (ec == std::errc() && end == part.data() + part.size() && t >= 0) out.push_back(t);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string write_identify_log(const std::vector<core::Millis>& times) {
  std::string out;
  for (auto t : times) {
    if (!out.empty()) out += ',';
    out += std::to_string(t);
  }
  return out;
}

namespace {
const GatewayFailure kServiceGone{"Pipelines are unavailable.", Ms(300000)};
}  // namespace

DiscordGatewayPort discord_gateway_port(std::shared_ptr<auth::AccountsContext> service) {
  // Weak: the accounts service outlives the hub's tasks only by chance.
  std::weak_ptr<auth::AccountsContext> weak = service;
  DiscordGatewayPort port;
  port.run_blocking = service->run_blocking;
  port.credential = [weak](std::string account_id)
      -> asio::awaitable<std::expected<auth::BotCredential, GatewayFailure>> {
    auto accounts = weak.lock();
    if (!accounts) co_return std::unexpected(kServiceGone);
    core::Result<auth::BotCredential> loaded = co_await load_bot_token(accounts, account_id);
    if (!loaded) co_return std::unexpected(GatewayFailure{loaded.error().message, Ms(300000)});
    co_return std::move(*loaded);
  };
  port.gateway_bot = [weak](std::string account_id) -> asio::awaitable<std::expected<Json, GatewayFailure>> {
    auto accounts = weak.lock();
    if (!accounts) co_return std::unexpected(kServiceGone);
    engine::ApiRequest request;
    request.path = "gateway/bot";
    const auto now_ms = static_cast<std::uint64_t>(std::max<core::Millis>(0, core::system_clock().now_ms()));
    auto answer = co_await auth::send_account_request(accounts, std::move(account_id), std::move(request), now_ms);
    if (!answer) {
      GatewayFailure failure{answer.error().message, std::nullopt};
      const auto status = answer.error().status;
      if (status == 401 || status == 403) failure.wait = Ms(300000);
      if (status == 429 && answer.error().wait_ms > 0)
        failure.wait = Ms(static_cast<Ms::rep>(std::min<std::uint64_t>(answer.error().wait_ms, 86'400'000)));
      co_return std::unexpected(std::move(failure));
    }
    co_return std::move(answer->body);
  };
  port.check_token = [weak](std::string account_id) -> asio::awaitable<void> {
    auto accounts = weak.lock();
    if (!accounts) co_return;
    const auto now_ms = static_cast<std::uint64_t>(std::max<core::Millis>(0, core::system_clock().now_ms()));
    // The forced renewal asks Discord about the token and marks the account only when refused.
    auto checked = co_await auth::renew_account_sign_in(accounts, std::move(account_id), now_ms, auth::Renewal::Forced);
    (void)checked;
  };
  port.load_identify_log = [weak](const std::string& account_id) -> std::vector<core::Millis> {
    auto accounts = weak.lock();
    if (!accounts || !accounts->store) return {};
    auto locked = accounts->store->lock();
    if (!locked || !(*locked)->db) return {};
    auto row = store::read_cursor(*(*locked)->db, identify_log_key(account_id));
    if (!row || !*row) return {};
    return read_identify_log(**row);
  };
  port.save_identify_log = [weak](const std::string& account_id, const std::vector<core::Millis>& times) {
    auto accounts = weak.lock();
    if (!accounts || !accounts->store) return;
    auto locked = accounts->store->lock();
    if (!locked || !(*locked)->db) return;
    const auto now_ms = static_cast<std::uint64_t>(std::max<core::Millis>(0, core::system_clock().now_ms()));
    if (auto written = store::write_cursor(*(*locked)->db, identify_log_key(account_id), write_identify_log(times),
                                           now_ms);
        !written)
      core::diag("pipelines: ", "Discord gateway: couldn't keep the identify log: " + written.error().message);
  };
  return port;
}

DiscordGatewayHub::DiscordGatewayHub(DiscordGatewayPort port, std::function<void()> wake,
                                     std::shared_ptr<core::Clock> clock, GatewayTimings timings, Sleeper sleep,
                                     std::function<std::uint64_t()> random)
    : port_(std::move(port)),
      wake_(std::move(wake)),
      connections_("Discord", std::move(clock), timings.live),
      timings_(timings),
      sleeper_(std::move(sleep)),
      random_(std::move(random)) {
  lane_guard_.emplace(lane_.get_executor());
  lane_thread_ = core::spawn_thread("pl-discord", [this] { lane_.run(); });
}

DiscordGatewayHub::~DiscordGatewayHub() {
  // Set on the lane, between two steps of its tasks: a task that saw it unset has counted its
  // outside call already.
  std::atomic<bool> seen{false};
  asio::post(lane_, [this, &seen] {
    stopping_ = true;
    seen = true;
  });
  const auto until = Steady::now() + std::chrono::seconds(40);
  while (!seen.load() && Steady::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A keychain read or an HTTP call answers within its own time limit.
  while (outside_.load() > 0 && Steady::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  lane_guard_.reset();
  lane_.stop();
  // Nothing on the lane holds the hub, so its end comes from another thread.
  if (lane_thread_.joinable()) lane_thread_.join();
}

template <class T>
asio::awaitable<T> DiscordGatewayHub::outside(asio::awaitable<T> call) {
  ++outside_;
  struct Done {
    std::atomic<int>& count;
    ~Done() { --count; }
  } done{outside_};
  if constexpr (std::is_void_v<T>) {
    co_await std::move(call);
  } else {
    T value = co_await std::move(call);
    co_return value;
  }
}

core::Result<engine::LiveTake> DiscordGatewayHub::take_events(const std::string& account_id,
                                                                const std::string& subscriber_key) {
  auto reg = connections_.register_subscriber(account_id, subscriber_key);
  if (reg.start) {
    // On the hub's one thread: no socket is shared across threads. The tasks hold no reference
    // to the hub: its end stops the lane first and then drops their frames.
    asio::co_spawn(lane_, [this, account_id]() { return loop(account_id); }, asio::detached);
  }
  return std::move(reg.result);
}

void DiscordGatewayHub::unsubscribe(const std::string& subscriber_key) {
  connections_.remove_subscriber(subscriber_key);
}

void DiscordGatewayHub::store_resume_state(const std::string& account_id, std::optional<ResumeState> state) {
  (void)resume_.with([&](auto& store) {
    if (state)
      store[account_id] = std::move(*state);
    else
      store.erase(account_id);
  });
}

std::optional<ResumeState> DiscordGatewayHub::load_resume_state(const std::string& account_id) {
  auto found = resume_.with([&](auto& store) -> std::optional<ResumeState> {
    auto it = store.find(account_id);
    if (it == store.end() || it->second.session_id.empty()) return std::nullopt;
    return it->second;
  });
  return found ? *found : std::nullopt;
}

void DiscordGatewayHub::keep_session_for_resume(const std::string& account_id, const ResumeState& running) {
  if (running.session_id.empty()) return;
  store_resume_state(account_id, running);
}

bool DiscordGatewayHub::may_identify(const std::string& account_id, core::Millis now_ms) {
  // The stored log is read outside the lock (the store has its own), then merged.
  auto loaded = identifies_.with([&](auto& logs) { return logs[account_id].loaded; });
  if (!loaded) return false;
  std::vector<core::Millis> stored;
  if (!*loaded && port_.load_identify_log) stored = port_.load_identify_log(account_id);
  std::optional<std::vector<core::Millis>> to_save;
  auto allowed = identifies_.with([&](auto& logs) {
    IdentifyLog& log = logs[account_id];
    if (!log.loaded) {
      log.loaded = true;
      for (auto t : stored) log.times.push_back(t);
    }
    while (!log.times.empty() && std::max<core::Millis>(0, now_ms - log.times.front()) >= kIdentifyWindowMs)
      log.times.pop_front();
    if (log.times.size() >= kIdentifiesPerDay) return false;
    log.times.push_back(now_ms);
    to_save.emplace(log.times.begin(), log.times.end());
    return true;
  });
  if (!allowed || !*allowed) return false;
  if (to_save && port_.save_identify_log) port_.save_identify_log(account_id, *to_save);
  return true;
}

std::uint64_t DiscordGatewayHub::random() {
  if (random_) return random_();
  const std::string bytes = core::random_bytes(8);
  std::uint64_t v = 0;
  for (unsigned char c : bytes) v = (v << 8) | c;
  return v;
}

asio::awaitable<void> DiscordGatewayHub::sleep(Ms d) { return sleep_or_wait(sleeper_, d); }

asio::awaitable<void> DiscordGatewayHub::loop(std::string account_id) {
  ++tasks_;
  const LiveTimings& t = connections_.timings();
  Ms backoff = t.backoff_first;
  std::optional<Steady::time_point> last_start;
  int failed_resumes = 0;
  auto sleeper = [this](Ms d) { return sleep(d); };
  while (!stopping_ && connections_.still_wanted(account_id)) {
    // Sessions start at least the gap apart, whatever ended the last one.
    if (last_start) {
      const auto since = std::chrono::duration_cast<Ms>(Steady::now() - *last_start);
      if (since < timings_.start_gap) {
        auto gap = sleep(timings_.start_gap - since);
        co_await std::move(gap);
      }
    }
    last_start = Steady::now();
    ++sessions_;
    SessionNote note;
    auto running = session(account_id, note);  // named: g++ 12 destroys co_await temporaries twice
    GatewayOutcome outcome = co_await std::move(running);
    // A resume address that refuses or drops every connection would keep the bot away for good:
    // after a few resumes in a row without RESUMED the session is given up, and the next one
    // asks for the gateway's address and identifies afresh.
    if (note.greeted) {
      failed_resumes = 0;
    } else if (note.resuming && ++failed_resumes >= timings_.resume_tries) {
      store_resume_state(account_id, std::nullopt);
      failed_resumes = 0;
    }
    if (auto* end = std::get_if<GatewayEnd>(&outcome)) {
      if (*end == GatewayEnd::Stop) break;
      if (*end == GatewayEnd::ResumeNow) {
        backoff = t.backoff_first;
        continue;
      }
      store_resume_state(account_id, std::nullopt);
      const std::uint64_t spread = timings_.new_session_spread_ms;
      const Ms pause = timings_.new_session_pause + Ms(spread ? random() % spread : 0);
      auto paused = sleep(pause);
      co_await std::move(paused);
      continue;
    }
    const auto& failure = std::get<GatewayFailure>(outcome);
    core::diag("pipelines: ", "Discord gateway: " + failure.message);
    connections_.set_status(account_id, ConnectionStatus::failed(failure.message), CountIt::No);
    const Ms wait = failure.wait.value_or(backoff);
    backoff = std::min(backoff * 2, t.backoff_max);
    const bool wanted = co_await wait_while_wanted(connections_, account_id, wait, sleeper);
    if (!wanted) break;
  }
  store_resume_state(account_id, std::nullopt);
  --tasks_;
}

asio::awaitable<GatewayOutcome> DiscordGatewayHub::session(const std::string& account_id, SessionNote& note) {
  if (stopping_) co_return GatewayEnd::Stop;
  auto loading = outside(port_.credential(account_id));
  auto credential = co_await std::move(loading);
  if (!credential) co_return credential.error();
  if (credential->oauth.client_id != "discord-bot")
    co_return GatewayFailure{std::string(kWebhookOnly), timings_.refused_wait};
  connections_.set_info(account_id, bot_identity_info(*credential));
  const std::string token = credential->oauth.access_token;

  const std::optional<ResumeState> loaded = load_resume_state(account_id);
  note.resuming = loaded.has_value();
  std::string address;
  if (loaded && !loaded->resume_url.empty()) {
    address = loaded->resume_url;
  } else {
    if (stopping_) co_return GatewayEnd::Stop;
    auto asking = outside(port_.gateway_bot(account_id));
    auto answer = co_await std::move(asking);
    if (!answer) co_return answer.error();
    const Json& url = json_member(*answer, "url");
    if (!url.is_string() || !url.get<std::string>().starts_with("wss://"))
      co_return GatewayFailure{std::string(kNoAddress), std::nullopt};
    address = url.get<std::string>();
  }
  if (!loaded) {
    const core::Millis now = connections_.clock().now_ms();
    std::function<bool()> ask = [this, account_id, now] { return may_identify(account_id, now); };
    bool allowed = false;
    if (port_.run_blocking) {
      if (stopping_) co_return GatewayEnd::Stop;
      const auto& run = port_.run_blocking;
      auto asking = outside(on_blocking(run, ask));
      allowed = co_await std::move(asking);
    } else {
      allowed = ask();
    }
    if (!allowed)
      co_return GatewayFailure{"Talvick reconnected to Discord " + std::to_string(kIdentifiesPerDay) +
                                   " times today, so it waits until tomorrow: past 1000 a day, Discord resets the "
                                   "bot's token.",
                               timings_.identify_limit_wait};
  }

  core::WsOptions options;
  options.max_message_bytes = kGatewayFrameMax;
  options.shared_blocks = kGatewaySharedBlocks;
  auto connecting = core::WsClient::connect(gateway_connect_address(address), std::move(options));
  auto socket = co_await std::move(connecting);
  if (!socket) co_return GatewayFailure{"Couldn't connect to Discord: " + socket.error().message, std::nullopt};
  // Shared: a close frame is sent by a task of its own that holds the socket until it is out,
  // so that the session goes on without waiting for Discord's answer.
  std::shared_ptr<core::WsClient> client = std::move(*socket);
  auto& ws = *client;
  const auto lane = co_await asio::this_coro::executor;

  ResumeState running = loaded.value_or(ResumeState{});
  std::optional<Ms> interval;
  // Hello must come within its wait; the first beat is due then.
  Steady::time_point next_beat = Steady::now() + timings_.hello_wait;
  bool acknowledged = true;
  auto close_with = [client, lane](std::uint16_t code) -> asio::awaitable<void> {
    asio::co_spawn(
        lane,
        [client, code]() -> asio::awaitable<void> {
          auto closing = client->close(code);
          [[maybe_unused]] auto closed = co_await std::move(closing);  // a failure to send is ignored
        },
        asio::detached);
    co_return;
  };
  auto send = [&ws](std::string text) -> asio::awaitable<std::optional<GatewayFailure>> {
    auto sending = ws.send_text(std::move(text));
    auto sent = co_await std::move(sending);
    if (!sent) co_return GatewayFailure{broke(sent.error().message), std::nullopt};
    co_return std::nullopt;
  };

  // Dispatches that came together are queued together, under one lock, and wake the scheduler
  // once, when no further frame waits (or 64 are held, so a steady stream still arrives).
  constexpr std::size_t kRunMost = 64;
  std::vector<LiveConnections::Delivery> run;
  run.reserve(kRunMost);
  auto release = [&] {
    if (run.empty()) return;
    // The vector is kept: its room serves the next run (a fresh one for each run cost a large
    // allocation and a consolidation of the freed small ones).
    const bool woke = connections_.deliver_all(account_id, std::span<LiveConnections::Delivery>(run)) > 0;
    run.clear();
    if (woke && wake_) wake_();
  };
  struct ReleaseAtEnd {  // a session that ends in a run still queues it
    decltype(release)& held;
    ~ReleaseAtEnd() { held(); }
  } release_at_end{release};
  // A send fails as soon as the socket has taken in a close frame, which may not have been read
  // yet: what came before the failure, the close's code among it, is read before giving up.
  std::optional<GatewayFailure> send_failed;
  for (;;) {
    // The socket's reader shares the lane and usually has the next frame of a burst in hand
    // already (a few steps through TLS away): it runs a few steps before the run is called
    // complete, or each wake would bring one or two.
    for (int step = 0; step < 4 && !run.empty() && run.size() < kRunMost && !ws.ready(); ++step) {
      auto yielding = asio::post(lane, asio::use_awaitable);
      co_await std::move(yielding);
    }
    if (!ws.ready() || run.size() >= kRunMost) release();
    const auto now = Steady::now();
    if (now >= next_beat && !send_failed) {
      if (!connections_.still_wanted(account_id)) {
        auto closing = close_with(1000);
        co_await std::move(closing);
        co_return GatewayEnd::Stop;
      }
      if (!interval) {
        auto closing = close_with(4000);
        co_await std::move(closing);
        co_return GatewayFailure{broke("no Hello came"), std::nullopt};
      }
      if (!acknowledged) {
        // A zombie connection: the last beat got no answer.
        auto closing = close_with(4000);
        co_await std::move(closing);
        keep_session_for_resume(account_id, running);
        co_return GatewayEnd::ResumeNow;
      }
      auto beating = send(heartbeat_frame(running.seq));
      if (auto failed = co_await std::move(beating)) {
        send_failed = std::move(failed);
        continue;
      }
      acknowledged = false;
      next_beat = Steady::now() + *interval;
      continue;
    }
    // A frame of a burst usually waits already: taken as it is, without a read's suspension.
    std::optional<core::Result<core::WsMessage>> taken = ws.take_ready();
    if (!taken) {
      auto reading = ws.read(send_failed ? kReadAfterFailedSend
                                         : std::chrono::duration_cast<Ms>(next_beat - now) + Ms(1));
      taken.emplace(co_await std::move(reading));
    }
    core::Result<core::WsMessage>& message = *taken;
    if (!message) {
      if (message.error().kind == core::ErrorKind::Timeout) {
        if (send_failed) co_return *send_failed;
        continue;
      }
      keep_session_for_resume(account_id, running);
      co_return GatewayFailure{broke(message.error().message), std::nullopt};
    }
    if (message->kind == core::WsMessage::Kind::Closed) {
      const std::uint16_t code = message->close_code == 1005 ? 1000 : message->close_code;
      keep_session_for_resume(account_id, running);
      CloseAction action = discord_close_code_action(code);
      if (action.clear_resume) store_resume_state(account_id, std::nullopt);
      if (action.check_token && port_.check_token && !stopping_) {
        auto checking = outside(port_.check_token(account_id));
        co_await std::move(checking);
      }
      co_return action.outcome;
    }
    if (message->kind != core::WsMessage::Kind::Text) continue;
    // The head first: a dispatch nobody listens for is passed by without building its data.
    auto frame = read_gateway_head(message->bytes());
    if (!frame) continue;
    if (frame->s) running.seq = frame->s;
    if (!frame->op) continue;
    switch (*frame->op) {
      case 0: {
        const std::string& t = frame->t;
        if (t == "READY") {
          const Json d = read_gateway_data(*frame);
          running.session_id = json_text_member(d, "session_id");
          // Only an encrypted address is kept: a later session connects there with the token.
          std::string url = json_text_member(d, "resume_gateway_url");
          running.resume_url = url.starts_with("wss://") ? std::move(url) : std::string();
          keep_session_for_resume(account_id, running);
          note.greeted = true;
          connections_.set_status(account_id, ConnectionStatus::connected(), CountIt::Yes);
        } else if (t == "RESUMED") {
          note.greeted = true;
          connections_.set_status(account_id, ConnectionStatus::connected(), CountIt::No);
        } else if (is_passed_dispatch(t)) {
          // The record ({"d", "t"}) is read from the frame's text by the trigger's thread as it
          // takes the event: this thread reads on meanwhile, and the tree is freed where it was
          // made. A frame without "d" gives null, as the tree did.
          run.push_back(message->held.keep ? gateway_delivery(*frame, std::move(message->held))
                                      : gateway_delivery(*frame, std::move(message->data)));
        }
        break;
      }
      case 1: {
        auto beating = send(heartbeat_frame(running.seq));
        if (auto failed = co_await std::move(beating)) send_failed = std::move(failed);
        break;
      }
      case 7: {
        auto closing = close_with(4000);
        co_await std::move(closing);
        keep_session_for_resume(account_id, running);
        co_return GatewayEnd::ResumeNow;
      }
      case 9: {
        const bool resumable = read_gateway_data(*frame) == true;
        auto closing = close_with(4000);
        co_await std::move(closing);
        if (resumable && !running.session_id.empty()) {
          keep_session_for_resume(account_id, running);
          co_return GatewayEnd::ResumeNow;
        }
        co_return GatewayEnd::NewSession;
      }
      case 10: {
        const auto given = unsigned_member(read_gateway_data(*frame), "heartbeat_interval");
        interval = given ? Ms(static_cast<Ms::rep>(std::min<std::uint64_t>(*given, 3'600'000)))
                         : timings_.default_heartbeat;
        const auto spread = static_cast<std::uint64_t>(interval->count());
        next_beat = Steady::now() + Ms(spread ? static_cast<Ms::rep>(random() % spread) : 0);
        auto greeting = send(loaded ? resume_frame(token, *loaded) : identify_frame(token));
        if (auto failed = co_await std::move(greeting)) send_failed = std::move(failed);
        break;
      }
      case 11:
        acknowledged = true;
        break;
      default:
        break;
    }
  }
}

}  // namespace talvick::pipelines::live
