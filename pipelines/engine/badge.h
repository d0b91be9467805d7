// The taskbar badge of waiting approvals, and what else follows every change of the waiting
// cards: the console's note for a step that now waits for its approval (and the restart of its
// "still running" clock when the wait ends), the "pipelines_approvals" event, the approvals
// window's view, and bringing the approvals window up when something new waits.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/time.h"
#include "pipelines/engine/approvals.h"
#include "pipelines/engine/approvals_window.h"
#include "pipelines/engine/console.h"
#include "platform/badge.h"
#include "shell/image.h"

namespace talvick::shell {
class App;
}

namespace talvick::pipelines::engine {

// The approvals window comes up on its own at most once in this long.
inline constexpr core::Millis kAutomaticOpeningGapMs = 2000;

// The approvals list's waiting-changed hook. The window state and the console are attached during
// start-up, after the list exists; until then the parts that need them are skipped.
class TaskbarBadge {
 public:
  TaskbarBadge(shell::App& app, std::shared_ptr<platform::Badge> badge,
               core::Clock& clock = core::system_clock());

  void attach(std::shared_ptr<ApprovalsWindowState> aw);
  void attach(const std::shared_ptr<PipelineConsole>& console);

  // update_taskbar_badge: runs on the thread that changed the waiting cards, never on two at once.
  void update(const std::vector<ApprovalCard>& waiting);

 private:
  std::shared_ptr<ApprovalsWindowState> window_state() const;
  std::shared_ptr<PipelineConsole> console() const;
  void mark_console(const std::vector<ApprovalCard>& waiting);

  shell::App& app_;
  const std::shared_ptr<platform::Badge> badge_;
  core::Clock& clock_;
  mutable std::mutex mutex_;
  std::shared_ptr<ApprovalsWindowState> aw_;
  std::weak_ptr<PipelineConsole> console_;
};

// The hook to build the approvals list with.
[[nodiscard]] WaitingChangedHook taskbar_badge_hook(std::shared_ptr<TaskbarBadge> badge);

// The overlay icon for `count` waiting cards, for desktops that draw one on the program's
// taskbar button: a red disc of 32 x 32 pixels with a soft edge and the count in white ("9+" from
// 10 on) from a 3 x 5 pixel font, each font pixel 4 x 4 pixels for one character, 3 x 3 for two.
[[nodiscard]] shell::Image draw_badge_icon(std::uint32_t count);

}  // namespace talvick::pipelines::engine
