/*
 * Pins the rules and the exact wording of the proposal cards with hand-made processes, apps and
 * cache entries. The tests follow a card's path: size texts, quit refusals, root processes and
 * reopening first, then the candidate list, and last the finished proposals and their JSON. Most
 * inputs are plain values, but the reopening checks look at real files. Time comes from a manual
 * clock, so ids and expiry are exact.
 */
#include "actions/policy.h"

#include <gtest/gtest.h>

#include <fstream>

#include "actions/caches.h"
#include "core/time.h"
#include "tests/support/temp_dir.h"

namespace talvick::actions {
namespace {

// Without a parent the process counts as started from outside its app, so it is a root.
ProcessInfo proc(std::uint32_t pid, std::string name, std::optional<std::string> exe,
                 std::optional<std::uint32_t> parent = std::nullopt) {
  ProcessInfo p;
  p.pid = pid;
  p.name = std::move(name);
  p.exe = std::move(exe);
  p.parent_pid = parent;
  return p;
}

// The id doubles as the name, so one string serves for the candidate id, the match in the question
// and the card title.
AppUsage app(std::string id, float cpu = 0, std::uint64_t memory = 0,
             std::vector<ProcessInfo> processes = {}) {
  AppUsage a;
  a.id = id;
  a.name = id;
  a.cpu_percent = cpu;
  a.memory_bytes = memory;
  a.processes = std::move(processes);
  // Counted from the member, since the parameter has already been moved from.
  a.process_count = a.processes.size();
  return a;
}

TEST(SizeTexts, DecimalUnitsAndRounding) {
  struct Case {
    std::uint64_t bytes;
    bool lower;
    std::string size, cache;
  };
  // The unit is picked before rounding: 999,999 bytes are 999.999 KB and show as "1000 KB", not "1
  // MB". 512 bytes are 0.512 KB and round up to 1, while 2,500 bytes sit on a half and go to the
  // even 2.
  const Case cases[] = {
      {0, false, "0 KB", "0 KB"},
      {512, false, "1 KB", "1 KB"},
      {2'500, false, "2 KB", "2 KB"},  // a half goes to the even digit
      {999'999, false, "1000 KB", "1000 KB"},
      {1'000'000, false, "1 MB", "1 MB"},
      {1'234'567'890, false, "1.2 GB", "1.2 GB"},
      {1'500'000'000, false, "1.5 GB", "1.5 GB"},
      {2'500'000'000, true, "2.5 GB", "at least 2.5 GB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(size_text(c.bytes), c.size) << c.bytes;
    EXPECT_EQ(cache_size_text(c.bytes, c.lower), c.cache) << c.bytes;
  }
}

TEST(QuitRefusal, FirstRuleThatApplies) {
  const std::string critical_tail =
      " is a system-critical process. Ending it can freeze the computer, log you out or restart "
      "it, so Talvick never ends it.";
  struct Case {
    std::string what;
    AppUsage app;
    std::optional<std::string> refusal;
  };
  // Takes the app by value and hands back the changed copy, so a case can set a flag inside the
  // initialiser list.
  auto with = [](AppUsage a, auto change) {
    change(a);
    return a;
  };
  // An app without processes may be quit, though "all from system places" would hold for an empty
  // list. A process with no known path, like pid 81, doesn't stop its app from counting as part of
  // the system. A program in /usr/bin isn't refused for its place alone.
  std::vector<Case> cases = {
      {"self", with(app("talvick", 0, 0, {proc(50, "talvick", "/opt/talvick")}),
                    [](AppUsage& a) { a.is_self = true; }),
       "That's Talvick itself."},
      {"critical app", with(app("Xorg", 0, 0, {proc(50, "Xorg", "/usr/bin/Xorg")}),
                            [](AppUsage& a) { a.critical = true; }),
       "Xorg" + critical_tail},
      {"pid below 2", app("init", 0, 0, {proc(1, "init", "/opt/x/init")}), "init" + critical_tail},
      {"a critical process", app("shell", 0, 0, {proc(70, "systemd", "/usr/lib/systemd/systemd")}),
       "shell" + critical_tail},
      {"all from system places", app("daemon", 0, 0, {proc(80, "d", "/usr/libexec/d"), proc(81, "e", std::nullopt)}),
       "daemon is part of the system. Quitting it doesn't help: the system starts it again when "
       "it's needed."},
      {"no processes", app("empty"), std::nullopt},
      {"ai runtime", with(app("Ollama", 0, 0, {proc(90, "ollama", "/usr/local/bin/ollama")}),
                          [](AppUsage& a) { a.ai_runtime = true; }),
       "That's the local AI Talvick uses. To free its memory, unload the model in the Ollama "
       "panel instead."},
      {"ordinary", app("gedit", 0, 0, {proc(95, "gedit", "/usr/bin/gedit")}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(quit_refusal(c.app), c.refusal) << c.what;
}

TEST(RootProcesses, ParentsOutsideTheAppAndCycles) {
  // Pid 11 drops out because its parent 10 is in the list. Pids 10 and 12 stay, as their parents 1
  // and 99 are not. The result points into this vector, so the vector has to outlive it.
  std::vector<ProcessInfo> tree = {proc(10, "a", "/a", 1), proc(11, "b", "/b", 10),
                                   proc(12, "c", "/c", 99), proc(13, "d", "/d", 13)};
  auto roots = root_processes(tree);
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0]->pid, 10u);
  EXPECT_EQ(roots[1]->pid, 12u);
  EXPECT_EQ(roots[2]->pid, 13u);  // its own parent doesn't count
  // Each process is the other's parent, so neither is a root by the rule and the fallback returns
  // both.
  std::vector<ProcessInfo> cycle = {proc(20, "x", "/x", 21), proc(21, "y", "/y", 20)};
  EXPECT_EQ(root_processes(cycle).size(), 2u);
}

TEST(Interpreters, ByFileName) {
  // Case, a Windows path, ".exe" and a trailing version are all ignored, so "Python3.11.exe"
  // matches. What is left must be a whole known name: "3.1" leaves nothing, and "nodejs" isn't
  // "node".
  const std::pair<std::string, bool> cases[] = {
      {"/usr/bin/python3.11", true}, {"/usr/bin/node", true},    {"C:\\x\\Python3.11.exe", true},
      {"/usr/bin/perl5.36", true},   {"/usr/bin/gedit", false},  {"/usr/bin/3.1", false},
      {"/usr/bin/nodejs", false},    {"", false},
  };
  for (const auto& [path, yes] : cases) EXPECT_EQ(is_script_interpreter(path), yes) << path;
}

TEST(ReopenInfo, ScriptsAndInlineCode) {
  test::TempDir dir;
  const auto script = (dir.path() / "tool.py").string();
  // The temporary stream closes at the end of this statement, so the file is complete on disk
  // before script_of looks for it.
  std::ofstream(script) << "print(1)\n";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> script;
  };
  // Options before the script are skipped, and "-X" takes its value "dev" along. "-m" and "--eval"
  // mean no script file was run. A missing file or a relative path gives none, because it couldn't
  // be opened again later.
  const Case cases[] = {
      {{"python3", script}, script},
      {{"python3", "-u", "-X", "dev", script}, script},
      {{"python3", "-m", "http.server"}, std::nullopt},
      {{"node", "--eval", "1"}, std::nullopt},
      {{"python3", (dir.path() / "missing.py").string()}, std::nullopt},
      {{"python3", "relative.py"}, std::nullopt},
      {{"python3"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(script_of(c.args), c.script) << c.args.back();

  // A real interpreter found on this machine, and an ordinary program.
  static std::vector<std::string> args;
  args = {"/usr/bin/python3", script};
  // CommandLineReader is a plain function pointer, so this lambda can't capture; args is static to
  // be reachable without a capture.
  auto reader = [](std::uint32_t) -> std::optional<std::vector<std::string>> { return args; };
  auto info = reopen_info({proc(5, "python3", "/usr/bin/python3")}, reader);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->program, "/usr/bin/python3");
  EXPECT_EQ(info->script, script);
  // The reader still returns the Python command line with its script, yet no script is reported,
  // because sh isn't treated as an interpreter here.
  auto plain = reopen_info({proc(5, "sh", "/bin/sh")}, reader);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->program, "/bin/sh");
  EXPECT_FALSE(plain->script);
  EXPECT_FALSE(reopen_info({proc(5, "x", "/no/such/program")}, reader));
}

TEST(BuildCandidates, MentionedAppsTopTenAndThresholds) {
  std::vector<AppUsage> apps;
  // Leads in both CPU and memory and is named in the question, so only the rule against offering
  // Talvick itself keeps it out.
  AppUsage self = app("talvick", 99, 9'000'000'000);
  self.is_self = true;
  apps.push_back(self);
  apps.push_back(app("vi", 0, 1));           // 2 characters: never taken from the text
  apps.push_back(app("zed", 0, 1));          // 3 characters: taken
  // CPU falls from 50% for cpu0 to 39% for cpu11, with memory too small to matter. "big" is the
  // reverse: no CPU, so it can only get in by memory.
  for (int i = 0; i < 12; ++i) apps.push_back(app("cpu" + std::to_string(i), 50.0f - i, 10));
  apps.push_back(app("big", 0, 5'000'000'000));
  std::vector<StartupItem> startup = {{"autostart:a.desktop", "A", true},
                                      {"autostart:b.desktop", "B", false}};
  // The sizes straddle the limit by one byte: 49,999,999 is left out and 50,000,000 is offered.
  std::vector<CacheEntry> caches = {{"/h/.cache/pip", std::nullopt, "pip", "pip download cache", "pip", 49'999'999, false},
                                    {"/h/.npm/_cacache", std::nullopt, "npm", "npm package cache", "npm", 50'000'000, false}};
  // Upper case in the question shows that names match whatever their case.
  auto c = build_candidates(apps, "Please quit VI and ZED and talvick, and cpu3", startup, caches);
  std::vector<std::string> ids;
  for (const auto& e : c.json["quitApp"]) ids.push_back(e["id"]);
  ASSERT_GE(ids.size(), 3u);
  EXPECT_EQ(ids[0], "quit:zed");
  EXPECT_EQ(ids[1], "quit:cpu3");  // named, so in the named place and once only
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "quit:cpu3"), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "quit:talvick"), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "quit:vi"), 0);
  // Ten by CPU (cpu0…cpu9, cpu3 already taken), then by memory: big first.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "quit:cpu10"), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "quit:big"), 1);
  ASSERT_EQ(c.json["turnOffStartupItem"].size(), 1u);
  EXPECT_EQ(c.json["turnOffStartupItem"][0]["id"], "startup:autostart:a.desktop");
  ASSERT_EQ(c.json["clearCache"].size(), 1u);
  EXPECT_EQ(c.json["clearCache"][0]["id"], "cache:npm");
  EXPECT_EQ(c.json.dump().substr(0, 14), "{\"clearCache\":");
  EXPECT_TRUE(std::holds_alternative<QuitApp>(c.targets.at("quit:zed")));
}

TEST(MakeProposals, TextsIdsAndJson) {
  core::ManualClock clock;
  Actions actions(clock);
  // The two apps differ in whether they can be reopened: /no/such/one isn't a file that can be
  // started, /bin/sh is. This decides the undo text. Pid 42 is a child of 41, so "two" has one
  // root but still counts 2 processes.
  std::vector<AppUsage> apps = {app("one", 12.4f, 999'999, {proc(40, "one", "/no/such/one")}),
                                app("two", 3, 1'500'000'000,
                                    {proc(41, "two", "/bin/sh"), proc(42, "two", "/bin/sh", 41)})};
  std::vector<CacheEntry> caches = {{"/h/.npm/_cacache", "node", "npm", "npm package cache", "npm", 2'500'000'000, true},
                                    {"/h/.cache/pip", std::nullopt, "pip", "pip download cache", "pip", 60'000'000, true}};
  auto made = make_proposals(
      actions, apps, caches,
      {{QuitApp{"one", "one"}, "It is busy."},
       {QuitApp{"gone", "gone"}, "Quit in the meantime."},
       {QuitApp{"two", "two"}, "Big."},
       {TurnOffStartupItem{{"autostart:x.desktop", "Xy", true}}, "Slow login."},
       {ClearCache{"npm"}, "Large."},
       {ClearCache{"pip"}, "Large."},
       {ClearCache{"nope"}, "?"}},
      std::nullopt);
  // Seven targets were chosen and only the quit of "gone" is dropped. A refused cache and the
  // unknown "nope" still get cards, the latter with general texts.
  ASSERT_EQ(made.size(), 6u);  // no card for the app that is gone
  EXPECT_EQ(made[0].facts, "Using 12% of the CPU and 1000 KB of memory now, in 1 process.");
  EXPECT_EQ(made[0].undo, "Can't be undone; you can start it again yourself.");
  EXPECT_EQ(made[1].facts, "Using 3% of the CPU and 1.5 GB of memory now, in 2 processes.");
  EXPECT_EQ(made[1].undo, "Can't be undone as such, but you can reopen it from the action log.");
  EXPECT_EQ(made[1].title, "Quit two");
  EXPECT_EQ(made[1].risk, Risk::Medium);
  EXPECT_EQ(made[2].title, "Stop Xy starting automatically");
  EXPECT_EQ(made[2].effect,
            "Xy stops starting by itself from your next login. Nothing is removed, and what's "
            "running now keeps running.");
  EXPECT_EQ(made[3].refused, "node is running and using this cache. Quit it first.");
  EXPECT_EQ(made[4].effect,
            "The pip download cache (at least 60 MB) moves to the Trash. pip rebuilds it when "
            "needed, so some things are slower the first time. The space is freed when you empty "
            "the Trash.");
  EXPECT_EQ(made[4].undo, "Undo puts it back, from the action log, while it's still in the Trash.");
  EXPECT_EQ(made[5].title, "Clear the nope");
  EXPECT_EQ(made[5].effect, "The cache moves to the Trash.");
  EXPECT_NE(made[0].id, made[1].id);  // same millisecond, another counter value
  EXPECT_TRUE(made[0].id.starts_with("p1700000000000-"));

  const std::string json = core::to_json_text(proposal_json(made[0]));
  EXPECT_TRUE(json.starts_with("{\"id\":\"" + made[0].id + "\",\"kind\":\"endApp\",\"title\":"));
  EXPECT_NE(json.find("\"risk\":\"medium\",\"facts\":\"Using"), std::string::npos);
  EXPECT_TRUE(json.ends_with("\"refused\":null}"));
  // The optional "from" member comes after "refused" and is left out when there is no sender, as
  // in the JSON checked above.
  auto from_app = make_proposals(actions, apps, caches, {{ClearCache{"pip"}, "r"}}, "Claude");
  EXPECT_TRUE(core::to_json_text(proposal_json(from_app[0])).ends_with(",\"from\":\"Claude\"}"));
  EXPECT_EQ(actions.waiting.lock().value()->size(), 7u);
  // Proposals expire at exactly 600 s, not just after it. They are dropped inside make_proposals,
  // so the call that follows is needed even with nothing chosen; it takes the count from 6 + 1 = 7
  // to 0.
  clock.advance(600'000);
  (void)make_proposals(actions, apps, caches, {}, std::nullopt);
  EXPECT_EQ(actions.waiting.lock().value()->size(), 0u);
}

}  // namespace
}  // namespace talvick::actions
