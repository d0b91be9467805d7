// Blocking work (the keychain, the database) from a connection task, off its executor.
#pragma once

#include <functional>
#include <memory>

#include "core/asio.h"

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


}  // namespace talvick::pipelines::live
