// The setup sequence: the window shell runs it once, on the window thread, as the event loop
// starts and before any command is dispatched. It reads the settings files of the data folder,
// builds the tray, decides whether the main window shows, registers the remaining shared states
// and starts the background work, each step in a fixed order. Almost every step is best effort:
// a failure is one line on standard error and start-up goes on without that part.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "app/login_item.h"
#include "app/states.h"
#include "app/tray.h"
#include "app/update_config.h"
#include "core/result.h"
#include "core/runtime.h"
#include "core/time.h"
#include "pipelines/engine/startup.h"
#include "platform/badge.h"
#include "platform/keychain.h"
#include "platform/secret_store.h"
#include "shell/app.h"

namespace talvick::app {

// The marker file that test builds leave in the data folder in place of a real login item; its
// presence makes the next start register the login item again.
inline constexpr std::string_view kLoginItemMarker = "login-item-fake";

// The window after a restart note older than this is not the window the user last saw.
inline constexpr core::Millis kRestartNoteLimitMs = 90'000;

// What setup works with besides the application itself.
// Whether the setup starts the thread "stats-sampler" (the program does; most tests don't, since
// the thread runs until the process ends).
enum class SamplerStart { Skip, Start };

struct SetupEnv {
  States& states;
  core::Runtime& runtime;
  // The program's arguments after its name ("--background" anywhere asks for a hidden start).
  std::vector<std::string> args;
  core::Clock& clock = core::system_clock();
  // The application data folder; none when it cannot be resolved.
  std::optional<std::filesystem::path> data_folder;
  // Makes the once-per-process steps run once; the process-wide flag unless a test gives its own.
  std::atomic<bool>* setup_ran = nullptr;
  // What the first hide of the main window shows.
  CloseToTrayNotice close_notice = show_close_to_tray_notice;
  // How the login item is checked and turned on.
  std::function<bool()> check_login_item = [] { return app::check_login_item(); };
  std::function<core::Result<bool>(LoginItemChange)> set_login_item = [](LoginItemChange c) {
    return app::set_login_item(c);
  };
  // The keychain of the run-history key; none: run history is kept without readable step data.
  std::shared_ptr<platform::SecretStore> keychain;
  // The launcher badge of waiting approvals; none: no badge.
  std::shared_ptr<platform::Badge> badge;
  // The program's resource folder (its "geoip" folder holds the geo databases); none: no
  // geo look-ups.
  std::optional<std::filesystem::path> resource_folder;
  // The resource folder of the built-in sounds; none: the sounds stay unavailable.
  std::optional<std::filesystem::path> sounds_folder;
  // Whether the pipelines console gets its watchdog thread; tests on a manual clock skip it, since
  // the thread sleeps on the clock until the process ends.
  pipelines::engine::ConsoleWatchdog console_watchdog = pipelines::engine::ConsoleWatchdog::Start;
  // The update flow's server, key and program file; none: Updates is not started.
  std::optional<UpdateConfig> updates;

  SamplerStart sampler = SamplerStart::Skip;
  // Whether the model poller and the Ollama launch start (the program's do; most tests don't,
  // since the poller runs until the process ends).
  bool ai_tasks = false;
  // Whether the browser bridge's listener claims the "tabs" channel (the program's does).
  bool browser_bridge = false;
  // Whether the MCP listener claims the "mcp" channel for AI apps (the program's does).
  bool mcp_listener = false;
};

// The environment of the running program: the data folder from core::app_data_dir(), the
// process-wide setup flag, the real login item, the desktop's keychain and launcher badge, and
// the folder "sounds" beside the program.
[[nodiscard]] SetupEnv program_setup_env(States& states, core::Runtime& runtime,
                                         std::vector<std::string> args);

// The setup hook. Returns success in every case in which it returns at all.
[[nodiscard]] core::Status setup_app(shell::App& app, SetupEnv& env);

}  // namespace talvick::app
