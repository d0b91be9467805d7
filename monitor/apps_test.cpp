/*
 * Checks naming, Exec parsing, the classifiers and grouping through the public functions. Desktop
 * entries are written to a temporary folder and loaded from there, while process rows are built in
 * memory by a small helper. Most checks run over tables of cases, and the grouping tests look at
 * the order, sums and flags of the resulting apps.
 */
#include "monitor/apps.h"

#include <gtest/gtest.h>

#include "platform/fake/proc_tree.h"
#include "tests/support/temp_dir.h"

namespace talvick::monitor {
namespace {

TEST(AppNames, KnownProgramsDesktopEntriesAndFileNames) {
  test::TempDir dir;
  platform::fake::ProcTree tree(dir.path());
  // "home" is loaded before "share", so this entry must win over Second Gimp. Its Exec also sends
  // the parser past env and an assignment, and the program needn't be installed for the name to be
  // recorded.
  tree.file("home/applications/gimp.desktop",
            "[Desktop Entry]\nName=GNU Image Manipulation Program\nExec=env GDK_SCALE=2 gimp-2.10 %U\n");
  tree.file("home/applications/hidden.desktop",
            "[Desktop Entry]\nName=Hidden Thing\nExec=hideme\nHidden=true\n");
  tree.file("share/applications/gimp.desktop", "[Desktop Entry]\nName=Second Gimp\nExec=gimp-2.10\n");
  // The quoted path contains a space, and the action group after it must not register "other" as a
  // program.
  tree.file("share/applications/ed.desktop",
            "[Desktop Entry]\nName=Editor\nExec=\"/opt/my editor/ed-bin\" --new\n"
            "[Desktop Action x]\nName=Not this\nExec=other\n");
  auto desktop = DesktopNames::load({dir.path() / "home", dir.path() / "share"});

  struct Case {
    std::string name;
    std::optional<std::string> exe;
    std::string want;
  };
  // Covers each source of a name: the table in either case, a desktop entry, and the plain file
  // name for hidden or unknown programs. " Helper" is cut only when there is no exe, hence the two
  // Foo rows.
  const Case cases[] = {
      {"chrome", "/opt/google/chrome/chrome", "Google Chrome"},
      {"Chrome", "/opt/x/CHROME", "Google Chrome"},
      {"code", std::nullopt, "Visual Studio Code"},
      {"gimp-2.10", "/usr/bin/gimp-2.10", "GNU Image Manipulation Program"},
      {"ed-bin", "/opt/my editor/ed-bin", "Editor"},
      {"hideme", "/usr/bin/hideme", "hideme"},
      {"other", "/usr/bin/other", "other"},
      {"spinner", "/tmp/x/spinner", "spinner"},
      {"Foo Helper (GPU)", std::nullopt, "Foo"},
      {"Foo Helper", "/usr/bin/Foo Helper", "Foo Helper"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_app_name(c.name, c.exe, desktop), c.want) << c.name;
}

TEST(AppNames, ExecProgramsAfterEnvAndAssignments) {
  EXPECT_EQ(exec_program("env FOO=1 BAR=2 /usr/bin/app --x"), "/usr/bin/app");
  // -u takes X as its value, so X must not be mistaken for the program.
  EXPECT_EQ(exec_program("/usr/bin/env -u X app"), "app");
  EXPECT_EQ(exec_program("LANG=C prog %F"), "prog");
  EXPECT_EQ(exec_program("'/a b/c' d"), "/a b/c");
  EXPECT_EQ(exec_program(""), "");
}

TEST(AppClassifiers, OllamaAndCriticalProcesses) {
  struct Case {
    std::uint32_t pid;
    std::string name;
    std::optional<std::string> exe;
    bool ollama;
    bool critical;
  };
  // Pairs differ in one respect to show what decides: ollama with and without a path, llama-server
  // inside and outside an Ollama folder, and gnome-shell from a home folder, which isn't critical.
  // pid 1 is critical whatever its name.
  const Case cases[] = {
      {10, "ollama", "/usr/local/bin/ollama", true, false},
      {10, "ollama", std::nullopt, false, false},
      {10, "llama-server", "/opt/llama/llama-server", false, false},
      {10, "llama-server", "/home/u/Ollama/lib/llama-server", true, false},
      {10, "ollama runner", "/x/ollama/bin/runner", true, false},
      {1, "bash", "/bin/bash", false, true},
      {300, "systemd-journald", "/usr/lib/systemd/systemd-journald", false, true},
      {300, "Xorg", std::nullopt, false, true},
      {300, "kwin_wayland", "/usr/bin/kwin_wayland", false, true},
      {300, "gnome-shell", "/home/u/games/gnome-shell", false, false},
      {300, "systemd", "/usr/lib/systemd/systemd", false, true},
      {300, "Systemd", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_ollama_process(c.name, c.exe), c.ollama) << c.name;
    EXPECT_EQ(is_critical_system_process(c.pid, c.name, c.exe), c.critical) << c.name;
  }
}

TEST(AppClassifiers, RendererClientIds) {
  using V = std::vector<std::string>;
  EXPECT_EQ(renderer_client_id(V{"x", "--type=renderer", "--renderer-client-id=+7"}), 7u);
  // The later id wins, and the flag order doesn't matter.
  EXPECT_EQ(renderer_client_id(V{"--renderer-client-id=3", "--type=renderer",
                                 "--renderer-client-id=9"}),
            9u);
  // The next three values must all be refused: an empty one, a negative one, and 4294967296, which
  // is one more than 32 bits can hold.
  EXPECT_FALSE(renderer_client_id(V{"--type=renderer", "--renderer-client-id="}));
  EXPECT_FALSE(renderer_client_id(V{"--type=renderer", "--renderer-client-id=-1"}));
  EXPECT_FALSE(renderer_client_id(V{"--type=renderer", "--renderer-client-id=4294967296"}));
  EXPECT_FALSE(renderer_client_id(V{"--type=gpu", "--renderer-client-id=5"}));
}

// ai_runtime comes from the real classifier, so a row counts as AI only if its name and exe both
// fit; critical is left at its default.
ProcessInfo row(std::uint32_t pid, std::optional<std::uint32_t> parent, std::string name,
                std::optional<std::string> exe = std::nullopt, float cpu = 0,
                std::uint64_t mem = 0) {
  ProcessInfo p;
  p.pid = pid;
  p.parent_pid = parent;
  p.name = std::move(name);
  p.exe = std::move(exe);
  p.cpu_percent = cpu;
  p.memory_bytes = mem;
  p.ai_runtime = is_ollama_process(p.name, p.exe);
  return p;
}

TEST(AppGrouping, SelfByParentChainAiRuntimeApartAndNamesByFirstRow) {
  // 102 reaches the own pid 100 through 101, so three rows become self, while 103 is also a child
  // but stays apart as AI runtime. Tool and tool share a lower-cased id, and 400 is its own
  // parent.
  std::vector<ProcessInfo> rows = {
      row(100, 1, "talvick", "/usr/bin/talvick", 1, 10),
      row(101, 100, "sh", "/bin/sh", 2, 1),
      row(102, 101, "sleep", "/bin/sleep", 0, 1),
      row(103, 100, "ollama", "/opt/ollama/ollama", 30, 1000),
      row(200, 1, "chrome", "/opt/google/chrome/chrome", 10, 100),
      row(201, 200, "chrome", "/opt/google/chrome/chrome", 5, 100),
      row(300, 1, "Tool", "/a/Tool", 1, 1),
      row(301, 1, "tool", "/b/tool", 1, 1),
      row(400, 400, "loop", std::nullopt, 0, 1),
  };
  DesktopNames none;
  auto apps = group_processes_into_apps(rows, 100, none);
  ASSERT_EQ(apps.size(), 5u);
  // CPU sums (30, 15, 3, 2, 0) and memory sums (1000, 200, 12, 2, 1) fall in the same order here,
  // so the expected positions hold by either measure.
  EXPECT_EQ(apps[0].id, "ollama");
  EXPECT_TRUE(apps[0].ai_runtime);
  EXPECT_FALSE(apps[0].is_self);
  EXPECT_EQ(apps[1].id, "google chrome");
  EXPECT_EQ(apps[1].name, "Google Chrome");
  EXPECT_EQ(apps[1].process_count, 2u);
  EXPECT_FLOAT_EQ(apps[1].cpu_percent, 15);
  EXPECT_EQ(apps[2].id, "talvick");
  // The self app takes the fixed name, not the "talvick" of its first row.
  EXPECT_EQ(apps[2].name, "Talvick");
  EXPECT_TRUE(apps[2].is_self);
  EXPECT_EQ(apps[2].process_count, 3u);
  EXPECT_FALSE(apps[2].ai_runtime);
  EXPECT_EQ(apps[3].id, "tool");
  // The first row of a group supplies the display name.
  EXPECT_EQ(apps[3].name, "Tool");
  EXPECT_EQ(apps[3].process_count, 2u);
  EXPECT_EQ(apps[4].id, "loop");
}

TEST(AppGrouping, TheParentWalkStopsAfterThirtyTwoPids) {
  std::vector<ProcessInfo> rows;
  rows.push_back(row(1000, 1, "self", "/x/self"));
  // Builds a single chain in which each process is the parent of the next, from 1000 down to 1032.
  for (std::uint32_t i = 1; i <= 32; ++i) rows.push_back(row(1000 + i, 1000 + i - 1, "kid"));
  DesktopNames none;
  auto apps = group_processes_into_apps(rows, 1000, none);
  std::uint64_t self = 0;
  for (auto& a : apps)
    if (a.is_self) self = a.process_count;
  // The walk from 1031 compares 1000 as its 32nd pid and matches; from 1032 it ends at 1001, so
  // that row falls into the "kid" app.
  EXPECT_EQ(self, 32u);  // the process and its 31 nearest generations
}

}  // namespace
}  // namespace talvick::monitor
