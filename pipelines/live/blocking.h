// What connection tasks share: blocking work (the keychain, the database) off their executor,
// and a wait that ends early once nobody listens to the account.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "core/asio.h"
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
