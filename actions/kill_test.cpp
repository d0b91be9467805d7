/*
 * Tests kill plans at two levels. Most tests build plans or facts from a made-up process table and
 * app list, so pids, depths and messages are fixed; the expiry test moves a manual clock. The last
 * test starts a real process tree that ignores SIGTERM, then prepares and runs a plan on it. The
 * helpers at the top give the live table and the shown apps separately, because the differences
 * between the two are what several tests check.
 */
#include "actions/kill.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "actions/log.h"
#include "core/random.h"
#include "tests/support/temp_dir.h"

namespace talvick::actions {
namespace {

namespace fs = std::filesystem;

// start_ticks is set to the pid, which gives each row its own start value. Without an exe the path
// is made from the name, under /opt/app.
ProcessRow row(std::uint32_t pid, std::string name, std::optional<std::uint32_t> parent,
               std::optional<std::string> exe = std::nullopt) {
  ProcessRow r;
  r.pid = pid;
  r.name = std::move(name);
  r.parent = parent;
  r.exe = exe ? exe : std::optional<std::string>("/opt/app/" + r.name);
  r.start_ticks = pid;
  return r;
}

// A process as the app list shows it; responsible is the pid it is charged to, which need not be
// its parent.
monitor::ProcessInfo shown(std::uint32_t pid, std::string name, std::optional<std::uint32_t> responsible = std::nullopt) {
  monitor::ProcessInfo p;
  p.pid = pid;
  p.name = std::move(name);
  p.responsible_pid = responsible;
  p.exe = "/opt/app/" + p.name;
  return p;
}

monitor::AppUsage app(std::string id, std::vector<monitor::ProcessInfo> ps) {
  monitor::AppUsage a;
  a.id = a.name = std::move(id);
  a.processes = std::move(ps);
  a.process_count = a.processes.size();
  return a;
}

// 500 (Talvick's shell) → 600 (Talvick); 100 (editor) → 101, 102 → 103; 200 (critical) → 201.
ProcessTable table() {
  ProcessTable t;
  for (auto r : {row(1, "init", std::nullopt), row(500, "bash", 1), row(600, "talvick", 500), row(100, "editor", 1),
                 row(101, "helper", 100), row(102, "helper", 100), row(103, "grand", 102),
                 row(200, "systemd", 100, "/usr/lib/systemd/systemd"), row(201, "hidden", 200),
                 row(300, "sys", 1, "/usr/libexec/sys")})
    t[r.pid] = r;
  // 104 is a child of the editor under another account, so a plan reaches it but must skip it.
  t[104] = row(104, "theirs", 100);
  t[104].other_account = true;
  return t;
}

// Differs from table() on purpose: 103 descends from the editor but is shown under "other", and
// the agents 700 to 709 and 800 are charged to the editor without being in the live table.
std::vector<monitor::AppUsage> apps() {
  monitor::AppUsage self = app("talvick", {shown(600, "talvick")});
  self.is_self = true;
  std::vector<monitor::ProcessInfo> editor = {shown(100, "editor"), shown(101, "helper"), shown(102, "helper"),
                                              shown(200, "systemd")};
  // shown() would give /opt/app/systemd; the path is set to agree with the live table's row.
  editor[3].exe = "/usr/lib/systemd/systemd";
  for (std::uint32_t i = 0; i < 10; ++i) editor.push_back(shown(700 + i, "agent", 101));
  editor.push_back(shown(800, "lonely", 100));
  return {self, app("editor", editor), app("other", {shown(103, "grand")}), app("shell", {shown(500, "bash")}),
          app("sys", {shown(300, "sys")})};
}

// 600 stands for the running program's own pid. On failure the test is marked failed and goes on
// with an empty plan, rather than reading a result that isn't there.
KillPlan plan_for(KillSubject subject) {
  auto plan = build_kill_plan(apps(), subject, table(), "/home/ann", "k1", 600, 0);
  EXPECT_TRUE(plan) << (plan ? "" : plan.error().message);
  return plan ? *plan : KillPlan{};
}

TEST(KillPlan, RefusalsAndSkips) {
  struct Case {
    KillSubject subject;
    std::optional<std::string> refused;
  };
  // An empty pid list means the whole app, and the refusal for a single chosen process carries
  // that process's name. The editor is refused as a whole because systemd is among its shown
  // processes, yet allowed when only 100, 101 and 102 are chosen.
  const Case cases[] = {
      {{"talvick", "Talvick", {}}, "That's Talvick itself."},
      {{"talvick", "talvick", {600}}, "talvick: That's Talvick itself."},
      {{"shell", "bash", {500}}, "bash: Talvick runs inside it."},
      {{"sys", "Sys", {300}}, "Sys is part of the system. It's started again when it's needed, so Talvick doesn't end it."},
      {{"editor", "Editor", {}},
       "editor is a system-critical process. Ending it can freeze the computer, log you out or "
       "restart it, so Talvick never ends it."},
      {{"editor", "Editor", {100, 101, 102}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_for(c.subject).refused, c.refused) << c.subject.label;
  EXPECT_EQ(build_kill_plan(apps(), {"gone", "Gone", {}}, table(), {}, "k", 600, 0).error().message,
            "It isn't running any more.");
  // The app exists here but pid 999 does not, and the answer is the same as for an app that is
  // gone.
  EXPECT_EQ(build_kill_plan(apps(), {"editor", "E", {999}}, table(), {}, "k", 600, 0).error().message,
            "It isn't running any more.");
}

TEST(KillPlan, BreadthFirstTreeWithOtherAppsAndLeftBehind) {
  // 101 is chosen with its parent 100: it is reached through 100, one level deeper.
  KillPlan plan = plan_for({"editor", "Editor", {100, 101, 102}});
  std::vector<std::pair<std::uint32_t, std::uint32_t>> order;
  for (const auto& p : plan.processes) order.emplace_back(p.pid, p.depth);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
      {100, 0}, {101, 1}, {102, 1}, {104, 1}, {200, 1}, {103, 2}};
  EXPECT_EQ(order, expected);  // 201 under the skipped systemd is never visited
  EXPECT_EQ(plan.processes[3].skipped, "Another account on this computer runs it.");
  EXPECT_EQ(plan.processes[4].skipped, "System-critical: ending it can freeze or restart the computer.");
  EXPECT_EQ(plan.processes[5].other_app, "other");
  EXPECT_FALSE(plan.processes[1].other_app);
  // Six processes are listed and two of them, 104 and 200, are skipped, so four are to end.
  EXPECT_EQ(plan.to_end, 4u);
  // The ten agents share a name and fold into one entry with a count; a single process carries no
  // count.
  EXPECT_EQ(plan.left_behind, (std::vector<std::string>{"agent \u00d710", "lonely"}));
  const std::string json = kill_plan_json(plan).dump();
  EXPECT_TRUE(json.starts_with("{\"id\":\"k1\",\"title\":\"Editor\",\"processes\":[{\"pid\":100,\"name\":\"editor\",\"depth\":0,\"otherApp\":null,\"skipped\":null}"));
  EXPECT_TRUE(json.ends_with("\"toEnd\":4,\"refused\":null,\"leftBehind\":[\"agent \u00d710\",\"lonely\"],\"launchd\":[],\"fixes\":[]}"));

  const auto& f = plan.facts;
  EXPECT_EQ(f["kill"], "Editor");
  EXPECT_EQ(f["startedBy"], core::Json::array({"init"}));
  // Groups with more processes come first: two helpers, then the single editor and grand.
  EXPECT_EQ(f["endsProcesses"][0]["name"], "helper");
  EXPECT_EQ(f["endsProcesses"][0]["count"], 2);
  EXPECT_EQ(f["endsProcesses"][1]["name"], "editor");
  EXPECT_EQ(f["endsProcesses"][2]["shownUnderOtherApp"], "other");
  EXPECT_EQ(f["keptRunning"].size(), 1u);  // not the other account's
  EXPECT_EQ(f["keptRunning"][0]["name"], "systemd");
  // Neither the app being ended nor Talvick itself is listed among the others.
  EXPECT_EQ(f["otherRunningApps"], (core::Json{"other", "shell", "sys"}));
}

TEST(KillFacts, GroupsCutsAndShortens) {
  ProcessTable live;
  std::vector<KillPlanProcess> ps;
  std::uint32_t pid = 10;
  // pid is captured by reference and keeps counting between calls: "many" gets 10 to 39, "few" 40
  // to 42 and the single ones 43 to 62.
  auto add = [&](std::string name, int n, std::string exe) {
    for (int i = 0; i < n; ++i, ++pid) {
      live[pid] = row(pid, name, 1, exe);
      ps.push_back({pid, name, 0, std::nullopt, std::nullopt, pid});
    }
  };
  add("many", 30, "/home/ann/bin/many");
  add("few", 3, "/Home/ann/few");
  for (int i = 0; i < 20; ++i) add(fmt::format("n{:02}", i), 1, "/opt/x");
  live[1] = row(1, "init", std::nullopt);
  auto f = build_kill_facts("X", ps, live, {}, std::vector<std::string>(40, "app"), "/home/ann");
  // There are 22 groups: many, few and n00 to n19. The cut at 20 leaves room for 18 single ones,
  // so the last is n17.
  ASSERT_EQ(f["endsProcesses"].size(), 20u);
  EXPECT_EQ(f["endsProcesses"][0]["count"], 30);
  EXPECT_EQ(f["endsProcesses"][0]["program"], "~/bin/many");
  // The home folder is matched with its case, so /Home/ann is not shortened to ~.
  EXPECT_EQ(f["endsProcesses"][1]["program"], "/Home/ann/few");
  EXPECT_EQ(f["endsProcesses"][19]["name"], "n17");  // n18 and n19 were cut
  // 40 names go in and 25 are kept.
  EXPECT_EQ(f["otherRunningApps"].size(), 25u);
  EXPECT_EQ(f["startedBy"], core::Json::array({"init"}));
  // The list of charged processes is written even when it is empty, and sorted keys put it first.
  EXPECT_EQ(f.dump().substr(0, 28), "{\"chargedToItButNotEnded\":[]");
}

TEST(KillPlan, PlansExpireAfterThirtyMinutes) {
  core::ManualClock clock;
  Actions actions(clock);
  {
    auto lock = lock_kill_plans(actions);
    KillPlan p;
    p.id = "k-old";
    p.created_ms = clock.monotonic_ms();
    actions.kill_plans().plans[p.id] = p;
  }
  // One second short of the 1,800,000 ms life, so the plan is still there. The next second makes
  // the age exactly 30 minutes, which already drops it.
  clock.advance(1'799'000);
  {
    auto held = lock_kill_plans(actions);
    EXPECT_EQ(actions.kill_plans().plans.size(), 1u);
  }
  clock.advance(1'000);
  {
    // Each lock has its own block, as the table's std::mutex must not be locked twice by one
    // thread.
    auto held = lock_kill_plans(actions);
    EXPECT_EQ(actions.kill_plans().plans.size(), 0u);
  }
  ActionContext ctx{actions};
  // An expired plan gives the same answer as an id that was never known.
  EXPECT_EQ(kill_run(ctx, "k-old", {}).error().message, "This is out of date. Close it and try again.");
}

// A parent with two children, all three ignoring SIGTERM, under names of their own.
TEST(KillRun, EndsATreeThatIgnoresTheRequestByForce) {
  test::TempDir dir;
  // The random suffix keeps the search below from matching other processes on the machine, such as
  // those of a parallel run.
  const fs::path shell = dir.path() / ("talvick-test-parent-" + core::random_hex(4));
  const fs::path sleeper = dir.path() / ("talvick-test-child-" + core::random_hex(4));
  fs::copy_file("/bin/dash", shell);
  fs::copy_file("/bin/sleep", sleeper);
  // An ignored signal stays ignored across fork and exec, so the trap covers both sleepers too.
  // The final wait keeps the shell alive as their parent.
  const std::string script = "trap '' TERM; " + sleeper.string() + " 300 & " + sleeper.string() + " 300 & wait";
  const pid_t parent = ::fork();
  // If exec fails the child must leave through _exit, or it would carry on running the tests as a
  // second copy.
  if (parent == 0) {
    ::execl(shell.c_str(), shell.c_str(), "-c", script.c_str(), nullptr);
    ::_exit(127);
  }
  std::vector<std::uint32_t> kids;
  // Up to 400 rounds with a 5 ms sleep in each, so about two seconds at least before giving up.
  // kids is cleared each round so that no child is counted twice.
  for (int i = 0; i < 400 && kids.size() < 2; ++i) {
    ::usleep(5000);
    kids.clear();
    // The name is compared as well as the parent, because a forked child still looks like the
    // shell until its exec is done.
    for (const auto& [pid, r] : snapshot_processes())
      if (r.parent == static_cast<std::uint32_t>(parent) && r.name == sleeper.filename().string()) kids.push_back(pid);
  }
  ASSERT_EQ(kids.size(), 2u);
  // The process table is unordered, while the plan lists siblings by rising pid; sorting lets the
  // two be compared.
  std::sort(kids.begin(), kids.end());

  core::ManualClock clock;
  Actions actions(clock);
  // Short waits, in milliseconds, keep the run brief although every process has to be forced.
  actions.timings.kill_close_wait_ms = 300;
  actions.timings.kill_forced_wait_ms = 1500;
  actions.timings.kill_pause_ms = 0;
  actions.timings.kill_settle_ms = 100;
  actions.timings.poll_ms = 20;
  // Only the parent is in the app list. The two children enter the plan through the live table,
  // which is why toEnd is 3.
  monitor::AppUsage a = app("stuck", {shown(static_cast<std::uint32_t>(parent), shell.filename().string())});
  std::vector<monitor::AppUsage> list{a};
  ActionContext ctx{actions, nullptr, [&]() -> std::optional<std::vector<monitor::AppUsage>> { return list; }};
  auto prepared = kill_prepare(ctx, {"stuck", "Stuck", {}});
  ASSERT_TRUE(prepared) << prepared.error().message;
  ASSERT_EQ((*prepared)["toEnd"], 3);
  EXPECT_EQ((*prepared)["processes"][1]["pid"], kids[0]);
  EXPECT_EQ((*prepared)["processes"][1]["depth"], 1);

  std::vector<std::string> events;
  auto result = kill_run(ctx, (*prepared)["id"], [&](const core::OrderedJson& e) {
    events.push_back(std::to_string(e["pid"].get<std::uint32_t>()) + " " + e["state"].get<std::string>());
  });
  ASSERT_TRUE(result) << result.error().message;
  const std::string p = std::to_string(parent), k0 = std::to_string(kids[0]), k1 = std::to_string(kids[1]);
  // Each process goes through the request and the forced end before the next one starts, with the
  // parent ahead of its children.
  EXPECT_EQ(events, (std::vector<std::string>{p + " ending", p + " forced", k0 + " ending", k0 + " forced",
                                              k1 + " ending", k1 + " forced"}));
  EXPECT_EQ((*result)["ended"], 3);
  EXPECT_EQ((*result)["entry"]["detail"], "Ended 3 processes.");
  EXPECT_EQ((*result)["entry"]["kind"], "killTree");
  EXPECT_EQ((*result)["entry"]["risk"], "high");
  EXPECT_EQ((*result)["entry"]["title"], "Kill Stuck");
  int status = 0;
  // The shell is this test's own child and stays a zombie until it is collected here. Its status
  // proves that SIGKILL ended it and not SIGTERM.
  EXPECT_EQ(::waitpid(parent, &status, 0), parent);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  for (auto k : kids) EXPECT_FALSE(process_runs({k, sleeper.filename().string()}));
  // A plan that has run stays in the table marked as such, so a second run gets this answer and
  // not the out-of-date one.
  EXPECT_EQ(kill_run(ctx, (*prepared)["id"], {}).error().message, "This has already run.");
  EXPECT_EQ(actions_log(actions, nullptr)[0]["title"], "Kill Stuck");
}

}  // namespace
}  // namespace talvick::actions
