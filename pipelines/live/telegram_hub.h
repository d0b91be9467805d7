// Telegram's update hub: one getUpdates long poll per bot account, however many triggers (and
// the phone link's wait) listen to it. Every update goes to every subscriber of the bot through
// the live-connection registry, once (the registry drops repeated update ids); the scheduler is
// woken when something new was queued. A bot's loop ends once nobody has asked for five minutes;
// its next offset is kept for the rest of the run, so a restarted loop goes on where it stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.h"
#include "core/guarded.h"
#include "pipelines/auth/records.h"
#include "pipelines/auth/renew.h"
#include "pipelines/live/registry.h"
#include "pipelines/live/telegram_updates.h"

namespace talvick::pipelines::live {

struct PollFailure {
  std::string message;
  std::uint16_t status = 0;   // 0 when no answer came (or the credential didn't load)
  std::optional<Ms> wait;     // an explicit wait (the loader's 300 s, Telegram's retry_after)
};

// A getUpdates answer's text as the hub takes it: its updates known by their place in the text
// and their ids, and the offset after them, before any update's record is built; a failure when
// a successful answer says "ok": false. A text core's reader refuses brings nothing.
struct PolledAnswer {
  std::string text;
  std::vector<UpdateSpan> updates;  // those with an id, in their order
  std::optional<std::int64_t> next_offset;
};
// `status`: the answer's HTTP status (a success's).
[[nodiscard]] std::expected<PolledAnswer, PollFailure> scan_polled_answer(std::string text,
                                                                         std::uint16_t status = 200);
// The answer's updates as queued: "telegram", its id as the dedup key, and the update's text,
// read into its record by core's reader only as a subscriber takes it (on the subscriber's
// thread: the hub's worker moves on to the next answer, and the tree is built and freed on one
// thread).
[[nodiscard]] std::vector<LiveConnections::Delivery> polled_deliveries(const PolledAnswer& answer);

// What the hub needs of the accounts service, so tests can script it.
struct TelegramPollPort {
  // The bot's identity {"botId", "botUsername", "meChat", "ownerId"}, or the loader's failure.
  std::function<core::asio::awaitable<std::expected<Json, PollFailure>>(std::string account_id)> identity;
  // One getUpdates call with this JSON body; the answer as scan_polled_answer reads it.
  std::function<core::asio::awaitable<std::expected<PolledAnswer, PollFailure>>(std::string account_id, Json body)>
      get_updates;
};

// The port over the accounts service: the credential from the keychain (on the blocking pool),
// getUpdates as a POST through send_account_request, which puts the token into the address.
[[nodiscard]] TelegramPollPort telegram_poll_port(std::shared_ptr<auth::AccountsContext> accounts);

// The info object of a bot credential, all members strings.
[[nodiscard]] Json bot_identity_info(const auth::BotCredential& bot);

// The wait after a failed poll: by status (401 and 404: the refused wait, 409: 30 s, 429: the
// wait Telegram asked for, at most a day), else the current back-off.
[[nodiscard]] Ms telegram_failure_wait(const PollFailure& failure, Ms backoff, const LiveTimings& timings);

// The getUpdates body: "allowed_updates", "offset" when one is known, "timeout" in seconds.
[[nodiscard]] Json telegram_poll_body(std::optional<std::int64_t> offset, std::uint64_t timeout_s);

inline constexpr Ms kTelegramWaitCap{24LL * 3600 * 1000};

class TelegramUpdateHub final : public engine::LiveHub,
                                public std::enable_shared_from_this<TelegramUpdateHub> {
 public:
  // `sleep` replaces the timer in tests (it gets each slice of a wait); none: a steady timer.
  using Sleeper = std::function<core::asio::awaitable<void>(Ms)>;
  TelegramUpdateHub(core::asio::any_io_executor executor, TelegramPollPort port, std::function<void()> wake,
                    std::shared_ptr<core::Clock> clock, LiveTimings timings = telegram_timings(),
                    std::uint64_t long_poll_s = 25, Sleeper sleep = {});

  [[nodiscard]] core::Result<engine::LiveTake> take_events(const std::string& account_id,
                                                             const std::string& subscriber_key) override;
  void unsubscribe(const std::string& subscriber_key) override;

  [[nodiscard]] LiveConnections& connections() { return connections_; }
  [[nodiscard]] int tasks_running() const { return tasks_.load(); }
  [[nodiscard]] std::optional<std::int64_t> next_offset(const std::string& account_id);

  // The registry's timings with Telegram's 5 s wait slices.
  [[nodiscard]] static LiveTimings telegram_timings();

 private:
  core::asio::awaitable<void> poll_loop(std::string account_id);
  core::asio::awaitable<void> sleep(Ms d);
  // Queues the answer's updates and wakes the scheduler.
  void deliver(const std::string& account_id, const PolledAnswer& answer);
  core::asio::awaitable<void> deliver_now(const std::string& account_id, const PolledAnswer& answer);

  core::asio::any_io_executor executor_;
  TelegramPollPort port_;
  std::function<void()> wake_;
  LiveConnections connections_;
  std::uint64_t long_poll_s_;
  Sleeper sleeper_;
  core::Guarded<std::map<std::string, std::int64_t>> offsets_{"Telegram offsets"};
  std::atomic<int> tasks_{0};
};

}  // namespace talvick::pipelines::live
