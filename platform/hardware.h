// What the computer is made of, read from the kernel's files: the processor and memory from
// /proc, the display adapters from /sys/class/drm. Every path is read under a root folder, so
// tests point the reading at recorded trees.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace talvick::platform {

// Debian's list of PCI vendor and device names (package pci.ids).
inline constexpr const char* kPciIdsFile = "/usr/share/misc/pci.ids";

struct CpuFacts {
  std::string name;  // the first "model name" of /proc/cpuinfo, trimmed; empty without one
  unsigned logical_cores = 0;                 // its "processor" lines
  std::optional<unsigned> physical_cores;     // distinct topology/core_cpus_list; none unread
  std::uint64_t memory_bytes = 0;             // MemTotal of /proc/meminfo
};

// One /sys/class/drm/card<N> whose device is a PCI display controller.
struct DisplayAdapterFacts {
  unsigned card = 0;
  std::uint16_t vendor_id = 0;
  std::uint16_t device_id = 0;
  std::optional<std::uint64_t> vram_bytes;  // mem_info_vram_total (amdgpu), when given
};

struct DisplayAdapters {
  bool readable = true;  // false: /sys/class/drm exists and could not be listed
  std::vector<DisplayAdapterFacts> adapters;  // by card number
};

[[nodiscard]] CpuFacts read_cpu_facts(const std::filesystem::path& root = "/");
[[nodiscard]] DisplayAdapters read_display_adapters(const std::filesystem::path& root = "/");

// "{vendor} {device}" from the PCI id list; none when the list lacks either or can't be read.
[[nodiscard]] std::optional<std::string> pci_device_name(const std::filesystem::path& pci_ids,
                                                         std::uint16_t vendor,
                                                         std::uint16_t device);

}  // namespace talvick::platform
