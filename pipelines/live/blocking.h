// What connection tasks share: blocking work (the keychain, the database) off their executor,
// the bot token read that way, the hubs' sleep, and a wait that ends early once nobody listens to
// the account.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "core/asio.h"
#include "pipelines/auth/telegram_link.h"
#include "pipelines/live/registry.h"

namespace talvick::pipelines::live {

// Runs fn on the blocking pool and resumes the coroutine with its value on its own executor.
// Both are named by the caller: g++ 12 destroys temporaries of a co_await expression twice.
template <class T>
core::asio::awaitable<T> on_blocking(const std::function<void(std::function<void()>)>& run,
                               const std::function<T()>& fn) {
  auto initiation = [&run, &fn](auto handler) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    run([shared, fn]() mutable {
      auto value = fn();
      auto ex = core::asio::get_associated_executor(*shared);
      core::asio::post(ex, [shared, value = std::move(value)]() mutable { (*shared)(std::move(value)); });
    });
  };
  T value = co_await core::asio::async_initiate<decltype(core::asio::use_awaitable), void(T)>(
      initiation, core::asio::use_awaitable);
  co_return value;
}

// A bot account's token, read on the accounts service's blocking pool when it has one.
inline core::asio::awaitable<core::Result<auth::BotCredential>> load_bot_token(
    std::shared_ptr<auth::AccountsContext> accounts, std::string account_id) {
  std::function<core::Result<auth::BotCredential>()> load = [accounts, account_id] {
    return auth::load_account_token(*accounts, account_id);
  };
  if (!accounts->run_blocking) co_return load();
  const auto& run = accounts->run_blocking;
  core::Result<auth::BotCredential> loaded = co_await on_blocking(run, load);
  co_return loaded;
}

// A hub's wait: its injected sleeper (tests) or a timer on the coroutine's executor.
inline core::asio::awaitable<void> sleep_or_wait(const std::function<core::asio::awaitable<void>(Ms)>& sleeper,
                                                 Ms d) {
  if (sleeper) {
    auto slept = sleeper(d);  // named: g++ 12 destroys co_await temporaries twice
    co_await std::move(slept);
    co_return;
  }
  core::asio::steady_timer timer(co_await core::asio::this_coro::executor, d);
  co_await timer.async_wait(core::asio::as_tuple(core::asio::use_awaitable));
}

// Waits `wait` in slices of the registry's sleep slice, asking after each whether the account's
// connection is still wanted; false when it isn't (the task then ends).
template <class Sleep>
core::asio::awaitable<bool> wait_while_wanted(LiveConnections& connections, const std::string& account_id, Ms wait,
                                              Sleep& sleep) {
  while (wait > Ms(0)) {
    Ms piece = std::min(wait, connections.timings().sleep_slice);
    co_await sleep(piece);
    wait -= piece;
    if (!connections.still_wanted(account_id)) co_return false;
  }
  co_return true;
}
}  // namespace talvick::pipelines::live
