// The window shell as the rest of the program sees it: windows by label and events to pages.
// The GTK back end drives real windows; the headless back end records what happens for tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace talvick::shell {

// Where an event goes: every window, or the window with one label.
struct EventTarget {
  std::optional<std::string> label;  // none: every window
  static EventTarget all() { return {}; }
  static EventTarget window(std::string l) { return {std::move(l)}; }
};

class App {
 public:
  virtual ~App() = default;

  // Sends `event` with `payload` to the target windows' pages. Safe from any thread.
  virtual void emit(std::string_view event, const core::Json& payload,
                    const EventTarget& target = EventTarget::all()) = 0;

  // Window requests; each is safe from any thread and does nothing for a label that has no window.
  [[nodiscard]] virtual bool has_window(std::string_view label) = 0;
  virtual void show_window(std::string_view label) = 0;
  virtual void hide_window(std::string_view label) = 0;
  virtual void unminimize_window(std::string_view label) = 0;
  virtual void focus_window(std::string_view label) = 0;

  // Ends the event loop; the process then exits with `code`.
  virtual void exit(int code) = 0;
};

}  // namespace talvick::shell
