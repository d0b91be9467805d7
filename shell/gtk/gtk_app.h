// The GTK back end's application object (internal to shell/gtk).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "shell/app.h"
#include "shell/bridge.h"
#include "shell/builder.h"
#include "shell/events.h"
#include "shell/gtk/x_clipboard.h"

namespace talvick::shell::gtk {

class Tray;

// Runs closures on the window thread in the order they were posted. After stop() nothing more
// runs: queued closures are destroyed unrun, which breaks the promises of callers still waiting.
class Invoker {
 public:
  void post(std::function<void()> task);
  void stop();

 private:
  static gboolean drain(gpointer self);
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  bool stopped_ = false;
};

class GtkApp final : public App {
 public:
  struct Window {
    GtkApp* app = nullptr;
    std::string label;
    WindowSettings settings;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    WebviewId id = 0;
    bool automated = false;
    // Reloads after the page's process ended, counted per minute.
    gint64 reloads_since = 0;
    int reloads = 0;
    // The timer that lets the page go while the window is hidden, and whether it went.
    guint drop_timer = 0;
    bool page_dropped = false;
    // What the page kept for its reload when it went (a script that writes it back into the
    // session's storage before the page's own scripts run), and that script while it is installed.
    std::string kept_script;
    WebKitUserScript* kept_installed = nullptr;
    // While the page loads again after it was let go: until when, and the events sent to the
    // window before the page listened for them (handed over once it does).
    gint64 reloading_until = 0;
    std::vector<std::pair<std::string, core::Json>> held;
  };

  explicit GtkApp(Builder builder);
  ~GtkApp() override;

  // Window thread only.
  [[nodiscard]] core::Result<int> run_loop();
  void dispatch(PageCall call);
  void deliver(WebviewId webview, std::string message);
  void serve(WebKitURISchemeRequest* request);
  void window_destroyed(Window* w);
  CloseDecision close_requested(Window* w);
  void window_focus(Window* w, bool focused);
  void page_committed(Window* w);
  void page_loaded(Window* w);
  void window_hidden(Window* w);
  void window_shown(Window* w);
  void drop_page(Window* w);
  void drop_answered(const std::string& label, bool may, std::string kept_script);
  void hold_for_reload(const std::string& event, const core::Json& payload,
                       const EventTarget& target, const std::vector<WebviewId>& reached);
  void hand_over_held(Window* w);
  void automation_started(WebKitAutomationSession* session);
  WebKitWebView* automation_view();
  void automated_view_closed(Window* w);
  void request_exit(std::optional<int> code);
  void tray_item_chosen(const std::string& id);
  void clipboard_owner_changed();
  [[nodiscard]] Invoker& invoker() { return invoker_; }
  [[nodiscard]] bool on_window_thread() const {
    return std::this_thread::get_id() == window_thread_;
  }
  [[nodiscard]] const Builder& builder() const { return builder_; }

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
  // Runs fn on the window thread and waits for its answer; `gone` when the loop has ended.
  template <class T, class F>
  T ask(F&& fn, T gone) {
    if (on_window_thread()) return fn();
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    invoker_.post([promise, fn = std::forward<F>(fn)]() mutable { promise->set_value(fn()); });
    try {
      return future.get();
    } catch (const std::future_error&) {
      return gone;
    }
  }
  // Runs fn(window) on the window thread if the label has a window; returns at once.
  void with_window(std::string_view label, std::function<void(Window&)> fn);
  Window* find(std::string_view label);
  core::Status build_window(const WindowSettings& settings);
  void setup_context();
  void run_setup();
  [[nodiscard]] std::optional<Monitor> monitor_of(GdkMonitor* monitor) const;

  Builder builder_;
  std::thread::id window_thread_;
  Invoker invoker_;
  EventHub hub_;
  Bridge bridge_;
  bool automation_ = false;

  // Window thread only.
  WebKitWebContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::map<WebviewId, Window*> by_webview_;
  WebviewId next_webview_ = 1;
  bool setup_done_ = false;
  std::vector<PageCall> early_calls_;
  bool ending_ = false;
  int exit_code_ = 0;
  std::optional<core::Error> setup_error_;
  std::unique_ptr<Tray> tray_;
  GtkClipboard* clipboard_ = nullptr;
  // Reads for other threads, through a connection of its own (X11 displays only).
  std::unique_ptr<XClipboardReader> x_clipboard_;
  int own_clipboard_writes_ = 0;

  // Any thread.
  std::mutex labels_mutex_;
  std::set<std::string, std::less<>> labels_;
  std::atomic<bool> has_tray_ = false;
  // How many windows have let their page go or are loading it again.
  std::atomic<int> reloading_ = 0;
  std::atomic<std::uint32_t> clipboard_sequence_ = 0;
};

// The tray icon and its menu (gtk/tray.cpp).
class Tray {
 public:
  // Fails when no tray host runs on the desktop or the icon is not an image.
  static core::Result<std::unique_ptr<Tray>> create(GtkApp& app, const TraySettings& settings);
  ~Tray();
  core::Status update(const TraySettings& settings);

 private:
  explicit Tray(GtkApp& app) : app_(app) {}
  void drop_menu();
  GtkApp& app_;
  void* indicator_ = nullptr;  // AppIndicator*
  GtkWidget* menu_ = nullptr;  // a reference of ours
  std::string icon_dir_;
  int icon_serial_ = 0;
};

// Whether a GL renderer's name is one of Mesa's software rasterizers.
[[nodiscard]] bool software_gl_renderer(std::string_view renderer);
// Sets WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 and WEBKIT_DISABLE_DMABUF_RENDERER=1 when the machine
// has no OpenGL or only a software one, unless the first is set already. Runs before WebKit starts: its processes read it then.
// True when WebKit draws on the CPU (so chosen, or set so by the user).
bool choose_cpu_rendering_without_gpu();
// Sets how soon the web process's JavaScript engine compiles scripts to machine code and how it
// collects garbage, unless the user set that. Runs before WebKit starts: its processes read it then.
void choose_script_engine_options();
// gtk_init_check, without GDK's OpenGL and without GL drivers in this process when WebKit draws
// on the CPU.
[[nodiscard]] bool init_gtk(bool cpu_rendering);

// Held around a call that may start a web process (a page's load or reload): that process
// starts without GDK's OpenGL when this one was started so, and with WebKit's most looked-up
// libraries first in its loader's search order.
class WebProcessStart {
 public:
  WebProcessStart();
  ~WebProcessStart();
  WebProcessStart(const WebProcessStart&) = delete;
  WebProcessStart& operator=(const WebProcessStart&) = delete;

 private:
  bool set_;
  bool preload_;
};

// Whether a tray host (a StatusNotifierWatcher on the session bus, or an XEmbed system tray)
// runs on this desktop.
[[nodiscard]] bool tray_host_running();

}  // namespace talvick::shell::gtk
