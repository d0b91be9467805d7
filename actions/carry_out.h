// Carrying out an approved proposal, force quitting an app that didn't quit, and undoing a
// logged action. Each writes one action-log entry and answers with its view.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "actions/actions.h"
#include "actions/startup.h"
#include "monitor/history.h"
#include "monitor/snapshot.h"

namespace talvick::actions {

// The app windows of a process, as the window shell sees them (X11 top-level windows that are
// shown and not owned by another). Without one, every process counts as windowless.
class AppWindows {
 public:
  virtual ~AppWindows() = default;
  [[nodiscard]] virtual bool has_window(std::uint32_t pid) = 0;
  // Asks the process's windows to close (WM_DELETE_WINDOW); true when at least one was asked.
  virtual bool request_close(std::uint32_t pid) = 0;
};

// The windows of the user's X display (none without one).
[[nodiscard]] AppWindows& display_windows();

struct ActionContext {
  Actions& actions;
  monitor::History* history = nullptr;
  // A copy of the latest snapshot's apps; none before the first sample.
  std::function<std::optional<std::vector<monitor::AppUsage>>()> snapshot;
  OwnLoginItem own_login_item;
  AppWindows* windows = nullptr;
};

struct TargetProcess {
  std::uint32_t pid = 0;
  std::string name;
};

// Runs while /proc has it, it isn't a zombie and its name is still `name`.
[[nodiscard]] bool process_runs(const TargetProcess& p);
[[nodiscard]] bool wait_for_processes_to_end(const std::vector<TargetProcess>& list,
                                             core::Millis limit_ms, core::Millis poll_ms);
// The polite step: windows asked to close where there are any, SIGTERM otherwise.
[[nodiscard]] core::Status close_or_end_process(const TargetProcess& p, AppWindows* windows);

// The commands' bodies. Failures are the sentences the card or the log shows.
[[nodiscard]] core::Result<core::OrderedJson> approve(ActionContext& ctx, const std::string& id);
[[nodiscard]] core::Result<core::OrderedJson> force_quit(ActionContext& ctx, const std::string& id);
[[nodiscard]] core::Result<core::OrderedJson> undo(ActionContext& ctx, const std::string& id);

// One undo on the computer; the success sentence or the reason it can't.
[[nodiscard]] core::Result<std::string> undo_action(const Undo& undo, const OwnLoginItem& own);

}  // namespace talvick::actions
