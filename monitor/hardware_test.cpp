/*
 * Checks the hardware probe against small trees of kernel files written to a temporary folder,
 * against the running computer, and through the cell that keeps one record. record_drm lays out
 * the display adapters of a case, and probe_hardware then reads that folder as its root. Adapter
 * names come from the installed PCI ids file, so the expected names depend on it. The remaining
 * tests call gpu_info, HardwareCell and hardware_to_json directly, without a tree.
 */
#include "monitor/hardware.h"

#include <gtest/gtest.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "tests/support/temp_dir.h"

namespace talvick::monitor {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t GiB = 1ull << 30;

// Creates the parent folders first, since opening a stream doesn't, so a test can plant files in
// any order.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

bool have_pci_ids() { return fs::exists(platform::kPciIdsFile); }

// One /sys/class/drm/card<N> as the kernel shows it.
struct Card {
  unsigned n;
  const char* pci_class;  // nullptr: a platform framebuffer (simpledrm) without a PCI class
  const char* vendor;
  const char* device;
  const char* vram = nullptr;  // mem_info_vram_total (amdgpu)
};

// A recorded tree: the cards, and beside each card the connectors the kernel also lists.
fs::path record_drm(const fs::path& root, std::initializer_list<Card> cards) {
  const fs::path drm = root / "sys/class/drm";
  fs::create_directories(drm);
  // This file, the connector folders and the render node below are entries beside the cards. No
  // expected list has an adapter for them, so a probe that took one for a card would fail the
  // comparison.
  write(drm / "version", "drm 1.1.0 20060810\n");
  for (const auto& c : cards) {
    const fs::path dev = drm / ("card" + std::to_string(c.n)) / "device";
    fs::create_directories(dev);
    if (c.pci_class) {
      write(dev / "class", std::string(c.pci_class) + "\n");
      write(dev / "vendor", std::string(c.vendor) + "\n");
      write(dev / "device", std::string(c.device) + "\n");
    } else {
      // Without class, vendor and device files there is no PCI identity to read, and the expected
      // list has no adapter for such a card.
      write(dev / "modalias", "platform:simple-framebuffer\n");
    }
    // Written only when the case gives a size; otherwise the file is absent and the memory is
    // unknown.
    if (c.vram) write(dev / "mem_info_vram_total", std::string(c.vram) + "\n");
    fs::create_directories(drm / ("card" + std::to_string(c.n) + "-HDMI-A-1"));
  }
  fs::create_directories(drm / "renderD128");
  return root;
}

struct Recorded {
  const char* what;
  std::initializer_list<Card> cards;
  std::vector<GpuInfo> expected;
};

TEST(HardwareProbe, RecordedDisplayAdapters) {
  // The expected names are spelled as in that file, so without it the comparison would fail for
  // reasons unrelated to the probe.
  if (!have_pci_ids()) GTEST_SKIP() << "Debian's pci.ids is not installed";
  // The APU reports 536870912 bytes, which is 512 MiB and below the discrete limit, so it is
  // integrated and its size is dropped. The laptop gives card 1 before card 0 but expects Intel
  // first, so the order must come from the card numbers. Its NVIDIA device ffff is expected under
  // the fallback name.
  const Recorded cases[] = {
      {"NVIDIA desktop",
       {{0, "0x030000", "0x10de", "0x2204"}},
       {{"NVIDIA Corporation GA102 [GeForce RTX 3090]", GpuVendor::Nvidia, GpuKind::Discrete,
         std::nullopt, std::nullopt, true}}},
      {"AMD discrete",
       {{1, "0x030000", "0x1002", "0x73bf", "17163091968"}},
       {{"Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]",
         GpuVendor::Amd, GpuKind::Discrete, 17163091968ull, std::nullopt, true}}},
      {"AMD APU",
       {{0, "0x030000", "0x1002", "0x1638", "536870912"}},
       {{"Advanced Micro Devices, Inc. [AMD/ATI] Cezanne [Radeon Vega Series / Radeon Vega "
         "Mobile Series]",
         GpuVendor::Amd, GpuKind::Integrated, std::nullopt, std::nullopt, false}}},
      {"Intel integrated",
       {{0, "0x030000", "0x8086", "0x3e92"}},
       {{"Intel Corporation CoffeeLake-S GT2 [UHD Graphics 630]", GpuVendor::Intel,
         GpuKind::Integrated, std::nullopt, std::nullopt, false}}},
      // i915 reports no memory size, so an Arc card is integrated by the memory rule.
      {"Intel Arc",
       {{0, "0x030000", "0x8086", "0x56a0"}},
       {{"Intel Corporation DG2 [Arc A770]", GpuVendor::Intel, GpuKind::Integrated, std::nullopt,
         std::nullopt, false}}},
      {"QXL in a virtual machine (left out) and simpledrm (no PCI device)",
       {{0, nullptr, nullptr, nullptr}, {1, "0x030000", "0x1b36", "0x0100"}},
       {}},
      {"laptop: Intel and NVIDIA, listed by card number",
       {{1, "0x030200", "0x10de", "0xffff"}, {0, "0x030000", "0x8086", "0x9a49"}},
       {{"Intel Corporation TigerLake-LP GT2 [Iris Xe Graphics]", GpuVendor::Intel,
         GpuKind::Integrated, std::nullopt, std::nullopt, false},
        {"PCI device 10de:ffff", GpuVendor::Nvidia, GpuKind::Discrete, std::nullopt,
         std::nullopt, true}}},
      {"a network card is no display adapter",
       {{0, "0x020000", "0x8086", "0x15b8"}},
       {}},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh folder, so the driver and compute files planted for one case can't
    // make the next one's first probe see usable adapters.
    test::TempDir dir;
    const auto root = record_drm(dir.path(), c.cards);
    // Without NVIDIA's driver or AMD's compute device, Ollama can't use those adapters.
    for (auto& gpu : probe_hardware({root, platform::kPciIdsFile}).gpus)
      EXPECT_FALSE(gpu.usable_for_ai) << c.what;
    // The same tree is probed a second time with both the driver folder and the compute device
    // present. From here on the AI flag depends only on what gpu_info decided for the vendor and
    // kind.
    std::filesystem::create_directories(root / "proc/driver/nvidia");
    // The stream below doesn't create folders, so dev must exist first. The probe only asks
    // whether kfd exists, so an ordinary file will do.
    std::filesystem::create_directories(root / "dev");
    std::ofstream(root / "dev/kfd").put('\n');
    HardwareInfo info = probe_hardware({root, platform::kPciIdsFile});
    // Compares whole records in order, so an extra adapter, a missing one or a changed order fails
    // too.
    EXPECT_EQ(info.gpus, c.expected) << c.what;
    // The drm folder was readable, so there is no note even in the cases that expect no adapters.
    EXPECT_EQ(info.gpu_note, std::nullopt) << c.what;
    EXPECT_FALSE(info.unified_memory) << c.what;
    EXPECT_EQ(info.gpu_memory_limit_bytes, std::nullopt) << c.what;
  }
}

TEST(HardwareProbe, DiscreteMemoryRule) {
  struct Case {
    std::uint16_t vendor;
    std::uint16_t device;
    std::optional<std::uint64_t> vram;
    GpuKind kind;
    bool usable;
  };
  // The first two rows stand on either side of the limit: 2147483648 bytes is discrete, one byte
  // less is not. A size of 0 is treated as unknown. The two Intel rows differ by name, so 8 GiB
  // makes the Arc card discrete while 4 GiB doesn't help the other.
  const Case cases[] = {
      {0x1002, 0x73bf, 2'147'483'648ull, GpuKind::Discrete, true},
      {0x1002, 0x73bf, 2'147'483'647ull, GpuKind::Integrated, false},
      {0x1002, 0x73bf, 0, GpuKind::Integrated, false},
      {0x8086, 0x56a0, 8 * GiB, GpuKind::Discrete, false},   // Arc: discrete, not for AI
      {0x8086, 0x3e92, 4 * GiB, GpuKind::Integrated, false},  // no "arc" in the name
      {0x1a03, 0x2000, 4 * GiB, GpuKind::Discrete, false},    // another vendor
  };
  for (const auto& c : cases) {
    // gpu_info is called directly, so the driver and compute device checks of probe_hardware play
    // no part in the AI flag here.
    auto gpu = gpu_info({0, c.vendor, c.device, c.vram}, platform::kPciIdsFile);
    ASSERT_TRUE(gpu);
    EXPECT_EQ(gpu->kind, c.kind) << gpu->name;
    EXPECT_EQ(gpu->usable_for_ai, c.usable) << gpu->name;
    // Integrated adapters must have no memory size, even where the row reports one, such as the 4
    // GiB Intel adapter.
    EXPECT_EQ(gpu->memory_bytes,
              c.kind == GpuKind::Discrete ? c.vram : std::optional<std::uint64_t>())
        << gpu->name;
  }
}

TEST(HardwareProbe, ProcessorAndMemoryFromARecordedTree) {
  test::TempDir dir;
  // The first model name is padded with spaces and a later processor has another name. The
  // expected result is the first one, trimmed.
  write(dir.path() / "proc/cpuinfo",
        "processor\t: 0\nmodel name\t:   Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz  \n\n"
        "processor\t: 1\nmodel name\t: second\n\nprocessor\t: 2\n\nprocessor\t: 3\n");
  write(dir.path() / "proc/meminfo", "MemTotal:       16314660 kB\nMemFree:  1 kB\n");
  const fs::path cpu = dir.path() / "sys/devices/system/cpu";
  // Four logical processors share two distinct sibling lists, 0-1 and 2-3, which makes two
  // physical cores.
  const std::map<std::string, std::string> siblings{
      {"cpu0", "0-1"}, {"cpu1", "0-1"}, {"cpu2", "2-3"}, {"cpu3", "2-3"}};
  for (const auto& [name, list] : siblings) write(cpu / name / "topology/core_cpus_list", list);
  write(cpu / "online", "0-3\n");
  // Its name begins with "cpu" like the processor folders, but it must not be counted as one.
  fs::create_directories(cpu / "cpufreq");

  // The ids file doesn't exist, which has no effect here because there are no adapters to name.
  HardwareInfo info = probe_hardware({dir.path(), "/nonexistent/pci.ids"});
  EXPECT_EQ(info.os, "linux");
  EXPECT_EQ(info.arch, "x86_64");
  EXPECT_EQ(info.cpu_name, "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz");
  EXPECT_EQ(info.logical_cores, 4u);
  EXPECT_EQ(info.physical_cores, 2u);
  // The kernel's figure is in units of 1024 bytes, so 16314660 becomes 16706211840 bytes.
  EXPECT_EQ(info.memory_bytes, 16314660ull * 1024);
  // No /sys/class/drm: no adapters, and nothing to note.
  EXPECT_TRUE(info.gpus.empty());
  EXPECT_EQ(info.gpu_note, std::nullopt);
  EXPECT_FALSE(info.gpu_limit_custom);
}

TEST(HardwareProbe, WhatCantBeReadIsUnknownOrNoted) {
  test::TempDir dir;
  write(dir.path() / "proc/cpuinfo", "processor\t: 0\nHardware\t: some board\n");
  // A plain file at this path makes the listing itself fail. That must leave a note, unlike a
  // missing folder, which simply means no adapters.
  write(dir.path() / "sys/class/drm", "a file where the folder should be");
  HardwareInfo info = probe_hardware({dir.path(), platform::kPciIdsFile});
  EXPECT_EQ(info.cpu_name, "Unknown CPU");
  EXPECT_EQ(info.logical_cores, 1u);
  // Without topology files the count is unknown rather than zero, while the memory size, which
  // isn't optional, falls back to 0.
  EXPECT_EQ(info.physical_cores, std::nullopt);
  EXPECT_EQ(info.memory_bytes, 0u);
  EXPECT_TRUE(info.gpus.empty());
  EXPECT_EQ(info.gpu_note, std::string(kGpuUnreadableNote));
}

TEST(HardwareProbe, ThisComputerMatchesTheKernel) {
  HardwareInfo info = probe_hardware();
  // This counts the configured processors, which can be more than those online.
  EXPECT_EQ(info.logical_cores, static_cast<unsigned>(::sysconf(_SC_NPROCESSORS_CONF)));
  struct sysinfo si {};
  ASSERT_EQ(::sysinfo(&si), 0);
  // The kernel gives the total in units of mem_unit bytes. The cast widens it before the
  // multiplication, which could otherwise overflow where long has 32 bits.
  EXPECT_EQ(info.memory_bytes, static_cast<std::uint64_t>(si.totalram) * si.mem_unit);
  EXPECT_FALSE(info.cpu_name.empty());
  // Physical cores may be unknown, and they are fewer than the logical ones where cores run
  // several threads.
  if (info.physical_cores) EXPECT_LE(*info.physical_cores, info.logical_cores);
}

TEST(HardwareCell, OneProbeForEveryoneWhoAsksAtOnce) {
  std::atomic<int> probes{0};
  HardwareCell cell([&] {
    ++probes;
    // The pause keeps the first probe running long enough for the other threads to reach get() and
    // wait for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    HardwareInfo info;
    info.cpu_name = "probed";
    return info;
  });
  std::vector<std::thread> readers;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed. The index is captured by value because the loop goes on changing it.
  std::vector<const HardwareInfo*> seen(8);
  for (int i = 0; i < 8; ++i) readers.emplace_back([&, i] { seen[i] = &cell.get(); });
  for (auto& t : readers) t.join();
  EXPECT_EQ(probes.load(), 1);
  for (const auto* s : seen) {
    // Compares addresses: everyone must get the one kept record, not an equal copy.
    EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(s->cpu_name, "probed");
  }
  (void)cell.get();
  EXPECT_EQ(probes.load(), 1);
}

TEST(HardwareJson, KeysInTheRecordsOrderAndNullsWritten) {
  // The optional fields are left unset on purpose, to show that their keys are still written, with
  // null.
  HardwareInfo info;
  info.os = "linux";
  info.arch = "x86_64";
  info.cpu_name = "cpu";
  info.logical_cores = 8;
  info.memory_bytes = 3;
  // 4 GiB is 4294967296, one more than 32 bits can hold, so a narrowed size would show in the
  // text.
  info.gpus.push_back({"gpu", GpuVendor::Amd, GpuKind::Discrete, 4 * GiB, std::nullopt, true});
  // Compares the dumped text, because the order of the keys is part of what is checked.
  EXPECT_EQ(hardware_to_json(info).dump(),
            R"({"os":"linux","arch":"x86_64","cpuName":"cpu","logicalCores":8,)"
            R"("physicalCores":null,"memoryBytes":3,"gpus":[{"name":"gpu","vendor":"amd",)"
            R"("kind":"discrete","memoryBytes":4294967296,"cores":null,"usableForAi":true}],)"
            R"("unifiedMemory":false,"gpuMemoryLimitBytes":null,"gpuLimitCustom":false,)"
            R"("gpuNote":null})");
}

}  // namespace
}  // namespace talvick::monitor
