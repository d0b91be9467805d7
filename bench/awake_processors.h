// Idle processors that poll instead of halting, for benchmarks whose sides take turns waking
// each other (see alternation.h for why).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace talvick::bench {

// While it lives, idle processors poll instead of halting: the kernel's PM QoS request of a zero
// wake-up latency, held by keeping /dev/cpu_dma_latency open with 0 written to it. Without the
// rights to that device, or without a cpuidle driver to honour the request, nothing changes, and
// `held()` says so.
class AwakeProcessors {
 public:
  AwakeProcessors() {
    fd_ = ::open("/dev/cpu_dma_latency", O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    const std::int32_t no_latency = 0;
    if (::write(fd_, &no_latency, sizeof no_latency) != static_cast<ssize_t>(sizeof no_latency)) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~AwakeProcessors() {
    if (fd_ >= 0) ::close(fd_);  // the request ends with the last open file of it
  }
  AwakeProcessors(const AwakeProcessors&) = delete;
  AwakeProcessors& operator=(const AwakeProcessors&) = delete;

  [[nodiscard]] bool held() const { return fd_ >= 0 && has_idle_driver(); }

 private:
  // The kernel names its cpuidle driver here, "none" when it has none (idle processors halt).
  static bool has_idle_driver() {
    std::ifstream in("/sys/devices/system/cpu/cpuidle/current_driver");
    std::string name;
    return static_cast<bool>(in >> name) && name != "none";
  }

  int fd_ = -1;
};

}  // namespace talvick::bench
