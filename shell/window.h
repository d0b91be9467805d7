// Windows as the shell builds them: their settings, geometry and state. Logical pixels are the
// desktop's scaled units (what GTK calls application pixels); physical pixels are device pixels.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace talvick::shell {

struct Rgba {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

// One screen. The work area is the screen without panels and docks.
struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_area_position;
  PhysicalSize work_area_size;
  double scale_factor = 1;
};

enum class Theme { System, Light, Dark };

// Everything the shell needs to build one window with its webview. The defaults are the shell's
// defaults; callers change only what their window needs.
struct WindowSettings {
  std::string label;
  // The application page with its query, relative to the shell's scheme: "index.html",
  // "index.html?approvals=1".
  std::string page = "index.html";
  std::string title = "Talvick";
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalSize> max_inner_size;
  // None: the window manager places the window.
  std::optional<LogicalPosition> position;
  bool center = false;
  bool visible = true;
  // Of the window and of its webview (shown before the page paints).
  std::optional<Rgba> background;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool focus = true;      // takes the focus when shown
  bool focusable = true;  // can take the focus at all
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  // Once the window has been hidden this long its page is let go (its web process ends, with what
  // the page held) and loaded again when the window shows; none: the page stays loaded.
  std::optional<std::chrono::milliseconds> drop_page_when_hidden;
  bool drag_drop = true;
  // A private webview forgets its storage when it closes.
  bool incognito = false;
  bool zoom_hotkeys = false;
  bool browser_extensions = false;
  bool javascript = true;
  Theme theme = Theme::System;
};

// What the shell can say about a built window.
struct WindowState {
  std::string title;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  double scale_factor = 1;
  PhysicalPosition outer_position;
  PhysicalSize outer_size;
  PhysicalSize inner_size;
};

// Labels hold letters, digits and "-", "/", ":", "_" (so that a label is safe in a pattern, an
// address and a log line).
[[nodiscard]] bool is_valid_label(std::string_view label);
[[nodiscard]] core::Status check_window_settings(const WindowSettings& settings);

}  // namespace talvick::shell
