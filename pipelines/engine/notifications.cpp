/*
 * Sends a notification from a detached thread while the caller waits a limited time for the
 * answer. The main show_notification builds the message and shares a promise with the thread; a
 * refusal, a failed thread start and an expired wait each come back as an error status. The
 * overloads without settings use one process-wide set, and the tray notice takes the same path but
 * only logs a failure.
 */
#include "pipelines/engine/notifications.h"

#include <fmt/format.h>

#include <future>
#include <system_error>

#include "core/diag.h"
#include "core/paths.h"
#include "core/thread.h"

namespace talvick::pipelines::engine {

const NotificationSettings& desktop_notification_settings() {
  static const NotificationSettings settings = [] {
    // The sender name stays empty here, so it is worked out anew for each notification.
    NotificationSettings s;
    s.notifications = platform::make_desktop_notifications();
    s.desktop_entry_folders = platform::desktop_entry_folders();
    return s;
  }();
  return settings;
}

core::Status show_notification(const NotificationSettings& settings, std::string_view identity,
                               std::string_view title, std::string_view body) {
  platform::DesktopNotification n;
  n.app_name = settings.app_name;
  if (n.app_name.empty()) {
    auto program = core::program_path();
    // The fixed name is used only when the program's path can't be read.
    n.app_name = program ? program->filename().string() : "talvick";
  }
  n.summary = std::string(title);
  n.body = std::string(body);
  if (platform::desktop_entry_installed(identity, settings.desktop_entry_folders))
    n.app_id = std::string(identity);

  // The answer slot outlives the caller's wait: a late answer lands there and is dropped.
  auto answer = std::make_shared<std::promise<core::Status>>();
  auto answered = answer->get_future();
  try {
    // The thread owns all it uses: a share of the server, the moved message and a share of the
    // promise. It must not refer to the settings or the string views, which may be gone once the
    // caller stops waiting.
    auto thread = core::spawn_thread(
        "pipelines-notify", [notifications = settings.notifications, n = std::move(n), answer] {
          core::Status shown = notifications ? notifications->show(n)
                                             : core::fail(core::ErrorKind::Unavailable,
                                                          "there's no notification server");
          if (!shown) {
            shown = core::fail(
                core::ErrorKind::Unavailable,
                fmt::format("couldn't show the notification: {}", shown.error().message));
          }
          answer->set_value(std::move(shown));
        });
    thread.detach();
  } catch (const std::system_error& e) {
    return core::fail(core::ErrorKind::Unavailable,
                      fmt::format("couldn't show the notification: {}", e.code().message()));
  }
  // Giving up cancels nothing: the notification may still appear after a Timeout, so sending it
  // again could show it twice.
  if (answered.wait_for(settings.wait) != std::future_status::ready)
    return core::fail(core::ErrorKind::Timeout, "the system didn't take the notification in time");
  return answered.get();
}

core::Status show_notification(std::string_view identity, std::string_view title,
                               std::string_view body) {
  return show_notification(desktop_notification_settings(), identity, title, body);
}

void close_to_tray_notice(const NotificationSettings& settings, std::string identity) {
  auto shown = show_notification(settings, identity, "Talvick",
                                 "Talvick is still running in the system tray. Pipelines keep "
                                 "working.");
  if (!shown) core::diag("background: ", shown.error().message);
}

void close_to_tray_notice(std::string identity) {
  close_to_tray_notice(desktop_notification_settings(), std::move(identity));
}

}  // namespace talvick::pipelines::engine
