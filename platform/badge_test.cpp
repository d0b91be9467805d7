/*
 * Tests the launcher badge against a real message bus without touching the user's desktop. A test
 * starts this same program again on a private session bus with a scenario name in the environment;
 * the copy runs that scenario during static initialisation, prints its result lines and exits
 * before any test starts. The parent compares those lines with the expected ones. The recording
 * fake needs no bus and is tested directly.
 */
#include "platform/badge.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include "platform/fake/badge.h"
#include "platform/fake/private_desktop.h"

namespace talvick::platform {
namespace {

using namespace std::chrono_literals;

std::string describe(const core::Status& s) { return s ? "ok" : "error: " + s.error().message; }

// ---- scenarios, run in a fresh copy of this program on a private session bus ----

struct Heard {
  std::vector<std::string> lines;
};

void on_update(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
               const gchar* member, GVariant* parameters, gpointer data) {
  (void)sender;
  auto* heard = static_cast<Heard*>(data);
  const gchar* uri = nullptr;
  GVariant* props = nullptr;
  // "&s" lends a pointer into the parameters, so the address must not be freed, while "@a{sv}"
  // returns a new reference that is released below.
  g_variant_get(parameters, "(&s@a{sv})", &uri, &props);
  std::string line = std::string(path) + " " + interface + "." + member + " " + uri;
  gint64 count = -1;
  gboolean visible = FALSE;
  // The lookup also checks the type: "x" is a signed 64-bit integer. A missing or differently
  // typed count adds nothing to the line, and the comparison in the parent then fails.
  if (g_variant_lookup(props, "count", "x", &count)) line += " count=" + std::to_string(count);
  if (g_variant_lookup(props, "count-visible", "b", &visible))
    line += std::string(" visible=") + (visible ? "true" : "false");
  g_variant_unref(props);
  heard->lines.push_back(line);
}

std::vector<std::string> counts_on_the_bus() {
  std::vector<std::string> out;
  // A listener of its own on the bus, as a dock would be.
  GMainContext* context = g_main_context_new();
  // Signal callbacks run in the context that is the thread default at subscription time. It is
  // pushed before connecting so that the loop below, which iterates this context, delivers them.
  g_main_context_push_thread_default(context);
  GError* error = nullptr;
  GDBusConnection* dock = g_dbus_connection_new_for_address_sync(
      std::getenv("DBUS_SESSION_BUS_ADDRESS"),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!dock) return {"no listener"};
  Heard heard;
  // No sender is given, so signals from any connection are accepted; the badge's unique bus name
  // isn't known here.
  g_dbus_connection_signal_subscribe(dock, nullptr, "com.canonical.Unity.LauncherEntry", "Update",
                                     nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_update, &heard,
                                     nullptr);
  // A round trip, so that the bus has the listener's match rule before anything is sent.
  GVariant* id = g_dbus_connection_call_sync(dock, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                             G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (id) g_variant_unref(id);

  auto badge = make_launcher_badge("app.talvick.desktop");
  out.push_back(describe(badge->set_count(3)));
  out.push_back(describe(badge->set_count(0)));
  // Waits for both signals, at most 500 rounds of 10 ms, about five seconds of sleep. On a timeout
  // the lines heard so far are returned, so the comparison fails instead of hanging.
  for (int i = 0; i < 500 && heard.lines.size() < 2; ++i) {
    while (g_main_context_iteration(context, FALSE)) {
    }
    std::this_thread::sleep_for(10ms);
  }
  // The two call results come first and the heard signals after them, the order the parent
  // expects.
  out.insert(out.end(), heard.lines.begin(), heard.lines.end());
  g_object_unref(dock);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return out;
}

// Both variables have to go, because GLib also looks for a bus socket in XDG_RUNTIME_DIR when no
// address is set.
std::vector<std::string> no_bus() {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  return {describe(make_launcher_badge("app.talvick.desktop")->set_count(1))};
}

// Runs before main, so in a scenario copy the test framework never starts. Without the variable it
// returns false and the program goes on as a normal test run.
[[maybe_unused]] const bool scenario_ran = [] {
  const char* name = std::getenv("TALVICK_BADGE_SCENARIO");
  if (!name) return false;
  static const std::map<std::string, std::function<std::vector<std::string>()>> table = {
      {"counts_on_the_bus", counts_on_the_bus}, {"no_bus", no_bus}};
  std::string text;
  if (auto it = table.find(name); it != table.end()) {
    for (auto& line : it->second()) text += line + "\n";
  } else {
    text = "unknown scenario\n";
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  // _Exit doesn't flush stdio buffers, so without this the parent could receive no output.
  std::fflush(stdout);
  std::_Exit(0);
}();

TEST(LauncherBadge, SendsTheCountAsALauncherEntryUpdate) {
  if (!fake::on_path("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is needed (scripts/setup)";
  fake::PrivateDesktop desktop(fake::PrivateDesktop::Server::None);
  ASSERT_EQ(desktop.problem(), "");
  // Showing 3 must send visible=true; 0 must still send a signal, with visible=false, or a dock
  // would keep the old number.
  EXPECT_EQ(desktop.run_self("TALVICK_BADGE_SCENARIO", "counts_on_the_bus"),
            (std::vector<std::string>{
                "ok",
                "ok",
                "/com/canonical/unity/launcherentry/talvick com.canonical.Unity.LauncherEntry."
                "Update application://app.talvick.desktop count=3 visible=true",
                "/com/canonical/unity/launcherentry/talvick com.canonical.Unity.LauncherEntry."
                "Update application://app.talvick.desktop count=0 visible=false",
            }));
}

TEST(LauncherBadge, WithoutASessionBusItFails) {
  if (!fake::on_path("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is needed (scripts/setup)";
  fake::PrivateDesktop desktop(fake::PrivateDesktop::Server::None);
  ASSERT_EQ(desktop.problem(), "");
  EXPECT_EQ(desktop.run_self("TALVICK_BADGE_SCENARIO", "no_bus"),
            (std::vector<std::string>{"error: there's no desktop session bus"}));
}

TEST(RecordingBadge, RecordsAndRefuses) {
  fake::RecordingBadge badge;
  EXPECT_TRUE(badge.set_count(2));
  EXPECT_TRUE(badge.set_count(0));
  badge.set_failure("no dock");
  auto refused = badge.set_count(5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "no dock");
  // The refused 5 is missing from the record: counts that failed aren't stored.
  EXPECT_EQ(badge.counts(), (std::vector<std::uint32_t>{2, 0}));
}

}  // namespace
}  // namespace talvick::platform
