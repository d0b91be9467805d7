// Every desktop notification of the application goes through show_notification: the notification
// step, the approval cards' notices, the cloud sends' notices and the close-to-tray notice.
// Showing can block inside the desktop, so it happens on a short thread of its own
// ("pipelines-notify") and the caller waits at most 5 seconds.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/notifications.h"

namespace talvick::pipelines::engine {

struct NotificationSettings {
  std::shared_ptr<platform::Notifications> notifications;
  // How long the caller waits for the desktop to take the notification.
  std::chrono::milliseconds wait{5000};
  // The sending program's name: the running program's file name when empty.
  std::string app_name;
  // Where desktop entries are looked for (the program counts as installed when one names it).
  std::vector<std::filesystem::path> desktop_entry_folders;
};

// The process's settings: the session bus's notification server, the running program's name and
// the desktop's entry folders. Made on first use.
[[nodiscard]] const NotificationSettings& desktop_notification_settings();

// Shows one notification. It carries the identity as its desktop entry only when the program is
// installed with a desktop entry of that name, else the server's default sender. Failures:
// "couldn't show the notification: {}" (the thread couldn't start, or the server refused it) and
// "the system didn't take the notification in time" (no answer within the wait; the thread is
// left to finish, its late answer dropped).
[[nodiscard]] core::Status show_notification(const NotificationSettings& settings,
                                             std::string_view identity, std::string_view title,
                                             std::string_view body);
// The same with the process's settings.
[[nodiscard]] core::Status show_notification(std::string_view identity, std::string_view title,
                                             std::string_view body);

// The one-time notice that the program keeps running after its main window closed. Run it on a
// thread of its own: it waits for the desktop. A failure goes to standard error as
// "background: {}".
void close_to_tray_notice(const NotificationSettings& settings, std::string identity);
void close_to_tray_notice(std::string identity);

// The notification permission as the commands answer it: this desktop has no permission to ask
// for, so the answer is always "unknown".
inline constexpr std::string_view kNotificationPermission = "unknown";
// notifications_open_settings' failure.
inline constexpr std::string_view kNoNotificationSettings = "Unsupported on this system";

}  // namespace talvick::pipelines::engine
