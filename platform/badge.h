// The badge on the program's launcher icon: a count of things that wait for the user.
//
// On Linux it is the launcher-entry count: the signal com.canonical.Unity.LauncherEntry.Update on
// the session bus with "count" and "count-visible", which docks and panels (Ubuntu's dock, KDE
// Plasma's task manager, Dash to Dock, Plank) show on the program's icon.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/result.h"

namespace talvick::platform {

class Badge {
 public:
  virtual ~Badge() = default;
  // Shows `count` on the program's icon; 0 takes the badge away.
  [[nodiscard]] virtual core::Status set_count(std::uint32_t count) = 0;
};

// The launcher-entry badge of the desktop entry `desktop_id` ("app.talvick.desktop"). With no
// session bus every call fails.
[[nodiscard]] std::shared_ptr<Badge> make_launcher_badge(std::string desktop_id);

// The object path the signal is sent from.
inline constexpr const char* kLauncherEntryPath = "/com/canonical/unity/launcherentry/talvick";

}  // namespace talvick::platform
