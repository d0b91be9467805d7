/*
 * Checks the JSON picture of the computer that is built for a model, using hand-made snapshots
 * with no real monitoring behind them. Two small builders supply the input; the first test covers
 * the present moment, its units and its top lists, the second the missing parts and the history
 * digest. Many expectations compare serialized text, so member order and rounding to one decimal
 * are checked along with the values.
 */
#include "ai/machine_snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace talvick::ai {
namespace {

using core::Json;
using monitor::AppUsage;

// The id is copied from the name before the name is moved; the other way round, the id would come
// from a moved-from string.
AppUsage app(std::string name, float cpu, std::uint64_t memory, std::uint64_t disk = 0, std::uint64_t net = 0) {
  AppUsage a;
  a.id = name;
  a.name = std::move(name);
  a.cpu_percent = cpu;
  a.memory_bytes = memory;
  a.disk_read_bps = disk;
  a.net_rx_bps = net;
  a.process_count = 2;
  return a;
}

// The numbers are picked to convert neatly: 1'610'612'736 bytes are 1.5 GB at 1024 per step, and
// 2048 bytes per second become 2.0 KB/s.
monitor::Snapshot snapshot() {
  monitor::Snapshot s;
  s.timestamp_ms = 10'000'000;
  // 42.25 is exact in binary, so the expected 42.3 pins down that a half rounds up and not to the
  // even digit.
  s.cpu.usage_percent = 42.25f;
  s.cpu.unattributed_percent = 1.04f;
  s.cpu.logical_cores = 8;
  s.memory.used_bytes = 1'610'612'736;
  s.memory.total_bytes = 8ull << 30;
  s.disk.read_bps = 3ull << 20;
  s.network.rx_bps = 2048;
  s.network.tx_bps = 512;
  s.process_count = 321;
  return s;
}

TEST(MachineSnapshotForAi, PresentMomentTopListsAndUnits) {
  monitor::Snapshot s = snapshot();
  // Editor and Tie share both CPU and memory values, which makes their order in the result depend
  // on the input order alone.
  s.apps = {app("Idle", 0, 0), app("Editor", 5.05f, 300u << 20, 0, 1024), app("Browser", 20, 900u << 20, 1u << 20),
            app("Tie", 5.05f, 300u << 20)};
  s.apps.push_back(app("Talvick", 0.5f, 50u << 20));
  s.apps.back().is_self = true;
  s.network.per_app.state = monitor::PerAppNetStatus::State::Ok;
  const Json out = machine_snapshot_for_ai(s, {});
  const Json& now = out["now"];
  EXPECT_EQ(core::to_json_text(now["cpu"]), R"({"cores":8,"not_attributed_to_an_app_pct":1.0,"total_pct":42.3})");
  EXPECT_EQ(core::to_json_text(now["memory"]), R"({"swap_used_gb":0.0,"total_gb":8.0,"used_gb":1.5})");
  EXPECT_EQ(core::to_json_text(now["disk_mb_s"]), R"({"read":3.0,"write":0.0})");
  EXPECT_EQ(core::to_json_text(now["internet_kb_s"]), R"({"down":2.0,"up":0.5})");
  // The count of 5 includes the idle app and the app marked as self.
  EXPECT_EQ(now["running"], Json({{"apps", 5}, {"processes", 321}}));
  // Highest first; equal values keep the snapshot's order; nothing at 0.
  EXPECT_EQ(core::to_json_text(now["top_apps_by_cpu"]),
            R"([{"app":"Browser","cpu_pct":20.0,"processes":2},{"app":"Editor","cpu_pct":5.1,"processes":2},{"app":"Tie","cpu_pct":5.1,"processes":2},{"app":"Talvick","cpu_pct":0.5,"processes":2}])");
  // Four of the five apps are listed, because Idle uses no memory.
  EXPECT_EQ(now["top_apps_by_memory"].size(), 4u);
  EXPECT_EQ(now["top_apps_by_memory"][0], Json({{"app", "Browser"}, {"memory_mb", 900.0}}));
  EXPECT_EQ(core::to_json_text(now["top_apps_by_disk_mb_s"]), R"([{"app":"Browser","read":1.0,"write":0.0}])");
  EXPECT_EQ(core::to_json_text(now["top_apps_by_internet_kb_s"]), R"([{"app":"Editor","down":1.0,"up":0.0}])");
  EXPECT_FALSE(now.contains("per_app_internet"));
  EXPECT_EQ(core::to_json_text(now["talvick_itself"]), R"({"cpu_pct":0.5,"memory_mb":50.0})");
  EXPECT_EQ(out["note"], "History values are 10-second averages. App CPU % is a share of the whole machine.");
  EXPECT_EQ(out["earlier"], Json::array());
  EXPECT_EQ(out["highest_cpu_last_hour"], Json::array());
}

TEST(MachineSnapshotForAi, NoCpuNoPerAppNetworkAndTheDigest) {
  monitor::Snapshot s = snapshot();
  s.apps = {app("Idle", 0, 0), app("Quiet", 0, 10u << 20)};
  s.network.per_app = {monitor::PerAppNetStatus::State::Unsupported, "x"};
  monitor::HistoryDigest digest;
  monitor::HistorySample five;
  five.snapshot = snapshot();
  five.snapshot.timestamp_ms = s.timestamp_ms - 300'000;
  // Four apps compete for three places: A drops out by CPU, while B drops out by memory because it
  // has none.
  five.snapshot.apps = {app("A", 1, 1u << 20), app("B", 3, 0), app("C", 2, 3u << 20), app("D", 4, 2u << 20)};
  digest.recent.push_back(five);
  monitor::HistorySample future = five;
  // A peak one millisecond newer than the latest snapshot must show 0.0 minutes ago, not a
  // negative age.
  future.snapshot.timestamp_ms = s.timestamp_ms + 1;
  // With no app above zero, the heaviest app and its share are expected to be null.
  future.snapshot.apps = {app("Idle", 0, 0)};
  digest.peaks = {five, future};
  const Json out = machine_snapshot_for_ai(s, digest);
  EXPECT_EQ(out["now"]["top_apps_by_cpu"], Json::array());
  EXPECT_EQ(out["now"]["running"]["apps"], 2);
  EXPECT_FALSE(out["now"].contains("top_apps_by_internet_kb_s"));
  EXPECT_EQ(out["now"]["per_app_internet"], "not available on this computer");
  EXPECT_FALSE(out["now"].contains("talvick_itself"));
  EXPECT_EQ(core::to_json_text(out["earlier"]),
            R"([{"cpu_pct":42.3,"internet_down_kb_s":2.0,"memory_used_gb":1.5,"minutes_ago":5.0,"top_cpu":[["D",4.0],["B",3.0],["C",2.0]],"top_memory_mb":[["C",3.0],["D",2.0],["A",1.0]]}])");
  EXPECT_EQ(core::to_json_text(out["highest_cpu_last_hour"]),
            R"([{"cpu_pct":42.3,"heaviest_app":"D","heaviest_app_cpu_pct":4.0,"minutes_ago":5.0},{"cpu_pct":42.3,"heaviest_app":null,"heaviest_app_cpu_pct":null,"minutes_ago":0.0}])");
  EXPECT_THAT(machine_system_text("{}"), testing::EndsWith("\n\nMachine data (JSON, taken just now):\n{}"));
}

}  // namespace
}  // namespace talvick::ai
