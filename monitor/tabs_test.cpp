/*
 * Checks the matching of reported tabs to apps twice: directly on hand-made records and process
 * lists, and through a Sampler that reads a fake process tree. The direct test covers the choice
 * of app, the translation of client ids to pids and the poisoned lock. The sampler test follows
 * one tab from the shared BrowserTabs state into the snapshot's JSON, which takes two ticks
 * because the app's id is known only after the first.
 */
#include "monitor/tabs.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/time.h"
#include "monitor/sampler.h"
#include "platform/fake/proc_tree.h"
#include "tests/support/temp_dir.h"

namespace talvick::monitor {
namespace {

// `refs` are renderer client ids, although the field they go into is called pids; matching turns
// them into process ids.
browser::ReportedTab reported(std::int64_t id, std::string title, std::vector<std::uint32_t> refs) {
  browser::ReportedTab t;
  t.id = id;
  t.window_id = 1;
  t.title = std::move(title);
  t.site = "example.org";
  t.pids = std::move(refs);
  return t;
}

// Leaving `client` out makes a process that is not a renderer, so it can be matched by its own pid
// only.
ProcessInfo proc(std::uint32_t pid, std::optional<std::uint32_t> parent,
                 std::optional<std::uint32_t> client = std::nullopt) {
  ProcessInfo p;
  p.pid = pid;
  p.parent_pid = parent;
  p.renderer_client_id = client;
  return p;
}

AppUsage app(std::string id, std::vector<ProcessInfo> processes) {
  AppUsage a;
  a.id = a.name = std::move(id);
  a.processes = std::move(processes);
  return a;
}

TEST(BrowserTabs, MatchedToTheHostingDetailApp) {
  // "launcher" holds pid 100 itself; "chrome" holds its renderers, whose parent is 100: the
  // renderers' app wins. Pid 300 is only found as a process.
  const std::vector<AppUsage> apps = {
      app("launcher", {proc(100, 1)}),
      app("chrome", {proc(101, 100, 7), proc(102, 100, 8)}),
      app("editor", {proc(300, 1)}),
  };
  const std::vector<browser::BrowserRecord> records = {
      {100, {reported(1, "a", {7, 8, 7}), reported(2, "b", {99, 98, 7})}},
      {555, {reported(3, "nobody's", {7})}},  // no running app: dropped
      {300, {reported(4, "c", {1})}},         // found by pid, but not a detail app
      {100, {reported(5, "d", {8})}},         // a second record on the same app comes after
  };
  auto got = match_tabs_to_apps(records, apps, {"chrome", "launcher"});
  // "launcher" is a detail app too, yet gets no entry, since pid 100 resolved to "chrome".
  ASSERT_EQ(got.size(), 1u);
  const auto& list = got["chrome"];
  ASSERT_EQ(list.size(), 3u);
  // Client ids 7, 8, 7 map to 101, 102, 101, and the repeat is dropped without counting as
  // unmatched.
  EXPECT_EQ(list[0].pids, (std::vector<std::uint32_t>{101, 102}));
  EXPECT_EQ(list[0].unmatched, 0u);
  // 99 and 98 belong to no renderer and are counted; 7 still gives pid 101.
  EXPECT_EQ(list[1].pids, (std::vector<std::uint32_t>{101}));
  EXPECT_EQ(list[1].unmatched, 2u);
  EXPECT_EQ(list[2].id, 5);
  EXPECT_TRUE(match_tabs_to_apps(records, {}, {"chrome"}).empty());
  EXPECT_TRUE(match_tabs_to_apps({}, apps, {"chrome"}).empty());

  browser::BrowserTabs state;
  state.put(1, "1.0", records[0].browser_pid);
  state.store(1, "Chromium", records[0].tabs);
  EXPECT_EQ(copy_reported_tabs(state).size(), 1u);
  // With the lock poisoned the copy comes back empty, though a record was stored just before.
  state.poison();
  EXPECT_TRUE(copy_reported_tabs(state).empty());
}

// A recorded machine with a browser and two renderers: the live tick puts its tabs under the
// browser's app in the snapshot's JSON; a hidden tick has none.
TEST(BrowserTabs, ReachTheSnapshotOfALiveTick) {
  test::TempDir dir;
  // The tree writes under the same directory that the ProcReader below reads, so the sampler sees
  // these processes and not the real machine's.
  platform::fake::ProcTree tree(dir.path());
  tree.cpu(0, 0, 0, 1);
  tree.meminfo(1000, 500, 0, 0);
  tree.interfaces({{"eth0", 0, 0, true}});
  const std::string exe = "/usr/lib/chromium/chromium";
  tree.put({.pid = 100, .comm = "chromium", .uid = 0, .exe = exe, .args = {exe}});
  tree.put({.pid = 101, .ppid = 100, .comm = "chromium", .uid = 0, .exe = exe,
            .args = {exe, "--type=renderer", "--renderer-client-id=7"}});
  tree.put({.pid = 102, .ppid = 100, .comm = "chromium", .uid = 0, .exe = exe,
            .args = {exe, "--type=renderer", "--renderer-client-id=8"}});
  core::ManualClock clock;
  SamplerInputs in;
  in.clock = &clock;
  in.latest = std::make_shared<LatestSnapshot>();
  in.detail = std::make_shared<DetailApps>();
  in.tabs = std::make_shared<browser::BrowserTabs>();
  in.tabs->put(1, "1.0", 100);
  // Reference 8 is the renderer with pid 102; 42 matches none, hence the single unmatched
  // reference expected below.
  in.tabs->store(1, "Chromium", {reported(11, "News", {8, 42})});
  Sampler sampler(in, Collector(CollectorParts{platform::ProcReader(dir.path()), 99999, 0, {}, &clock}));
  sampler.tick({1000, true, true, true, true});
  auto first = in.latest->copy();
  ASSERT_EQ(first->apps.size(), 1u);
  // The id is taken from the first tick's result instead of being spelled out, so the test doesn't
  // depend on how ids are formed.
  const std::string id = first->apps[0].id;
  EXPECT_TRUE(first->tabs.empty());  // not a detail app yet
  (*in.detail->ids.lock())->insert(id);
  // The id now stands in the detail set shared with the sampler, so the next tick can attach the
  // tabs.
  clock.advance(1000);
  sampler.tick({1000, true, true, true, true});
  auto json = core::parse_json(write_snapshot_json(*in.latest->copy()));
  ASSERT_TRUE(json);
  const auto& tabs = (*json)["tabs"][id];
  ASSERT_EQ(tabs.size(), 1u);
  EXPECT_EQ(tabs[0]["title"], "News");
  EXPECT_EQ(tabs[0]["pids"], core::Json::array({102}));
  EXPECT_EQ(tabs[0]["unmatched"], 1);
  EXPECT_EQ(tabs[0]["sleeping"], false);
  clock.advance(1000);
  // The id is still in the detail set and the tab still stored; only the tick's flags differ, so
  // they are what empties the map.
  sampler.tick({1000, true, false, true, false});
  EXPECT_TRUE(in.latest->copy()->tabs.empty());
}

}  // namespace
}  // namespace talvick::monitor
