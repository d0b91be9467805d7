// Approve, log and undo of each kind against the real thing: test programs run under unique
// names, autostart folders in a test XDG_CONFIG_HOME, the Trash of a test home.
#include "actions/carry_out.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "actions/caches.h"
#include "actions/log.h"
#include "actions/policy.h"
#include "core/random.h"
#include "platform/fake/trash_home.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace talvick::actions {
namespace {

namespace fs = std::filesystem;

// Gives an empty string when the file can't be opened, so a comparison with known text still
// fails.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A copy of sleep under a name of its own, so that nothing else on the machine shares it.
struct TestProgram {
  // The copy stays in the caller's folder: the destructor ends the process but leaves the file
  // where it is.
  fs::path exe;
  pid_t pid = -1;
  TestProgram(const fs::path& dir, bool ignore_term) {
    // The prefix alone is 17 characters, more than the 15 that Linux keeps of a process's short
    // name, so the random part shows up only in the executable's path.
    exe = dir / ("talvick-test-app-" + core::random_hex(4));
    fs::copy_file("/bin/sleep", exe);
    fs::permissions(exe, fs::perms::owner_all);
    // The child goes straight to exec, or to _exit(127) if that fails. It must not return into the
    // test, where it would run the parent's destructors and the rest of the suite a second time.
    pid = ::fork();
    if (pid == 0) {
      // An ignored signal stays ignored across exec: a program that won't quit when asked.
      if (ignore_term) ::signal(SIGTERM, SIG_IGN);
      ::execl(exe.c_str(), exe.c_str(), "300", nullptr);
      ::_exit(127);
    }
    // Wait for the exec to show the program's own name.
    for (int i = 0; i < 200 && !process_runs({static_cast<std::uint32_t>(pid), name()}); ++i)
      ::usleep(5000);
  }
  // SIGKILL also ends the variant that ignores SIGTERM, and waitpid then reaps it. The guard
  // matters after a failed fork: pid is -1 then, and kill(-1, ...) would signal every process this
  // user may signal.
  ~TestProgram() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string name() const { return exe.filename().string(); }
  // Builds by hand the row a monitor sample would hold: one app with one real process, whose id
  // and name are both the unique file name and whose parent is the test itself.
  monitor::AppUsage app() const {
    monitor::AppUsage a;
    a.id = name();
    a.name = name();
    monitor::ProcessInfo p;
    p.pid = static_cast<std::uint32_t>(pid);
    p.name = name();
    p.exe = exe.string();
    p.parent_pid = static_cast<std::uint32_t>(::getpid());
    a.processes = {p};
    a.process_count = 1;
    return a;
  }
};

struct CarryOutFixture : ::testing::Test {
  test::TempDir dir;
  test::ScopedEnv env;
  // Time here moves only through advance(), so a test can let 600 s pass at once. It is declared
  // before actions because members are built in order and actions takes it.
  core::ManualClock clock;
  Actions actions{clock};
  std::vector<monitor::AppUsage> apps;
  // Set to false to act out a monitor that has not sampled yet.
  bool have_snapshot = true;
  // The lambda reads apps when it is called, not when the fixture is built. A test can therefore
  // change what is running between proposing and approving just by assigning to apps.
  ActionContext ctx{actions, nullptr, [this]() -> std::optional<std::vector<monitor::AppUsage>> {
                      if (!have_snapshot) return std::nullopt;
                      return apps;
                    }};

  // Both XDG variables point into the temp folder, so the startup tests work on files made here
  // and not on the user's own autostart entries. The waits are cut to fractions of a second, yet a
  // 300 ms wait with 20 ms between polls still leaves room for about 15 looks.
  void SetUp() override {
    env.set("XDG_CONFIG_HOME", (dir.path() / "config").string());
    env.set("XDG_CONFIG_DIRS", (dir.path() / "sys").string());
    actions.timings.quit_wait_ms = 300;
    actions.timings.windowless_wait_ms = 300;
    actions.timings.force_quit_wait_ms = 2000;
    actions.timings.poll_ms = 20;
  }
  // Makes a single proposal from the apps as they are at this moment and returns its id. If none
  // was made it returns an empty id, so the test fails on an expectation instead of indexing an
  // empty vector.
  std::string propose(ActionTarget target) {
    auto made = make_proposals(actions, apps, {}, {{std::move(target), "Because."}}, std::nullopt);
    EXPECT_EQ(made.size(), 1u);
    return made.empty() ? "" : made[0].id;
  }
};

// Follows one proposal through its whole life: approved, logged, refused a second approval,
// undone, and refused a second undo.
TEST_F(CarryOutFixture, QuitAnAppThatQuitsThenReopenIt) {
  TestProgram program(dir.path(), false);
  apps = {program.app()};
  const std::string id = propose(QuitApp{program.name(), program.name()});
  auto view = approve(ctx, id);
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ((*view)["status"], "done");
  EXPECT_EQ((*view)["detail"], program.name() + " quit.");
  EXPECT_EQ((*view)["undoLabel"], "Reopen");
  // The test is the parent and hasn't waited for the child yet, so the ended program is a zombie
  // here. A zombie has to count as not running, or each quit would look unfinished.
  EXPECT_FALSE(process_runs({static_cast<std::uint32_t>(program.pid), program.name()}));
  auto logged = find_log_entry(actions, nullptr, (*view)["id"]);
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->app_id, program.name());
  // The full path is needed for reopening, as this copy sits in a temp folder where its bare name
  // would not be found.
  EXPECT_EQ(std::get<UndoReopen>(*logged->undo).path, program.exe.string());
  // Two ids are in play: the proposal's id looks up its result, while the id in the view names the
  // log entry and is the one undo takes.
  EXPECT_EQ(proposal_status(actions, nullptr, id)["result"], "done");

  // Approving uses the proposal up, so a second click on the same card can't quit the app again.
  auto again = approve(ctx, id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "This suggestion isn't available any more. Ask again for a fresh one.");

  auto undone = undo(ctx, (*view)["id"]);
  ASSERT_TRUE(undone) << undone.error().message;
  EXPECT_EQ((*undone)["status"], "undone");
  // Undo adds to the entry's first text instead of replacing it: "... quit." becomes "... quit.
  // Reopened."
  EXPECT_EQ((*undone)["detail"], program.name() + " quit. Reopened.");
  EXPECT_TRUE((*undone)["undoLabel"].is_null());
  EXPECT_EQ(undo(ctx, (*view)["id"]).error().message, "this can't be undone");
  EXPECT_EQ(undo(ctx, "a-none").error().message, "not in the log");
}

TEST_F(CarryOutFixture, AnAppThatIgnoresTheRequestIsStillRunningUntilForceQuit) {
  // With true the child ignores SIGTERM, so the request arrives and has no effect.
  TestProgram program(dir.path(), true);
  apps = {program.app()};
  auto view = approve(ctx, propose(QuitApp{program.name(), program.name()}));
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ((*view)["status"], "stillRunning");
  EXPECT_EQ((*view)["detail"],
            program.name() +
                " hasn't quit yet. It may be asking you to save something, so check its windows. "
                "Force quit ends it without saving.");
  EXPECT_TRUE((*view)["canForceQuit"].get<bool>());
  EXPECT_TRUE(process_runs({static_cast<std::uint32_t>(program.pid), program.name()}));
  // There is nothing to reopen while the app still runs, so this entry offers a force quit and no
  // undo.
  EXPECT_EQ(undo(ctx, (*view)["id"]).error().message, "this can't be undone");

  // Force quit takes the id of the log entry, not that of the proposal. It works on the same
  // process that sat out the first request, because SIGKILL can't be ignored.
  auto forced = force_quit(ctx, (*view)["id"]);
  ASSERT_TRUE(forced) << forced.error().message;
  EXPECT_EQ((*forced)["status"], "done");
  EXPECT_EQ((*forced)["detail"], program.name() + " was force quit.");
  EXPECT_FALSE(process_runs({static_cast<std::uint32_t>(program.pid), program.name()}));
  EXPECT_EQ(force_quit(ctx, (*view)["id"]).error().message, "there's nothing to force quit");
  EXPECT_EQ(force_quit(ctx, "a-none").error().message, "not in the log");
}

TEST_F(CarryOutFixture, ApprovalRefusals) {
  TestProgram program(dir.path(), false);
  monitor::AppUsage self = program.app();
  // The same real process is listed a second time as Talvick itself. A proposal for it is still
  // made, and it is approval that turns it down.
  self.is_self = true;
  self.id = "self";
  apps = {program.app(), self};
  struct Case {
    std::string what;
    // A function and not a ready id, so that a case's steps run right before its own approval. Ids
    // made up front would all be aged by the case that moves the clock.
    std::function<std::string()> make;
    std::string error;
  };
  const Case cases[] = {
      {"refused card", [&] { return propose(QuitApp{"self", "self"}); }, "Talvick doesn't do this."},
      {"unknown", [] { return std::string("p-unknown"); },
       "This suggestion isn't available any more. Ask again for a fresh one."},
      {"600 s old",
       [&] {
         auto id = propose(QuitApp{program.name(), program.name()});
         // 600,000 ms is exactly the limit and already too late; further down, 599,000 ms still
         // passes.
         clock.advance(600'000);
         return id;
       },
       "This suggestion is out of date. Ask again for a fresh one."},
      {"dismissed",
       [&] {
         auto id = propose(QuitApp{program.name(), program.name()});
         dismiss(actions, id);
         return id;
       },
       "This suggestion isn't available any more. Ask again for a fresh one."},
      {"no sample",
       [&] {
         auto id = propose(QuitApp{program.name(), program.name()});
         have_snapshot = false;
         return id;
       },
       "no sample yet"},
  };
  for (const auto& c : cases) {
    // Reset on each round, since a case may have switched the sample off and the next one would
    // then fail for the wrong reason.
    have_snapshot = true;
    auto r = approve(ctx, c.make());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, c.error) << c.what;
  }
  have_snapshot = true;
  EXPECT_EQ(actions_log(actions, nullptr).size(), 0u);  // none of them was logged
  // After all these refusals the program must still be alive: not one of them may have sent it a
  // signal.
  EXPECT_TRUE(process_runs({static_cast<std::uint32_t>(program.pid), program.name()}));

  // 599 s is still in time; an app gone by then is a failed entry.
  auto id = propose(QuitApp{program.name(), program.name()});
  clock.advance(599'000);
  // The process itself is still alive; only the snapshot has lost it. Approval goes by the
  // snapshot of the moment, not by the one the proposal was made from.
  apps.clear();
  auto view = approve(ctx, id);
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["status"], "failed");
  EXPECT_EQ((*view)["detail"], program.name() + " isn't running any more.");
}

TEST_F(CarryOutFixture, StartupItemOffAndBackOnByteForByte) {
  const fs::path user = dir.path() / "config" / "autostart";
  const fs::path sys = dir.path() / "sys" / "autostart";
  fs::create_directories(user);
  fs::create_directories(sys);
  // CRLF, a comment, another group and no final line feed: undo must give back exactly this.
  const std::string mine =
      "# mine\r\n[Desktop Entry]\r\nName=Syncer\r\nExec=syncer --tray\r\nHidden=false\r\n\r\n"
      "[Desktop Action x]\r\nName=X";
  std::ofstream(user / "syncer.desktop", std::ios::binary) << mine;
  const std::string system_entry = "[Desktop Entry]\nType=Application\nName=Agent\nExec=agent\n";
  std::ofstream(sys / "agent.desktop") << system_entry;
  // Has the same file name as the user's entry, which hides it. That is why three files give two
  // items below, and why "Shadowed" isn't among them.
  std::ofstream(sys / "syncer.desktop") << "[Desktop Entry]\nName=Shadowed\nExec=x\n";

  auto folders = autostart_folders();
  ASSERT_TRUE(folders);
  auto items = list_startup_items(*folders);
  ASSERT_EQ(items.size(), 2u);
  // Ids come from the file names and the order from the display names, so Agent is ahead of Syncer
  // although its file was written second.
  EXPECT_EQ(items[0], (StartupItem{"autostart:agent.desktop", "Agent", true}));
  EXPECT_EQ(items[1], (StartupItem{"autostart:syncer.desktop", "Syncer", true}));

  auto off_user = approve(ctx, propose(TurnOffStartupItem{items[1]}));
  ASSERT_TRUE(off_user) << off_user.error().message;
  EXPECT_EQ((*off_user)["detail"], "Syncer won't start by itself from your next login.");
  EXPECT_EQ((*off_user)["undoLabel"], "Turn back on");
  // A system entry is switched off through a file of the same name in the user's folder, which
  // takes precedence over it.
  auto off_sys = approve(ctx, propose(TurnOffStartupItem{items[0]}));
  ASSERT_TRUE(off_sys);
  EXPECT_EQ(read_all(sys / "agent.desktop"), system_entry);  // the system file is never touched
  EXPECT_TRUE(fs::exists(user / "agent.desktop"));
  // Lists again from disk, so this checks what the files now say and not what approve returned.
  for (const auto& item : list_startup_items(*folders)) EXPECT_FALSE(item.enabled) << item.id;

  auto on_user = undo(ctx, (*off_user)["id"]);
  ASSERT_TRUE(on_user) << on_user.error().message;
  EXPECT_EQ((*on_user)["detail"],
            "Syncer won't start by itself from your next login. Turned back on. It starts again "
            "from your next login.");
  EXPECT_EQ(read_all(user / "syncer.desktop"), mine);
  ASSERT_TRUE(undo(ctx, (*off_sys)["id"]));
  EXPECT_FALSE(fs::exists(user / "agent.desktop"));  // the shadow went, the system entry shows
  for (const auto& item : list_startup_items(*folders)) EXPECT_TRUE(item.enabled) << item.id;

  // A well-formed id with no file behind it. The approval itself succeeds as a call and the
  // trouble is told in the entry, with status "failed".
  auto unknown = approve(ctx, propose(TurnOffStartupItem{{"autostart:gone.desktop", "Gone", true}}));
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["status"], "failed");
  EXPECT_EQ((*unknown)["detail"], "Couldn't turn it off: that isn't a startup item Talvick can switch");
  // An id whose file name climbs out of the autostart folder must fail and not reach a file
  // elsewhere.
  auto escape = approve(ctx, propose(TurnOffStartupItem{{"autostart:../x.desktop", "X", true}}));
  EXPECT_EQ((*escape)["status"], "failed");
}

TEST(StartupListing, SortsByNameAndReadsTheDesktopsOffMarks) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "u");
  fs::create_directories(dir.path() / "s");
  std::ofstream(dir.path() / "u" / "b.desktop") << "[Desktop Entry]\nName=beta\n";
  std::ofstream(dir.path() / "s" / "a.desktop") << "[Desktop Entry]\nName=Alpha\nX-GNOME-Autostart-enabled=false\n";
  // Without a [Desktop Entry] group the Name doesn't count, so the item takes its name from the
  // file: c.desktop is listed as "c".
  std::ofstream(dir.path() / "s" / "c.desktop") << "[Other]\nName=Nope\n";
  std::ofstream(dir.path() / "s" / "notes.txt") << "x";
  // A folder is left out even when its name ends in .desktop, just like the text file. Of the five
  // entries made here, three are items.
  fs::create_directories(dir.path() / "s" / "d.desktop");
  // The second system folder doesn't exist, which must not stop the listing.
  auto items = list_startup_items({dir.path() / "u", {dir.path() / "s", dir.path() / "missing"}});
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], (StartupItem{"autostart:a.desktop", "Alpha", false}));
  EXPECT_EQ(items[1], (StartupItem{"autostart:b.desktop", "beta", true}));
  EXPECT_EQ(items[2], (StartupItem{"autostart:c.desktop", "c", true}));
}

// Clearing moves the folder to the test home's Trash; undo puts it back. Runs in a child process
// whose HOME is a test folder (GIO reads it once).
TEST(ClearCacheInTrash, ClearPutBackAndRefusals) {
  // The first time through there is no child home, so the test starts itself again by its full
  // name in a child process and only passes on the result. The child finds its home and runs the
  // rest. The name in the string must follow any renaming of the test.
  auto home = platform::fake::trash_child_home();
  if (!home) {
    test::TempDir folder;
    auto ran = platform::fake::run_in_trash_home("ClearCacheInTrash.ClearPutBackAndRefusals", folder.path());
    ASSERT_TRUE(ran) << ran.error().message;
    return;
  }
  core::ManualClock clock;
  Actions actions(clock);
  std::vector<monitor::AppUsage> apps;
  ActionContext ctx{actions, nullptr, [&]() -> std::optional<std::vector<monitor::AppUsage>> { return apps; }};
  const fs::path pip = *home / ".cache" / "pip";
  fs::create_directories(pip / "wheels");
  std::ofstream(pip / "wheels" / "a.whl") << std::string(3000, 'x');
  std::ofstream(pip / "b") << std::string(1000, 'y');
  fs::create_symlink("/etc", pip / "link");  // neither counted nor followed

  auto caches = scan_known_caches(actions, *home, running_names(apps));
  ASSERT_EQ(caches.size(), 1u);
  EXPECT_EQ(caches[0].key, "pip");
  // 3000 + 1000 bytes from the two files; the link adds nothing. With 1000 bytes to the KB this is
  // the "4 KB" in the messages below.
  EXPECT_EQ(caches[0].size, 4000u);
  EXPECT_FALSE(caches[0].cut_short);

  // Each proposal reuses the one scan made above, even after the folder has been moved away and
  // put back.
  auto propose = [&] {
    return make_proposals(actions, apps, caches, {{ClearCache{"pip"}, "Big."}}, std::nullopt).at(0).id;
  };
  // In use by a running pip: refused, nothing moved.
  monitor::AppUsage user;
  user.id = user.name = "pip";
  apps = {user};
  // A cache in use gives a result with status "refused", not an error, so the caller still gets an
  // entry with the reason.
  auto refused = approve(ctx, propose());
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["status"], "refused");
  EXPECT_EQ((*refused)["detail"], "pip is running and using this cache. Quit it first.");
  EXPECT_TRUE(fs::exists(pip / "b"));
  apps.clear();

  auto cleared = approve(ctx, propose());
  ASSERT_TRUE(cleared) << cleared.error().message;
  EXPECT_EQ((*cleared)["status"], "done");
  EXPECT_EQ((*cleared)["detail"], "Moved 4 KB to the Trash. Empty the Trash to free the space.");
  EXPECT_FALSE(fs::exists(pip));
  auto entry = find_log_entry(actions, nullptr, (*cleared)["id"]);
  // In the undo record, from is the place in the Trash and to is where the folder was.
  const auto where = std::get<UndoPutBack>(*entry->undo);
  EXPECT_TRUE(fs::exists(where.from));
  EXPECT_EQ(where.to, pip.string());

  auto back = undo(ctx, (*cleared)["id"]);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ((*back)["detail"], "Moved 4 KB to the Trash. Put back.");
  EXPECT_EQ(read_all(pip / "wheels" / "a.whl"), std::string(3000, 'x'));
  EXPECT_TRUE(fs::is_symlink(pip / "link"));
  // Trashed items lie in files/ and their records in info/ beside it, so two parents up from the
  // item is the Trash itself. Putting back must remove the record too, or the Trash would list an
  // item that is gone.
  EXPECT_FALSE(fs::exists(fs::path(where.from).parent_path().parent_path() / "info" /
                          (fs::path(where.from).filename().string() + ".trashinfo")));

  // A new cache in its place: the old one stays in the Trash, named.
  auto second = approve(ctx, propose());
  ASSERT_TRUE(second);
  fs::create_directories(pip);
  std::ofstream(pip / "fresh") << "new";
  auto blocked = undo(ctx, (*second)["id"]);
  ASSERT_FALSE(blocked);
  // The name is read from the log because the Trash may have stored the folder under another name
  // than "pip" to avoid a clash.
  const auto name = fs::path(std::get<UndoPutBack>(*find_log_entry(actions, nullptr, (*second)["id"])->undo).from).filename();
  EXPECT_EQ(blocked.error().message,
            "a new cache was already made in its place. The old one is still in the Trash as \"" +
                name.string() + "\".");
  // An empty new folder is replaced.
  fs::remove(pip / "fresh");
  // The blocked attempt above didn't use up the undo, so the same entry can be tried again.
  ASSERT_TRUE(undo(ctx, (*second)["id"]));
  EXPECT_TRUE(fs::exists(pip / "b"));

  // The Trash emptied before the undo.
  auto third = approve(ctx, propose());
  ASSERT_TRUE(third);
  // Deletes the trashed folder behind the log's back, so the entry still offers an undo whose
  // source no longer exists.
  fs::remove_all(std::get<UndoPutBack>(*find_log_entry(actions, nullptr, (*third)["id"])->undo).from);
  EXPECT_EQ(undo(ctx, (*third)["id"]).error().message,
            "it isn't in the Trash any more (was the Trash emptied?)");

  // Without a home folder nothing is logged.
  fs::create_directories(pip);
  const auto before = actions_log(actions, nullptr).size();
  test::ScopedEnv no_home;
  no_home.set("HOME", std::nullopt);
  auto no = approve(ctx, propose());
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().message, "no home folder");
  EXPECT_EQ(actions_log(actions, nullptr).size(), before);
}

TEST(CacheScan, ReusedFor300SecondsButWhoUsesItIsFresh) {
  test::TempDir home;
  fs::create_directories(home.path() / ".npm" / "_cacache");
  fs::create_directories(home.path() / ".cache" / "yarn");
  fs::create_directories(home.path() / ".cache");
  fs::create_directory_symlink(home.path() / ".npm", home.path() / ".cache" / "go-build");
  core::ManualClock clock;
  Actions actions(clock);
  auto first = scan_known_caches(actions, home.path(), {"node"});
  ASSERT_EQ(first.size(), 2u);  // a link to a folder is not a cache folder
  EXPECT_EQ(first[0].in_use, "node");
  EXPECT_EQ(first[1].in_use, "node");
  // Names are compared with their case, so "NODE" matches nothing. The answer changed with no time
  // passed, which shows that the users are worked out on each call while sizes are kept.
  EXPECT_FALSE(scan_known_caches(actions, home.path(), {"NODE"})[0].in_use);
  std::ofstream(home.path() / ".npm" / "_cacache" / "f") << "12345";
  EXPECT_EQ(scan_known_caches(actions, home.path(), {})[0].size, 0u);  // reused
  // At exactly 300 s the kept sizes are too old, and the 5 bytes written above are seen.
  clock.advance(300'000);
  EXPECT_EQ(scan_known_caches(actions, home.path(), {})[0].size, 5u);  // measured afresh
  test::TempDir empty;
  // A second Actions holds no earlier scan, so the empty home is really looked at.
  Actions other(clock);
  EXPECT_TRUE(scan_known_caches(other, empty.path(), {}).empty());
}

TEST(FolderSize, StopsAtItsBudget) {
  test::TempDir dir;
  for (int i = 0; i < 5; ++i) {
    fs::create_directories(dir.path() / std::to_string(i));
    std::ofstream(dir.path() / std::to_string(i) / "f") << "abc";
  }
  core::ManualClock clock;
  // 5 folders with 3 bytes each make 15. The manual clock stands still during the call, so a
  // budget of 1000 can't run out however slow the machine is.
  EXPECT_EQ(folder_size(dir.path(), 1000, clock).bytes, 15u);
  // With no budget at all the walk stops before it counts a file, and says so through cut_short.
  auto cut = folder_size(dir.path(), 0, clock);
  EXPECT_TRUE(cut.cut_short);
  EXPECT_EQ(cut.bytes, 0u);
}

}  // namespace
}  // namespace talvick::actions
