// Pipelines in windows of their own: a pipeline dragged out of the main window's list opens in a
// new window placed where it was let go, sized to fit the work area of the monitor under that
// point.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "pipelines/store/records.h"
#include "pipelines/store/store.h"
#include "shell/app.h"
#include "shell/window.h"

namespace talvick::pipelines::service {

// The size a pipeline window asks for, and the least it may be made.
inline constexpr shell::LogicalSize kPipelineWindowSize{1100, 760};
inline constexpr shell::LogicalSize kPipelineWindowMinSize{640, 420};
// Where the pointer sits from the window's top-left corner: over the title, a little right of the
// left edge, so the window seems to hang from the pointer.
inline constexpr double kGrabOffsetX = 160;
inline constexpr double kGrabOffsetY = 14;
// The sizes are of the inner window; this much of the work area's height is left for the title
// bar that the window manager adds.
inline constexpr double kTitleBarAllowance = 28;
inline constexpr shell::Rgba kPipelineWindowBackground{6, 18, 31, 255};

// A rectangle in logical pixels.
struct LogicalArea {
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalArea&, const LogicalArea&) = default;
};

// The monitor's work area in logical pixels (position and size divided by its scale factor).
[[nodiscard]] LogicalArea logical_work_area(const shell::Monitor& monitor);

struct WindowGeometry {
  shell::LogicalPosition position;
  shell::LogicalSize size;
  friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

// Where a pipeline window let go of at (x, y) goes, in logical pixels: kept inside the work area
// that holds the point (the first monitor's when none does); unclamped when there are no monitors.
[[nodiscard]] WindowGeometry pipeline_window_geometry(const std::vector<shell::Monitor>& monitors,
                                                      double x, double y);

// Whether the id may go into a window's page address as it is: ASCII letters, digits, "-", "_".
[[nodiscard]] bool is_window_safe_id(std::string_view id);

// Numbers for window labels; never gives the same number twice, from any number of threads.
class WindowCounter {
 public:
  [[nodiscard]] std::uint64_t next() { return next_.fetch_add(1, std::memory_order_relaxed); }

  // Which pipeline each window opened by it shows, for retitling them after a rename.
  void remember(std::string label, std::string workflow_id);
  [[nodiscard]] std::vector<std::string> labels_of(std::string_view workflow_id) const;

 private:
  std::atomic<std::uint64_t> next_{1};
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> shown_;  // label, pipeline id
};

// The process's counter of pipeline windows: pipeline-1, pipeline-2, …
[[nodiscard]] WindowCounter& pipeline_window_counter();
// "pipeline-{n}" with the counter's next number.
[[nodiscard]] std::string next_pipeline_window_label(WindowCounter& counter);

// The settings of the window that shows `workflow` (whose id is window safe).
[[nodiscard]] shell::WindowSettings pipeline_window_settings(const store::Workflow& workflow,
                                                             std::string label,
                                                             const WindowGeometry& geometry);

// Opens the stored pipeline `id` in a new window placed for the point (x, y). Holds the store
// lock only while it reads the pipeline; waits for the window shell's build.
[[nodiscard]] core::Status open_pipeline_window(shell::App& app, store::SharedStore& store,
                                                std::string_view id, double x, double y,
                                                WindowCounter& counter = pipeline_window_counter());

// Gives every open window of the pipeline its title for the pipeline's (new) name.
void retitle_pipeline_windows(shell::App& app, const store::Workflow& workflow,
                              WindowCounter& counter = pipeline_window_counter());

}  // namespace talvick::pipelines::service
