// Slack's Socket Mode: one WebSocket per Slack account, shared by every trigger of the account.
// Each envelope is acknowledged before its event is queued for the subscribed triggers, events
// Slack repeats are dropped, and the scheduler is woken so the triggers check at once. The
// account's task ends by itself once no trigger has asked for five minutes.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/asio.h"
#include "core/http.h"
#include "pipelines/auth/renew.h"
#include "pipelines/live/registry.h"

namespace talvick::core {
class WsClient;
}

namespace talvick::pipelines::live {

// What one text message of the socket asks for. The payload stays in the message's text, to be
// read where its event is taken (read_socket_payload).
struct SocketEnvelope {
  enum class Kind {
    Skip,        // not JSON, or an envelope without a text "envelope_id": nothing is sent
    Hello,       // the session is up
    Disconnect,  // Slack ends the session (reason "link_disabled": Socket Mode is off)
    Acked,       // acknowledge with `ack`; deliver the payload when `deliver` is set
  };
  Kind kind = Kind::Skip;
  std::string type;
  std::string reason;  // Disconnect
  std::string ack;     // the acknowledgement, compact, members in name order
  bool deliver = false;
  std::optional<std::string> event_id;  // the payload's "event_id" when it is a text
  // The payload's value: [payload_begin, payload_end) of the text read; empty when there is none.
  std::size_t payload_begin = 0;
  std::size_t payload_end = 0;
};

// The nesting limit of a message, as the JSON reader's: 127 levels read, 128 do not.
inline constexpr std::size_t kEnvelopeDepthMax = 128;

// Reads one text message in one pass that builds no tree; it takes exactly the texts the JSON
// reader takes (nesting capped as above; the socket caps the size), and where a name comes
// twice the later one counts.
[[nodiscard]] SocketEnvelope read_socket_envelope(std::string_view text);
// The envelope's payload as a trigger's queue reads it when the event is taken: the whole event,
// from the message's `text`.
[[nodiscard]] LiveConnections::LaterMembers socket_payload_later(const SocketEnvelope& envelope, std::string text);
// The envelope's payload read from the same text by those rules; null when the envelope had none.
[[nodiscard]] Json read_socket_payload(std::string_view text, const SocketEnvelope& envelope);

// The one text slash commands are answered with in their acknowledgement.
inline constexpr std::string_view kSlashAnswer = "Talvick got it.";

struct SessionFailure {
  std::string message;
  std::optional<Ms> wait;  // the service's requested wait; none: the task's back-off applies
};

struct SocketOpen {
  Json identity;    // {"teamId", "userId", "botUserId", "botId"}
  std::string url;  // the "wss://" address of this session
};

// Loads the account and asks Slack for a connection address. The real one is slack_opener.
using SocketOpener =
    std::function<core::asio::awaitable<std::expected<SocketOpen, SessionFailure>>(std::string)>;

// The opener over the accounts service: the keychain is read on the blocking pool, then
// apps.connections.open with the app-level token through slack_api_call.
[[nodiscard]] SocketOpener slack_opener(std::shared_ptr<auth::AccountsContext> accounts,
                                        std::shared_ptr<core::HttpClient> http, std::string base,
                                        std::function<void(std::function<void()>)> run_blocking);

// The failure of apps.connections.open, as the triggers read it (message, status and wait).
[[nodiscard]] SessionFailure open_failure(const core::Error& error);

// Ends a run of envelopes: writes the acknowledgements held for it (`held`: writes were held on
// the socket) and only once they are written queues the run's events (`acked`, emptied) for the
// subscribed triggers, waking the scheduler when one was new. The write's failure, if any; then
// none of the run's events is queued.
[[nodiscard]] core::asio::awaitable<core::Status> acknowledge_run(core::WsClient& ws, bool held,
                                                                  LiveConnections& connections,
                                                                  const std::string& account_id,
                                                                  std::vector<LiveConnections::Delivery>& acked,
                                                                  const std::function<void()>& wake);

// Sleeps between sessions; tests give one that moves an injected clock instead of waiting.
using Sleeper = std::function<core::asio::awaitable<void>(Ms)>;

class SlackSocketHub final : public engine::LiveHub,
                             public std::enable_shared_from_this<SlackSocketHub> {
 public:
  // The accounts' connections run on one thread of the hub's own ("pl-live"): a burst of
  // envelopes then moves between the reader, the acknowledgement and the queue without waking
  // and handing over between the runtime's workers. The hub's end stops them.
  SlackSocketHub(SocketOpener opener, std::function<void()> wake,
                 std::shared_ptr<core::Clock> clock, LiveTimings timings = {},
                 Sleeper sleeper = {});
  ~SlackSocketHub() override;
  SlackSocketHub(const SlackSocketHub&) = delete;
  SlackSocketHub& operator=(const SlackSocketHub&) = delete;

  [[nodiscard]] core::Result<engine::LiveTake> take_events(const std::string& account_id,
                                                             const std::string& subscriber_key) override;
  void unsubscribe(const std::string& subscriber_key) override;

  [[nodiscard]] LiveConnections& connections() { return connections_; }
  // Tasks running now (for tests: one per account at most).
  [[nodiscard]] int tasks_running() const { return tasks_.load(); }

 private:
  core::asio::awaitable<void> task(std::string account_id);
  // One session: none when it ended normally, with whether it had greeted long enough.
  struct SessionEnd {
    std::optional<SessionFailure> failure;
    bool early = false;  // ended normally without a hello, or soon after it
  };
  core::asio::awaitable<SessionEnd> session(const std::string& account_id);
  core::asio::awaitable<void> sleep(Ms d);
  // Acknowledgements gathered and the events waiting for them to be written.
  struct Run {
    std::vector<LiveConnections::Delivery> acked;
    bool held = false;
  };
  // Writes the run's acknowledgements, then queues its events; the write's failure, if any.
  core::asio::awaitable<core::Status> end_run(core::WsClient& ws, const std::string& account_id,
                                              Run& run);

  SocketOpener opener_;
  std::function<void()> wake_;
  Sleeper sleeper_;
  LiveConnections connections_;
  std::atomic<int> tasks_{0};
  // Opener calls in flight: they finish on outside threads (keychain, HTTP) and come back to
  // the lane, so the hub's end waits for them before the lane goes.
  std::atomic<int> opening_{0};
  std::atomic<bool> stopping_{false};
  // Last: destroyed first, with the tasks' frames, while the members above still stand.
  core::asio::io_context lane_{1};
  std::optional<core::asio::executor_work_guard<core::asio::io_context::executor_type>> lane_guard_;
  std::thread lane_thread_;
};

// The engine host's live-events services over the accounts service: the account's provider and
// name from its row, and the Slack, Telegram and Discord hubs.
[[nodiscard]] engine::LiveEventsServices live_events_services(
    std::shared_ptr<auth::AccountsContext> accounts, std::shared_ptr<engine::LiveHub> slack,
    std::shared_ptr<engine::LiveHub> telegram = nullptr, std::shared_ptr<engine::LiveHub> discord = nullptr);

}  // namespace talvick::pipelines::live
