// The async runtime: an Asio io_context served by a pool of worker threads, plus a pool for
// blocking work. Named threads that must wait for async work use block_on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/asio.h"
#include "core/result.h"

namespace talvick::core {

// Threads for blocking work, each task run once, in the order given. A task goes to the thread
// that went idle last, so a steady trickle of tasks keeps landing on the same one or two threads
// and the others stay asleep. Every thread takes one of the allocator's per-thread heaps on its
// first allocation and keeps the pages it grew to: tasks dealt round the whole pool would have
// each of those heaps grow to the largest task it ever ran.
class BlockingPool {
 public:
  explicit BlockingPool(unsigned threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::function<void()> task);
  // Tasks not yet started are dropped; running ones finish; the threads are joined.
  void stop();
  // How many threads wait for a task just now.
  [[nodiscard]] std::size_t idle() const;

 private:
  struct Sleeper {
    std::condition_variable wake;
    bool woken = false;
  };
  void work();

  mutable std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::vector<Sleeper*> idle_;  // the thread that went idle last at the back
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

class Runtime {
 public:
  // `workers` threads run async tasks ("async-worker"); `blocking` threads run blocking work.
  explicit Runtime(unsigned workers = 4, unsigned blocking = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] asio::io_context& io() { return io_; }
  [[nodiscard]] asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs fn on a worker thread.
  void spawn(std::function<void()> fn);
  // Starts a coroutine on the runtime; its result is dropped (exceptions are reported).
  void spawn(asio::awaitable<void> task);
  // Runs fn on the blocking pool.
  void spawn_blocking(std::function<void()> fn);

  // One more thread with an io_context of its own ("async-lane"), started on first use, for
  // connections whose messages are each a moment's work: a read, its answer and the write stay on
  // one thread instead of waking a worker at every step. Work on it must never wait for it.
  // Stopped last, after the workers and the blocking pool, so what they hand back still arrives.
  [[nodiscard]] asio::any_io_executor lane();

  // Runs the coroutine on the runtime and waits for its result on the calling thread, which must
  // not be one of the runtime's own threads.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    auto fut = asio::co_spawn(io_, std::move(task), asio::use_future);
    return fut.get();
  }

  // Stops the runtime: pending work is dropped, threads are joined.
  void shutdown();

 private:
  // Declared before io_, so that it outlives what the workers' queue still holds of its work.
  std::mutex lane_mutex_;
  std::optional<asio::io_context> lane_io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> lane_guard_;
  std::thread lane_thread_;
  bool lane_closed_ = false;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  BlockingPool blocking_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

// Sleeps on the coroutine's executor without blocking a thread.
asio::awaitable<void> async_sleep(std::chrono::milliseconds d);

// Runs `task` with a time limit: its value, or a Timeout error with `timeout_text`.
template <class T>
asio::awaitable<Result<T>> with_timeout(asio::awaitable<Result<T>> task, std::chrono::milliseconds d,
                                        std::string timeout_text) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto r = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::unexpected(Error(ErrorKind::Timeout, std::move(timeout_text)));
}

}  // namespace talvick::core
