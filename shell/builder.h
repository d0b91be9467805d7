// What the application gives the shell before the event loop starts: the context (windows to
// build, policy, permission sets, assets, icon) and its handlers. A back end (gtk.h, headless.h)
// takes the finished builder.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "shell/app.h"
#include "shell/assets.h"
#include "shell/call.h"
#include "shell/image.h"
#include "shell/permissions.h"
#include "shell/window.h"

namespace talvick::shell {

struct Context {
  AppInfo info;
  // Built, in this order, before the event loop starts.
  std::vector<WindowSettings> windows;
  // The content-security policy of every page; the shell adds its hashes per page.
  std::string policy;
  std::shared_ptr<const ResolvedPermissions> permissions;
  AssetTable assets;
  // For windows that set none.
  std::optional<Image> default_icon;
};

enum class CloseDecision { Close, KeepOpen };
enum class ExitDecision { Proceed, Prevent };
enum class LinkOpener { On, Off };

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused };

struct WindowEvent {
  std::string label;
  WindowEventKind kind;
};

// Runs once on the window thread as the event loop starts, before any command is dispatched. A
// failure ends the loop: run() answers "Failed to setup app: " and the failure's text.
using SetupHook = std::function<core::Status(App&)>;
// Every command a page calls that passed the permission check (and is not one of the shell's
// own). Answers false for a name it does not know; otherwise it owns the call and its reply.
using CommandHandler = std::function<bool(Call&&)>;
// Every event of every window. The answer counts only for CloseRequested.
using WindowEventHandler = std::function<CloseDecision(App&, const WindowEvent&)>;
// A request to end the application: with a code from exit(), without one when the last window
// has gone. Prevent keeps the application running.
using ExitRequestHandler = std::function<ExitDecision(App&, std::optional<int> code)>;
// Once, when the event loop has ended.
using ExitHandler = std::function<void(App&)>;
// A tray menu item was chosen.
using TrayHandler = std::function<void(App&, std::string_view item_id)>;

struct Builder {
  Context context;
  // The program's arguments after its name (the automation switch reads them).
  std::vector<std::string> args;
  SetupHook setup;
  CommandHandler commands;
  WindowEventHandler on_window_event;
  ExitRequestHandler on_exit_requested;
  ExitHandler on_exit;
  TrayHandler on_tray_item;
  // Links to web, mail and phone addresses that would open a new window (or are clicked with
  // Ctrl or Shift) open in the default browser instead.
  LinkOpener link_opener = LinkOpener::On;
};

// The address of an application page inside the shell's scheme: "talvick://localhost/" + page.
[[nodiscard]] std::string page_url(std::string_view page);
inline constexpr std::string_view kScheme = "talvick";
inline constexpr std::string_view kPageOrigin = "talvick://localhost";

// WebKit automation (driving the windows through WebKitWebDriver) is allowed only when the
// environment has TALVICK_AUTOMATION=1 (`env_value`, null when unset) and the arguments hold
// "--automation"; either alone leaves it off.
[[nodiscard]] bool automation_requested(std::span<const std::string> args, const char* env_value);

}  // namespace talvick::shell
