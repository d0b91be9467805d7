// The computer view's commands and "stats_tick" as window "main" gets them, from the real
// sampler over the real /proc, and the pipelines' machine data fed by it.
#include "app/computer_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/background.h"
#include "app/computer_setup.h"
#include "core/files.h"
#include "monitor/history.h"
#include "monitor/sampler.h"
#include "pipelines/service/testing.h"
#include "tests/support/monitor_peer.h"
#include "tests/support/pipelines_commands.h"

namespace talvick::app {
namespace {

using core::Json;
using test::eventually;
using test::PipelinesCommands;

// Stops a sampler and waits for its thread, which holds the fixture's app and states: on a loaded
// machine a tick can take seconds, and returning before the thread is done would free what it uses.
void stop_sampler(monitor::Sampler& sampler) {
  sampler.stop = true;
  for (int i = 0; i < 120 && !sampler.finished.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (!sampler.finished.load()) {
    ADD_FAILURE() << "the sampler thread didn't end within a minute";
    std::abort();
  }
}

// The commands fixture with history, the signature checker and a sampler started as the setup
// starts them (no Background: every tick is live).
struct Computer {
  Computer() : env{c.states, c.runtime, {}} {
    env.data_folder = c.dir() / "appdata";
    auto signatures = start_history_and_signatures(env);
    connect_pipelines_to_sampler(env);
    auto started = start_sampler_step(c.app(), env, signatures);
    EXPECT_TRUE(started);
    if (started) sampler = *started;
  }
  ~Computer() {
    if (sampler) stop_sampler(*sampler);
  }
  std::vector<Json> ticks() {
    std::vector<Json> out;
    for (const auto& e : c.app().emitted())
      if (e.event == "stats_tick") out.push_back(e.payload);
    return out;
  }
  PipelinesCommands c;
  SetupEnv env;
  std::shared_ptr<monitor::Sampler> sampler;
};

const Json* app_of_pid(const Json& snapshot, std::uint32_t pid) {
  for (const auto& [id, list] : snapshot["details"].items())
    for (const auto& p : list)
      if (p["pid"] == pid) return &p;
  return nullptr;
}

TEST(ComputerCommands, TheLatestSnapshotDetailsAndStatsTickAsMain) {
  Computer m;
  const std::filesystem::path folder =
      std::filesystem::path(TALVICK_BINARY_DIR) / "monitor-test" / core::random_hex(6);
  test::MonitorPeer spinner(folder, "spinner", {"spin"});
  ASSERT_TRUE(spinner.ready());

  ASSERT_TRUE(eventually([&] { return !m.c.ok("latest_snapshot").is_null(); }));
  Json latest = m.c.ok("latest_snapshot");
  EXPECT_GE(latest["processCount"].get<std::uint64_t>(), 1u);
  // No network helper runs here: the connections come from the TCP table alone.
  EXPECT_EQ(latest["network"]["perApp"]["state"], "helperRequired");
  EXPECT_EQ(latest["network"]["perApp"]["reason"],
            "Per-app network on Linux needs the Talvick helper service");

  // The test's children are the program's own app.
  Json details = m.c.ok("set_detail_apps", {{"appIds", {"talvick", "talvick", "nobody"}}});
  ASSERT_TRUE(details.contains("talvick")) << details.dump();
  EXPECT_FALSE(details.contains("nobody"));
  // The next live tick carries them; the spinner's CPU shows after two ticks.
  ASSERT_TRUE(eventually([&] {
    auto t = m.ticks();
    if (t.empty()) return false;
    const Json* p = app_of_pid(t.back(), spinner.pid());
    const double one_core = 100.0 / t.back()["cpu"]["logicalCores"].get<double>();
    return p && (*p)["cpuPercent"].get<double>() > one_core * 0.6;
  }));
  // The shown app's connections: TCP only, and loopback remotes are never listed.
  ASSERT_TRUE(eventually([&] {
    auto t = m.ticks();
    return !t.empty() && t.back().contains("connections") &&
           t.back()["connections"].contains("talvick");
  }));
  const Json own = m.ticks().back()["connections"]["talvick"];
  EXPECT_EQ(own["state"], "ok");
  EXPECT_EQ(own["tcpOnly"], true);
  for (const auto& r : own["remotes"]) EXPECT_NE(r["ip"], "127.0.0.1");
  EXPECT_EQ(m.c.ok("set_detail_apps", {{"appIds", Json::array()}}), Json::object());
  EXPECT_FALSE(m.c.refused("set_detail_apps", {{"appIds", "talvick"}}).empty());

  // The pipelines see the programs and their pids.
  auto engine_view = pipelines::service::await_fresh_snapshot(*m.c.p().host, core::system_clock());
  ASSERT_TRUE(engine_view);
  bool seen = false;
  for (const auto& a : (*engine_view)["apps"])
    for (const auto& p : a["processes"]) seen = seen || p["pid"] == spinner.pid();
  EXPECT_TRUE(seen);
}

TEST(ComputerCommands, HistoryCommandsThroughTheDispatcher) {
  Computer m;
  Json info = m.c.ok("history_info");
  EXPECT_EQ(info["available"], true);
  EXPECT_TRUE(info["error"].is_null());
  EXPECT_EQ(info["path"], (m.c.dir() / "appdata" / "history.sqlite3").string());
  EXPECT_EQ(info["retentionDays"], 7);
  EXPECT_EQ(info["rowIntervalMs"], 10000);
  Json timeline = m.c.ok("history_timeline", {{"fromMs", 0}, {"toMs", 1000}, {"points", 10}});
  EXPECT_EQ(timeline, Json::parse(R"({"points":[],"background":[]})"));
  EXPECT_TRUE(m.c.ok("history_at", {{"tsMs", 5}}).is_null());
  EXPECT_EQ(m.c.ok("set_history_retention", {{"days", 0}})["retentionDays"], 1);
  EXPECT_FALSE(m.c.refused("history_timeline", {{"fromMs", 0}, {"toMs", 1000}}).empty());
  EXPECT_FALSE(m.c.refused("history_at", {{"tsMs", -1}}).empty());
}

TEST(ComputerCommands, ANewerHistoryFileStaysAndLiveDataStillShows) {
  PipelinesCommands c;
  const auto folder = c.dir() / "appdata";
  std::filesystem::create_directories(folder);
  {
    auto db = core::Database::open(folder / monitor::kHistoryFileName);
    ASSERT_TRUE(db->exec("CREATE TABLE samples (ts INTEGER); PRAGMA user_version = 2;"));
  }
  auto before = core::read_file(folder / monitor::kHistoryFileName);
  SetupEnv env{c.states, c.runtime, {}};
  env.data_folder = folder;
  auto signatures = start_history_and_signatures(env);
  auto sampler = start_sampler_step(c.app(), env, signatures);
  ASSERT_TRUE(sampler);
  Json info = c.ok("history_info");
  EXPECT_EQ(info["available"], false);
  EXPECT_EQ(info["error"],
            "can't open database: history database is from a newer Talvick (schema 2)");
  EXPECT_TRUE(eventually([&] { return !c.ok("latest_snapshot").is_null(); }));
  EXPECT_EQ(core::read_file(folder / monitor::kHistoryFileName).value_or(""), before.value_or("x"));
  stop_sampler(**sampler);
}

}  // namespace
}  // namespace talvick::app

namespace talvick::app {
namespace {

// Machine triggers on the real sampler and scheduler, with watching paused and the window hidden:
// every read of the triggers keeps the paused sampler at its 5-s pace.
TEST(ComputerTriggers, AppOpenedOrQuitAndHighCpuOnASpinnerWhilePausedAndHidden) {
  test::PipelinesCommands c;
  auto background = std::make_shared<Background>(std::nullopt);
  background->settings()->pauseThisComputer = true;
  background->window_shown = false;
  c.states.manage(background);
  SetupEnv env{c.states, c.runtime, {}};
  env.data_folder = c.dir() / "appdata";
  auto signatures = start_history_and_signatures(env);
  connect_pipelines_to_sampler(env);
  auto sampler = start_sampler_step(c.app(), env, signatures);
  ASSERT_TRUE(sampler);

  const std::filesystem::path folder =
      std::filesystem::path(TALVICK_BINARY_DIR) / "monitor-test" / core::random_hex(6);
  const std::string name = "spinner-" + core::random_hex(4);
  const auto save = [&](const std::string& title, const Json& trigger) {
    Json w = c.ok("pipelines_create", {{"name", title}});
    w["nodes"] = Json::array(
        {{{"id", "t"}, {"typeId", trigger["typeId"]}, {"kind", "trigger"},
          {"position", {{"x", 0}, {"y", 0}}}, {"config", trigger["config"]}},
         {{"id", "n"}, {"typeId", "local.notify.desktop"}, {"kind", "action"},
          {"position", {{"x", 300}, {"y", 0}}}, {"config", {{"title", title}, {"body", "seen"}}}}});
    w["edges"] = Json::array({{{"id", "e"}, {"fromNode", "t"}, {"fromPort", "out"},
                               {"toNode", "n"}, {"toPort", "in"}}});
    for (auto key : {"problems", "missingAccess", "nodeAccounts"}) w.erase(key);
    Json saved = c.ok("pipelines_save", {{"workflow", w}});
    const std::string id = saved["id"];
    // Accepts what the review shows, as its "Switch on" does.
    Json reviewed = Json::array();
    for (const auto& line : c.ok("pipelines_permissions", {{"id", id}}))
      for (const auto& key : line["keys"]) reviewed.push_back(key);
    auto on = c.call("pipelines_set_enabled",
                     {{"id", id}, {"enabled", true}, {"accept", true}, {"reviewed", reviewed}});
    EXPECT_TRUE(on.ok) << on.error;
    return id;
  };
  const std::string opened = save("Spinner comes and goes",
      {{"typeId", "local.app.opened"}, {"config", {{"app", name}, {"when", "both"}}}});
  const std::string busy = save("Spinner busy",
      {{"typeId", "local.cpu.high"}, {"config", {{"app", name}, {"percent", 5}, {"minutes", 1}}}});
  const auto events = [&] {
    std::vector<std::string> out;
    Json runs = c.ok("pipelines_runs", {{"workflowId", opened}});
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
      const std::string text = c.ok("pipelines_run", {{"id", (*it)["id"]}}).dump();
      if (text.find("\"event\":\"opened\"") != std::string::npos) out.push_back("opened");
      if (text.find("\"event\":\"quit\"") != std::string::npos) out.push_back("quit");
    }
    return out;
  };
  const auto wait_for = [](auto done) {
    for (int i = 0; i < 1200; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
  };
  // The first check that has a sample learns that nothing of that name runs: wait for the
  // sampler's first snapshot (slow on a loaded machine), then for the triggers to read one.
  ASSERT_TRUE(wait_for([&] { return !c.ok("latest_snapshot").is_null(); }));
  std::this_thread::sleep_for(std::chrono::seconds(7));

  auto spinner = std::make_unique<test::MonitorPeer>(folder, name, std::vector<std::string>{"spin"}, true, true);
  ASSERT_TRUE(spinner->ready());
  EXPECT_TRUE(wait_for([&] { return events() == std::vector<std::string>{"opened"}; }));


  // A restart between two checks: the pids differ, so it quit and opened again.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  spinner.reset();
  spinner = std::make_unique<test::MonitorPeer>(folder, name, std::vector<std::string>{"spin"}, true, true);
  ASSERT_TRUE(spinner->ready());
  // The quit and the new start are seen by one check, so their two runs may start in the same
  // millisecond, and runs of one start time are listed in no set order: compare them as a pair.
  const auto restart_seen = [&](std::vector<std::string> got) {
    if (got.size() >= 3) std::sort(got.begin() + 1, got.begin() + 3);
    return got;
  };
  EXPECT_TRUE(wait_for([&] { return events().size() >= 3; })) << testing::PrintToString(events());
  EXPECT_EQ(restart_seen(events()), (std::vector<std::string>{"opened", "opened", "quit"}));
  spinner.reset();
  EXPECT_TRUE(wait_for([&] { return events().size() >= 4; }));
  EXPECT_EQ(restart_seen(events()), (std::vector<std::string>{"opened", "opened", "quit", "quit"}));
  // Three spinners of one name keep the app over 5 % of this machine for the minute High CPU
  // asks for.
  std::vector<std::unique_ptr<test::MonitorPeer>> busy_ones;
  for (int i = 0; i < 3; ++i)
    busy_ones.push_back(std::make_unique<test::MonitorPeer>(folder / std::to_string(i), name,
                                                            std::vector<std::string>{"spin"}, true, true));
  EXPECT_TRUE(wait_for([&] { return !c.ok("pipelines_runs", {{"workflowId", busy}}).empty(); }))
      << "High CPU didn't fire";
  busy_ones.clear();
  // Paused: the window got no ticks.
  for (const auto& e : c.app().emitted()) EXPECT_NE(e.event, "stats_tick");

  (*sampler)->stop = true;
  background->sampler_wake.wake(0);
  stop_sampler(**sampler);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

}  // namespace
}  // namespace talvick::app
