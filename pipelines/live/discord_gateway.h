// Discord's gateway: one WebSocket per Discord bot account, however many triggers listen. Each
// session identifies (or resumes a broken one), keeps the heartbeat, and queues the message and
// reaction dispatches for the subscribed triggers through the live-connection registry, waking
// the scheduler. The account's task ends once no trigger has asked for five minutes.
//
// Discord resets a bot's token after 1000 fresh identifications a day: the task identifies at
// most 50 times in any 24 hours (the log of them is kept in the cursors table, so restarts count
// too), starts sessions at least a second apart, and backs off instead of reconnecting at once
// after the close codes that say the client did something wrong.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/held_text.h"
#include "core/asio.h"
#include "core/guarded.h"
#include "pipelines/auth/records.h"
#include "pipelines/auth/renew.h"
#include "pipelines/live/registry.h"

namespace talvick::pipelines::live {

// Guilds, guild messages and reactions, direct messages and their reactions, message content.
inline constexpr std::uint64_t kDiscordIntents = 46593;
inline constexpr std::size_t kIdentifiesPerDay = 50;
inline constexpr core::Millis kIdentifyWindowMs = 86'400'000;
// The largest gateway frame read; a larger one ends the connection.
inline constexpr std::size_t kGatewayFrameMax = 8u * 1024u * 1024u;
// JSON nesting a gateway frame may have.
inline constexpr std::size_t kGatewayDepthMax = 64;
// The dispatches of one read share its bytes while they wait for the triggers; at most this many
// reads' blocks (about 120 KiB each) are held so, however slowly the triggers take them: past
// that, a dispatch's text is copied out of the read.
inline constexpr std::size_t kGatewaySharedBlocks = 8;

// What a later session needs to resume this one.
struct ResumeState {
  std::optional<std::uint64_t> seq;
  std::string session_id;
  std::string resume_url;  // "" or a "wss://" address
  friend bool operator==(const ResumeState&, const ResumeState&) = default;
};

struct GatewayFailure {
  std::string message;
  std::optional<Ms> wait;  // none: the task's back-off decides
  friend bool operator==(const GatewayFailure&, const GatewayFailure&) = default;
};
enum class GatewayEnd {
  ResumeNow,   // reconnect; the resume store decides whether the next session resumes
  NewSession,  // can't be resumed: a fresh session after a short random pause
  Stop,        // no subscriber is left
};
using GatewayOutcome = std::variant<GatewayEnd, GatewayFailure>;

// One received text frame. Read members by name; "s" and "op" only as unsigned integers, "t"
// only as a text ("" otherwise), "d" as it came (null when absent).
struct GatewayFrame {
  std::optional<std::uint64_t> op;
  std::optional<std::uint64_t> s;
  std::string t;
  Json d;
};
// None when the text isn't a JSON object, is nested too deeply or is larger than a frame may be.
[[nodiscard]] std::optional<GatewayFrame> read_gateway_frame(std::string_view text);

// A frame's head, read without building a tree: "op", "s" and "t" as read_gateway_frame reads
// them, and "d" as its text, so that a dispatch nobody reads costs no allocation. The whole
// frame is checked as strictly as read_gateway_frame checks it: none for the same texts.
// The texts of the members of "d" a repeat key is made of (views, empty when absent): "id",
// "message_id", "user_id" and "emoji"'s "name", the later of two with one name counting.
struct DispatchKeyMembers {
  std::string_view id, message_id, user_id, emoji_name;
};
struct GatewayHead {
  std::optional<std::uint64_t> op;
  std::optional<std::uint64_t> s;
  std::string t;
  // Views into the text: the texts of "t" and "d", empty when the frame has none.
  std::string_view t_text;
  std::string_view d;
  // Noted as "d" is passed, so that its key costs no second pass.
  DispatchKeyMembers key_members;
};
[[nodiscard]] std::optional<GatewayHead> read_gateway_head(std::string_view text);
// "d" of a head as read_gateway_frame reads it (null when absent).
[[nodiscard]] Json read_gateway_data(const GatewayHead& head);

// The dispatches passed on to triggers ("MESSAGE_CREATE", "MESSAGE_REACTION_ADD") and their
// repeat keys: "m/{id}" (none without a text id) and "r/{message}/{user}/{emoji name}".
[[nodiscard]] bool is_passed_dispatch(std::string_view t);
[[nodiscard]] std::optional<std::string> dispatch_key(std::string_view t, const Json& d);
// The same key from the text of "d" (a head's), without its tree.
[[nodiscard]] std::optional<std::string> scanned_dispatch_key(std::string_view t, std::string_view d);
// The same key from the members a head noted as it read "d".
[[nodiscard]] std::optional<std::string> head_dispatch_key(std::string_view t, const GatewayHead& head);

// The delivery of a passed dispatch: its record ({"t", "d"}) read from the frame's text (`text`,
// which `head` was read from and views; taken) as a trigger reads the event, and its repeat key.
[[nodiscard]] LiveConnections::Delivery gateway_delivery(const GatewayHead& head, std::string&& text);
// The same from a held text (the read's bytes the frame came in), shared rather than copied.
[[nodiscard]] LiveConnections::Delivery gateway_delivery(const GatewayHead& head, core::HeldText held);

// What the session sends.
[[nodiscard]] std::string identify_frame(std::string_view token);
[[nodiscard]] std::string resume_frame(std::string_view token, const ResumeState& state);
[[nodiscard]] std::string heartbeat_frame(std::optional<std::uint64_t> seq);

// Removes every "/" at the end.
[[nodiscard]] std::string trim_trailing_slashes(std::string_view text);
// The address to open: the base without trailing slashes, then "/?v=10&encoding=json".
[[nodiscard]] std::string gateway_connect_address(std::string_view base);

// What a close code from Discord means for the task.
struct CloseAction {
  GatewayOutcome outcome;
  bool clear_resume = false;
  bool check_token = false;  // 4004: the accounts core asks Discord about the token
};
[[nodiscard]] CloseAction discord_close_code_action(std::uint16_t code);

// Every time limit of the gateway, so tests run them in milliseconds.
struct GatewayTimings {
  LiveTimings live = gateway_live_timings();
  Ms hello_wait{30000};          // a connection without Hello this long is given up
  Ms start_gap{1000};            // the least time between two session starts
  Ms default_heartbeat{41250};   // when Hello names no interval
  Ms refused_wait{300000};       // credential problems and refused tokens
  Ms slow_down_wait{60000};      // close code 4008
  Ms identify_limit_wait{3600000};
  Ms new_session_pause{1000};    // a fresh session after opcode 9 waits this…
  std::uint64_t new_session_spread_ms = 4000;  // …plus a random part of this
  // Resumes in a row that get no RESUMED (the address refused, or taken and dropped) before the
  // resume is given up and a fresh session starts from the gateway address Discord gives.
  int resume_tries = 3;

  // The registry's timings with 5 s wait slices.
  [[nodiscard]] static LiveTimings gateway_live_timings() {
    LiveTimings t;
    t.sleep_slice = Ms(5000);
    return t;
  }
};

// What the gateway needs of the accounts service and the store, so tests can script it.
struct DiscordGatewayPort {
  // The bot's credential from the keychain, or the loader's failure.
  std::function<core::asio::awaitable<std::expected<auth::BotCredential, GatewayFailure>>(std::string account_id)>
      credential;
  // GET gateway/bot on behalf of the account: the answer's body, or the failure with its wait.
  std::function<core::asio::awaitable<std::expected<Json, GatewayFailure>>(std::string account_id)> gateway_bot;
  // After close code 4004: the accounts core's own check of the token, which marks the account
  // only when Discord refuses it there.
  std::function<core::asio::awaitable<void>(std::string account_id)> check_token;
  // The stored identify log (times in ms since the epoch, oldest first) and its writer. Run on
  // the blocking pool.
  std::function<std::vector<core::Millis>(const std::string& account_id)> load_identify_log;
  std::function<void(const std::string& account_id, const std::vector<core::Millis>& times)> save_identify_log;
  std::function<void(std::function<void()>)> run_blocking;  // none: inline
};

// The cursors row of an account's identify log, and its value form ("t1,t2,…").
[[nodiscard]] std::string identify_log_key(std::string_view account_id);
[[nodiscard]] std::vector<core::Millis> read_identify_log(std::string_view value);
[[nodiscard]] std::string write_identify_log(const std::vector<core::Millis>& times);

// The port over the accounts service: the keychain and the store on the blocking pool, the
// gateway address through send_account_request (which adds the bot's authorization).
[[nodiscard]] DiscordGatewayPort discord_gateway_port(std::shared_ptr<auth::AccountsContext> accounts);

class DiscordGatewayHub final : public engine::LiveHub,
                                public std::enable_shared_from_this<DiscordGatewayHub> {
 public:
  // `sleep` replaces the timer of back-off waits in tests; `random` the pauses' randomness.
  // The accounts' sessions run on one thread of the hub's own ("pl-discord"): a burst of
  // dispatches is read, parsed and queued there without handing over between the runtime's
  // workers. The hub's end stops them.
  using Sleeper = std::function<core::asio::awaitable<void>(Ms)>;
  DiscordGatewayHub(DiscordGatewayPort port, std::function<void()> wake, std::shared_ptr<core::Clock> clock,
                    GatewayTimings timings = {}, Sleeper sleep = {}, std::function<std::uint64_t()> random = {});
  ~DiscordGatewayHub() override;
  DiscordGatewayHub(const DiscordGatewayHub&) = delete;
  DiscordGatewayHub& operator=(const DiscordGatewayHub&) = delete;

  [[nodiscard]] core::Result<engine::LiveTake> take_events(const std::string& account_id,
                                                             const std::string& subscriber_key) override;
  void unsubscribe(const std::string& subscriber_key) override;

  void store_resume_state(const std::string& account_id, std::optional<ResumeState> state);
  [[nodiscard]] std::optional<ResumeState> load_resume_state(const std::string& account_id);
  void keep_session_for_resume(const std::string& account_id, const ResumeState& running);
  // Whether a fresh identification may start now; recorded when it may. Reads the stored log
  // the first time an account asks, and writes it after each one allowed.
  [[nodiscard]] bool may_identify(const std::string& account_id, core::Millis now_ms);

  [[nodiscard]] LiveConnections& connections() { return connections_; }
  [[nodiscard]] const GatewayTimings& timings() const { return timings_; }
  [[nodiscard]] int tasks_running() const { return tasks_.load(); }
  // Sessions begun so far (for tests).
  [[nodiscard]] int sessions_started() const { return sessions_.load(); }

 private:
  core::asio::awaitable<void> loop(std::string account_id);
  // What the loop learns of a session besides its end: whether it resumed, and whether Discord
  // greeted it (READY or RESUMED).
  struct SessionNote {
    bool resuming = false;
    bool greeted = false;
  };
  core::asio::awaitable<GatewayOutcome> session(const std::string& account_id, SessionNote& note);
  core::asio::awaitable<void> sleep(Ms d);
  std::uint64_t random();
  // A port call that finishes on an outside thread (keychain, HTTP, the blocking pool) and comes
  // back to the lane: counted, so that the hub's end waits for it before the lane goes.
  template <class T>
  core::asio::awaitable<T> outside(core::asio::awaitable<T> call);

  DiscordGatewayPort port_;
  std::function<void()> wake_;
  LiveConnections connections_;
  GatewayTimings timings_;
  Sleeper sleeper_;
  std::function<std::uint64_t()> random_;
  core::Guarded<std::map<std::string, ResumeState>> resume_{"Discord resume store"};
  struct IdentifyLog {
    bool loaded = false;
    std::deque<core::Millis> times;
  };
  core::Guarded<std::map<std::string, IdentifyLog>> identifies_{"Discord identify log"};
  std::atomic<int> tasks_{0};
  std::atomic<int> sessions_{0};
  std::atomic<int> outside_{0};
  std::atomic<bool> stopping_{false};
  // Last: destroyed first, with the tasks' frames, while the members above still stand.
  core::asio::io_context lane_{1};
  std::optional<core::asio::executor_work_guard<core::asio::io_context::executor_type>> lane_guard_;
  std::thread lane_thread_;
};

}  // namespace talvick::pipelines::live
