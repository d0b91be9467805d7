// What the live-connection benchmarks share: the scheduler's wake-ups as a hub gives them, and
// taking a burst's events from a trigger's queue at each wake-up, as the trigger's checks do.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <string>

#include "pipelines/engine/live_port.h"

namespace talvick::bench {

class WakeCount {
 public:
  // The hub's wake function calls this.
  void notify() {
    {
      std::lock_guard lock(mutex_);
      ++wakes_;
    }
    woken_.notify_one();
  }
  // Waits until the count differs from `seen` (or the limit passes); the count then.
  std::uint64_t wait_for_change(std::uint64_t seen, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    woken_.wait_for(lock, limit, [&] { return wakes_ != seen; });
    return wakes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  std::uint64_t wakes_ = 0;
};

// Takes events from the subscriber's queue at each wake-up until `n` came or 30 s passed; how
// many came.
inline std::size_t take_events(pipelines::engine::LiveHub& hub, const std::string& account,
                               const std::string& subscriber, std::size_t n, WakeCount& wakes) {
  std::size_t got = 0;
  std::uint64_t seen = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got < n && std::chrono::steady_clock::now() < until) {
    seen = wakes.wait_for_change(seen, std::chrono::milliseconds(100));
    // As the host's live_events gives them to a trigger's check.
    auto batch = hub.take_events(account, subscriber);
    if (batch) got += batch->events.size();
  }
  return got;
}

// Time on a CPU so far of this process's threads named `name` (a hub's lane, "pl-live"), in
// nanoseconds, from the kernel's schedstat: what the client itself spent, whatever the wall
// clock shows of the stand-in's part.
inline std::uint64_t thread_cpu_ns(const std::string& name) {
  std::uint64_t total = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::ifstream(task + "/comm") >> comm;
    if (comm != name) continue;
    std::uint64_t ns = 0;
    std::ifstream(task + "/schedstat") >> ns;
    total += ns;
  }
  ::closedir(dir);
  return total;
}

}  // namespace talvick::bench
