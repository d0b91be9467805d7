// The sampler's readings of one tick: machine CPU, memory, swap and network interfaces, and the
// process rows grouped into apps. Keeps the previous readings between ticks so that every figure
// is a rate over the time since the previous tick.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/time.h"
#include "monitor/apps.h"
#include "monitor/snapshot.h"
#include "platform/processes.h"

namespace talvick::monitor {

struct CollectorParts {
  platform::ProcReader reader;
  std::uint32_t own_pid = 0;
  std::uint32_t own_uid = 0;
  DesktopNames desktop;
  core::Clock* clock = nullptr;  // the system clock when none
};

// Whether an interface counts toward the machine's traffic when no interface has a device
// behind it (a container): loopback, tunnels, bridges and virtual adapters are left out.
[[nodiscard]] bool counted_interface_name(std::string_view name);

// bytes ÷ seconds, rounded half away from zero, saturated to 64 bits.
[[nodiscard]] std::uint64_t rate_per_second(std::uint64_t bytes, double seconds);

// How often a kernel thread's stat file is read again to see that its pid is still one.
inline constexpr std::uint64_t kKernelRecheckPasses = 30;

class Collector {
 public:
  explicit Collector(CollectorParts parts);

  // The readings that the first tick's rates are measured against.
  void prime();
  // Fills cpu, memory, disk, the network rates, processCount and apps (in app order).
  void collect(Snapshot& out);

  [[nodiscard]] std::size_t tracked_processes() const { return known_.size(); }

 private:
  struct Key {
    std::uint32_t pid;
    std::uint64_t start;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<std::uint64_t>()((std::uint64_t(k.pid) << 40) ^ k.start);
    }
  };
  struct Known {
    std::string comm;
    std::string name;
    std::optional<std::string> exe;
    std::optional<std::uint32_t> renderer;
    bool critical = false;
    bool ai_runtime = false;
    bool other_session = false;
    std::uint64_t cpu_ticks = 0;
    bool io_known = false;
    // Its byte counts changed at the last read, or have not been compared yet: read again on the
    // next pass even when its CPU time stayed on the same tick.
    bool io_moving = true;
    platform::ProcIo io;
    core::Millis io_at = 0;
    std::uint64_t seen = 0;
  };

  void learn(Known& k, const platform::ProcStat& st);
  std::vector<ProcessInfo> read_rows(double seconds, std::uint64_t cores, bool baseline);

  CollectorParts parts_;
  core::Clock& clock_;
  std::unique_ptr<platform::StatFiles> stat_files_;
  std::unordered_map<Key, Known, KeyHash> known_;
  // Kernel threads (no rows): pid → the pass that last read its stat, and the last pass that
  // listed it. Their files are read again only every kKernelRecheckPasses passes.
  struct KernelThread {
    std::uint64_t checked = 0;
    std::uint64_t listed = 0;
  };
  std::unordered_map<std::uint32_t, KernelThread> kernel_threads_;
  std::uint64_t pass_ = 0;
  platform::CpuTimes prev_cpu_;
  core::Millis prev_proc_ms_ = 0;
  std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>> prev_if_;
  core::Millis prev_if_ms_ = 0;
};

}  // namespace talvick::monitor
