#include "app/tray.h"

#include <fmt/format.h>

#include <exception>
#include <system_error>

#include "app/ai_apps_commands.h"
#include "app/background.h"
#include "app/instance.h"
#include "app/pending_saves.h"
#include "core/diag.h"
#include "core/thread.h"
#include "pipelines/web/feeds.h"
#include "pipelines/engine/notifications.h"
#include "platform/memory.h"

namespace talvick::app {

namespace {

constexpr std::string_view kMain = "main";

}  // namespace

shell::TraySettings tray_settings() {
  shell::TraySettings t;
  t.icon_png = std::string(tray_icon_png());
  t.tooltip = "Talvick";
  t.items = {
      {std::string(kTrayOpen), "Open"},
      {std::string(kTraySettings), "Settings"},
      shell::TrayItem::separator(),
      {std::string(kTrayQuit), "Quit"},
  };
  return t;
}

void show_main_window(shell::App& app, const States& states, OpenSettings open_settings,
                      core::Clock& clock) {
  if (!app.has_window(kMain)) return;
  app.show_window(kMain);
  app.unminimize_window(kMain);
  app.focus_window(kMain);
  if (auto background = states.get<Background>()) {
    background->window_shown = true;
    wake_sampler(*background, clock);
  }
  app.emit("background_shown", nullptr);
  if (open_settings == OpenSettings::Yes)
    app.emit("background_open_settings", nullptr, shell::EventTarget::window(std::string(kMain)));
}

void show_close_to_tray_notice() {
  // The notice goes through the program's desktop-notification service on a thread of its own,
  // so the window thread never waits for the notification server.
  try {
    core::spawn_thread("close-to-tray-notice", [] {
      pipelines::engine::close_to_tray_notice("app.talvick");
    }).detach();
  } catch (const std::system_error& e) {
    core::diag("background: ", fmt::format("couldn't show the close-to-tray notice: {}", e.what()));
  }
}

void on_tray_menu_event(shell::App& app, const States& states, std::string_view item_id) {
  if (item_id == kTrayOpen) {
    show_main_window(app, states, OpenSettings::No);
  } else if (item_id == kTraySettings) {
    show_main_window(app, states, OpenSettings::Yes);
  } else if (item_id == kTrayQuit) {
    quit_app(app, states);
  }
}

shell::CloseDecision on_main_window_event(shell::App& app, const States& states,
                                          const shell::WindowEvent& event,
                                          const CloseToTrayNotice& notice) {
  if (auto feeds = states.get<pipelines::web::FeedWindows>()) {
    feeds->on_window_event(event.label, event.kind == shell::WindowEventKind::Destroyed,
                           event.kind == shell::WindowEventKind::Focused);
  }
  if (event.kind != shell::WindowEventKind::CloseRequested) return shell::CloseDecision::Close;
  if (event.label.starts_with("pipeline-")) {
    // The window waits until its page has saved the edits it still holds.
    auto saves = states.get<PendingSaves>();
    return !saves || saves->may_close(app, event.label) ? shell::CloseDecision::Close
                                                        : shell::CloseDecision::KeepOpen;
  }
  if (event.label != kMain) return shell::CloseDecision::Close;

  auto background = states.get<Background>();
  // Without a tray icon nothing could bring a hidden window back: closing it ends the
  // application, whatever the settings say.
  if (background && (!background->tray_present || background->settings()->dontRunInBackground)) {
    // While the pages save the window stays; the end of the application then closes it.
    return quit_after_saves(app, states) ? shell::CloseDecision::KeepOpen
                                         : shell::CloseDecision::Close;
  }

  if (!app.has_window(kMain)) return shell::CloseDecision::KeepOpen;
  app.hide_window(kMain);
  // Out of sight the program idles, often for hours: what start-up touched once goes back.
  (void)platform::trim_idle_memory();
  if (!background) return shell::CloseDecision::KeepOpen;
  background->window_shown = false;

  {
    auto settings = background->settings();
    if (settings->hideNoticeShown) return shell::CloseDecision::KeepOpen;
    settings->hideNoticeShown = true;
    if (auto saved = save_background(*background, settings, *settings); !saved)
      core::diag("background: ",
                 fmt::format("couldn't save the first-hide notice: {}", saved.error().message));
  }
  if (notice) notice();
  return shell::CloseDecision::KeepOpen;
}

void quit_app(shell::App& app, const States& states) { (void)quit_after_saves(app, states); }

bool quit_after_saves(shell::App& app, const States& states) {
  auto saves = states.get<PendingSaves>();
  if (saves && !saves->begin_quit()) return true;  // a Quit waits for the pages already
  if (auto background = states.get<Background>()) background->quitting = true;
  // The request goes through the event loop, which then ends with this code.
  auto end = [&app] { app.exit(0); };
  if (saves && saves->save_then(app, app.window_labels(), end)) return true;
  end();
  return false;
}

shell::ExitDecision on_exit_requested(shell::App&, const States& states, std::optional<int> code) {
  auto background = states.get<Background>();
  if (code || (background && background->quitting)) {
    release_instance(states);
    return shell::ExitDecision::Proceed;
  }
  return shell::ExitDecision::Prevent;
}

void on_app_exit(shell::App&, const States& states) {
  release_instance(states);
  flush_ai_apps_log(states);
}

}  // namespace talvick::app

