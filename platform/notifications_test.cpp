/*
 * Checks the desktop notification code against a real dunst server and bare buses, then the
 * desktop entry lookup, then the recording fake. A bus test starts this same program again with
 * TALVICK_NOTIFY_SCENARIO set; a global's initializer there runs the named scenario, prints one
 * line per result and exits before any test starts. The parent compares those lines, so the texts
 * made by the two formatting helpers are the contract between both processes. The entry tests run
 * in the test process itself, on temporary folders and on environment variables that are put back
 * afterwards.
 */
#include "platform/notifications.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "platform/fake/notifications.h"
#include "platform/fake/private_desktop.h"
#include "tests/support/temp_dir.h"

namespace talvick::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string hold_text(NotificationHold h) {
  switch (h) {
    case NotificationHold::None:
      return "hold none";
    case NotificationHold::DoNotDisturb:
      return "hold do-not-disturb";
    case NotificationHold::FullScreen:
      return "hold full-screen";
    case NotificationHold::PresentationMode:
      return "hold presentation";
    case NotificationHold::Unknown:
      return "hold unknown";
  }
  // Reached only by a value outside the enumerators, since every case above returns.
  return "?";
}

std::string describe(const core::Status& s) { return s ? "ok" : "error: " + s.error().message; }

// ---- scenarios, run in a fresh copy of this program on a private session bus ----

std::vector<std::string> show_and_pause() {
  std::vector<std::string> out;
  auto n = make_desktop_notifications();
  out.push_back(
      describe(n->show({"talvick-test", "Approval needed",
                        "Daily report: Send it. Open Talvick \u2192 Pipelines", "app.talvick"})));
  out.push_back(describe(n->show({"talvick-test", "Plain", "no entry", std::nullopt})));
  // Text that is not UTF-8 still goes out, with the bad byte replaced.
  out.push_back(describe(n->show({"talvick-test", "Bad \xff byte", "body", std::nullopt})));
  // One object is asked before, during and after the pause, so an answer remembered from the first
  // call would fail. The exit status of dunstctl isn't looked at: a pause that didn't take shows
  // up as a wrong hold line.
  out.push_back(hold_text(n->hold()));
  int status = 0;
  fake::run_program({"dunstctl", "set-paused", "true"}, {}, &status);
  out.push_back(hold_text(n->hold()));
  fake::run_program({"dunstctl", "set-paused", "false"}, {}, &status);
  out.push_back(hold_text(n->hold()));
  return out;
}

std::vector<std::string> no_server() {
  auto n = make_desktop_notifications();
  return {describe(n->show({"talvick-test", "Hello", "body", std::nullopt})), hold_text(n->hold())};
}

// Both variables go before the object is made, because either one can lead to a bus. The change
// needs no undoing: this process exits right after the scenario.
std::vector<std::string> no_bus() {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  auto n = make_desktop_notifications();
  return {describe(n->show({"talvick-test", "Hello", "body", std::nullopt})), hold_text(n->hold())};
}

// Without the variable this yields false and the program goes on as the ordinary test run. With
// it, the lambda never returns.
[[maybe_unused]] const bool scenario_ran = [] {
  const char* name = std::getenv("TALVICK_NOTIFY_SCENARIO");
  if (!name) return false;
  static const std::map<std::string, std::function<std::vector<std::string>()>> table = {
      {"show_and_pause", show_and_pause}, {"no_server", no_server}, {"no_bus", no_bus}};
  std::string text;
  if (auto it = table.find(name); it != table.end()) {
    for (auto& line : it->second()) text += line + "\n";
  } else {
    // A misspelt scenario gives a line that no test expects, so the parent fails instead of the
    // child running the whole suite.
    text = "unknown scenario\n";
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  // _Exit doesn't promise to flush stdio buffers, and it skips destructors and exit handlers, so
  // the text has to be pushed out first.
  std::fflush(stdout);
  std::_Exit(0);
}();

// True as soon as one of the programs is missing from the path.
bool skip_without(std::initializer_list<const char*> programs) {
  for (auto* p : programs)
    if (!fake::on_path(p)) return true;
  return false;
}

TEST(DesktopNotifications, DunstReceivesWhatWeSendAndReportsItsPause) {
  if (skip_without({"dbus-daemon", "dbus-send", "Xvfb", "dunst", "dunstctl"}))
    GTEST_SKIP() << "dbus-daemon, Xvfb and dunst are needed (scripts/setup installs them)";
  fake::PrivateDesktop desktop(fake::PrivateDesktop::Server::Dunst);
  ASSERT_EQ(desktop.problem(), "");
  EXPECT_EQ(desktop.run_self("TALVICK_NOTIFY_SCENARIO", "show_and_pause"),
            (std::vector<std::string>{"ok", "ok", "ok", "hold none", "hold do-not-disturb",
                                      "hold none"}));
  // dunst runs its rule's script on its own time, and again for the notifications it shows anew
  // when its pause ends: each notification once, in order, is what counts.
  std::vector<std::string> logged;
  // Waits up to 200 rounds of 50 ms, about 10 seconds, and stops early once three different lines
  // are there. Each round reads the whole log again, so the list is emptied first; keeping first
  // occurrences turns A, B, A, C into A, B, C.
  for (int i = 0; i < 200 && logged.size() < 3; ++i) {
    logged.clear();
    for (auto& line : desktop.logged())
      if (std::find(logged.begin(), logged.end(), line) == logged.end()) logged.push_back(line);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "app=talvick-test|summary=Approval needed|body=Daily report: Send it. Open "
                        "Talvick \u2192 Pipelines|desktop=app.talvick",
                        "app=talvick-test|summary=Plain|body=no entry|desktop=",
                        "app=talvick-test|summary=Bad \ufffd byte|body=body|desktop=",
                    }));
}

TEST(DesktopNotifications, WithoutAServerTheFailureIsTheServersWord) {
  if (skip_without({"dbus-daemon"})) GTEST_SKIP() << "dbus-daemon is needed";
  fake::PrivateDesktop desktop(fake::PrivateDesktop::Server::None);
  ASSERT_EQ(desktop.problem(), "");
  auto lines = desktop.run_self("TALVICK_NOTIFY_SCENARIO", "no_server");
  ASSERT_EQ(lines.size(), 2u);
  // Only the service name and the prefix are checked, because the rest of the wording isn't this
  // program's.
  EXPECT_NE(lines[0].find("org.freedesktop.Notifications"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].rfind("error: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "hold unknown");
}

TEST(DesktopNotifications, WithoutASessionBusNothingIsLaunched) {
  if (skip_without({"dbus-daemon"})) GTEST_SKIP() << "dbus-daemon is needed";
  fake::PrivateDesktop desktop(fake::PrivateDesktop::Server::None);
  ASSERT_EQ(desktop.problem(), "");
  EXPECT_EQ(desktop.run_self("TALVICK_NOTIFY_SCENARIO", "no_bus"),
            (std::vector<std::string>{"error: there's no desktop session bus", "hold unknown"}));
}

// ---- desktop entries ----

using test::TempDir;

TEST(DesktopEntries, OnlyARegularFileNamedAfterTheIdCounts) {
  TempDir dir;
  auto first = dir.path() / "first";
  auto second = dir.path() / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  std::ofstream(second / "app.talvick.desktop") << "[Desktop Entry]\n";
  std::ofstream(dir.path() / "elsewhere.desktop") << "[Desktop Entry]\n";
  // The link's target is a real regular file, so a check that follows links would wrongly accept
  // this entry.
  fs::create_symlink(dir.path() / "elsewhere.desktop", first / "app.linked.desktop");
  fs::create_directories(first / "app.folder.desktop");

  EXPECT_TRUE(desktop_entry_installed("app.talvick", {first, second}));
  EXPECT_FALSE(desktop_entry_installed("app.talvick", {first}));
  EXPECT_FALSE(desktop_entry_installed("app.linked", {first}));  // a symbolic link
  EXPECT_FALSE(desktop_entry_installed("app.folder", {first}));  // a folder
  EXPECT_FALSE(desktop_entry_installed("app.missing", {first, second}));
  EXPECT_FALSE(desktop_entry_installed("", {first, second}));
  // Joined to the first folder as a path, this id would reach the real file in the second one, so
  // it must be refused although that file exists.
  EXPECT_FALSE(desktop_entry_installed("../second/app.talvick", {first}));
  EXPECT_FALSE(desktop_entry_installed("app.talvick", {}));
}

TEST(DesktopEntries, FoldersFollowTheXdgVariables) {
  struct Saved {
    const char* name;
    // None means the variable was unset, which is restored differently from an empty value. The
    // text is copied because a later setenv may invalidate what getenv returned.
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "HOME"}) {
    const char* v = std::getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  ::setenv("XDG_DATA_HOME", "/data/home", 1);
  ::setenv("XDG_DATA_DIRS", "/a:/b::/c", 1);
  // The data home comes first, and the empty element between "/b" and "/c" adds no folder: four
  // results, not five. EXPECT rather than ASSERT matters here, since an early return would skip
  // the restoring loop.
  EXPECT_EQ(desktop_entry_folders(),
            (std::vector<fs::path>{"/data/home/applications", "/a/applications", "/b/applications",
                                   "/c/applications"}));
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_DATA_DIRS");
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(desktop_entry_folders(),
            (std::vector<fs::path>{"/home/someone/.local/share/applications",
                                   "/usr/local/share/applications", "/usr/share/applications"}));
  for (auto& s : saved) {
    if (s.value) {
      ::setenv(s.name, s.value->c_str(), 1);
    } else {
      ::unsetenv(s.name);
    }
  }
}

// ---- the fake ----

TEST(RecordingNotifications, RecordsRefusesAndHolds) {
  fake::RecordingNotifications n;
  EXPECT_TRUE(n.show({"a", "s", "b", std::nullopt}));
  n.set_failure("nope");
  auto refused = n.show({"a", "t", "b", "id"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "nope");
  // The refused notification is recorded too.
  EXPECT_EQ(n.shown().size(), 2u);
  n.set_hold(NotificationHold::DoNotDisturb);
  EXPECT_EQ(n.hold(), NotificationHold::DoNotDisturb);
  EXPECT_EQ(n.hold_questions(), 1);

  // The failure is cleared first, as the blocked call below is expected to succeed.
  n.set_failure(std::nullopt);
  n.block();
  // The call has to be recorded before it blocks: the loop below waits for the third entry, and
  // only then is the call released. Recording it after the wait would leave both threads waiting
  // forever.
  std::thread shower([&] { EXPECT_TRUE(n.show({"a", "late", "b", std::nullopt})); });
  while (n.shown().size() < 3) std::this_thread::sleep_for(1ms);
  n.unblock();
  shower.join();
}

}  // namespace
}  // namespace talvick::platform
