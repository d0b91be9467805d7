// How other parts of the program ask the activity sampler for data: the time of the latest
// demand (it only grows), a wake flag under a lock with a condition variable, and the flag that
// asks for a sample right now.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/time.h"

namespace talvick::monitor {

class SamplerWake {
 public:
  // Raises the last demand to `now_ms` (never lowers it), sets the wake flag and wakes every
  // waiter.
  void wake(core::Millis now_ms);
  // Also asks for a sample at once.
  void wake_fresh(core::Millis now_ms) {
    fresh.store(true);
    wake(now_ms);
  }
  // Waits until woken or `timeout` has passed on `clock`'s monotonic reading; clears the wake
  // flag; true when it was woken.
  bool wait(std::chrono::milliseconds timeout, core::Clock& clock = core::system_clock());

  [[nodiscard]] std::uint64_t last_demand_ms() const { return last_demand_ms_.load(); }
  // The same, under the name the first callers used.
  [[nodiscard]] std::uint64_t last_wake_ms() const { return last_demand_ms(); }
  [[nodiscard]] bool woken() const;

  // A caller waits for a new snapshot now; the sampler swaps it back to false when it leaves a
  // wait because of it.
  std::atomic<bool> fresh{false};

 private:
  std::atomic<std::uint64_t> last_demand_ms_{0};
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
};

}  // namespace talvick::monitor
