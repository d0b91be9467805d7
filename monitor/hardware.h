// The hardware record: the processor, the memory and the display adapters, probed once per
// process and shared by everyone who asks (the hardware_info command, the local AI's advice and
// status, the planner's model check, the AI apps' tools).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "platform/hardware.h"

namespace talvick::monitor {

enum class GpuVendor { Apple, Nvidia, Amd, Intel, Other };
enum class GpuKind { Unified, Discrete, Integrated };

[[nodiscard]] std::string_view gpu_vendor_name(GpuVendor vendor);
[[nodiscard]] std::string_view gpu_kind_name(GpuKind kind);

struct GpuInfo {
  std::string name;
  GpuVendor vendor = GpuVendor::Other;
  GpuKind kind = GpuKind::Integrated;
  std::optional<std::uint64_t> memory_bytes;  // the adapter's own memory, discrete only
  std::optional<unsigned> cores;
  bool usable_for_ai = false;
  friend bool operator==(const GpuInfo&, const GpuInfo&) = default;
};

struct HardwareInfo {
  std::string os;
  std::string arch;
  std::string cpu_name;
  unsigned logical_cores = 0;
  std::optional<unsigned> physical_cores;
  std::uint64_t memory_bytes = 0;
  std::vector<GpuInfo> gpus;
  bool unified_memory = false;
  std::optional<std::uint64_t> gpu_memory_limit_bytes;
  bool gpu_limit_custom = false;
  std::optional<std::string> gpu_note;
  friend bool operator==(const HardwareInfo&, const HardwareInfo&) = default;
};

// The note when the display adapters could not be listed.
inline constexpr std::string_view kGpuUnreadableNote =
    "the display adapters couldn't be read from /sys/class/drm";

// Where the probe reads: the kernel's files under `root`, adapter names from `pci_ids`.
struct ProbeSources {
  std::filesystem::path root = "/";
  std::filesystem::path pci_ids = platform::kPciIdsFile;
};

// Describes the computer. Never fails: what can't be read is unknown or left out.
[[nodiscard]] HardwareInfo probe_hardware(const ProbeSources& sources = {});

// One adapter as the record has it; none for an adapter that is left out (basic, remote,
// indirect or virtual display devices).
[[nodiscard]] std::optional<GpuInfo> gpu_info(const platform::DisplayAdapterFacts& adapter,
                                              const std::filesystem::path& pci_ids);

// A record that is computed once: the first caller probes, callers meanwhile wait for it, and
// every later caller gets the kept record at once. It never changes afterwards.
class HardwareCell {
 public:
  explicit HardwareCell(std::function<HardwareInfo()> probe) : probe_(std::move(probe)) {}
  [[nodiscard]] const HardwareInfo& get();

 private:
  std::function<HardwareInfo()> probe_;
  std::once_flag once_;
  HardwareInfo info_;
};

// The process's record (blocks while the one probe runs; call it off the window thread and off
// the runtime's workers).
[[nodiscard]] const HardwareInfo& hardware_info_cached();

// The record once the probe has finished, else none; never waits.
[[nodiscard]] const HardwareInfo* hardware_info_if_probed();

// The record as JSON, keys in the record's order.
[[nodiscard]] core::OrderedJson hardware_to_json(const HardwareInfo& info);

}  // namespace talvick::monitor
