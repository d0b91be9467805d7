// The shell without a display, for tests: the same App interface and the same bridge (permission
// check, the shell's own operations, the command handler), with windows, events, the tray,
// dialogs, the opener and the clipboard recorded instead of shown. Tests call commands as any
// window label and play the user (closing a window, choosing a tray item, answering a dialog).
//
// There is no window thread: handlers run on the thread that causes them, and post() runs its
// task at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/app.h"
#include "shell/bridge.h"
#include "shell/builder.h"
#include "shell/events.h"

namespace talvick::shell::headless {

enum class TrayHost { Present, Absent };

// What a page's call came back with.
struct Answer {
  bool ok = false;
  core::Json value;   // when ok
  std::string error;  // the failure sentence otherwise
};

struct EmittedEvent {
  std::string event;
  core::Json payload;
  std::optional<std::string> target;  // none: every window
};

// One event as a page's listener received it.
struct PageDelivery {
  std::string label;
  std::uint64_t listener = 0;
  std::string event;
  core::Json payload;
};

enum class RequestKind {
  Create,
  Show,
  Hide,
  Minimize,
  Unminimize,
  Focus,
  Maximize,
  RaiseWithoutFocus,
  RequestAttention,
  SetTitle,
  SetSize,
  SetPosition,
  Close,
  Destroy,
};

struct WindowRequest {
  RequestKind kind;
  std::string label;
  friend bool operator==(const WindowRequest&, const WindowRequest&) = default;
};

struct HeadlessWindow {
  WindowSettings settings;
  WindowState state;
  std::optional<LogicalPosition> position;
};

struct PendingDialog {
  SaveDialogSettings settings;
  SaveDialogDone done;
};

struct PendingOpenDialog {
  OpenDialogSettings settings;
  OpenDialogDone done;
};

class HeadlessApp final : public App {
 public:
  explicit HeadlessApp(Builder builder, TrayHost tray = TrayHost::Absent);
  ~HeadlessApp() override;

  // What the start of the event loop does: builds the context's windows, then runs the setup
  // hook once. Its failure is "Failed to setup app: …".
  [[nodiscard]] core::Status start();

  // A call from the page of the window labelled `label`, through the permission check. The
  // label needs no window: a page is made up for it when there is none.
  [[nodiscard]] std::future<Answer> call_async(std::string_view label, std::string_view command,
                                               core::Json args = core::Json::object(),
                                               PageOrigin origin = PageOrigin::Local);
  // The same, waiting for the answer.
  [[nodiscard]] Answer call(std::string_view label, std::string_view command,
                            core::Json args = core::Json::object(),
                            PageOrigin origin = PageOrigin::Local);
  [[nodiscard]] Answer call_raw(std::string_view label, std::string_view command, std::string bytes,
                                PageOrigin origin = PageOrigin::Local);
  // The text a page's bridge would post, as the page would post it.
  [[nodiscard]] Answer post_message(std::string_view label, std::string_view text,
                                    PageOrigin origin = PageOrigin::Local);

  // A page listener registered through the bridge, as window.__TALVICK__.listen does; answers its
  // id or the failure sentence.
  [[nodiscard]] Answer listen(std::string_view label, std::string_view event,
                              std::optional<std::string> target = std::nullopt);
  // The page of `label` was reloaded: its listeners are gone.
  void reload_page(std::string_view label);

  // Records.
  [[nodiscard]] std::vector<EmittedEvent> emitted() const;
  [[nodiscard]] std::vector<PageDelivery> deliveries() const;
  [[nodiscard]] std::vector<WindowRequest> requests() const;
  [[nodiscard]] std::optional<HeadlessWindow> window(std::string_view label) const;
  [[nodiscard]] std::optional<TraySettings> tray() const;
  [[nodiscard]] std::vector<std::string> opened_urls() const;
  [[nodiscard]] std::vector<std::filesystem::path> revealed_paths() const;
  [[nodiscard]] std::optional<std::string> clipboard_text() const;
  [[nodiscard]] std::optional<int> exit_code() const;
  [[nodiscard]] bool setup_ran() const;
  void clear_records();

  // The user's side.
  // Clicks the window's close button: the window-event handler decides.
  void user_closes(std::string_view label);
  void user_chooses_tray_item(std::string_view id);
  // Another program takes the clipboard.
  void other_program_copies(std::string text);
  // Answers the oldest open save dialog; false when none is open.
  bool answer_save_dialog(std::optional<std::filesystem::path> path);
  // Answers the oldest open-file dialog; false when none is open.
  bool answer_open_dialog(std::optional<std::filesystem::path> path);
  // The dialogs waiting for the user, of both kinds.
  [[nodiscard]] std::size_t open_dialogs() const;
  // What the oldest waiting dialog of each kind shows.
  [[nodiscard]] std::optional<SaveDialogSettings> oldest_save_dialog() const;
  [[nodiscard]] std::optional<OpenDialogSettings> oldest_open_dialog() const;
  void set_monitors(std::vector<Monitor> monitors);

  // App.
  [[nodiscard]] const AppInfo& info() const override { return builder_.context.info; }
  void emit(std::string_view event, const core::Json& payload,
            const EventTarget& target = EventTarget::all()) override;
  [[nodiscard]] core::Status create_window(const WindowSettings& settings) override;
  [[nodiscard]] bool has_window(std::string_view label) override;
  [[nodiscard]] std::vector<std::string> window_labels() override;
  [[nodiscard]] std::vector<std::string> windows_listening(std::string_view event) override;
  void show_window(std::string_view label) override;
  void hide_window(std::string_view label) override;
  void minimize_window(std::string_view label) override;
  void unminimize_window(std::string_view label) override;
  void focus_window(std::string_view label) override;
  void maximize_window(std::string_view label) override;
  void raise_window_without_focus(std::string_view label) override;
  void request_user_attention(std::string_view label) override;
  void set_window_title(std::string_view label, std::string_view title) override;
  void set_window_size(std::string_view label, LogicalSize inner) override;
  void set_window_position(std::string_view label, LogicalPosition outer) override;
  void close_window(std::string_view label) override;
  void destroy_window(std::string_view label) override;
  [[nodiscard]] std::optional<WindowState> window_state(std::string_view label) override;
  [[nodiscard]] std::optional<Monitor> window_monitor(std::string_view label) override;
  [[nodiscard]] std::vector<Monitor> monitors() override;
  void post(std::function<void()> task) override;
  [[nodiscard]] core::Status create_tray(const TraySettings& settings) override;
  [[nodiscard]] bool has_tray() override;
  void pick_save_path(const SaveDialogSettings& settings, SaveDialogDone done) override;
  void pick_open_path(const OpenDialogSettings& settings, OpenDialogDone done) override;
  [[nodiscard]] core::Status open_url(std::string_view url) override;
  [[nodiscard]] core::Status reveal_path(const std::filesystem::path& path) override;
  [[nodiscard]] core::Result<std::uint32_t> write_clipboard_text(std::string_view text) override;
  [[nodiscard]] std::uint32_t clipboard_sequence() override;
  [[nodiscard]] core::Result<std::optional<std::string>> read_clipboard_text() override;
  void exit(int code) override;

 private:
  WebviewId page_for(std::string_view label);
  void record(RequestKind kind, std::string_view label);
  template <class F>
  bool with_window(std::string_view label, F&& f);
  void window_destroyed(const std::string& label);
  void request_exit(std::optional<int> code);

  Builder builder_;
  TrayHost tray_host_;
  EventHub hub_;
  Bridge bridge_;

  mutable std::mutex mutex_;
  std::map<std::string, HeadlessWindow, std::less<>> windows_;
  // Pages by label: the window's webview, or one made up for a label that has no window.
  std::map<std::string, WebviewId, std::less<>> pages_;
  WebviewId next_webview_ = 1;
  std::vector<EmittedEvent> emitted_;
  std::vector<PageDelivery> deliveries_;
  std::vector<WindowRequest> requests_;
  std::optional<TraySettings> tray_;
  std::vector<std::string> opened_urls_;
  std::vector<std::filesystem::path> revealed_;
  std::optional<std::string> clipboard_;
  std::uint32_t clipboard_sequence_ = 0;
  std::vector<PendingDialog> dialogs_;
  std::vector<PendingOpenDialog> open_dialogs_;
  std::vector<Monitor> monitors_;
  std::optional<int> exit_code_;
  bool setup_ran_ = false;
  bool ended_ = false;
  std::uint64_t next_listener_ = 1;
};

}  // namespace talvick::shell::headless
