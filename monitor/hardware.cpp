/*
 * Builds the hardware record from facts read under a root folder, keeps one copy for the process
 * and writes it as JSON. probe_hardware fills the processor and memory fields, passes each display
 * adapter through gpu_info, and then corrects the AI flag by what the system offers.
 * hardware_info_cached runs that probe through a HardwareCell and afterwards publishes the
 * record's address, which hardware_info_if_probed reads without waiting.
 */
#include "monitor/hardware.h"

#include <atomic>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "core/text.h"

namespace talvick::monitor {

namespace {

constexpr std::uint64_t kDiscreteAbove = 2'147'483'647;  // 2 GiB and more is discrete memory
constexpr std::uint64_t kLargeMemory = 17'179'869'184;   // 16 GiB

#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "unknown";
#endif

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// byte outside ASCII can be where char is signed.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

GpuVendor vendor_of(std::uint16_t pci_vendor) {
  switch (pci_vendor) {
    case 0x106b:
      return GpuVendor::Apple;
    case 0x10de:
      return GpuVendor::Nvidia;
    case 0x1002:
    case 0x1022:
      return GpuVendor::Amd;
    case 0x8086:
      return GpuVendor::Intel;
    default:
      return GpuVendor::Other;
  }
}

}  // namespace

// These words go into the JSON record, so changing one changes what its readers see.
std::string_view gpu_vendor_name(GpuVendor vendor) {
  switch (vendor) {
    case GpuVendor::Apple:
      return "apple";
    case GpuVendor::Nvidia:
      return "nvidia";
    case GpuVendor::Amd:
      return "amd";
    case GpuVendor::Intel:
      return "intel";
    case GpuVendor::Other:
      break;
  }
  return "other";
}

std::string_view gpu_kind_name(GpuKind kind) {
  switch (kind) {
    case GpuKind::Unified:
      return "unified";
    case GpuKind::Discrete:
      return "discrete";
    case GpuKind::Integrated:
      break;
  }
  return "integrated";
}

std::optional<GpuInfo> gpu_info(const platform::DisplayAdapterFacts& adapter,
                                const std::filesystem::path& pci_ids) {
  GpuInfo gpu;
  // An adapter without a name in the ids file is named by its numbers as four hex digits each, for
  // example "PCI device 10de:ffff".
  gpu.name = platform::pci_device_name(pci_ids, adapter.vendor_id, adapter.device_id)
                 .value_or(fmt::format("PCI device {:04x}:{:04x}", adapter.vendor_id,
                                       adapter.device_id));
  const std::string lower = lower_ascii(gpu.name);
  // The decision rests on the name alone. A fallback name made of numbers contains none of these
  // words, so such an adapter stays in the record.
  for (const char* drop :
       {"basic display", "basic render", "remote display", "indirect display", "virtual"}) {
    if (lower.find(drop) != std::string::npos) return std::nullopt;
  }
  gpu.vendor = vendor_of(adapter.vendor_id);
  // A reported size of zero counts as unknown, so it can't end up in the record as a real size.
  const std::optional<std::uint64_t> memory =
      adapter.vram_bytes && *adapter.vram_bytes != 0 ? adapter.vram_bytes : std::nullopt;
  // An adapter with 2147483648 bytes passes and one with 2147483647 does not. Intel adapters also
  // need "arc" in the lower-cased name, so 4 GiB reported for a UHD Graphics 630 still leaves it
  // integrated.
  bool discrete = memory && *memory > kDiscreteAbove &&
                  (gpu.vendor != GpuVendor::Intel || lower.find("arc") != std::string::npos);
  // The kernel tells no memory size for NVIDIA's adapters, and NVIDIA makes no integrated ones
  // for this kind of computer.
  if (gpu.vendor == GpuVendor::Nvidia) discrete = true;
  // An adapter that isn't discrete keeps the defaults: integrated, no memory size and not usable
  // for AI, even if it reported some memory.
  if (discrete) {
    gpu.kind = GpuKind::Discrete;
    gpu.memory_bytes = memory;
    // Judged by vendor only. probe_hardware withdraws the flag later if the driver or compute
    // device is absent.
    gpu.usable_for_ai = gpu.vendor == GpuVendor::Nvidia || gpu.vendor == GpuVendor::Amd;
  }
  return gpu;
}

HardwareInfo probe_hardware(const ProbeSources& sources) {
  HardwareInfo info;
  info.os = "linux";
  // The architecture is the one this program was built for; it is not read from sources.root.
  info.arch = kArch;
  const platform::CpuFacts cpu = platform::read_cpu_facts(sources.root);
  info.cpu_name = cpu.name.empty() ? "Unknown CPU" : cpu.name;
  info.logical_cores = cpu.logical_cores;
  info.physical_cores = cpu.physical_cores;
  info.memory_bytes = cpu.memory_bytes;

  const platform::DisplayAdapters adapters = platform::read_display_adapters(sources.root);
  // Tells a failed listing apart from a computer without adapters, since the list is empty in both
  // cases.
  if (!adapters.readable) info.gpu_note = std::string(kGpuUnreadableNote);
  for (const auto& adapter : adapters.adapters) {
    if (auto gpu = gpu_info(adapter, sources.pci_ids)) info.gpus.push_back(std::move(*gpu));
  // Ollama runs on an NVIDIA adapter only with NVIDIA's driver loaded, on an AMD one only through
  // the ROCm compute device.
  {
    std::error_code ec;
    // The paths have no leading slash because joining an absolute path would replace the root.
    // With the error code, a failed check gives false instead of throwing, so the adapter counts
    // as unusable.
    const bool nvidia_driver = std::filesystem::exists(sources.root / "proc/driver/nvidia", ec);
    const bool amd_compute = std::filesystem::exists(sources.root / "dev/kfd", ec);
    for (auto& gpu : info.gpus) {
      if (gpu.vendor == GpuVendor::Nvidia && !nvidia_driver) gpu.usable_for_ai = false;
      if (gpu.vendor == GpuVendor::Amd && !amd_compute) gpu.usable_for_ai = false;
    }
  }
  }
  info.unified_memory = std::any_of(info.gpus.begin(), info.gpus.end(),
                                    [](const GpuInfo& g) { return g.kind == GpuKind::Unified; });
  if (info.unified_memory) {
    info.gpu_memory_limit_bytes = info.memory_bytes > kLargeMemory ? info.memory_bytes / 4 * 3
                                                                   : info.memory_bytes / 3 * 2;
  }
  info.gpu_limit_custom = false;
  return info;
}

const HardwareInfo& HardwareCell::get() {
  // If the probe throws, the flag stays unset, the exception reaches the caller and the next call
  // probes again.
  std::call_once(once_, [this] { info_ = probe_(); });
  return info_;
}

namespace {
std::atomic<const HardwareInfo*> g_probed{nullptr};
}  // namespace

const HardwareInfo& hardware_info_cached() {
  // Creating the cell only stores the lambda; the probe runs in get(). The cell is static, so the
  // returned reference and the published pointer stay valid while the process runs.
  static HardwareCell cell([] { return probe_hardware(); });
  const HardwareInfo& info = cell.get();
  // Stored only after get() has returned, so a reader that sees a non-null pointer sees a finished
  // record. Later calls store the same address again.
  g_probed.store(&info);
  return info;
}

const HardwareInfo* hardware_info_if_probed() { return g_probed.load(); }

core::OrderedJson hardware_to_json(const HardwareInfo& info) {
  // The return type is spelled out because the two returns have different types. One lambda serves
  // numbers and text, and an absent value is written as null, so its key stays in the object.
  const auto optional = [](const auto& v) -> core::OrderedJson {
    if (v) return *v;
    return nullptr;
  };
  core::OrderedJson gpus = core::OrderedJson::array();
  for (const auto& g : info.gpus) {
    core::OrderedJson j = core::OrderedJson::object();
    j["name"] = g.name;
    j["vendor"] = gpu_vendor_name(g.vendor);
    j["kind"] = gpu_kind_name(g.kind);
    j["memoryBytes"] = optional(g.memory_bytes);
    j["cores"] = optional(g.cores);
    j["usableForAi"] = g.usable_for_ai;
    gpus.push_back(std::move(j));
  }
  core::OrderedJson j = core::OrderedJson::object();
  j["os"] = info.os;
  j["arch"] = info.arch;
  j["cpuName"] = info.cpu_name;
  j["logicalCores"] = info.logical_cores;
  j["physicalCores"] = optional(info.physical_cores);
  j["memoryBytes"] = info.memory_bytes;
  j["gpus"] = std::move(gpus);
  j["unifiedMemory"] = info.unified_memory;
  j["gpuMemoryLimitBytes"] = optional(info.gpu_memory_limit_bytes);
  j["gpuLimitCustom"] = info.gpu_limit_custom;
  j["gpuNote"] = optional(info.gpu_note);
  return j;
}

}  // namespace talvick::monitor
