#include "pipelines/live/telegram_hub.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/diag.h"
#include "pipelines/auth/refusals.h"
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

std::expected<PolledAnswer, PollFailure> scan_polled_answer(std::string text, std::uint16_t status) {
  PolledAnswer out;
  auto scanned = scan_updates_answer(text);
  if (scanned && scanned->ok == false) {
    // Judged as the accounts service judges a refusal: Telegram's description in our wording.
    std::string description;
    if (auto body = core::parse_json<Json>(text); body && body->is_object()) {
      auto d = body->find("description");
      if (d != body->end() && d->is_string()) description = d->get<std::string>();
    }
    return std::unexpected(PollFailure{auth::telegram_refusal_message(status, description), status, std::nullopt});
  }
  if (scanned && scanned->result_listed) {
    out.updates.reserve(scanned->updates.size());
    for (const UpdateSpan& span : scanned->updates) {
      if (!span.id) continue;
      // update_id + 1 can't pass the top of 64 bits: keep the offset at the largest id.
      const std::int64_t id = *span.id;
      const std::int64_t next = id == std::numeric_limits<std::int64_t>::max() ? id : id + 1;
      out.next_offset = out.next_offset ? std::max(*out.next_offset, next) : next;
      out.updates.push_back(span);
    }
  }
  out.text = std::move(text);
  return out;
}

std::vector<LiveConnections::Delivery> polled_deliveries(const PolledAnswer& answer) {
  std::vector<LiveConnections::Delivery> run;
  run.reserve(answer.updates.size());
  for (const UpdateSpan& span : answer.updates) {
    // The scan read the whole text, so every span lies in it and each reads.
    if (!span.id || span.begin > span.end || span.end > answer.text.size()) continue;
    LiveConnections::LaterMembers later;
    later.text.assign(answer.text, span.begin, span.end - span.begin);
    later.members[0] = {"", 0, later.text.size()};
    later.count = 1;
    run.push_back({"telegram", std::to_string(*span.id), Json(), std::move(later)});
  }
  return run;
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
  port.get_updates = [weak](std::string account_id, Json body) -> asio::awaitable<std::expected<PolledAnswer, PollFailure>> {
    auto accounts = weak.lock();
    if (!accounts) co_return std::unexpected(kServiceGone);
    engine::ApiRequest request;
    request.method = "POST";
    request.path = "getUpdates";
    request.body = engine::JsonBody{std::move(body)};
    // The hub reads the answer's text itself: the offset first, each update's record after.
    request.answer_as_text = true;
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
    co_return scan_polled_answer(std::move(answer->text).value_or(std::string()), answer->status);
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

core::Result<engine::LiveTake> TelegramUpdateHub::take_events(const std::string& account_id,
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


void TelegramUpdateHub::deliver(const std::string& account_id, const PolledAnswer& answer) {
  if (answer.updates.empty()) return;
  const bool accepted = connections_.deliver_all(account_id, polled_deliveries(answer)) > 0;
  if (accepted && wake_) wake_();
}

asio::awaitable<void> TelegramUpdateHub::deliver_now(const std::string& account_id, const PolledAnswer& answer) {
  // The work is posted to the runtime's executor as a plain function, and only its end comes
  // back to the loop's strand: a coroutine posted there would resume on the strand for the work,
  // and the next poll would wait behind it. The loop awaits the end, so runs keep their order.
  auto delivering = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, &account_id, &answer](auto handler) {
        asio::post(executor_, [this, &account_id, &answer, handler = std::move(handler)]() mutable {
          deliver(account_id, answer);
          auto back = asio::get_associated_executor(handler);
          asio::dispatch(back, std::move(handler));
        });
      },
      asio::use_awaitable);
  co_await std::move(delivering);
}

asio::awaitable<void> TelegramUpdateHub::poll_loop(std::string account_id) {
  ++tasks_;
  const LiveTimings& t = connections_.timings();
  Ms backoff = t.backoff_first;
  // The bot's identity (the keychain's credential) is read before the first poll, again after
  // every failure, and otherwise once a second at most: a burst answered in pieces of 100 polls
  // back to back, and a changed link still shows within a second.
  std::optional<Json> identity;
  core::Millis identity_at = 0;
  // The last answer's updates, not queued yet. Its scan gave the offset after them, so the next
  // poll goes out first and they are queued while it travels; Telegram forgets them only once
  // that poll arrives, and by then they are being queued.
  std::optional<PolledAnswer> pending;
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
      std::expected<PolledAnswer, PollFailure> answer;
      if (pending) {
        using namespace asio::experimental::awaitable_operators;
        auto delivering = deliver_now(account_id, *pending);
        // The delivery first: it only hands the run to a worker, and the poll then goes out.
        auto both = std::move(delivering) && std::move(polling);
        answer = co_await std::move(both);
        pending.reset();
      } else {
        answer = co_await std::move(polling);
      }
      if (!answer) {
        identity.reset();
        failure = answer.error();
      } else {
        auto before = connections_.status(account_id);
        const bool was_connected = before && before->kind == ConnectionStatus::Kind::Connected;
        connections_.set_status(account_id, ConnectionStatus::connected(),
                                !offset && !was_connected ? CountIt::Yes : CountIt::No);
        if (answer->next_offset) {
          const std::int64_t next = offset ? std::max(*offset, *answer->next_offset) : *answer->next_offset;
          (void)offsets_.with([&](auto& offsets) { offsets[account_id] = next; });
        }
        if (!answer->updates.empty()) pending = std::move(*answer);
        backoff = t.backoff_first;
        continue;
      }
    }
    if (pending) {
      deliver(account_id, *pending);
      pending.reset();
    }
    core::diag("pipelines: ", "Telegram polling: " + failure->message);
    connections_.set_status(account_id, ConnectionStatus::failed(failure->message), CountIt::No);
    Ms wait = telegram_failure_wait(*failure, backoff, t);
    backoff = std::min(backoff * 2, t.backoff_max);
    auto sleeper = [this](Ms d) { return sleep(d); };
    const bool wanted = co_await wait_while_wanted(connections_, account_id, wait, sleeper);
    if (!wanted) break;
  }
  // Nobody listens any more: what was read still goes to the queues, as it always has.
  if (pending) deliver(account_id, *pending);
  --tasks_;
}

}  // namespace talvick::pipelines::live
