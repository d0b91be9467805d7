/*
 * Keeps connected accounts usable in the background and builds the one AccountsContext that the
 * upkeep, the engine host and the live hubs share. start_pipelines_background_tasks makes that
 * context, gives it to the host, spawns the upkeep task and attaches the hubs. The task alternates
 * waits with passes, and a pass takes the accounts one after another through expiry, renewal and
 * reminder, in that order. Outcomes land in the account store, the keychain and notifications, so
 * a pass hands nothing back to its caller.
 */
#include "pipelines/service/upkeep.h"

#include "core/endpoints.h"
#include "pipelines/engine/scheduler.h"
#include "pipelines/live/socket_mode.h"
#include "pipelines/live/discord_gateway.h"
#include "pipelines/live/telegram_hub.h"

#include "pipelines/auth/clients.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "core/http.h"
#include "core/json.h"
#include "pipelines/engine/host_services.h"
#include "pipelines/engine/scheduler.h"
#include "pipelines/service/accounts_service.h"
#include "shell/app.h"

namespace talvick::pipelines::service {

namespace asio = core::asio;

// as_tuple delivers a cancelled timer as an error code instead of an exception, so cancellation
// becomes false and ends the upkeep loop quietly.
asio::awaitable<bool> sleep_on_runtime(std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

std::string sign_in_ends_when(std::uint64_t left_ms) {
  const std::uint64_t hours = left_ms / 3'600'000;
  const std::uint64_t days = left_ms / 86'400'000;
  if (hours == 0) return "within the hour";
  if (hours == 1) return "in 1 hour";
  // Below two days the hours are given, so "in 1 days" can't occur: 47 hours stays "in 47 hours",
  // while 50 hours (180,000,000 ms) drops to "in 2 days".
  if (left_ms < 172'800'000) return fmt::format("in {} hours", hours);
  return fmt::format("in {} days", days);
}

namespace {

// A clock before the epoch counts as 0; cast unclamped, a negative time would wrap to a huge
// number and make sign-ins look long over.
std::uint64_t now_of(const core::Clock& clock) {
  return static_cast<std::uint64_t>(std::max<core::Millis>(clock.now_ms(), 0));
}

// How long ago a moment was; a moment in the future was 0 ago.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// Expects a freshly loaded record, because the whole record is written back with only the reminder
// time changed. A stale one would undo what a renewal has just saved.
void remind_when_ending_soon(auth::AccountsContext& accounts, const auth::Account& account,
                             const std::string& name, std::uint64_t now) {
  if (!account.sign_in_expires_ms || account.needs_relogin) return;
  const std::uint64_t ends = *account.sign_in_expires_ms;
  // The order matters: the subtraction is unsigned and would wrap for an end already past. Exactly
  // 259,200,000 ms left still reminds, one more doesn't.
  if (ends > now && ends - now > kRemindWithinMs) return;
  if (account.reminded_ms && since(now, *account.reminded_ms) <= kRemindAgainAfterMs) return;

  const std::string when = sign_in_ends_when(ends > now ? ends - now : 0);
  if (accounts.notify) {
    accounts.notify(fmt::format("{} sign-in ends soon", name),
                    fmt::format("{} stops working {}. In Talvick, open Pipelines → Accounts and "
                                "choose Sign in again.",
                                account.email, when));
  }
  auth::Account reminded = account;
  reminded.reminded_ms = now;
  // A reminder that could not be saved comes again at the next pass; nothing else is lost.
  if (accounts.store) (void)auth::save_account(*accounts.store, reminded);
}

}  // namespace

asio::awaitable<void> account_upkeep_pass(std::shared_ptr<UpkeepContext> upkeep) {
  // A reference is enough here: the by-value upkeep pointer lives in the coroutine frame and keeps
  // the context alive across suspensions.
  const std::shared_ptr<auth::AccountsContext>& accounts = upkeep->accounts;
  if (!accounts) co_return;
  // Read once, so the accounts are judged against the same moment however long the renewals take.
  const std::uint64_t now = now_of(*upkeep->clock);
  auto listed = auth::list_account_records(*accounts);
  if (!listed) co_return;

  for (const auth::Account& account : *listed) {
    if (account.needs_relogin) continue;
    const std::string name = auth::service_name(*accounts, account.provider);

    // Comes before renewal, so a sign-in that is over sends no request. An end equal to now counts
    // as over.
    if (account.sign_in_expires_ms && *account.sign_in_expires_ms <= now) {
      std::string message = fmt::format("{} ended this sign-in after the time it allows.", name);
      if (account.provider == "google" && account.own_client)
        message = std::string(auth::kGoogleTestingNotice) + " " + message;
      if (accounts->secrets)
        (void)accounts->secrets->remove(auth::account_secret_entry(account.id));
      // Reached even when the keychain removal failed, so the account is still marked and the next
      // pass skips it.
      auth::mark_account_needs_relogin(*accounts, account, std::move(message), now);
      continue;
    }

    // A last refresh of 0 makes the whole of now the age, so such an account is due. Forced,
    // because the access token may still be valid.
    if (since(now, account.last_refreshed_ms) > kRenewAfterMs) {
      // A refused renewal marks the account itself; any other outcome changes nothing here.
      try {
        (void)co_await auth::renew_account_sign_in(accounts, account.id, now,
                                                   auth::Renewal::Forced);
      } catch (const std::exception&) {
      }
    }

    // The renewal may have moved the sign-in's end or marked the account, so the reminder must
    // judge the stored record and not the listed one.
    auto reread = auth::load_account(*accounts, account.id);
    if (!reread) continue;
    remind_when_ending_soon(*accounts, *reread, name, now);
  }
}

asio::awaitable<void> account_upkeep_task(std::shared_ptr<UpkeepContext> upkeep) {
  // The waits are kept out of conditions: g++ 12 miscompiles a co_await inside `if (!…)` here.
  bool go_on = co_await upkeep->sleep(kUpkeepFirstWait);
  // The hour starts when a pass ends, so passes never overlap.
  while (go_on) {
    co_await account_upkeep_pass(upkeep);
    go_on = co_await upkeep->sleep(kUpkeepPassWait);
  }
}

asio::awaitable<engine::ApiResult> account_request_task(AccountRequestSender send,
                                                        core::Clock& clock, std::string account_id,
                                                        engine::ApiRequest request) {
  const std::uint64_t now = now_of(clock);
  // Calling an empty std::function would throw; the step gets an ordinary error instead.
  if (!send) co_return std::unexpected(engine::api_error(engine::kAccountsNotReady));
  co_return co_await send(std::move(account_id), std::move(request), now);
}

std::shared_ptr<auth::AccountsContext> make_accounts_context(const BackgroundParts& parts) {
  auto accounts = std::make_shared<auth::AccountsContext>();
  if (!parts.pipelines) return accounts;
  accounts->store = parts.pipelines->store;
  accounts->secrets = parts.keychain;
  if (parts.runtime) {
    // The client uses this runtime even while being destroyed, so the runtime must outlive the
    // context.
    accounts->http = std::make_shared<core::HttpClient>(*parts.runtime);
    accounts->run_blocking = [runtime = parts.runtime](std::function<void()> work) {
      runtime->spawn_blocking(std::move(work));
    };
  }
  accounts->builtin = auth::builtin_oauth_client;
  if (parts.app)
    accounts->open_url = [app = parts.app](std::string_view url) { return app->open_url(url); };

  // Weak, because the host is later given this service: a strong pointer would make a cycle. Once
  // the host is gone, notifying fails as Unavailable.
  std::weak_ptr<engine::AppHost> host = parts.pipelines->host;
  accounts->notify = auth::account_notification_sender(
      [host](const std::string& title, const std::string& body) -> core::Status {
        if (auto h = host.lock()) return h->notify_desktop(title, body);
        return core::fail(core::ErrorKind::Unavailable, std::string(engine::kShuttingDown));
      });

  std::shared_ptr<engine::ControlSlot> scheduler = parts.pipelines->scheduler;
  accounts->changed = [app = parts.app, scheduler](std::vector<auth::Account> list) {
    if (app) {
      app->emit("pipelines_accounts", core::Json(auth::account_list_json(list)),
                shell::EventTarget::all());
    }
    // The triggers choose their accounts again (a signed-out account may have a sibling).
    if (scheduler) scheduler->send(engine::RecheckAccounts{});
  };
  return accounts;
}

std::shared_ptr<auth::AccountsContext> start_pipelines_background_tasks(
    const BackgroundParts& parts) {
  auto accounts = make_accounts_context(parts);
  // The steps' account calls go through the accounts core from here on.
  if (parts.pipelines && parts.pipelines->host)
    (void)parts.pipelines->host->set_accounts(std::make_shared<RunningAccounts>(
        accounts, parts.clock ? *parts.clock : core::system_clock()));
  if (parts.runtime) {
    auto upkeep = std::make_shared<UpkeepContext>();
    upkeep->accounts = accounts;
    // The pass dereferences the clock unchecked, so a null one is replaced here.
    upkeep->clock = parts.clock ? parts.clock : &core::system_clock();
    parts.runtime->spawn(account_upkeep_task(std::move(upkeep)));
  }
  // The live connections' hubs, once the scheduler they wake runs.
  if (parts.runtime && parts.pipelines && parts.pipelines->host && accounts->http) {
    std::shared_ptr<engine::ControlSlot> scheduler = parts.pipelines->scheduler;
    // The clock belongs to someone else, so the deleter does nothing; the clock must outlive the
    // hubs.
    std::shared_ptr<core::Clock> clock(parts.clock ? parts.clock : &core::system_clock(),
                                       [](core::Clock*) {});
    auto slack = std::make_shared<live::SlackSocketHub>(
        live::slack_opener(accounts, accounts->http, core::endpoints()->slack_api + "/api/",
                           accounts->run_blocking),
        [scheduler] {
          if (scheduler) engine::signal_live_events(*scheduler);
        },
        clock);
    auto telegram = std::make_shared<live::TelegramUpdateHub>(
        parts.runtime->executor(), live::telegram_poll_port(accounts),
        [scheduler] {
          if (scheduler) engine::signal_live_events(*scheduler);
        },
        clock);
    // Can only be set now, since the hub's poll port is itself built from accounts.
    accounts->telegram_live = telegram;
    auto discord = std::make_shared<live::DiscordGatewayHub>(
        live::discord_gateway_port(accounts),
        [scheduler] {
          if (scheduler) engine::signal_live_events(*scheduler);
        },
        clock);
    (void)parts.pipelines->host->set_live_events(
        live::live_events_services(accounts, slack, telegram, discord));
  }
  // The MCP servers' housekeeping task starts here too once the MCP client exists.
  return accounts;
}

}  // namespace talvick::pipelines::service
