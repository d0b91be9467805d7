#include "core/runtime.h"

#include "core/diag.h"
#include "core/thread.h"

namespace talvick::core {

BlockingPool::BlockingPool(unsigned threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.push_back(spawn_thread("blocking", [this] { work(); }));
}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  tasks_.push_back(std::move(task));
  if (idle_.empty()) return;
  Sleeper* last = idle_.back();
  idle_.pop_back();
  last->woken = true;
  last->wake.notify_one();
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // what the task holds goes before the thread sleeps
      lock.lock();
      continue;
    }
    Sleeper self;
    idle_.push_back(&self);
    self.wake.wait(lock, [&] { return self.woken || stopping_; });
    if (!self.woken) std::erase(idle_, &self);
  }
}

std::size_t BlockingPool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void BlockingPool::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(tasks_);
    for (Sleeper* s : idle_) s->wake.notify_one();
  }
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

namespace {
// Runs the context until it is stopped; a task that throws is reported and the thread goes on.
void run_reporting(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      diag("talvick: ", std::string("an async task failed: ") + e.what());
    }
  }
}
}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking)
    : guard_(asio::make_work_guard(io_)), blocking_(blocking == 0 ? 1 : blocking) {
  if (workers == 0) workers = 1;
  for (unsigned i = 0; i < workers; ++i) workers_.push_back(spawn_thread("async-worker", [this] { run_reporting(io_); }));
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

void Runtime::spawn_blocking(std::function<void()> fn) { blocking_.post(std::move(fn)); }

asio::any_io_executor Runtime::lane() {
  std::lock_guard lock(lane_mutex_);
  if (!lane_io_) {
    lane_io_.emplace(1);
    lane_guard_.emplace(asio::make_work_guard(*lane_io_));
    // After shutdown the lane takes work that never runs, like the workers' queue.
    if (!lane_closed_) {
      lane_thread_ = spawn_thread("async-lane", [this] { run_reporting(*lane_io_); });
    }
  }
  return lane_io_->get_executor();
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  {
    std::lock_guard lock(lane_mutex_);
    lane_closed_ = true;  // from here on lane_io_ is set or stays unset
  }
  guard_.reset();
  io_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  blocking_.stop();
  if (lane_io_) {
    // What was handed to the lane until now runs first (its queue is first in, first out); a
    // bound keeps a lane task that went against the rule from holding up the end.
    if (lane_thread_.joinable()) {
      auto drained = std::make_shared<std::promise<void>>();
      auto done = drained->get_future();
      asio::post(*lane_io_, [drained] { drained->set_value(); });
      (void)done.wait_for(std::chrono::seconds(5));
    }
    lane_guard_.reset();
    lane_io_->stop();
    if (lane_thread_.joinable()) lane_thread_.join();
  }
}

asio::awaitable<void> async_sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace talvick::core
