// Desktop notifications: handing one notification to the desktop's notification server, and
// asking that server whether it holds notifications back ("do not disturb").
//
// On Linux the server is the freedesktop notification service on the session bus, reached
// through libnotify; tests run dunst on a private bus, or use the fake in platform/fake.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace talvick::platform {

// What the server is given for one notification.
struct DesktopNotification {
  std::string app_name;  // the sending program's name
  std::string summary;
  std::string body;
  // The desktop entry the notification belongs to ("app.talvick"), so the desktop can show the
  // program's name and icon with it; none: the server's default sender.
  std::optional<std::string> app_id;

  friend bool operator==(const DesktopNotification&, const DesktopNotification&) = default;
};

// What the server says about holding notifications back.
enum class NotificationHold {
  None,              // notifications are shown
  DoNotDisturb,      // the user paused them
  FullScreen,        // an application is full screen and the desktop holds them
  PresentationMode,  // the desktop is presenting
  Unknown,           // the server doesn't say
};

class Notifications {
 public:
  virtual ~Notifications() = default;
  // Hands the notification to the server and waits until it took it. The failure's text is the
  // library's or the server's own.
  [[nodiscard]] virtual core::Status show(const DesktopNotification& notification) = 0;
  // Whether the server holds notifications back, as far as it reports it.
  [[nodiscard]] virtual NotificationHold hold() = 0;
};

// The freedesktop notification service of the session bus, through libnotify. With no session
// bus (none in the environment, none at $XDG_RUNTIME_DIR/bus) every call fails, rather than
// letting GLib launch a bus of its own that would outlive the program.
[[nodiscard]] std::shared_ptr<Notifications> make_desktop_notifications();

// The folders that hold desktop entries: $XDG_DATA_HOME/applications (else
// ~/.local/share/applications), then "applications" in each folder of $XDG_DATA_DIRS (else
// /usr/local/share and /usr/share).
[[nodiscard]] std::vector<std::filesystem::path> desktop_entry_folders();

// Whether "{app_id}.desktop" is a regular file (not a symbolic link, not a folder) in one of
// `folders`: the program was installed with its desktop entry, so the entry can name it.
[[nodiscard]] bool desktop_entry_installed(std::string_view app_id,
                                           const std::vector<std::filesystem::path>& folders);

}  // namespace talvick::platform
