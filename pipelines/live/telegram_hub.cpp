#include "pipelines/live/telegram_hub.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/diag.h"
#include "pipelines/auth/requests.h"
#include "pipelines/auth/telegram_link.h"
#include "pipelines/live/blocking.h"

namespace talvick::pipelines::live {

namespace asio = core::asio;

Json bot_identity_info(const auth::BotCredential& bot) {
  return Json{{"botId", bot.bot_id},
              {"botUsername", bot.username},
              {"meChat", bot.me_chat},
              {"ownerId", bot.owner_id}};
}

Ms telegram_failure_wait(const PollFailure& failure, Ms backoff, const LiveTimings& timings) {
  if (failure.wait) return std::min(*failure.wait, kTelegramWaitCap);
  switch (failure.status) {
    case 401:
    case 404:
      return timings.refused_wait;
    case 409:
      return Ms(30000);
    default:
      return backoff;
  }
}

Json telegram_poll_body(std::optional<std::int64_t> offset, std::uint64_t timeout_s) {
  Json body = Json::object();
  body["allowed_updates"] = Json::array({"message", "channel_post"});
  if (offset) body["offset"] = *offset;
  body["timeout"] = timeout_s;
  return body;
}

namespace {
constexpr Ms kIdentityReuse{1000};
const PollFailure kServiceGone{"Pipelines are unavailable.", 0, Ms(300000)};
}  // namespace

TelegramPollPort telegram_poll_port(std::shared_ptr<auth::AccountsContext> service) {
  // Weak: the accounts service holds the hub, which holds this port.
  std::weak_ptr<auth::AccountsContext> weak = service;
  TelegramPollPort port;
  port.identity = [weak](std::string account_id) -> asio::awaitable<std::expected<Json, PollFailure>> {
    auto accounts = weak.lock();
    if (!accounts) co_return std::unexpected(kServiceGone);
    core::Result<auth::BotCredential> loaded = co_await load_bot_token(accounts, account_id);
    if (!loaded) co_return std::unexpected(PollFailure{loaded.error().message, 0, Ms(300000)});
    co_return bot_identity_info(*loaded);
  };
  port.get_updates = [weak](std::string account_id, Json body) -> asio::awaitable<std::expected<Json, PollFailure>> {
    auto accounts = weak.lock();
    if (!accounts) co_return std::unexpected(kServiceGone);
    engine::ApiRequest request;
    request.method = "POST";
    request.path = "getUpdates";
    request.body = engine::JsonBody{std::move(body)};
    const auto now_ms = static_cast<std::uint64_t>(std::max<core::Millis>(0, core::system_clock().now_ms()));
    auto answer = co_await auth::send_account_request(accounts, std::move(account_id), std::move(request), now_ms);
    if (!answer) {
      // The message is the accounts service's wording; it never holds the address (the token
      // sits in its path).
      PollFailure failure{answer.error().message, answer.error().status, std::nullopt};
      if (failure.status == 429 && answer.error().wait_ms > 0)
        failure.wait = Ms(static_cast<Ms::rep>(std::min<std::uint64_t>(
            answer.error().wait_ms, static_cast<std::uint64_t>(kTelegramWaitCap.count()))));
      co_return std::unexpected(std::move(failure));
    }
    co_return std::move(answer->body);
  };
  return port;
}

LiveTimings TelegramUpdateHub::telegram_timings() {
  LiveTimings t;
  t.sleep_slice = Ms(5000);
  return t;
}

TelegramUpdateHub::TelegramUpdateHub(asio::any_io_executor executor, TelegramPollPort port,
                                     std::function<void()> wake, std::shared_ptr<core::Clock> clock,
                                     LiveTimings timings, std::uint64_t long_poll_s, Sleeper sleep)
    : executor_(std::move(executor)),
      port_(std::move(port)),
      wake_(std::move(wake)),
      connections_("Telegram", std::move(clock), timings),
      long_poll_s_(long_poll_s),
      sleeper_(std::move(sleep)) {}

core::Result<LiveBatch> TelegramUpdateHub::subscribe(const std::string& account_id,
                                                     const std::string& subscriber_key) {
  auto reg = connections_.register_subscriber(account_id, subscriber_key);
  if (reg.start) {
    asio::co_spawn(
        asio::make_strand(executor_),
        [self = shared_from_this(), account_id]() { return self->poll_loop(account_id); },
        asio::detached);
  }
  return std::move(reg.result);
}

void TelegramUpdateHub::unsubscribe(const std::string& subscriber_key) {
  connections_.remove_subscriber(subscriber_key);
}

std::optional<std::int64_t> TelegramUpdateHub::next_offset(const std::string& account_id) {
  auto found = offsets_.with([&](auto& offsets) -> std::optional<std::int64_t> {
    auto it = offsets.find(account_id);
    if (it == offsets.end()) return std::nullopt;
    return it->second;
  });
  return found ? *found : std::nullopt;
}

asio::awaitable<void> TelegramUpdateHub::sleep(Ms d) { return sleep_or_wait(sleeper_, d); }

namespace {

// An update's id when it is an integer that fits 64 signed bits.
std::optional<std::int64_t> update_id_of(const Json& update) {
  if (!update.is_object()) return std::nullopt;
  auto it = update.find("update_id");
  if (it == update.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<void> TelegramUpdateHub::poll_loop(std::string account_id) {
  ++tasks_;
  const LiveTimings& t = connections_.timings();
  Ms backoff = t.backoff_first;
  // The bot's identity (the keychain's credential) is read before the first poll, again after
  // every failure, and otherwise once a second at most: a burst answered in pieces of 100 polls
  // back to back, and a changed link still shows within a second.
  std::optional<Json> identity;
  core::Millis identity_at = 0;
  while (connections_.still_wanted(account_id)) {
    std::optional<PollFailure> failure;
    const core::Millis now = connections_.clock().monotonic_ms();
    if (!identity || now - identity_at >= kIdentityReuse.count()) {
      auto reading = port_.identity(account_id);  // named: g++ 12 destroys co_await temporaries twice
      auto read = co_await std::move(reading);
      if (read) {
        identity = std::move(*read);
        identity_at = now;
        connections_.set_info(account_id, *identity);
      } else {
        identity.reset();
        failure = read.error();
      }
    }
    if (!failure) {
      std::optional<std::int64_t> offset = next_offset(account_id);
      Json body = telegram_poll_body(offset, long_poll_s_);
      auto polling = port_.get_updates(account_id, std::move(body));
      auto answer = co_await std::move(polling);
      if (!answer) {
        identity.reset();
        failure = answer.error();
      } else {
        auto before = connections_.status(account_id);
        const bool was_connected = before && before->kind == ConnectionStatus::Kind::Connected;
        connections_.set_status(account_id, ConnectionStatus::connected(),
                                !offset && !was_connected ? CountIt::Yes : CountIt::No);
        // The answer's updates in their order, moved into the subscribers' queues under one lock.
        std::vector<LiveConnections::Delivery> run;
        Json& reply = *answer;
        if (reply.is_object()) {
          auto result = reply.find("result");
          if (result != reply.end() && result->is_array()) {
            run.reserve(result->size());
            for (Json& update : *result) {
              auto id = update_id_of(update);
              if (!id) continue;
              // update_id + 1 can't pass the top of 64 bits: keep the offset at the largest id.
              const std::int64_t next = *id == std::numeric_limits<std::int64_t>::max() ? *id : *id + 1;
              offset = offset ? std::max(*offset, next) : next;
              run.push_back({"telegram", std::to_string(*id), std::move(update)});
            }
          }
        }
        const bool accepted = !run.empty() && connections_.deliver_all(account_id, std::move(run)) > 0;
        if (offset) (void)offsets_.with([&](auto& offsets) { offsets[account_id] = *offset; });
        if (accepted && wake_) wake_();
        backoff = t.backoff_first;
        continue;
      }
    }
    core::diag("pipelines: ", "Telegram polling: " + failure->message);
    connections_.set_status(account_id, ConnectionStatus::failed(failure->message), CountIt::No);
    Ms wait = telegram_failure_wait(*failure, backoff, t);
    backoff = std::min(backoff * 2, t.backoff_max);
    auto sleeper = [this](Ms d) { return sleep(d); };
    const bool wanted = co_await wait_while_wanted(connections_, account_id, wait, sleeper);
    if (!wanted) break;
  }
  --tasks_;
}

}  // namespace talvick::pipelines::live
