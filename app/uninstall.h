// The uninstall clean-up mode ("--uninstall-cleanup"): removes what the program registered for
// this user (the browser's native-messaging host, the login item, this user's permission in the
// network helper) and answers an exit code for the uninstaller. It opens no window, starts
// nothing, and leaves the data folders, the keychain entries (the kept run history needs its
// key) and the runtime folder (a running copy uses it) alone.
#pragma once

#include "connections/net_helper.h"

namespace talvick::app {

// The exit codes: 0 every step done or nothing to do; 1 a step before the network helper's
// failed; 2 the network helper's step failed.
inline constexpr int kUninstallDone = 0;
inline constexpr int kUninstallStepFailed = 1;
inline constexpr int kUninstallHelperFailed = 2;

// Runs the steps in order, each whatever the earlier ones gave; each failure is one line on
// standard error ("uninstall: …").
[[nodiscard]] int uninstall_cleanup(connections::NetHelper& helper);
[[nodiscard]] int uninstall_cleanup();

}  // namespace talvick::app
