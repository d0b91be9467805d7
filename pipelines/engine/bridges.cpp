/*
 * Keeps the list of callers blocked in a bridge call; stopping closes their unfinished waits,
 * wakes them and makes `enrol` refuse newcomers.
 */
#include "pipelines/engine/bridges.h"

namespace talvick::pipelines::engine {

std::optional<BridgeRuntime::Waits::iterator> BridgeRuntime::enrol(
    std::shared_ptr<detail::BridgeWait> wait) {
  std::lock_guard guard(mutex_);
  if (stopped_) return std::nullopt;
  return waits_.insert(waits_.end(), std::move(wait));
}

void BridgeRuntime::withdraw(Waits::iterator it) {
  std::lock_guard guard(mutex_);
  waits_.erase(it);
}

void BridgeRuntime::stop() {
  Waits waiting;
  {
    std::lock_guard guard(mutex_);
    if (stopped_) return;
    stopped_ = true;
    // Copied, not moved out: each woken caller still erases its own entry through `withdraw`, so
    // its iterator into `waits_` must stay valid.
    waiting = waits_;
  }
  for (auto& wait : waiting) {
    std::function<void()> interrupt;
    {
      std::lock_guard guard(wait->mutex);
      if (!wait->finished) {
        wait->closed = true;
        wait->finished = true;
        interrupt = wait->interrupt;
      }
    }
    wait->cv.notify_all();
    if (interrupt) interrupt();
  }
}

bool BridgeRuntime::stopped() const {
  std::lock_guard guard(mutex_);
  return stopped_;
}

}  // namespace talvick::pipelines::engine
