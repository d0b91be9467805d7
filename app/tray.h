// The tray menu and the main window's events: what Open, Settings and Quit do, what closing the
// main window does (it hides in the tray unless background running is off or there is no tray),
// the one-time notice about that, and the decision whether the application may end.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "app/states.h"
#include "core/time.h"
#include "shell/app.h"
#include "shell/builder.h"

namespace talvick::app {

// The tray menu's item ids.
inline constexpr std::string_view kTrayOpen = "talvick-tray-open";
inline constexpr std::string_view kTraySettings = "talvick-tray-settings";
inline constexpr std::string_view kTrayQuit = "talvick-tray-quit";

// The tray icon the program carries (32 × 32 RGBA PNG).
[[nodiscard]] std::string_view tray_icon_png();

// The tray as the setup sequence builds it: tooltip "Talvick", items Open, Settings and Quit.
[[nodiscard]] shell::TraySettings tray_settings();

enum class OpenSettings { No, Yes };

// Brings window "main" forward (show, un-minimise, focus; nothing when there is none), marks it
// shown and wakes the sampler when Background is registered, sends "background_shown" to every
// window and, with OpenSettings::Yes, "background_open_settings" to "main". Safe from any thread.
void show_main_window(shell::App& app, const States& states, OpenSettings open_settings,
                      core::Clock& clock = core::system_clock());

// Starts showing the close-to-tray notice and returns at once: the window thread never waits for
// the notification service.
using CloseToTrayNotice = std::function<void()>;

// The notice as a desktop notification, "Talvick" / "Talvick is still running in the hidden
// icons. Pipelines keep working.", shown from a short-lived thread of its own. A failure is
// written to standard error. (The engine's notification service takes this over when it exists.)
void show_close_to_tray_notice();

// What the tray's items do; other ids are ignored.
void on_tray_menu_event(shell::App& app, const States& states, std::string_view item_id);

// Acts on a close request of window "main" only: quits when Background is registered and there
// is no tray icon or "dontRunInBackground" is set; otherwise keeps the window, hides it and, the
// first time ever, saves "hideNoticeShown" and shows the notice. Every other event keeps the
// shell's default (Close).
[[nodiscard]] shell::CloseDecision on_main_window_event(
    shell::App& app, const States& states, const shell::WindowEvent& event,
    const CloseToTrayNotice& notice = show_close_to_tray_notice);

// Sets the quitting flag (when Background is registered) and asks the shell to end with code 0,
// once the windows' pages have saved the edits they hold (within PendingSaves' limit).
void quit_app(shell::App& app, const States& states);
// The same; true while the end waits for pages to save, false when it was asked for at once.
[[nodiscard]] bool quit_after_saves(shell::App& app, const States& states);

// The exit decision: a request with a code, or any request while quitting, releases the single
// instance and goes ahead; a request without a code (the last window has gone) is refused, and the
// application keeps running in the tray.
[[nodiscard]] shell::ExitDecision on_exit_requested(shell::App& app, const States& states,
                                                    std::optional<int> code);

// The application's last event: releases the single instance once more (harmless to repeat).
void on_app_exit(shell::App& app, const States& states);

}  // namespace talvick::app
