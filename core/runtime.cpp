#include "core/runtime.h"

#include "core/diag.h"
#include "core/thread.h"

namespace talvick::core {

Runtime::Runtime(unsigned workers, unsigned blocking)
    : guard_(asio::make_work_guard(io_)), blocking_(blocking == 0 ? 1 : blocking) {
  if (workers == 0) workers = 1;
  for (unsigned i = 0; i < workers; ++i) {
    workers_.push_back(spawn_thread("async-worker", [this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          diag("talvick: ", std::string("an async task failed: ") + e.what());
        }
      }
    }));
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> fn) { asio::post(io_, std::move(fn)); }

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      diag("talvick: ", std::string("an async task failed: ") + ex.what());
    } catch (...) {
      diag("talvick: ", "an async task failed");
    }
  });
}

void Runtime::spawn_blocking(std::function<void()> fn) { asio::post(blocking_, std::move(fn)); }

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  blocking_.stop();
  blocking_.join();
}

asio::awaitable<void> async_sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace talvick::core
