#include "monitor/collector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/fake/proc_tree.h"
#include "tests/support/monitor_peer.h"
#include "tests/support/temp_dir.h"

namespace talvick::monitor {
namespace {

using platform::fake::ProcTree;
using platform::fake::RecordedProcess;

const AppUsage* find_app(const Snapshot& s, std::string_view id) {
  for (const auto& a : s.apps)
    if (a.id == id) return &a;
  return nullptr;
}

struct RecordedMachine {
  RecordedMachine() : tree(dir.path()) {
    tree.login_defs(1000, 60000);
    tree.cpu(0, 0, 0, 2);
    tree.meminfo(1000, 400, 200, 50);
    tree.interfaces({{"lo", 0, 0, false}, {"eth0", 0, 0, true}});
  }
  Collector collector(std::uint32_t own_pid = 5000) {
    CollectorParts parts{platform::ProcReader(dir.path()), own_pid, 1000, {}, &clock};
    return Collector(std::move(parts));
  }
  test::TempDir dir;
  ProcTree tree;
  core::ManualClock clock;
};

TEST(Collector, RecordedMachineFiguresRatesAndTheRowsKept) {
  RecordedMachine m;
  RecordedProcess mine{.pid = 10, .comm = "editor", .utime = 0, .uid = 1000,
                       .exe = "/usr/bin/editor", .read_bytes = 0, .write_bytes = 0};
  RecordedProcess daemon{.pid = 11, .comm = "cupsd", .rss_pages = 2, .uid = 0};
  RecordedProcess other{.pid = 12, .comm = "theirs", .uid = 1001};
  RecordedProcess kthread{.pid = 13, .ppid = 2, .comm = "kworker/0:1", .kernel_thread = true};
  RecordedProcess long_name{.pid = 14, .comm = "a-very-long-nam", .uid = 1000,
                            .args = {"/opt/a-very-long-name-indeed", "--flag"}};
  for (const auto& p : {mine, daemon, other, kthread, long_name}) m.tree.put(p);
  auto c = m.collector();
  c.prime();

  // One second later: the editor used half a core, read 2 MB; the machine was 75 % busy.
  m.clock.advance(1000);
  mine.utime = 50;
  mine.read_bytes = 2'000'000;
  mine.write_bytes = 1000;
  m.tree.put(mine);
  m.tree.cpu(150, 40, 10, 2);
  m.tree.interfaces({{"lo", 999, 999, false}, {"eth0", 3000, 1500, true}});
  Snapshot s;
  c.collect(s);

  EXPECT_EQ(s.cpu.logical_cores, 2u);
  EXPECT_FLOAT_EQ(s.cpu.usage_percent, 75);
  EXPECT_EQ(s.memory.total_bytes, 1000u * 1024);
  EXPECT_EQ(s.memory.used_bytes, 600u * 1024);
  EXPECT_EQ(s.memory.swap_used_bytes, 150u * 1024);
  EXPECT_EQ(s.network.rx_bps, 3000u);  // loopback never counts
  EXPECT_EQ(s.network.tx_bps, 1500u);
  // The other person's process and the kernel thread have no rows.
  EXPECT_EQ(s.process_count, 3u);
  EXPECT_EQ(find_app(s, "theirs"), nullptr);
  EXPECT_EQ(find_app(s, "kworker/0:1"), nullptr);
  const AppUsage* editor = find_app(s, "editor");
  ASSERT_NE(editor, nullptr);
  EXPECT_FLOAT_EQ(editor->cpu_percent, 25);  // half of one of two cores
  EXPECT_EQ(editor->disk_read_bps, 2'000'000u);
  EXPECT_EQ(s.disk.read_bps, 2'000'000u);
  EXPECT_FLOAT_EQ(s.cpu.unattributed_percent, 50);
  const AppUsage* cups = find_app(s, "cupsd");
  ASSERT_NE(cups, nullptr);
  EXPECT_FALSE(cups->processes[0].exe);  // a system process whose program isn't readable
  EXPECT_EQ(cups->memory_bytes, 2u * 4096);
  EXPECT_NE(find_app(s, "a-very-long-name-indeed"), nullptr);
}

TEST(Collector, AReusedPidStartsAtZeroAndBackwardsCountersGiveZero) {
  RecordedMachine m;
  RecordedProcess p{.pid = 20, .comm = "job", .utime = 100, .start_ticks = 500, .uid = 1000,
                    .exe = "/usr/bin/job", .read_bytes = 10};
  m.tree.put(p);
  auto c = m.collector();
  c.prime();
  m.clock.advance(1000);
  // The same pid, started again: its CPU time is its own, not a difference to the old one.
  p.start_ticks = 900;
  p.utime = 150;
  m.tree.put(p);
  m.tree.cpu(10, 10, 0, 2);
  m.tree.interfaces({{"eth0", 0, 0, true}});
  Snapshot s;
  c.collect(s);
  ASSERT_NE(find_app(s, "job"), nullptr);
  EXPECT_FLOAT_EQ(find_app(s, "job")->cpu_percent, 0);

  m.clock.advance(1000);
  p.utime = 140;  // went backwards
  p.read_bytes = 5;
  m.tree.put(p);
  m.tree.cpu(5, 5, 0, 2);  // the machine counters went backwards too
  Snapshot s2;
  c.collect(s2);
  EXPECT_FLOAT_EQ(find_app(s2, "job")->cpu_percent, 0);
  EXPECT_EQ(find_app(s2, "job")->disk_read_bps, 0u);
  EXPECT_FLOAT_EQ(s2.cpu.usage_percent, 0);
}

// A writer that uses less than a tick a second: its bytes are counted on every pass while they
// keep coming, not only on the passes where its CPU time moved.
TEST(Collector, AWriterBelowATickIsCountedEveryPass) {
  RecordedMachine m;
  RecordedProcess w{.pid = 30, .comm = "copier", .utime = 7, .uid = 1000, .exe = "/usr/bin/copier",
                    .read_bytes = 0, .write_bytes = 0};
  m.tree.put(w);
  auto c = m.collector();
  c.prime();
  for (std::uint64_t second = 1; second <= 3; ++second) {
    m.clock.advance(1000);
    w.write_bytes = second * 4000;
    m.tree.put(w);
    Snapshot s;
    c.collect(s);
    ASSERT_NE(find_app(s, "copier"), nullptr);
    EXPECT_EQ(find_app(s, "copier")->disk_write_bps, 4000u) << "second " << second;
  }
  // It stopped: nothing more is counted.
  m.clock.advance(1000);
  Snapshot quiet;
  c.collect(quiet);
  EXPECT_EQ(find_app(quiet, "copier")->disk_write_bps, 0u);
}

// Kernel threads are read again only now and then; a pid that left the listing and came back
// as a program is seen at once, one taken over in place within the recheck passes.
TEST(Collector, KernelThreadPidsTakenOverByPrograms) {
  RecordedMachine m;
  m.tree.put({.pid = 13, .ppid = 2, .comm = "kworker/0:1", .kernel_thread = true});
  m.tree.put({.pid = 14, .ppid = 2, .comm = "kworker/0:2", .kernel_thread = true});
  auto c = m.collector();
  c.prime();
  Snapshot s;
  c.collect(s);
  EXPECT_EQ(s.process_count, 0u);
  m.tree.remove(13);
  c.collect(s);
  const RecordedProcess job{.pid = 13, .comm = "job", .start_ticks = 900, .uid = 1000, .exe = "/usr/bin/job"};
  m.tree.put(job);
  RecordedProcess other = job;
  other.pid = 14;
  other.comm = "other";
  other.exe = "/usr/bin/other";
  m.tree.put(other);
  Snapshot next;
  c.collect(next);
  EXPECT_NE(find_app(next, "job"), nullptr);
  EXPECT_EQ(find_app(next, "other"), nullptr);
  bool seen = false;
  for (std::uint64_t pass = 0; pass < kKernelRecheckPasses && !seen; ++pass) {
    Snapshot later;
    c.collect(later);
    seen = find_app(later, "other") != nullptr;
  }
  EXPECT_TRUE(seen);
}

TEST(Collector, InterfacesByDeviceOrInAContainerByName) {
  struct Case {
    std::vector<ProcTree::Interface> list;
    std::uint64_t rx;
  };
  const Case cases[] = {
      // A docker host: the bridge and veth pairs have no device.
      {{{"lo", 100, 0, false}, {"enp3s0", 100, 0, true}, {"docker0", 100, 0, false},
        {"veth12ab", 100, 0, false}},
       100},
      // A container: nothing has a device; names decide.
      {{{"lo", 100, 0, false}, {"eth0", 100, 0, false}, {"tun0", 100, 0, false},
        {"Local Area Connection", 100, 0, false}},
       200},
  };
  for (const auto& c : cases) {
    RecordedMachine m;
    std::vector<ProcTree::Interface> zero = c.list;
    for (auto& i : zero) i.rx = 0;
    m.tree.interfaces(zero);
    auto col = m.collector();
    col.prime();
    m.clock.advance(1000);
    m.tree.interfaces(c.list);
    Snapshot s;
    col.collect(s);
    EXPECT_EQ(s.network.rx_bps, c.rx);
  }
}

TEST(Collector, InterfaceNamesOfTheNameRule) {
  for (std::string_view kept : {"Ethernet", "Wi-Fi", "Local Area Connection", "tapper", "eth0"})
    EXPECT_TRUE(counted_interface_name(kept)) << kept;
  for (std::string_view left :
       {"lo", "lo0", "tap", "tun3", "vEthernet (Default Switch)", "Loopback Pseudo-Interface 1",
        "VirtualBox Host-Only Network", "VMware Network Adapter VMnet8",
        "Teredo Tunneling Pseudo-Interface", "isatap.{1234}"})
    EXPECT_FALSE(counted_interface_name(left)) << left;
  EXPECT_EQ(rate_per_second(5, 0.0005), 5000u);
  EXPECT_EQ(rate_per_second(3, 2), 2u);  // 1.5 rounds away from zero
}

// The real machine: a spinner copied under a name of its own, a writer on the build folder's
// disk, and the test's own children counted as the program itself.
TEST(Collector, RealProcesses) {
  const std::filesystem::path folder =
      std::filesystem::path(TALVICK_BINARY_DIR) / "monitor-test" / core::random_hex(6);
  test::MonitorPeer spinner(folder, "spinner", {"spin"});
  test::MonitorPeer writer(folder, "writer", {"write", (folder / "written.bin").string()});
  test::MonitorPeer tree(folder, "tree", {"tree"});
  ASSERT_TRUE(spinner.ready() && writer.ready() && tree.ready());

  CollectorParts parts{platform::ProcReader(), static_cast<std::uint32_t>(::getpid()),
                       static_cast<std::uint32_t>(::getuid()), {}, nullptr};
  Collector c(std::move(parts));
  c.prime();
  // What the spinner really got over the last tick, read from its own stat file: on a loaded
  // machine it gets less than a core, and the collector must report what it got.
  const auto spinner_ticks = [&] {
    std::ifstream in("/proc/" + std::to_string(spinner.pid()) + "/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string f;
    std::uint64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) utime = std::stoull(f);
      if (i == 15) stime = std::stoull(f);
    }
    return utime + stime;
  };
  Snapshot s;
  std::uint64_t ticks_before = 0, ticks_after = 0;
  auto at_before = std::chrono::steady_clock::now(), at_after = at_before;
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    s = Snapshot();
    ticks_before = ticks_after;
    at_before = at_after;
    c.collect(s);
    ticks_after = spinner_ticks();
    at_after = std::chrono::steady_clock::now();
  }
  // Spinner and writer are the test's children: they belong to the program itself.
  const AppUsage* self = find_app(s, "talvick");
  ASSERT_NE(self, nullptr);
  const ProcessInfo* spin = nullptr;
  const ProcessInfo* write = nullptr;
  int tree_rows = 0;
  for (const auto& p : self->processes) {
    if (p.pid == spinner.pid()) spin = &p;
    if (p.pid == writer.pid()) write = &p;
    if (p.name == tree.name()) ++tree_rows;
  }
  ASSERT_NE(spin, nullptr);
  ASSERT_NE(write, nullptr);
  EXPECT_EQ(spin->name, spinner.name());
  const float one_core = 100.0f / static_cast<float>(s.cpu.logical_cores);
  const double seconds = std::chrono::duration<double>(at_after - at_before).count();
  const double got = static_cast<double>(ticks_after - ticks_before) /
                     static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds * one_core;
  EXPECT_GT(got, one_core * 0.05) << "the spinner never ran";
  EXPECT_NEAR(spin->cpu_percent, got, one_core * 0.15);
  EXPECT_LT(spin->cpu_percent, one_core * 1.2f);
  EXPECT_GT(write->disk_write_bps, 0u);
  EXPECT_EQ(tree_rows, 3);  // the child's child too
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

}  // namespace
}  // namespace talvick::monitor
