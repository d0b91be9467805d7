/*
 * Exercises the machine triggers against a TestHost, with every moment passed in as a number
 * rather than read from a clock. A test puts a snapshot on the host with show(), or a connection
 * list through ConnHost, then calls a poller's check() and compares the returned items. Pollers
 * remember what earlier checks saw, so the order and the times of the calls are part of each case.
 * The run functions are tried through Context: given no item they build one from what the host
 * holds now, and given one they pass it on. The last tests reach the same pollers through the
 * registered watchers.
 */
#include "pipelines/nodes/local/machine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/host.h"
#include "pipelines/nodes/local/local.h"

namespace talvick::pipelines::nodes::local {
namespace {

using core::Json;
using engine::TestHost;

// 2026-10-27 10:00:00 UTC; the checks below come every 15 s from here.
constexpr std::int64_t kTen = 1'793'095'200'000;
// Times are in milliseconds throughout, so a 15 s step between checks is written 15'000.
constexpr std::int64_t kMinute = 60'000;
// The figures labelled GB and MB/s are counted in these powers of two: 3 * kGiB bytes read as 3
// GB.
constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t kMiB = 1ull << 20;

// The tests fill this by position, so the order of the fields matters: {"A", 1, 0, {}, kMiB / 2}
// sets the CPU, no memory, no process ids and then the disk reading. Fields left off the end keep
// their defaults.
struct App {
  std::string name;
  double cpu = 0;
  std::uint64_t memory = 0;
  std::vector<std::uint32_t> pids = {};
  std::uint64_t disk_read = 0;
  std::uint64_t net_rx = 0;
};

// A snapshot in the sampler's JSON form, taken at `at`.
Json snapshot_json(std::int64_t at, const std::vector<App>& apps, double cpu = 0,
                   std::uint64_t used = 0, std::uint64_t total = 0) {
  // Starts as an explicit array, so that a list without apps is written as [] and not as null.
  Json list = Json::array();
  for (const App& a : apps) {
    Json processes = Json::array();
    for (std::uint32_t pid : a.pids) processes.push_back(Json{{"pid", pid}, {"name", a.name}});
    // The id repeats the name, and the write and send rates are 0, so an app's disk and network
    // figures equal disk_read and net_rx.
    list.push_back(Json{{"id", a.name},
                        {"name", a.name},
                        {"cpuPercent", a.cpu},
                        {"memoryBytes", a.memory},
                        {"diskReadBps", a.disk_read},
                        {"diskWriteBps", 0},
                        {"netRxBps", a.net_rx},
                        {"netTxBps", 0},
                        {"processes", std::move(processes)}});
  }
  // The disk and network totals of the whole computer are fixed at 0; tests built on this helper
  // take such figures from the apps.
  return Json{{"timestampMs", at},
              {"cpu", {{"usagePercent", cpu}}},
              {"memory", {{"usedBytes", used}, {"totalBytes", total}}},
              {"disk", {{"readBps", 0}, {"writeBps", 0}}},
              {"network", {{"rxBps", 0}, {"txBps", 0}}},
              {"apps", std::move(list)}};
}

// Replaces the host's snapshot with a new one. The time is part of the snapshot, so a test that
// moves on in time has to call this again or its sample grows old.
void show(TestHost& host, Json snapshot) {
  host.snapshot = std::make_shared<const engine::Snapshot>(std::move(snapshot));
}

// A step context for the run functions.
struct Context {
  std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
  registry::RunInfo run{"run-1", "wf", "Watch", "t"};
  // Receives the texts a run wants hidden. The step context made below writes through to this
  // list, so the Context has to outlive it.
  std::vector<std::string> hidden;
  registry::StepContext make(std::int64_t now) {
    return registry::StepContext{std::nullopt, *host,  "t", now,
                                 run,          hidden, 0,   registry::DryRun::Yes};
  }
};

// Gives nullopt for any outcome that is not an output, so callers assert on the result before they
// dereference it.
std::optional<Json> output_of(const registry::StepOutcome& outcome) {
  const auto* out = std::get_if<registry::StepOutput>(&outcome);
  if (!out) return std::nullopt;
  return out->value;
}

// Besides fetching the text, this checks that the failure is neither retryable nor carries a wait,
// so every test that reads a failure through it checks that too. An outcome that did not fail
// gives nullopt, which never equals an expected text.
std::optional<std::string> failure_of(const registry::StepOutcome& outcome) {
  const auto* failed = std::get_if<registry::StepFailed>(&outcome);
  if (!failed) return std::nullopt;
  EXPECT_FALSE(failed->error.retryable);
  EXPECT_FALSE(failed->error.wait_ms);
  return failed->error.message;
}

// ---------------------------------------------------------------------------------------------
// Reading the snapshot

TEST(MachineSample, ReadsTheSnapshotFigures) {
  // The list mixes a complete app, one with a null CPU figure and no other numbers, and an entry
  // that is not an object at all.
  Json snapshot = Json::parse(R"({
    "timestampMs": 1000, "cpu": {"usagePercent": 12.5, "logicalCores": 8},
    "memory": {"usedBytes": 3000, "totalBytes": 8000, "swapUsedBytes": 1, "swapTotalBytes": 2},
    "disk": {"readBps": 10, "writeBps": 5}, "network": {"rxBps": 7, "txBps": 3},
    "apps": [
      {"id": "a", "name": "Alpha", "cpuPercent": 50.25, "memoryBytes": 100, "diskReadBps": 1,
       "diskWriteBps": 2, "netRxBps": 3, "netTxBps": 4,
       "processes": [{"pid": 11}, {"pid": 12}, {"name": "no pid"}]},
      {"id": "b", "name": "Beta", "cpuPercent": null},
      "not an app"
    ]})");
  MachineSample s = read_machine_sample(snapshot);
  EXPECT_EQ(s.memory_used, 3000u);
  EXPECT_EQ(s.memory_total, 8000u);
  // Both directions are added: 10 read and 5 written make 15, and below 7 received and 3 sent make
  // 10.
  EXPECT_EQ(s.disk_bps, 15u);
  EXPECT_EQ(s.network_bps, 10u);
  EXPECT_EQ(s.cpu_percent, 12.5f);
  ASSERT_EQ(s.apps.size(), 3u);
  // Disk is 1 + 2 = 3 and network 3 + 4 = 7. The process without a pid is skipped, which leaves 11
  // and 12.
  EXPECT_EQ(s.apps[0], (AppSample{"Alpha", {11, 12}, 100, 3, 7, 50.25f}));
  EXPECT_EQ(s.apps[1].name, "Beta");
  // NaN is not equal even to itself, so this entry can't be compared as a whole like its
  // neighbours.
  EXPECT_TRUE(std::isnan(s.apps[1].cpu_percent));  // written null: not a finite number
  EXPECT_EQ(s.apps[1].memory_bytes, 0u);
  // An entry that is not an object keeps its place in the list as a default sample instead of
  // being dropped.
  EXPECT_EQ(s.apps[2], AppSample{});
  // A snapshot that is not an object reads as all defaults; the reader has no failure result.
  EXPECT_EQ(read_machine_sample(Json("no")), MachineSample{});
}

TEST(MachineSample, OnlyAFreshSnapshotCounts) {
  const std::int64_t now = kTen;
  struct Case {
    std::optional<Json> snapshot;
    bool fresh;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {Json::object(), false},                            // never stamped
      {Json{{"timestampMs", "1793095200000"}}, false},    // not a number
      {Json{{"timestampMs", now - 60'000}}, true},        // exactly 60 s old
      {Json{{"timestampMs", now - 60'001}}, false},       // older
      {Json{{"timestampMs", now + 5'000}}, true},         // a clock ahead of the check's
      {Json{{"timestampMs", now}, {"apps", "x"}}, true},  // figures missing: zeros
  };
  for (const Case& c : cases) {
    TestHost host;
    // Without a snapshot the host is left as it was built, which is the state before any
    // measurement.
    if (c.snapshot) show(host, *c.snapshot);
    EXPECT_EQ(machine_sample(host, now).has_value(), c.fresh)
        << (c.snapshot ? c.snapshot->dump() : "none");
  }
}

// ---------------------------------------------------------------------------------------------
// Settings readers and schedules

TEST(MachineUse, MetricKinds) {
  struct Case {
    Json settings;
    MetricKind kind;
    std::string_view name;
    std::string_view unit;
  };
  // An unknown metric is not an error: a missing key, a value of another type and settings that
  // are not an object all fall back to Cpu.
  const Case cases[] = {
      {Json{{"metric", "cpu"}}, MetricKind::Cpu, "cpu", "%"},
      {Json{{"metric", "memory"}}, MetricKind::Memory, "memory", "GB"},
      {Json{{"metric", "memory_free"}}, MetricKind::MemoryFree, "memory_free", "GB"},
      {Json{{"metric", "disk"}}, MetricKind::Disk, "disk", "MB/s"},
      {Json{{"metric", "network"}}, MetricKind::Network, "network", "MB/s"},
      {Json{{"metric", "Memory"}}, MetricKind::Cpu, "cpu", "%"},  // compared exactly
      {Json{{"metric", "gpu"}}, MetricKind::Cpu, "cpu", "%"},
      {Json{{"metric", 2}}, MetricKind::Cpu, "cpu", "%"},
      {Json::object(), MetricKind::Cpu, "cpu", "%"},
      {Json::array({"memory"}), MetricKind::Cpu, "cpu", "%"},
      {Json(), MetricKind::Cpu, "cpu", "%"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(metric_kind(c.settings), c.kind) << c.settings;
    EXPECT_EQ(metric_name(metric_kind(c.settings)), c.name);
    EXPECT_EQ(metric_unit(metric_kind(c.settings)), c.unit);
  }
}

TEST(MachineUse, ScheduledOnlyWithAUsableAmountAndWholeMinutes) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json amount;
    Json minutes;
    bool scheduled;
  };
  const Case cases[] = {
      {80, 5, true},        {0, 1, true},
      {-0.0, 1, true},                       // −0 is not negative
      {0.5, 240, true},     {1e6, 5, true},  // beyond the form's limit, still a usable number
      {-1, 5, false},       {-0.001, 5, false},
      {"80", 5, false},     {nullptr, 5, false},
      {inf, 5, false},      {std::nan(""), 5, false},
      {80, 0, false},       {80, 2.5, false},
      {80, 5.0, false},  // a whole number is stored as an integer
      {80, -1, false},      {80, "5", false},
      {80, nullptr, false},
  };
  for (const Case& c : cases) {
    Json settings{{"metric", "cpu"}, {"direction", "over"}};
    // A null in the table means that the key is left out, so the nullptr rows test a missing
    // setting rather than a stored null.
    if (!c.amount.is_null()) settings["amount"] = c.amount;
    if (!c.minutes.is_null()) settings["minutes"] = c.minutes;
    // Usable settings are checked every 15 s; nullopt means the trigger is not scheduled at all.
    EXPECT_EQ(machine_use_schedule(settings),
              c.scheduled ? std::optional<std::uint64_t>(15'000) : std::nullopt)
        << settings;
  }
  EXPECT_EQ(machine_use_schedule(Json()), std::nullopt);
}

TEST(AppTriggers, ScheduledOnlyWithAnApp) {
  struct Case {
    Json settings;
    bool scheduled;
  };
  // Trimming includes the no-break space and the wide space U+3000, so a name made only of those
  // counts as no app.
  const Case cases[] = {
      {Json{{"app", "zoom"}}, true},
      {Json{{"app", " \u00a0Zoom\u3000"}}, true},
      {Json{{"app", " \t\u00a0\u3000"}}, false},
      {Json{{"app", ""}}, false},
      {Json{{"app", 5}}, false},
      {Json::object(), false},
      {Json(), false},
  };
  for (const Case& c : cases) {
    // Both app triggers apply the same rule to the name but differ in pace: 5 s here and 10 s for
    // the connections below.
    EXPECT_EQ(app_opened_schedule(c.settings),
              c.scheduled ? std::optional<std::uint64_t>(5'000) : std::nullopt)
        << c.settings;
    EXPECT_EQ(new_place_schedule(c.settings),
              c.scheduled ? std::optional<std::uint64_t>(10'000) : std::nullopt)
        << c.settings;
  }
}

// ---------------------------------------------------------------------------------------------
// Values

TEST(MachineUse, ValuesOfTheWholeComputerAndOfMatchingApps) {
  // Two of the three apps share a word in their names, so one needle can match both. All amounts
  // are exact in binary, which lets the sums be compared without a tolerance for rounding.
  MachineSample s =
      read_machine_sample(snapshot_json(kTen,
                                        {{"Google Chrome", 30, 2 * kGiB, {}, 3 * kMiB, kMiB},
                                         {"Chrome Beta", 12.5, kGiB, {}, kMiB, 2 * kMiB},
                                         {"Mail", 1, kGiB / 2}},
                                        55.5, 6 * kGiB, 8 * kGiB));
  struct Case {
    MetricKind kind;
    std::string needle;
    double value;
  };
  // Needles arrive in lower case and match anywhere in a name, whatever its letters' case. Memory
  // for the two matching apps is 2 + 1 = 3 GB and their disk use 3 + 1 = 4 MB/s, while free memory
  // is 8 - 6 = 2 GB with or without a needle.
  const Case cases[] = {
      {MetricKind::Cpu, "", 55.5},
      {MetricKind::Cpu, "chrome", 42.5},  // both Chrome apps, added
      {MetricKind::Memory, "chrome", 3},
      {MetricKind::Memory, "", 6},
      {MetricKind::MemoryFree, "", 2},
      {MetricKind::MemoryFree, "chrome", 2},  // free memory belongs to no app
      {MetricKind::Disk, "chrome", 4},
      {MetricKind::Network, "beta", 2},
      {MetricKind::Cpu, "zoom", 0},  // no app matches
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(machine_use_value(s, c.kind, c.needle), c.value)
        << metric_name(c.kind) << " " << c.needle;

  // More memory in use than there is reads as none free.
  MachineSample over = s;
  // The byte counts are unsigned, so a plain subtraction would wrap round to a huge amount of free
  // memory instead of going below zero.
  over.memory_used = over.memory_total + 1;
  EXPECT_EQ(machine_use_value(over, MetricKind::MemoryFree, ""), 0);

  EXPECT_EQ(cpu_high_value(s, ""), 55.5f);
  // This reading stays in float, and 30 and 12.5 add up exactly there.
  EXPECT_EQ(cpu_high_value(s, "chrome"), 30.0f + 12.5f);
  EXPECT_EQ(cpu_high_value(s, "zoom"), 0.0f);
}

// ---------------------------------------------------------------------------------------------
// The stretch

TEST(MachineUse, OneItemPerStretch) {
  auto host = std::make_shared<TestHost>();
  MachineUsePoller poller(
      Json{{"metric", "cpu"}, {"direction", "over"}, {"amount", 80}, {"minutes", 5}}, host);
  struct Check {
    std::int64_t at;
    double cpu;
    std::optional<std::int64_t> fires_since;
  };
  // The line is 80 and the window five minutes. The second stretch starts at 10:06:30, so the
  // check at 10:11:15 is only 4 min 45 s in and stays silent, while the one at 10:11:30 fires.
  // After firing, a stretch stays quiet until the value comes back to the line.
  const Check checks[] = {
      {kTen, 85, std::nullopt},  // the stretch begins
      {kTen + 15'000, 85, std::nullopt},
      {kTen + 4 * kMinute + 45'000, 85, std::nullopt},
      {kTen + 5 * kMinute, 85, kTen},  // the first check at or after 10:05:00
      {kTen + 5 * kMinute + 15'000, 90, std::nullopt},
      {kTen + 6 * kMinute, 90, std::nullopt},
      {kTen + 6 * kMinute + 15'000, 80, std::nullopt},  // at the line: not over, the stretch ends
      {kTen + 6 * kMinute + 30'000, 85, std::nullopt},  // a new stretch
      {kTen + 11 * kMinute + 15'000, 85, std::nullopt},
      {kTen + 11 * kMinute + 30'000, 85, kTen + 6 * kMinute + 30'000},
  };
  for (const Check& c : checks) {
    show(*host, snapshot_json(c.at, {}, c.cpu));
    std::vector<Json> items = poller.check(c.at);
    if (!c.fires_since) {
      EXPECT_TRUE(items.empty()) << c.at - kTen;
      continue;
    }
    // Stops before the items are indexed below. An item's "since" is the moment its stretch began,
    // not the moment it fired.
    ASSERT_EQ(items.size(), 1u) << c.at - kTen;
    EXPECT_EQ(items[0]["since"], *c.fires_since);
    EXPECT_EQ(items[0]["value"], c.cpu);
  }
}

TEST(MachineUse, ALineEqualToTheValueIsOnTheGoodSide) {
  for (const char* direction : {"over", "under"}) {
    auto host = std::make_shared<TestHost>();
    MachineUsePoller poller(
        Json{{"metric", "cpu"}, {"direction", direction}, {"amount", 50}, {"minutes", 1}}, host);
    // Picks a value on the firing side of 50 for each direction: 60 for over and 40 for under.
    const double past = std::string_view(direction) == "over" ? 60 : 40;
    show(*host, snapshot_json(kTen, {}, past));
    EXPECT_TRUE(poller.check(kTen).empty());
    EXPECT_TRUE(poller.stretch().started) << direction;
    show(*host, snapshot_json(kTen + 15'000, {}, 50));
    EXPECT_TRUE(poller.check(kTen + 15'000).empty());
    // Ending a stretch leaves its old start time in place, so that time means something only while
    // `started` is true.
    EXPECT_EQ(poller.stretch(), (Stretch{false, kTen, false})) << direction;
  }
}

TEST(MachineUse, UnderAnAmountWithNoMatchingApp) {
  auto host = std::make_shared<TestHost>();
  MachineUsePoller poller(Json{{"metric", "cpu"},
                               {"app", " Zoom "},
                               {"direction", "under"},
                               {"amount", 5},
                               {"minutes", 2}},
                          host);
  // The whole computer is at 90 %, but the setting names an app that is not in the list. Its use
  // counts as 0, which is under 5, so an app that isn't running satisfies "under".
  show(*host, snapshot_json(kTen, {{"Mail", 20}}, 90));
  EXPECT_TRUE(poller.check(kTen).empty());
  show(*host, snapshot_json(kTen + 2 * kMinute, {{"Mail", 20}}, 90));
  std::vector<Json> items = poller.check(kTen + 2 * kMinute);
  ASSERT_EQ(items.size(), 1u);
  // "what" is the setting with its spaces trimmed and its letters as typed. "top" lists the
  // busiest apps of the whole sample, not just those that match.
  EXPECT_EQ(items[0], (Json{{"what", "Zoom"},
                            {"metric", "cpu"},
                            {"value", 0.0},
                            {"unit", "%"},
                            {"direction", "under"},
                            {"amount", 5.0},
                            {"minutes", 2},
                            {"top", "Mail 20%"},
                            {"since", kTen}}));
  // JSON comparison treats 5 and 5.0 as equal, so the number's type needs a check of its own.
  EXPECT_TRUE(items[0]["amount"].is_number_float());
}

TEST(MachineUse, FreeMemoryWatchesTheWholeComputer) {
  auto host = std::make_shared<TestHost>();
  MachineUsePoller poller(Json{{"metric", "memory_free"},
                               {"app", "chrome"},
                               {"direction", "under"},
                               {"amount", 1.5},
                               {"minutes", 1}},
                          host);
  // Chrome uses little, but the computer has only 1.25 GB free.
  const std::vector<App> apps = {{"Google Chrome", 1, kGiB / 4}, {"Xcode", 0, 3'328'599'654}};
  // In use are 6.75 GB of 8, which leaves 1.25 and is under the 1.5 asked for. The app setting
  // plays no part, and "what" below names the whole computer.
  show(*host, snapshot_json(kTen, apps, 10, 6 * kGiB + kGiB * 3 / 4, 8 * kGiB));
  EXPECT_TRUE(poller.check(kTen).empty());
  show(*host, snapshot_json(kTen + kMinute, apps, 10, 6 * kGiB + kGiB * 3 / 4, 8 * kGiB));
  std::vector<Json> items = poller.check(kTen + kMinute);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["what"], "the whole computer");
  EXPECT_EQ(items[0]["unit"], "GB");
  EXPECT_EQ(items[0]["metric"], "memory_free");
  EXPECT_EQ(items[0]["value"], 1.3);  // 1.25 rounded half away from zero
  // Ordered by memory: Xcode's 3,328,599,654 bytes are 3.1 GB.
  EXPECT_EQ(items[0]["top"], "Xcode 3.1GB, Google Chrome 0.3GB");
}

TEST(MachineUse, MissingSamplesNeitherEndNorAdvanceTheStretch) {
  auto host = std::make_shared<TestHost>();
  MachineUsePoller poller(
      Json{{"metric", "cpu"}, {"direction", "over"}, {"amount", 80}, {"minutes", 5}}, host);
  show(*host, snapshot_json(kTen, {}, 85));
  EXPECT_TRUE(poller.check(kTen).empty());
  // A copy of the state after the first check, to show later that checks without a usable sample
  // leave it alone.
  const Stretch waiting = poller.stretch();
  // The sampler stops: the newest snapshot grows old, then there is none.
  EXPECT_TRUE(poller.check(kTen + 2 * kMinute).empty());
  // The check before this one found a snapshot two minutes old, past the 60 s limit; from here
  // there is none at all. Both count as no sample.
  host->snapshot = nullptr;
  EXPECT_TRUE(poller.check(kTen + 4 * kMinute).empty());
  EXPECT_EQ(poller.stretch(), waiting);
  // An unusable amount changes nothing either.
  MachineUsePoller unusable(Json{{"amount", -1}, {"minutes", 1}}, host);
  // This one snapshot serves both pollers: first the one with the unusable amount, then the one
  // that has been waiting.
  show(*host, snapshot_json(kTen + 6 * kMinute, {}, 85));
  EXPECT_TRUE(unusable.check(kTen + 6 * kMinute).empty());
  EXPECT_EQ(unusable.stretch(), Stretch{});
  // Back, still past the line and the minutes gone by: it fires with the first moment.
  std::vector<Json> items = poller.check(kTen + 6 * kMinute);
  ASSERT_EQ(items.size(), 1u);
  // The window is measured from the first moment to now, not by counting good checks, so two
  // samples six minutes apart are enough to fire.
  EXPECT_EQ(items[0]["since"], kTen);
}

TEST(MachineUse, MinutesThatAreNotWholeUseFive) {
  for (Json minutes : {Json(2.5), Json(0.5), Json("2"), Json(-3)}) {
    auto host = std::make_shared<TestHost>();
    // Metric and direction are left out and fall back to cpu and over, so a use of 20 is past the
    // amount of 10.
    MachineUsePoller poller(Json{{"amount", 10}, {"minutes", minutes}}, host);
    show(*host, snapshot_json(kTen, {}, 20));
    EXPECT_TRUE(poller.check(kTen).empty());
    // One millisecond short of the five-minute window: 299'999 stays silent and 300'000 fires.
    show(*host, snapshot_json(kTen + 5 * kMinute - 1, {}, 20));
    EXPECT_TRUE(poller.check(kTen + 5 * kMinute - 1).empty()) << minutes;
    show(*host, snapshot_json(kTen + 5 * kMinute, {}, 20));
    std::vector<Json> items = poller.check(kTen + 5 * kMinute);
    ASSERT_EQ(items.size(), 1u) << minutes;
    EXPECT_EQ(items[0]["minutes"], 5);
  }
}

TEST(CpuHigh, BusyAtTheLineAndWholeNumbersOnly) {
  struct Case {
    Json settings;
    double cpu;
    bool busy;
  };
  // The line itself counts as busy here, while the machine-use trigger needs a value past it. The
  // row with 80.5 uses 80.2 to tell the two readings apart: it is busy against 80 and would not be
  // against 80.5.
  const Case cases[] = {
      {Json{{"percent", 80}, {"minutes", 1}}, 80, true},  // at least the percentage
      {Json{{"percent", 80}, {"minutes", 1}}, 79.9, false},
      {Json{{"percent", 80.5}, {"minutes", 1}}, 80.2, true},  // not whole: 80 is used
      {Json{{"percent", "95"}, {"minutes", 1}}, 80, true},
      {Json{{"minutes", 1}}, 80, true},
      {Json{{"percent", 90}, {"minutes", 1}}, 89.99, false},
  };
  for (const Case& c : cases) {
    auto host = std::make_shared<TestHost>();
    CpuHighPoller poller(c.settings, host);
    show(*host, snapshot_json(kTen, {}, c.cpu));
    EXPECT_TRUE(poller.check(kTen).empty());
    EXPECT_EQ(poller.stretch().started, c.busy) << c.settings << " at " << c.cpu;
    show(*host, snapshot_json(kTen + kMinute, {}, c.cpu));
    // The window is one minute, so a busy stretch fires at this second check and an idle one
    // yields nothing.
    EXPECT_EQ(poller.check(kTen + kMinute).size(), c.busy ? 1u : 0u) << c.settings;
  }
}

TEST(CpuHigh, OneAppAndItsItem) {
  auto host = std::make_shared<TestHost>();
  // The app's name is matched without regard to case or outer spaces, yet the item shows it as
  // typed, only trimmed.
  CpuHighPoller poller(Json{{"app", " CHROME "}, {"percent", 50}, {"minutes", 2.5}}, host);
  // The two matching apps add up to 54.4 + 10 = 64.4, which passes 50. The 70 given for the whole
  // computer is not used.
  const std::vector<App> apps = {
      {"Google Chrome", 54.4}, {"Chrome Beta", 10}, {"Mail", 1.2}, {"Xcode", 0.9}};
  show(*host, snapshot_json(kTen, apps, 70));
  EXPECT_TRUE(poller.check(kTen).empty());
  // 2.5 minutes are not a whole number: the window is five.
  show(*host, snapshot_json(kTen + 3 * kMinute, apps, 70));
  EXPECT_TRUE(poller.check(kTen + 3 * kMinute).empty());
  show(*host, snapshot_json(kTen + 5 * kMinute, apps, 70));
  std::vector<Json> items = poller.check(kTen + 5 * kMinute);
  ASSERT_EQ(items.size(), 1u);
  // "top" holds at most three apps, so the one at 0.9 is left out, and its percentages are rounded
  // to whole numbers: 54.4 becomes 54 and 1.2 becomes 1.
  EXPECT_EQ(items[0], (Json{{"what", "CHROME"},
                            {"cpuPercent", 64.4},
                            {"minutes", 5},
                            {"top", "Google Chrome 54%, Chrome Beta 10%, Mail 1%"},
                            {"since", kTen}}));
  // Still busy: nothing more until it drops.
  EXPECT_TRUE(poller.check(kTen + 6 * kMinute).empty());
}

TEST(MachineUse, TopApps) {
  struct Case {
    std::vector<App> apps;
    MetricKind kind;
    std::string top;
  };
  // Figures keep at most one decimal and drop a zero one: 3.14 gives 3.1, 0.25 gives 0.3 and 12
  // stays 12. In the memory case D comes fourth and is cut.
  const Case cases[] = {
      {{}, MetricKind::Cpu, ""},
      {{{"A", 12}, {"B", 3.14}}, MetricKind::Cpu, "A 12%, B 3.1%"},
      // By the kind's value, not the sample's order; equal values keep the sample's order.
      {{{"A", 50, kGiB}, {"B", 1, 2 * kGiB}, {"C", 1, kGiB}, {"D", 1, kGiB / 2}},
       MetricKind::Memory,
       "B 2GB, A 1GB, C 1GB"},
      {{{"A", 1, 0, {}, kMiB / 2}, {"B", 1, 0, {}, 5 * kMiB}},
       MetricKind::Disk,
       "B 5MB/s, A 0.5MB/s"},
      {{{"A", 1, 0, {}, 0, kMiB / 4}, {"B", 1, 0, {}, 0, 0}},
       MetricKind::Network,
       "A 0.3MB/s, B 0MB/s"},
  };
  for (const Case& c : cases) {
    // The computer's own use of 99 must not show up in "top", which is built from the apps alone.
    MachineSample s = read_machine_sample(snapshot_json(kTen, c.apps, 99));
    Json settings{{"metric", metric_name(c.kind)}, {"amount", 1}};
    EXPECT_EQ(machine_use_item(s, settings, kTen)["top"], c.top);
  }
  // Without apps "top" is an empty text, not null or a missing key.
  MachineSample none = read_machine_sample(snapshot_json(kTen, {}, 5));
  EXPECT_EQ(cpu_high_item(none, Json::object(), kTen)["top"], "");
  // The older item rounds to whole percentages, so 54.6 becomes 55 and 0.2 becomes 0.
  MachineSample two = read_machine_sample(snapshot_json(kTen, {{"A", 54.6}, {"B", 0.2}}, 5));
  EXPECT_EQ(cpu_high_item(two, Json::object(), kTen)["top"], "A 55%, B 0%");
}

TEST(MachineUse, ItemFields) {
  MachineSample s = read_machine_sample(snapshot_json(kTen, {{"Chrome", 10}}, 33.333));
  struct Case {
    Json settings;
    Json expected;
  };
  // The item applies the same fallbacks as the settings readers: an unknown metric becomes cpu,
  // "UNDER" in capitals becomes over, a blank app means the whole computer and missing minutes
  // become 5. An amount that is not a number is written as null instead of being replaced.
  const Case cases[] = {
      {Json{{"metric", "cpu"}, {"amount", 0}, {"minutes", 3}, {"direction", "over"}},
       Json{{"what", "the whole computer"},
            {"metric", "cpu"},
            {"value", 33.3},
            {"unit", "%"},
            {"direction", "over"},
            {"amount", 0.0},
            {"minutes", 3},
            {"top", "Chrome 10%"},
            {"since", kTen}}},
      {Json{{"metric", "nope"}, {"amount", -0.0}, {"direction", "UNDER"}, {"app", "\u3000"}},
       Json{{"what", "the whole computer"},
            {"metric", "cpu"},
            {"value", 33.3},
            {"unit", "%"},
            {"direction", "over"},
            {"amount", -0.0},
            {"minutes", 5},
            {"top", "Chrome 10%"},
            {"since", kTen}}},
      {Json{{"metric", "cpu"}, {"amount", "lots"}, {"direction", "under"}, {"app", "chr"}},
       Json{{"what", "chr"},
            {"metric", "cpu"},
            {"value", 10.0},
            {"unit", "%"},
            {"direction", "under"},
            {"amount", nullptr},
            {"minutes", 5},
            {"top", "Chrome 10%"},
            {"since", kTen}}},
  };
  for (const Case& c : cases) {
    Json item = machine_use_item(s, c.settings, kTen);
    EXPECT_EQ(item, c.expected) << c.settings;
    // Comparing the JSON values can't tell -0.0 from 0.0, nor 0 from 0.0, so the written text is
    // compared as well.
    EXPECT_EQ(core::to_json_text(item["amount"]), core::to_json_text(c.expected["amount"]));
  }
  // A CPU use that is not a finite number has no value.
  MachineSample unknown = s;
  // JSON has no way to write NaN, so both items carry null for it.
  unknown.cpu_percent = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(machine_use_item(unknown, Json{{"amount", 1}}, kTen)["value"].is_null());
  EXPECT_TRUE(cpu_high_item(unknown, Json::object(), kTen)["cpuPercent"].is_null());
}

TEST(MachineTriggers, TestsBuildAnItemOfTheSampleNow) {
  Context c;
  // The sample below shows only 5 % against an amount of 99 and a window of 240 minutes, so a run
  // that looked at the line would produce nothing.
  const Json use{{"metric", "cpu"}, {"direction", "over"}, {"amount", 99}, {"minutes", 240}};
  // No measurement yet, and one too old.
  for (bool stale : {false, true}) {
    if (stale) show(*c.host, snapshot_json(kTen - 61'000, {}, 5));
    EXPECT_EQ(failure_of(machine_use_run(c.make(kTen), use, nullptr)), kNotMeasuredYet);
    EXPECT_EQ(failure_of(cpu_high_run(c.make(kTen), Json::object(), nullptr)), kNotMeasuredYet);
    EXPECT_EQ(failure_of(app_opened_run(c.make(kTen), Json{{"app", "zoom"}}, nullptr)),
              kNotMeasuredYet);
  }
  // Whatever the line: "since" is the test's moment.
  show(*c.host, snapshot_json(kTen - 1000, {{"Zoom", 3}}, 5));
  std::optional<Json> item = output_of(machine_use_run(c.make(kTen), use, nullptr));
  ASSERT_TRUE(item);
  // The snapshot was taken a second earlier, but "since" is the time of the run.
  EXPECT_EQ((*item)["since"], kTen);
  EXPECT_EQ((*item)["value"], 5.0);
  item = output_of(cpu_high_run(c.make(kTen), Json{{"percent", 80}}, nullptr));
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, (Json{{"what", "the whole computer"},
                         {"cpuPercent", 5.0},
                         {"minutes", 5},
                         {"top", "Zoom 3%"},
                         {"since", kTen}}));
  // A run the trigger started passes its item on.
  const Json fired{{"since", 1}, {"what", "x"}};
  // These settings name no app and the host has no connections source, yet all four runs succeed,
  // because a given item is returned before either could matter.
  for (auto run : {machine_use_run, cpu_high_run, app_opened_run, new_place_run}) {
    std::optional<Json> passed = output_of(run(c.make(kTen), use, fired));
    ASSERT_TRUE(passed);
    EXPECT_EQ(*passed, fired);
  }
}

// ---------------------------------------------------------------------------------------------
// App opened or quit

TEST(AppOpened, FindsTheFirstMatchingApp) {
  const std::vector<AppSample> apps = {
      {"Google Chrome", {1}}, {"Chrome Beta", {2}}, {"zoom.us", {3}}, {"Éditeur Pro", {4}}};
  struct Case {
    std::string text;
    std::optional<std::string> found;
  };
  // Case is ignored for accented letters too. A blank text matches nothing here, whereas in the
  // machine-use settings it stands for the whole computer.
  const Case cases[] = {
      {"chrome", "Google Chrome"},  // the first in the sample's order
      {"beta", "Chrome Beta"},     {"  ZOOM \t", "zoom.us"}, {"\u00a0ÉDITEUR\u3000", "Éditeur Pro"},
      {"o", "Google Chrome"},      {"", std::nullopt},       {"  ", std::nullopt},
      {"slack", std::nullopt},
  };
  for (const Case& c : cases) {
    // The result points into `apps`, so it is good only while that vector lives unchanged; null
    // means that no app matched.
    const AppSample* app = find_running_app(apps, c.text);
    EXPECT_EQ(app ? std::optional(app->name) : std::nullopt, c.found) << c.text;
  }
}

TEST(AppOpened, SharedProcessIds) {
  struct Case {
    std::vector<std::uint32_t> now;
    std::vector<std::uint32_t> before;
    bool shared;
  };
  // An empty list shares nothing with any other, not even with another empty list.
  const Case cases[] = {
      {{1, 2}, {2, 3}, true}, {{1}, {1}, true}, {{1, 2}, {3, 4}, false},
      {{}, {1}, false},       {{1}, {}, false}, {{}, {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(shares_process(c.now, c.before), c.shared);
}

// One check: the apps running (none: no measurement) and the events expected.
struct AppCheck {
  // nullopt and an empty list differ: the first means nothing was measured, the second that a
  // measurement found no apps.
  std::optional<std::vector<App>> apps;
  std::vector<std::pair<std::string, std::string>> events;
};

// Takes one poller through all the checks in turn, five seconds apart, so each expected result
// depends on the checks before it.
void run_app_checks(const Json& settings, const std::vector<AppCheck>& checks,
                    const std::string& label) {
  auto host = std::make_shared<TestHost>();
  AppOpenedPoller poller(settings, host);
  std::int64_t at = kTen;
  for (std::size_t i = 0; i < checks.size(); ++i, at += 5'000) {
    if (checks[i].apps) {
      show(*host, snapshot_json(at, *checks[i].apps));
    } else {
      host->snapshot = nullptr;
    }
    std::vector<Json> expected;
    // Every event found in one check carries the time of that check.
    for (const auto& [app, event] : checks[i].events)
      expected.push_back(Json{{"app", app}, {"event", event}, {"at", at}});
    // Whole lists are compared, so the order counts: a restart has to give "quit" before "opened".
    EXPECT_EQ(poller.check(at), expected) << label << ", check " << i;
  }
}

TEST(AppOpened, Events) {
  // The variants differ in their process ids. {200} has nothing in common with {100, 101} and
  // looks like a restart, {101, 300} shares 101 and looks like the same run, and the last one
  // lists no ids.
  const App zoom{"Zoom", 1, 0, {100, 101}};
  const App zoom_again{"Zoom", 1, 0, {200}};
  const App zoom_shared{"Zoom", 1, 0, {101, 300}};
  const App zoom_unlisted{"Zoom", 1, 0, {}};
  const App mail{"Mail", 9};
  const Json both{{"app", "zoom"}, {"when", "both"}};
  const Json opened{{"app", "zoom"}, {"when", "opened"}};
  const Json quit{{"app", "zoom"}, {"when", "quit"}};
  const Json missing_when{{"app", " ZOOM "}};

  // The first check with a sample only records what it finds, so an app that is already running
  // gives no event.
  run_app_checks(both,
                 {{std::vector{zoom}, {}},  // already running when set up
                  {std::vector{zoom}, {}},
                  {std::vector{mail}, {{"Zoom", "quit"}}},
                  {std::vector{mail}, {}},
                  {std::vector{mail, zoom}, {{"Zoom", "opened"}}}},
                 "already running");
  // With no id in common between two checks, the app must have quit and started again in between,
  // so both events come at once. The next check shares id 200 and is silent.
  run_app_checks(both,
                 {{std::vector{zoom}, {}},
                  {std::vector{zoom_again}, {{"Zoom", "quit"}, {"Zoom", "opened"}}},
                  {std::vector{App{"Zoom", 1, 0, {200, 201}}}, {}}},
                 "restarted within a check, both");
  run_app_checks(opened, {{std::vector{zoom}, {}}, {std::vector{zoom_again}, {{"Zoom", "opened"}}}},
                 "restarted, opened only");
  // An event that was not asked for still updates what is remembered: the opening goes untold, but
  // the quits after it are noticed.
  run_app_checks(quit,
                 {{std::vector{mail}, {}},
                  {std::vector{zoom}, {}},
                  {std::vector{zoom_again}, {{"Zoom", "quit"}}},
                  {std::vector{mail}, {{"Zoom", "quit"}}}},
                 "quit only");
  run_app_checks(missing_when,
                 {{std::vector{mail}, {}},
                  {std::vector{zoom}, {{"Zoom", "opened"}}},
                  {std::vector{mail}, {{"Zoom", "quit"}}}},
                 "no when: both");
  // A restart is told only if the earlier check listed ids and none of them is there now. Going
  // from {100, 101} to no ids therefore gives both events, while going from no ids to {200} gives
  // none.
  run_app_checks(both,
                 {{std::vector{zoom_shared}, {}},
                  {std::vector{zoom}, {}},  // one process id in common: still running
                  // None of now's ids (there are none) among before's.
                  {std::vector{zoom_unlisted}, {{"Zoom", "quit"}, {"Zoom", "opened"}}},
                  {std::vector{zoom_again}, {}}},  // before listed no process ids
                 "shared or unknown process ids");
  // A check without a sample changes nothing, so the quit is judged against the last state that
  // was really seen.
  run_app_checks(both,
                 {{std::nullopt, {}},  // no measurement: still not checked
                  {std::vector{zoom}, {}},
                  {std::nullopt, {}},
                  {std::vector{zoom}, {}},
                  {std::nullopt, {}},
                  {std::vector{mail}, {{"Zoom", "quit"}}}},
                 "checks without a sample");
}

TEST(AppOpened, AnotherMatchingAppByAnotherNameIsNoEvent) {
  const App chrome{"Google Chrome", 50, 0, {1}};
  const App beta{"Chrome Beta", 10, 0, {2}};
  // The first match moves from one app to the other in the second check. Their ids have nothing in
  // common, but the names differ, so it is not taken for a restart. The poller does remember the
  // new name, which is why the final quit carries it.
  run_app_checks(Json{{"app", "chrome"}, {"when", "both"}},
                 {{std::vector{chrome, beta}, {}},
                  {std::vector{beta}, {}},  // Google Chrome quit; Chrome Beta matches now
                  {std::vector<App>{}, {{"Chrome Beta", "quit"}}}},
                 "chrome");
}

TEST(AppOpened, LastSeenStates) {
  auto host = std::make_shared<TestHost>();
  AppOpenedPoller poller(Json{{"app", "zoom"}}, host);
  EXPECT_TRUE(std::holds_alternative<AppOpenedPoller::NotChecked>(poller.last_seen()));
  // The host has no snapshot yet, so this check must leave the state at NotChecked.
  EXPECT_TRUE(poller.check(kTen).empty());
  EXPECT_TRUE(std::holds_alternative<AppOpenedPoller::NotChecked>(poller.last_seen()));
  show(*host, snapshot_json(kTen, {{"Zoom", 1, 0, {7, 8}}}));
  EXPECT_TRUE(poller.check(kTen).empty());
  // The remembered name is the one in the sample, not the text from the settings, and the ids are
  // kept for the next comparison.
  EXPECT_EQ(poller.last_seen(), (AppOpenedPoller::Seen{AppOpenedPoller::Running{"Zoom", {7, 8}}}));
  show(*host, snapshot_json(kTen + 5000, {}));
  EXPECT_EQ(poller.check(kTen + 5000).size(), 1u);
  EXPECT_TRUE(std::holds_alternative<AppOpenedPoller::NotRunning>(poller.last_seen()));
}

TEST(AppOpened, TestShowsWhetherItRunsNow) {
  Context c;
  show(*c.host, snapshot_json(kTen, {{"Mail", 5}, {"zoom.us", 1}}));
  std::optional<Json> item =
      output_of(app_opened_run(c.make(kTen + 10), Json{{"app", " ZOOM "}}, nullptr));
  ASSERT_TRUE(item);
  // While the app runs, the item takes its name from the sample; when it doesn't, as below, the
  // name is the trimmed setting. The "test" text appears only in items built by a run like this
  // one, not in the poller's events.
  EXPECT_EQ(*item, (Json{{"app", "zoom.us"},
                         {"event", "opened"},
                         {"at", kTen + 10},
                         {"test", "it's running now"}}));
  item = output_of(app_opened_run(c.make(kTen + 10), Json{{"app", " Slack\u00a0"}}, nullptr));
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, (Json{{"app", "Slack"},
                         {"event", "quit"},
                         {"at", kTen + 10},
                         {"test", "it isn't running now"}}));
}

// ---------------------------------------------------------------------------------------------
// App talks to a new country or network owner

Json conn(std::optional<std::string> country, std::optional<std::uint32_t> asn,
          std::optional<std::string> owner, std::string address = "52.29.10.4") {
  // Country, asn and owner are left out altogether when not given. That differs from passing an
  // empty text, which is written as "" and lets a test try both forms.
  Json c{{"app", "Zoom"}, {"address", std::move(address)}};
  if (country) {
    c["country"] = *country;
    c["countryName"] = *country + " land";
  }
  if (asn) c["asn"] = *asn;
  if (owner) c["owner"] = *owner;
  return c;
}

// A host whose connections are the list in `now`.
struct ConnHost {
  std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
  // The list is shared with the callback below, so a test changes what the next check sees by
  // assigning to *now.
  std::shared_ptr<std::vector<Json>> now = std::make_shared<std::vector<Json>>();
  ConnHost() {
    // Captures the shared pointer by value, so the list lives as long as the callback, and returns
    // a copy of what it holds at that moment.
    host->on_connections = [list = now](const std::string&) -> core::Result<std::vector<Json>> {
      return *list;
    };
  }
};

// Made of "conn/" and the "wf/n" given to the poller. The same key names the entry in the
// connection watch and the saved set of places.
constexpr std::string_view kKey = "conn/wf/n";

// Pulls out what each item calls new, in the order of the items.
std::vector<std::string> news(const std::vector<Json>& items) {
  std::vector<std::string> out;
  for (const Json& item : items) out.push_back(item["new"].get<std::string>());
  return out;
}

TEST(NewPlace, RegistersItsAppUntilItIsDropped) {
  auto host = std::make_shared<TestHost>();
  engine::TriggerWatchers watchers;
  add_machine_watchers(watchers);
  const engine::StartTriggerState* start = watchers.find("local.connections.new");
  // Checks both the pointer from find() and the function it points to, since the calls below go
  // through both.
  ASSERT_TRUE(start && *start);
  store::Workflow workflow;
  workflow.id = "wf";
  store::Node node;
  node.id = "n";
  node.type_id = "local.connections.new";
  const Json settings{{"app", " ZOOM\u00a0"}, {"what", "either"}};
  // Making the state is enough to register the app, before any poll. The name is registered
  // trimmed and in lower case.
  auto state = (*start)(engine::TriggerStart{workflow, node, settings, "wf/n", std::nullopt, host});
  ASSERT_TRUE(state);
  EXPECT_EQ(host->connection_watch.app_for(kKey), "zoom");
  EXPECT_EQ(state->retry_at(), std::nullopt);
  // Set up again: the scheduler drops the old state before it makes the new one.
  state.reset();
  // Destroying the state removed its entry. Both states use the same key, so the order of dropping
  // the old one and making the new one matters.
  EXPECT_EQ(host->connection_watch.app_for(kKey), std::nullopt);
  state = (*start)(engine::TriggerStart{workflow, node, settings, "wf/n", std::nullopt, host});
  EXPECT_EQ(host->connection_watch.entries().size(), 1u);
  state.reset();
  EXPECT_TRUE(host->connection_watch.entries().empty());
  // Two set-ups and two drops: every registration is matched by one removal.
  EXPECT_EQ(host->calls("watch_connections"), 2);
  EXPECT_EQ(host->calls("unwatch_connections"), 2);
  // Without a host there is nothing to check.
  EXPECT_FALSE(
      (*start)(engine::TriggerStart{workflow, node, settings, "wf/n", std::nullopt, nullptr}));
}

TEST(NewPlace, LearnsForTwoMinutesThenReports) {
  ConnHost h;
  NewPlacePoller poller(Json{{"app", "Zoom"}}, "wf/n", h.host);
  *h.now = {conn("DE", 16509, "Amazon.com, Inc.")};
  // The first check starts the two minutes of learning; the places it finds are stored but not
  // reported.
  EXPECT_TRUE(poller.check(kTen)->empty());
  *h.now = {conn("US", 13335, "Cloudflare, Inc.")};
  // One millisecond before the learning ends. At 120'000 exactly, in the next check, reporting has
  // begun.
  EXPECT_TRUE(poller.check(kTen + 119'999)->empty());  // still learning: learned, not told
  *h.now = {conn("US", 13335, "Cloudflare"), conn("FR", 16276, "OVH SAS", "51.1.1.1")};
  auto items = poller.check(kTen + 120'000);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  // Only the second connection is told. The first has a different owner name than before, but its
  // number 13335 is known, and an owner with a number goes by that. "host" is written as null when
  // the connection has none.
  EXPECT_EQ((*items)[0], (Json{{"app", "Zoom"},
                               {"country", "FR"},
                               {"countryName", "FR land"},
                               {"owner", "OVH SAS"},
                               {"asn", 16276},
                               {"address", "51.1.1.1"},
                               {"host", nullptr},
                               {"new", "country and owner"},
                               {"at", kTen + 120'000}}));
  // Countries are stored with "c:" and owners with "o:" in one sorted set, written as a JSON list.
  // The places learned in silence are in it too.
  EXPECT_EQ(h.host->private_cursors().at(std::string(kKey)),
            R"(["c:DE","c:FR","c:US","o:13335","o:16276","o:16509"])");
  EXPECT_TRUE(h.host->cursors().empty());  // never kept in the clear
}

TEST(NewPlace, WhatToLookAt) {
  struct Case {
    Json what;
    std::vector<Json> later;
    std::vector<std::string> news;
  };
  // Each connection is judged against what is already known, including the ones before it in the
  // same check. With "either", the first one brings the new owner and the second, with that owner
  // now known, only the new country. A missing or unknown choice works like "either".
  const Case cases[] = {
      // A new owner in a known country, then a new country.
      {"country", {conn("DE", 13335, "Cloudflare"), conn("US", 13335, "Cloudflare")}, {"country"}},
      {"owner", {conn("DE", 13335, "Cloudflare"), conn("US", 13335, "Cloudflare")}, {"owner"}},
      {"either",
       {conn("DE", 13335, "Cloudflare"), conn("US", 13335, "Cloudflare")},
       {"owner", "country"}},
      {"", {conn("US", 7, "Seven")}, {"country and owner"}},
      {Json(), {conn("US", 7, "Seven")}, {"country and owner"}},
      {"Country", {conn("US", 7, "Seven")}, {"country and owner"}},  // only "country" exactly
      // Two connections to the same new country: the first tells it.
      {"country", {conn("US", 1, "A", "1.1.1.1"), conn("US", 2, "B", "2.2.2.2")}, {"country"}},
      // Without a country code nor an owner there is nothing to learn.
      {"either", {conn(std::nullopt, std::nullopt, std::nullopt), conn("", std::nullopt, "")}, {}},
  };
  for (const Case& c : cases) {
    ConnHost h;
    Json settings{{"app", "zoom"}};
    if (!c.what.is_null()) settings["what"] = c.what;
    NewPlacePoller poller(settings, "wf/n", h.host);
    *h.now = {conn("DE", 16509, "Amazon")};
    EXPECT_TRUE(poller.check(kTen)->empty());
    *h.now = c.later;
    // Three minutes after the first check, so the learning is over and new places are reported.
    auto items = poller.check(kTen + 3 * kMinute);
    ASSERT_TRUE(items);
    EXPECT_EQ(news(*items), c.news) << c.what;
  }
}

TEST(NewPlace, AtMostFiveItemsACheck) {
  ConnHost h;
  NewPlacePoller poller(Json{{"app", "zoom"}, {"what", "country"}}, "wf/n", h.host);
  *h.now = {};
  // Even an empty list counts as the first check and starts the learning period.
  EXPECT_TRUE(poller.check(kTen)->empty());
  std::vector<Json> seven;
  for (const char* code : {"AT", "BE", "CH", "DK", "ES", "FI", "GR"})
    seven.push_back(conn(code, std::nullopt, std::nullopt));
  *h.now = seven;
  auto items = poller.check(kTen + 5 * kMinute);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 5u);
  // Items follow the order of the connections, so the fifth country is the last one told.
  EXPECT_EQ((*items)[4]["country"], "ES");
  // The other two were learned all the same, and are never told.
  EXPECT_TRUE(poller.seen().contains("c:FI"));
  EXPECT_TRUE(poller.seen().contains("c:GR"));
  // The list still holds all seven, but the two that were cut off are known by now and don't come
  // up later.
  EXPECT_TRUE(poller.check(kTen + 6 * kMinute)->empty());
}

TEST(NewPlace, OwnersWithoutAnAsnGoByTheirName) {
  ConnHost h;
  NewPlacePoller poller(Json{{"app", "zoom"}, {"what", "owner"}}, "wf/n", h.host);
  *h.now = {conn("DE", std::nullopt, "ÉTÉ Networks GmbH")};
  EXPECT_TRUE(poller.check(kTen)->empty());
  // Without a number the owner's name becomes the key, in lower case, accented letters included.
  EXPECT_TRUE(poller.seen().contains("o:été networks gmbh"));
  // The same name in other letters is known; with an ASN it is a new owner.
  *h.now = {conn("US", std::nullopt, "été NETWORKS GMBH")};
  // The country is new as well, but only owners are looked at here.
  EXPECT_TRUE(poller.check(kTen + 3 * kMinute)->empty());
  *h.now = {conn("US", 3320, "ÉTÉ Networks GmbH")};
  auto items = poller.check(kTen + 4 * kMinute);
  ASSERT_TRUE(items);
  // The key is now "o:3320" instead of the name, so the same owner counts as new once its number
  // is known.
  EXPECT_EQ(news(*items), std::vector<std::string>{"owner"});
}

TEST(NewPlace, WhatWasSeenSurvivesARestart) {
  ConnHost h;
  {
    NewPlacePoller first(Json{{"app", "zoom"}}, "wf/n", h.host);
    *h.now = {conn("DE", 16509, "Amazon")};
    EXPECT_TRUE(first.check(kTen)->empty());
  }
  // The set is saved during the learning period already, so a restart in the first two minutes
  // loses nothing.
  EXPECT_EQ(h.host->private_cursors().at(std::string(kKey)), R"(["c:DE","o:16509"])");
  NewPlacePoller again(Json{{"app", "zoom"}}, "wf/n", h.host);
  *h.now = {conn("DE", 16509, "Amazon"), conn("US", 13335, "Cloudflare")};
  // Learning again for two minutes, from the first check after the restart.
  EXPECT_TRUE(again.check(kTen + 60 * kMinute)->empty());
  // Two places were read back from the host and two learned just now. The new country and owner
  // were not reported, because the learning period had begun again.
  EXPECT_EQ(again.seen().size(), 4u);
  *h.now = {conn("DE", 16509, "Amazon"), conn("JP", 13335, "Cloudflare")};
  auto items = again.check(kTen + 62 * kMinute);
  ASSERT_TRUE(items);
  // At 62 minutes the two minutes since the first check at 60 are over. The owner was learned
  // there, so only the country is new.
  EXPECT_EQ(news(*items), std::vector<std::string>{"country"});
}

TEST(NewPlace, AStoredValueThatIsNotAListOfTextsIsIgnored) {
  for (const char* stored : {"not json", R"(["c:DE", 5])", R"({"c:DE": true})", R"("c:DE")", ""}) {
    ConnHost h;
    h.host->save_private_cursor(std::string(kKey), std::string(stored));
    NewPlacePoller poller(Json{{"app", "zoom"}}, "wf/n", h.host);
    *h.now = {conn("DE", std::nullopt, std::nullopt)};
    EXPECT_TRUE(poller.check(kTen)->empty());
    EXPECT_EQ(poller.seen(), (std::set<std::string>{"c:DE"})) << stored;
    // The new text shows that the stored value was dropped whole. Had "c:DE" been taken from the
    // mixed list, the connection would have added nothing, and since the set is saved only on a
    // change, the old text would still be there.
    EXPECT_EQ(h.host->private_cursors().at(std::string(kKey)), R"(["c:DE"])") << stored;
  }
}

TEST(NewPlace, AFullSetLearnsNothingMore) {
  ConnHost h;
  Json stored = Json::array();
  // One place short of the limit, so that exactly one more fits.
  for (int i = 0; i < 1999; ++i) stored.push_back(fmt::format("o:{}", 100000 + i));
  h.host->save_private_cursor(std::string(kKey), core::to_json_text(stored));
  NewPlacePoller poller(Json{{"app", "zoom"}}, "wf/n", h.host);
  *h.now = {};
  EXPECT_TRUE(poller.check(kTen)->empty());
  EXPECT_EQ(poller.seen().size(), 1999u);
  // The country takes the last place; the owner is neither kept nor told.
  *h.now = {conn("DE", 7, "Seven")};
  auto items = poller.check(kTen + 3 * kMinute);
  ASSERT_TRUE(items);
  // The country is added before the owner, which finds the set full. What can't be kept is not
  // reported either; otherwise it would come up as new at every check.
  EXPECT_EQ(news(*items), std::vector<std::string>{"country"});
  EXPECT_EQ(poller.seen().size(), kMostSeenPlaces);
  EXPECT_FALSE(poller.seen().contains("o:7"));
  *h.now = {conn("US", 8, "Eight")};
  // With the set full, even a new country stays untold.
  EXPECT_TRUE(poller.check(kTen + 4 * kMinute)->empty());
  auto kept = core::parse_json(h.host->private_cursors().at(std::string(kKey)));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), kMostSeenPlaces);
}

TEST(NewPlace, SavesOnlyWhenTheSetChangesAndFailsWithTheHostsText) {
  ConnHost h;
  NewPlacePoller poller(Json{{"app", "zoom"}}, "wf/n", h.host);
  *h.now = {conn("DE", 1, "One")};
  EXPECT_TRUE(poller.check(kTen)->empty());
  // The same connections again: nothing new is learned, so the count of saves below stays at one.
  EXPECT_TRUE(poller.check(kTen + 10'000)->empty());
  EXPECT_EQ(h.host->calls("save_private_cursor"), 1);
  EXPECT_EQ(h.host->calls("read_private_cursor"), 1);  // read once, at the first check

  h.host->on_connections = [](const std::string& app) -> core::Result<std::vector<Json>> {
    EXPECT_EQ(app, "zoom");
    return core::fail(core::ErrorKind::Unavailable, "Connections aren't ready yet");
  };
  auto failed = poller.check(kTen + 3 * kMinute);
  // The host's error comes back as a failed result and not as an empty list, and the places
  // learned so far are kept.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Connections aren't ready yet");
  EXPECT_EQ(poller.seen(), (std::set<std::string>{"c:DE", "o:1"}));
}

TEST(NewPlace, TestShowsTheFirstConnectionWithItsAddressHidden) {
  Context c;
  // No connections source yet.
  EXPECT_EQ(failure_of(new_place_run(c.make(kTen), Json{{"app", "zoom"}}, nullptr)),
            "Connections aren't ready yet");
  std::string asked;
  std::vector<Json> list;
  // Captures by reference, so assigning to `list` below changes what the next run gets, and
  // `asked` keeps the name the host was given.
  c.host->on_connections = [&](const std::string& app) -> core::Result<std::vector<Json>> {
    asked = app;
    return list;
  };
  EXPECT_EQ(failure_of(new_place_run(c.make(kTen), Json{{"app", " Zoom\u00a0"}}, nullptr)),
            "Zoom isn't talking to anything on the internet right now.");
  EXPECT_EQ(asked, " Zoom\u00a0");  // the host trims and lower-cases it
  Json first = conn("DE", 16509, "Amazon");
  first["host"] = "ec2-52-29-10-4.eu-central-1.compute.amazonaws.com";
  list = {first, conn("US", 13335, "Cloudflare", "1.1.1.1")};
  // The list has two connections, and only the first makes the item.
  std::optional<Json> item = output_of(new_place_run(c.make(kTen), Json{{"app", "zoom"}}, nullptr));
  ASSERT_TRUE(item);
  // "new" is empty because a test run doesn't compare the connection with known places.
  EXPECT_EQ(*item, (Json{{"app", "Zoom"},
                         {"country", "DE"},
                         {"countryName", "DE land"},
                         {"owner", "Amazon"},
                         {"asn", 16509},
                         {"address", "52.29.10.4"},
                         {"host", "ec2-52-29-10-4.eu-central-1.compute.amazonaws.com"},
                         {"new", ""},
                         {"at", kTen}}));
  // The address and the host name stay in the item, and the run also puts both, in this order, on
  // the list of texts to hide.
  EXPECT_EQ(c.hidden, (std::vector<std::string>{
                          "52.29.10.4", "ec2-52-29-10-4.eu-central-1.compute.amazonaws.com"}));
}

// ---------------------------------------------------------------------------------------------
// The family's entries and watchers

TEST(MachineSteps, AttachesOnlyToTheEntriesGiven) {
  auto local = local_catalog();
  for (const auto& t : local) {
    // This trigger sits in the local catalog and not in the machine one, but its run function is
    // attached by the same family.
    if (t.type_id == "local.cpu.high") {
      EXPECT_TRUE(t.run_fn);
      EXPECT_FALSE(t.check_fn);
    }
  }
  auto machine = machine_catalog();
  for (const auto& t : machine) EXPECT_TRUE(t.run_fn) << t.type_id;

  std::vector<registry::NodeType> others(1);
  others[0].type_id = "local.file.read";
  attach_machine_steps(others);
  // Entries are chosen by their id, so one that belongs to another family is left without a run
  // function.
  EXPECT_FALSE(others[0].run_fn);
  std::vector<registry::NodeType> none;
  attach_machine_steps(none);
  EXPECT_TRUE(none.empty());

  engine::TriggerWatchers watchers;
  add_machine_watchers(watchers);
  for (const char* id :
       {"local.machine.use", "local.cpu.high", "local.app.opened", "local.connections.new"})
    EXPECT_TRUE(watchers.find(id)) << id;
}

TEST(MachineSteps, TheSchedulersStatesCheckThroughTheirPollers) {
  auto host = std::make_shared<TestHost>();
  engine::TriggerWatchers watchers;
  add_machine_watchers(watchers);
  store::Workflow workflow;
  workflow.id = "wf";
  store::Node node;
  node.id = "n";
  // One settings object serves all three triggers; each reads the keys it knows and ignores the
  // others.
  const Json settings{{"metric", "cpu"}, {"amount", 10},  {"minutes", 1},
                      {"percent", 10},   {"app", "zoom"}, {"when", "both"}};
  const App zoom{"Zoom", 50, 0, {1}};
  struct Case {
    const char* id;
    std::vector<App> first;
  };
  // The first sample differs by trigger. The two use triggers must already be past their line to
  // begin a stretch, while the app trigger must see the app absent first, or the second sample
  // would bring no "opened".
  const Case cases[] = {
      {"local.machine.use", {zoom}}, {"local.cpu.high", {zoom}}, {"local.app.opened", {}}};
  for (const auto& [id, first] : cases) {
    auto state = (*watchers.find(id))(
        engine::TriggerStart{workflow, node, settings, "wf/n", std::nullopt, host});
    ASSERT_TRUE(state) << id;
    show(*host, snapshot_json(kTen, first, 50));
    EXPECT_TRUE(state->poll(kTen)->empty()) << id;
    // One minute later is exactly the window in the settings, and the app's 50 % is above the 10
    // asked for.
    show(*host, snapshot_json(kTen + kMinute, {zoom}, 50));
    auto items = state->poll(kTen + kMinute);
    ASSERT_TRUE(items) << id;
    EXPECT_EQ(items->size(), 1u) << id;
    EXPECT_EQ(state->retry_at(), std::nullopt);
  }
}

}  // namespace
}  // namespace talvick::pipelines::nodes::local
