/*
 * Exercises the notification calls against a recording server that can be told to refuse or to
 * block, with a temporary directory as the only desktop entry folder. Each sending test builds its
 * own Notifying, adjusts the server or settings, and then checks the returned status, the recorded
 * notifications or standard error. The last test only compares the fixed strings.
 */
#include "pipelines/engine/notifications.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/fake/notifications.h"
#include "tests/support/temp_dir.h"

namespace talvick::pipelines::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::TempDir;

// The member order matters: the settings are initialised last, from the server and the directory
// above them. The test keeps its own share of the server, so it can steer it and read its records
// even after the settings drop theirs.
struct Notifying {
  TempDir dir;
  std::shared_ptr<platform::fake::RecordingNotifications> server =
      std::make_shared<platform::fake::RecordingNotifications>();
  NotificationSettings settings{server, 5000ms, "talvick", {dir.path()}};
};

TEST(ShowNotification, TheIdentityNamesTheSenderOnlyForAnInstalledProgram) {
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> prepare;
    bool app_id;
  };
  // A regular file with the identity's name plus ".desktop" is the one case that sets the sender
  // id; a folder of that name must not count.
  const Case cases[] = {
      {"no desktop entry", [](const fs::path&) {}, false},
      {"a desktop entry",
       [](const fs::path& d) { std::ofstream(d / "app.talvick.desktop") << "[Desktop Entry]\n"; },
       true},
      {"a folder of that name",
       [](const fs::path& d) { fs::create_directories(d / "app.talvick.desktop"); }, false},
      {"an entry of another program",
       [](const fs::path& d) { std::ofstream(d / "app.other.desktop") << "[Desktop Entry]\n"; },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Built anew for each case, so an entry file from one case can't affect the next and exactly
    // one notification is recorded.
    Notifying s;
    c.prepare(s.dir.path());
    ASSERT_TRUE(show_notification(s.settings, "app.talvick", "Approval needed", "Body"));
    auto shown = s.server->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].app_name, "talvick");
    EXPECT_EQ(shown[0].summary, "Approval needed");
    EXPECT_EQ(shown[0].body, "Body");
    EXPECT_EQ(shown[0].app_id, c.app_id ? std::optional<std::string>("app.talvick") : std::nullopt);
  }
}

TEST(ShowNotification, TheProgramsFileNameIsTheSenderByDefault) {
  Notifying s;
  s.settings.app_name.clear();
  ASSERT_TRUE(show_notification(s.settings, "app.talvick", "t", "b"));
  // This is the file name of the test program itself, so renaming that program means changing this
  // text.
  EXPECT_EQ(s.server->shown()[0].app_name, "talvick_pipelines_engine_tests");
}

TEST(ShowNotification, TheServersRefusalIsWrapped) {
  Notifying s;
  s.server->set_failure("The name org.freedesktop.Notifications was not provided");
  auto r = show_notification(s.settings, "app.talvick", "t", "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "couldn't show the notification: The name org.freedesktop.Notifications was not "
            "provided");
  // Without a server object the call still goes through the thread and gets the same prefix as a
  // refusal.
  s.settings.notifications = nullptr;
  r = show_notification(s.settings, "app.talvick", "t", "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "couldn't show the notification: there's no notification server");
}

TEST(ShowNotification, ASlowDesktopIsLeftBehindAfterTheWait) {
  Notifying s;
  // Kept short because the blocked server makes the call use up the whole wait.
  s.settings.wait = 50ms;
  s.server->block();
  auto r = show_notification(s.settings, "app.talvick", "t", "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the system didn't take the notification in time");
  // The thread finishes on its own later; its answer goes nowhere.
  s.server->unblock();
}

TEST(CloseToTrayNotice, AFailureLeavesOneBackgroundLine) {
  Notifying s;
  s.server->set_failure("no server");
  testing::internal::CaptureStderr();
  close_to_tray_notice(s.settings, "app.talvick");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "background: couldn't show the notification: no server\n");
  // The refused notification is recorded as well, which lets its wording be checked after the
  // failure.
  auto shown = s.server->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, "Talvick");
  EXPECT_EQ(shown[0].body, "Talvick is still running in the system tray. Pipelines keep working.");

  // Clearing the failure makes the second notice succeed, and success must write nothing to
  // standard error.
  s.server->set_failure(std::nullopt);
  testing::internal::CaptureStderr();
  close_to_tray_notice(s.settings, "app.talvick");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(NotificationPermission, FixedAnswers) {
  EXPECT_EQ(kNotificationPermission, "unknown");
  EXPECT_EQ(kNoNotificationSettings, "Unsupported on this system");
}

}  // namespace
}  // namespace talvick::pipelines::engine
