// Startup items: the XDG autostart entries of the user's session. An entry in the user's
// autostart folder shadows a system one of the same file name; switching a system entry off for
// this user is a user copy with Hidden=true, the desktop's own way.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "actions/actions.h"
#include "core/result.h"

namespace talvick::actions {

// The user's folder ($XDG_CONFIG_HOME/autostart) first, then $XDG_CONFIG_DIRS' (/etc/xdg).
struct AutostartFolders {
  std::filesystem::path user;
  std::vector<std::filesystem::path> system;
};
[[nodiscard]] core::Result<AutostartFolders> autostart_folders();

// The entries the session would start, sorted by lower-cased name (stable). Unreadable folders
// and entries give nothing; never fails.
[[nodiscard]] std::vector<StartupItem> list_startup_items(const AutostartFolders& folders);

// The startup-item scan, reused for 60 s.
[[nodiscard]] std::vector<StartupItem> scan_startup_items(Actions& actions);

// Talvick's own login item goes through the background settings instead.
using OwnLoginItem = std::function<core::Status(bool on)>;
[[nodiscard]] bool is_own_login_item(std::string_view id);

// Switches an item off: the user's own file is rewritten with Hidden=true (its old bytes are
// returned for undo); a system entry gets a shadowing user copy with Hidden=true.
[[nodiscard]] core::Result<UndoEnable> turn_off_startup_item(const std::string& id,
                                                            const OwnLoginItem& own = {});
// Undoes `turn_off_startup_item`: the user file back byte for byte, or the shadow removed.
[[nodiscard]] core::Status turn_on_startup_item(const UndoEnable& undo, const OwnLoginItem& own = {});

}  // namespace talvick::actions
