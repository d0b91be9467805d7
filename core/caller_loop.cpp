#include "core/caller_loop.h"

namespace talvick::core {

namespace {
thread_local CallerLoop* running_loop = nullptr;
}  // namespace

CallerLoop::CallerLoop() { renew(); }

CallerLoop::~CallerLoop() {
  // What a client kept for this loop is handed back before the loop goes.
  end_run();
  drop_all_kept();
  std::lock_guard lock(stopper_->mutex);
  stopper_->io = nullptr;
}

CallerLoop& CallerLoop::this_thread() {
  thread_local CallerLoop loop;
  return loop;
}

CallerLoop* CallerLoop::running() { return running_loop; }

bool CallerLoop::runs(const asio::any_io_executor& executor) {
  CallerLoop* loop = running_loop;
  if (!loop) return false;
  return &asio::query(executor, asio::execution::context) == static_cast<asio::execution_context*>(loop->io_.get());
}

std::shared_ptr<void> CallerLoop::attached(const void* key) const {
  for (const auto& a : attachments_)
    if (a.key == key) return a.value;
  return nullptr;
}

void CallerLoop::attach(const void* key, std::shared_ptr<void> value, std::function<void()> at_end) {
  attachments_.push_back({key, std::move(value), std::move(at_end)});
}

std::shared_ptr<void> CallerLoop::kept(const void* key) const {
  for (const auto& k : kept_)
    if (k.key == key) return k.value;
  return nullptr;
}

void CallerLoop::keep(const void* key, std::shared_ptr<void> value, std::function<void()> at_drop,
                      std::function<bool()> stale) {
  drop_kept(key);
  std::vector<Kept> gone;
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (it->stale && it->stale()) {
      gone.push_back(std::move(*it));
      it = kept_.erase(it);
    } else {
      ++it;
    }
  }
  kept_.push_back({key, std::move(value), std::move(at_drop), std::move(stale)});
  for (auto& k : gone)
    if (k.at_drop) k.at_drop();
}

void CallerLoop::drop_kept(const void* key) {
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->key != key) continue;
    Kept gone = std::move(*it);
    kept_.erase(it);
    if (gone.at_drop) gone.at_drop();
    return;
  }
}

void CallerLoop::drop_all_kept() {
  std::vector<Kept> gone = std::move(kept_);
  kept_.clear();
  for (auto& k : gone)
    if (k.at_drop) k.at_drop();
}

void CallerLoop::Interrupt::operator()() const {
  if (!stopper) return;
  std::lock_guard lock(stopper->mutex);
  stopper->stopped = true;
  if (stopper->io) stopper->io->stop();
  if (stopper->wake) stopper->wake(stopper->wake_context);
}

bool CallerLoop::wake_by(void (*wake)(void*), void* context) {
  std::lock_guard lock(stopper_->mutex);
  if (stopper_->stopped && wake) return false;
  stopper_->wake = wake;
  stopper_->wake_context = wake ? context : nullptr;
  return true;
}

bool CallerLoop::interrupted() const {
  std::lock_guard lock(stopper_->mutex);
  return stopper_->stopped;
}

// A new event loop and a new stopper; the old stopper no longer reaches any loop.
void CallerLoop::renew() {
  // What was kept on the old loop lets go of it before the loop goes.
  drop_all_kept();
  if (stopper_) {
    std::lock_guard lock(stopper_->mutex);
    stopper_->io = nullptr;
  }
  io_.reset();
  io_ = std::make_unique<asio::io_context>(1);
  stopper_ = std::make_shared<Stopper>();
  stopper_->io = io_.get();
}

CallerLoop::Ended CallerLoop::run(const bool& done, std::optional<std::chrono::steady_clock::time_point> until) {
  running_ = true;
  running_loop = this;
  Ended ended = Ended::Done;
  {
    // The coroutine may wait on another executor's work with nothing pending here.
    auto guard = asio::make_work_guard(*io_);
    io_->restart();
    while (!done) {
      if (interrupted()) {
        ended = Ended::Interrupted;
        break;
      }
      if (until) {
        if (std::chrono::steady_clock::now() >= *until) {
          ended = Ended::Expired;
          break;
        }
        io_->run_one_until(*until);
      } else {
        io_->run_one();
      }
      // Stopped by an interrupt (seen at the top), or by nothing at all: run on.
      if (io_->stopped()) io_->restart();
    }
  }
  running_loop = nullptr;
  running_ = false;
  solo_.reset();
  end_run();
  if (ended == Ended::Interrupted || interrupted()) {
    // The work still on the loop is dropped with it, so the next run starts clean.
    renew();
  } else {
    // Finished waits (a cancelled timer, a closed transfer) let go of what they hold.
    io_->restart();
    io_->poll();
  }
  return ended;
}

void CallerLoop::end_run() {
  std::vector<Attachment> ending = std::move(attachments_);
  attachments_.clear();
  for (auto& a : ending)
    if (a.at_end) a.at_end();
}

}  // namespace talvick::core
