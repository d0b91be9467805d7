// The browser bridge in the application: the set-up step that starts the listener, and the four
// commands of the main window's browser tabs (the host mode is in browser_host.h).
#pragma once

#include <string_view>

#include "app/dispatch.h"
#include "app/states.h"
#include "core/runtime.h"
#include "shell/app.h"

namespace talvick::app {

// Registers `Bridge` (supported) and starts the listener, which fills `BrowserTabs` and sends
// "browser_tabs" to every window when a host comes or goes.
void start_browser_bridge(shell::App& app, States& states, core::Runtime& runtime);

// {"listen", "host", "connected", "extensionFolder"}.
[[nodiscard]] Answer browser_status(Invocation& in);
// The new host state after registering this program; or the failure's sentence.
[[nodiscard]] Answer browser_connect(Invocation& in);
[[nodiscard]] Answer browser_disconnect(Invocation& in);
// Shows the extension's manifest.json in the file manager; null.
[[nodiscard]] Answer browser_show_extension(Invocation& in);

}  // namespace talvick::app
