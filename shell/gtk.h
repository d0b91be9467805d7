// The GTK 3 + WebKitGTK back end: real windows with webviews serving the embedded assets through
// the "talvick://" scheme, the tray (Ayatana AppIndicator), the file chooser, the desktop's default
// handlers and the clipboard.
#pragma once

#include "core/result.h"
#include "shell/builder.h"

namespace talvick::shell::gtk {

// Runs the application on the calling thread, which must be the process's main thread, until the
// event loop ends; answers the exit code of the request that ended it. Fails when GTK cannot
// start (no display) or when the setup hook fails ("Failed to setup app: …").
//
// WebKit automation is on only when automation_requested(builder.args, TALVICK_AUTOMATION) holds:
// then the "main" window's webview is the one an automation session (WebKitWebDriver) drives.
[[nodiscard]] core::Result<int> run(Builder builder);

}  // namespace talvick::shell::gtk
