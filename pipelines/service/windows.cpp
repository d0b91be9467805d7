#include "pipelines/service/windows.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace talvick::pipelines::service {

namespace {

// Never above `high`, then never below `low`: a work area smaller than the window pins it to the
// area's top-left corner.
double clamp_to(double value, double low, double high) {
  return std::max(low, std::min(value, high));
}

bool contains(const LogicalArea& area, double x, double y) {
  return area.left <= x && x < area.left + area.width && area.top <= y &&
         y < area.top + area.height;
}

}  // namespace

LogicalArea logical_work_area(const shell::Monitor& monitor) {
  // A monitor that reports no scale is taken at 1 rather than divided by zero.
  const double scale = monitor.scale_factor > 0 ? monitor.scale_factor : 1;
  return LogicalArea{monitor.work_area_position.x / scale, monitor.work_area_position.y / scale,
                     monitor.work_area_size.width / scale, monitor.work_area_size.height / scale};
}

WindowGeometry pipeline_window_geometry(const std::vector<shell::Monitor>& monitors, double x,
                                        double y) {
  WindowGeometry g{{x - kGrabOffsetX, y - kGrabOffsetY}, kPipelineWindowSize};
  if (monitors.empty()) return g;

  std::optional<LogicalArea> chosen;
  for (const shell::Monitor& m : monitors) {
    LogicalArea area = logical_work_area(m);
    if (contains(area, x, y)) {
      chosen = area;
      break;
    }
  }
  const LogicalArea area = chosen.value_or(logical_work_area(monitors.front()));

  g.size.width = std::min(area.width, kPipelineWindowSize.width);
  g.size.height = std::min(area.height - kTitleBarAllowance, kPipelineWindowSize.height);
  g.position.x = clamp_to(x - kGrabOffsetX, area.left, area.left + area.width - g.size.width);
  g.position.y = clamp_to(y - kGrabOffsetY, area.top,
                          area.top + area.height - g.size.height - kTitleBarAllowance);
  return g;
}

bool is_window_safe_id(std::string_view id) {
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

WindowCounter& pipeline_window_counter() {
  static WindowCounter counter;
  return counter;
}

void WindowCounter::remember(std::string label, std::string workflow_id) {
  std::lock_guard lock(mutex_);
  shown_.emplace_back(std::move(label), std::move(workflow_id));
}

std::vector<std::string> WindowCounter::labels_of(std::string_view workflow_id) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, id] : shown_)
    if (id == workflow_id) out.push_back(label);
  return out;
}

namespace {

std::string pipeline_window_title(std::string_view name) {
  return std::string(name) + " \u00b7 Talvick";
}

}  // namespace

std::string next_pipeline_window_label(WindowCounter& counter) {
  return fmt::format("pipeline-{}", counter.next());
}

shell::WindowSettings pipeline_window_settings(const store::Workflow& workflow, std::string label,
                                               const WindowGeometry& geometry) {
  shell::WindowSettings w;
  // The same page as the main window; it reads the pipeline to show from the query, and its own
  // label too, which it needs to tell its own "pipelines_changed" from another window's. Labels
  // hold only characters a query value may carry as they are (the shell refuses any other).
  w.page = "index.html?pipeline=" + workflow.id + "&window=" + label;
  w.label = std::move(label);
  w.title = pipeline_window_title(workflow.name);
  w.inner_size = geometry.size;
  w.min_inner_size = kPipelineWindowMinSize;
  w.position = geometry.position;
  w.background = kPipelineWindowBackground;
  return w;
}

core::Status open_pipeline_window(shell::App& app, store::SharedStore& store, std::string_view id,
                                  double x, double y, WindowCounter& counter) {
  store::Workflow workflow;
  {
    auto locked = TRY(store::lock_open_store(store));
    auto found = TRY(store::load_workflow(*locked->db, id));
    if (!found) return core::fail(core::ErrorKind::NotFound, "That pipeline no longer exists.");
    workflow = std::move(*found);
  }
  // The id goes into the page address unencoded, so only ids that need no encoding open.
  if (!is_window_safe_id(workflow.id))
    return core::fail(core::ErrorKind::InvalidInput, "That pipeline can't open in its own window.");

  std::string label = next_pipeline_window_label(counter);
  WindowGeometry geometry = pipeline_window_geometry(app.monitors(), x, y);
  if (auto built = app.create_window(pipeline_window_settings(workflow, label, geometry)); !built)
    return core::fail(core::ErrorKind::Other,
                      fmt::format("Couldn't open a window: {}", built.error().message));
  counter.remember(std::move(label), workflow.id);
  return {};
}

void retitle_pipeline_windows(shell::App& app, const store::Workflow& workflow,
                              WindowCounter& counter) {
  for (const std::string& label : counter.labels_of(workflow.id))
    if (app.has_window(label)) app.set_window_title(label, pipeline_window_title(workflow.name));
}

}  // namespace talvick::pipelines::service
