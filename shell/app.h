// The window shell as the rest of the program sees it: windows by label, events to pages, the tray,
// dialogs, the opener and the clipboard. The GTK back end drives real windows; the headless back
// end records what happens for tests.
//
// Every operation is safe from any thread. Requests (show, hide, …) are handed to the window
// thread and return at once; questions and builds wait for the window thread's answer (they run
// at once when called on it). Handlers the application installs (builder.h) run on the window
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "shell/image.h"
#include "shell/window.h"

namespace talvick::shell {

// Where an event goes: every window, or the window with one label.
struct EventTarget {
  std::optional<std::string> label;  // none: every window
  static EventTarget all() { return {}; }
  static EventTarget window(std::string l) { return {std::move(l)}; }
};

struct AppInfo {
  std::string name;        // "Talvick"
  std::string version;     // "0.1.1"
  std::string identifier;  // "app.talvick"
};

struct TrayItem {
  std::string id;  // handed to the tray handler when the item is chosen; empty: a separator
  std::string label;

  static TrayItem separator() { return {}; }
  [[nodiscard]] bool is_separator() const { return id.empty(); }
};

struct TraySettings {
  std::string icon_png;  // the icon as PNG bytes
  std::string tooltip;
  std::vector<TrayItem> items;
};

struct FileFilter {
  std::string name;                   // "Pipeline files"
  std::vector<std::string> patterns;  // "*.json"
};

struct SaveDialogSettings {
  std::string title;
  std::string suggested_name;
  std::optional<std::filesystem::path> folder;
  std::vector<FileFilter> filters;
  // The window the dialog belongs to; none or a missing window: no parent.
  std::optional<std::string> parent;
};

// The chosen path, or none when the user cancelled. Runs on the window thread.
using SaveDialogDone = std::function<void(std::optional<std::filesystem::path>)>;

struct OpenDialogSettings {
  std::string title;
  std::vector<FileFilter> filters;
  // The window the dialog belongs to; none or a missing window: no parent.
  std::optional<std::string> parent;
};

// The chosen file, or none when the user cancelled. Runs on the window thread.
using OpenDialogDone = std::function<void(std::optional<std::filesystem::path>)>;

// The most of the clipboard's text a read takes in: room for the 100,000 characters a clipboard
// item keeps, at four bytes for the widest character.
inline constexpr std::size_t kClipboardReadMostBytes = 400'000;

class App {
 public:
  virtual ~App() = default;

  [[nodiscard]] virtual const AppInfo& info() const = 0;

  // Sends `event` with `payload` to the target windows' pages.
  virtual void emit(std::string_view event, const core::Json& payload,
                    const EventTarget& target = EventTarget::all()) = 0;
  // The labels of the windows whose page listens to `event` now.
  [[nodiscard]] virtual std::vector<std::string> windows_listening(std::string_view event) {
    (void)event;
    return {};
  }

  // Builds a window and its webview and loads its page. Fails (with the reason as text) for a
  // label that is taken or not valid. Waits for the window thread.
  [[nodiscard]] virtual core::Status create_window(const WindowSettings& settings) = 0;

  // Window requests; each does nothing for a label that has no window.
  [[nodiscard]] virtual bool has_window(std::string_view label) = 0;
  [[nodiscard]] virtual std::vector<std::string> window_labels() = 0;
  virtual void show_window(std::string_view label) = 0;
  virtual void hide_window(std::string_view label) = 0;
  // Iconifies the window (to the taskbar or dock): it stays mapped and reachable.
  virtual void minimize_window(std::string_view label) = 0;
  virtual void unminimize_window(std::string_view label) = 0;
  virtual void focus_window(std::string_view label) = 0;
  virtual void maximize_window(std::string_view label) = 0;
  // Puts the window on top of the others without taking the focus from the active one.
  virtual void raise_window_without_focus(std::string_view label) = 0;
  // Asks the desktop to draw attention to the window (the taskbar's urgency hint).
  virtual void request_user_attention(std::string_view label) = 0;
  virtual void set_window_title(std::string_view label, std::string_view title) = 0;
  virtual void set_window_size(std::string_view label, LogicalSize inner) = 0;
  virtual void set_window_position(std::string_view label, LogicalPosition outer) = 0;
  // As if the user closed it: the window-event handler may keep it open.
  virtual void close_window(std::string_view label) = 0;
  // Closes it for good without asking the window-event handler.
  virtual void destroy_window(std::string_view label) = 0;

  // Questions; none when the window does not exist.
  [[nodiscard]] virtual std::optional<WindowState> window_state(std::string_view label) = 0;
  // The monitor the window is on.
  [[nodiscard]] virtual std::optional<Monitor> window_monitor(std::string_view label) = 0;
  [[nodiscard]] virtual std::vector<Monitor> monitors() = 0;

  // Runs `task` on the window thread.
  virtual void post(std::function<void()> task) = 0;

  // The tray icon with its menu; the tray handler (builder.h) hears the chosen item ids. Fails
  // when the desktop runs no tray host (the icon would be drawn nowhere) or the icon is not an
  // image; the application then runs without a tray.
  [[nodiscard]] virtual core::Status create_tray(const TraySettings& settings) = 0;
  [[nodiscard]] virtual bool has_tray() = 0;

  // The save-file dialog; `done` hears the answer.
  virtual void pick_save_path(const SaveDialogSettings& settings, SaveDialogDone done) = 0;
  // The open-file dialog for one existing file; `done` hears the answer.
  virtual void pick_open_path(const OpenDialogSettings& settings, OpenDialogDone done) = 0;

  // Opens a web, mail or phone address with the desktop's default handler. Addresses outside
  // the opener's scope fail and open nothing.
  [[nodiscard]] virtual core::Status open_url(std::string_view url) = 0;
  // Shows the file selected in the desktop's file manager (or its folder, when the file manager
  // cannot select).
  [[nodiscard]] virtual core::Status reveal_path(const std::filesystem::path& path) = 0;

  // Replaces the clipboard's text and answers the clipboard's sequence number after the write.
  // The number grows by one for every change of the clipboard's owner, ours and other programs'.
  [[nodiscard]] virtual core::Result<std::uint32_t> write_clipboard_text(std::string_view text) = 0;
  [[nodiscard]] virtual std::uint32_t clipboard_sequence() = 0;
  // The clipboard's text; none when it holds no text. Read from a thread other than the window
  // thread, no more than kClipboardReadMostBytes of it is taken in (cut at a character).
  [[nodiscard]] virtual core::Result<std::optional<std::string>> read_clipboard_text() = 0;

  // Ends the event loop after the exit-request handler agrees; the process then exits with `code`.
  virtual void exit(int code) = 0;
};

}  // namespace talvick::shell
