#include "shell/gtk/gtk_app.h"

#include <fmt/format.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <memory>
#include <cstdlib>

#include "core/diag.h"
#include "core/json.h"
#include "core/paths.h"
#include "shell/gtk.h"
#include "shell/image.h"
#include "shell/permissions.h"

namespace talvick::shell::gtk {

namespace {

constexpr std::string_view kDiag = "shell: ";
// Events kept for a page that loads again are few (what a tray item or a second start sends
// with the window's showing) and kept for a short while.
constexpr std::size_t kHeldEventsMost = 64;
constexpr gint64 kReloadHoldUs = 20 * G_USEC_PER_SEC;
// The web process's memory figure (MB) its release thresholds are fractions of.
constexpr guint kWebMemoryLimitMb = 400;

// ---------------------------------------------------------------------------------------------
// Replies to pages

// The answer path of one page call. The WebKit reply object belongs to the window thread: answers
// from other threads are handed to it.
class GtkReply final : public Reply {
 public:
  GtkReply(GtkApp& app, WebKitScriptMessageReply* reply, JSCContext* context)
      : app_(app), held_(std::make_shared<Held>(reply, context)) {}
  ~GtkReply() override {
    if (!answered_.exchange(true)) send(false, "The command ended without an answer.");
  }
  void resolve(core::Json value) override {
    if (answered_.exchange(true)) return;
    send(true, core::to_json_text(value));
  }
  void reject(std::string message) override {
    if (answered_.exchange(true)) return;
    send(false, std::move(message));
  }

 private:
  struct Held {
    Held(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    ~Held() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };

  void send(bool ok, std::string text) {
    auto answer = [held = held_, ok, text = std::move(text)] {
      if (ok) {
        // The page's bridge parses the JSON text: the value arrives exactly as written.
        JSCValue* value = jsc_value_new_string(held->context, text.c_str());
        webkit_script_message_reply_return_value(held->reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(held->reply, text.c_str());
      }
    };
    if (app_.on_window_thread()) {
      answer();
    } else {
      app_.invoker().post(std::move(answer));
    }
  }

  GtkApp& app_;
  std::shared_ptr<Held> held_;
  std::atomic<bool> answered_ = false;
};

// ---------------------------------------------------------------------------------------------
// Signal handlers

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<GtkApp::Window*>(data);
  auto answer = std::make_shared<GtkReply>(*w->app, reply, jsc_value_get_context(value));
  if (!jsc_value_is_string(value)) {
    answer->reject("The page sent a call the shell can't read.");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  auto message = parse_page_message(text ? text : "");
  g_free(text);
  if (!message) {
    answer->reject(message.error().message);
    return TRUE;
  }
  const char* uri = webkit_web_view_get_uri(w->view);
  PageCall call{std::move(*message), w->label, origin_of(uri ? uri : ""), w->id, std::move(answer)};
  w->app->dispatch(std::move(call));
  return TRUE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkApp*>(data)->serve(request);
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<GtkApp::Window*>(data);
  return w->app->close_requested(w) == CloseDecision::KeepOpen ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<GtkApp::Window*>(data);
  w->app->window_destroyed(w);
}

gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* w = static_cast<GtkApp::Window*>(data);
  gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
  w->app->window_focus(w, true);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<GtkApp::Window*>(data);
  w->app->window_focus(w, false);
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<GtkApp::Window*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) w->app->page_committed(w);
  if (event == WEBKIT_LOAD_FINISHED) w->app->page_loaded(w);
}

gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                   gpointer data) {
  auto* w = static_cast<GtkApp::Window*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory"
                                                                          : "ended by the program";
  core::diag(kDiag, fmt::format("the page of window {} ended ({})", w->label, why));
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return FALSE;
  // A dead page stays blank for good: load it again (its state comes back from the back end),
  // but not in a loop when it dies at once every time.
  const gint64 now = g_get_monotonic_time();
  if (now - w->reloads_since > 60 * G_USEC_PER_SEC) {
    w->reloads_since = now;
    w->reloads = 0;
  }
  if (++w->reloads > 3) {
    core::diag(kDiag, fmt::format("the page of window {} keeps ending: not loaded again", w->label));
    return FALSE;
  }
  const WebProcessStart start;
  webkit_web_view_reload(view);
  return TRUE;
}

void on_window_hide(GtkWidget*, gpointer data) {
  auto* w = static_cast<GtkApp::Window*>(data);
  w->app->window_hidden(w);
}

void on_window_show(GtkWidget*, gpointer data) {
  auto* w = static_cast<GtkApp::Window*>(data);
  w->app->window_shown(w);
}

gboolean on_drop_timer(gpointer data) {
  auto* w = static_cast<GtkApp::Window*>(data);
  w->drop_timer = 0;
  w->app->drop_page(w);
  return G_SOURCE_REMOVE;
}

// The page's answer to "may you go now?": only a plain true lets it go.
struct DropAsk {
  GtkApp* app;
  std::string label;
};

// The script that writes a kept entry ({"key", "value"}: two texts) back into the session's
// storage; none for anything else.
std::string kept_entry_script(std::string_view entry) {
  auto parsed = core::parse_json<core::Json>(entry);
  if (!parsed || !parsed->is_object() || parsed->size() != 2) return {};
  const auto key = parsed->find("key");
  const auto value = parsed->find("value");
  if (key == parsed->end() || value == parsed->end() || !key->is_string() || !value->is_string()) return {};
  // JSON texts in ASCII are JavaScript string literals.
  const auto literal = [](const core::Json& text) { return text.dump(-1, ' ', true); };
  return "try { window.sessionStorage.setItem(" + literal(*key) + ", " + literal(*value) + "); } catch (e) {}";
}

// The page's answer: false while it must stay; otherwise the entry it kept, as JSON ("null" when
// it kept none).
void on_drop_answer(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<DropAsk> ask(static_cast<DropAsk*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  const bool may = value && jsc_value_is_string(value);
  std::string kept;
  if (may) {
    char* text = jsc_value_to_string(value);
    kept = kept_entry_script(text ? text : "");
    g_free(text);
  }
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  ask->app->drop_answered(ask->label, may, std::move(kept));
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<GtkApp::Window*>(data);
  // A page may not close its own window (window.close()); only an automation session may end.
  if (w->automated) w->app->automated_view_closed(w);
}

bool opens_outside(std::string_view uri) {
  for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"}) {
    if (uri.size() >= scheme.size()) {
      bool same = true;
      for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(uri[i])) != scheme[i]) same = false;
      }
      if (same) return true;
    }
  }
  return false;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* w = static_cast<GtkApp::Window*>(data);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view address = uri ? uri : "";
  bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (w->app->builder().link_opener == LinkOpener::On) {
    bool link =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    guint button = webkit_navigation_action_get_mouse_button(action);
    guint mods = webkit_navigation_action_get_modifiers(action);
    bool meta_or_alt = mods & (GDK_META_MASK | GDK_SUPER_MASK | GDK_MOD1_MASK);
    bool ctrl_or_shift = mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    if (link && button == 1 && !meta_or_alt && (new_window || ctrl_or_shift) &&
        opens_outside(address)) {
      webkit_policy_decision_ignore(decision);
      if (auto s = w->app->open_url(address); !s) core::diag(kDiag, s.error().message);
      return TRUE;
    }
  }
  if (!new_window && w->settings.drag_drop && address.starts_with("file:")) {
    // A file dropped on the window would replace the application's page with the file.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (new_window) {
    // Pages open no windows of their own; the back end opens windows.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  static_cast<GtkApp*>(data)->automation_started(session);
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<GtkApp*>(data)->automation_view();
}

void on_owner_change(GtkClipboard*, GdkEvent*, gpointer data) {
  static_cast<GtkApp*>(data)->clipboard_owner_changed();
}

void on_js_done(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  // A page that is being replaced or has no bridge (another address) cannot take the event.
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
}

void open_folder(const std::string& folder) {
  GFile* f = g_file_new_for_path(folder.c_str());
  char* uri = g_file_get_uri(f);
  g_object_unref(f);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
    core::diag(kDiag,
               fmt::format("couldn't show a folder: {}", error ? error->message : "unknown error"));
  }
  if (error) g_error_free(error);
  g_free(uri);
}

GdkRGBA to_gdk(Rgba c) {
  return GdkRGBA{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
}

struct Version {
  unsigned major = 0, minor = 0, micro = 0;
};
Version version_numbers(std::string_view text) {
  Version v;
  unsigned* parts[] = {&v.major, &v.minor, &v.micro};
  std::size_t i = 0;
  for (char c : text) {
    if (c == '.') {
      if (++i == 3) break;
    } else if (c >= '0' && c <= '9') {
      *parts[i] = *parts[i] * 10 + unsigned(c - '0');
    } else {
      break;
    }
  }
  return v;
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// Invoker

void Invoker::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    queue_.push_back(std::move(task));
    if (scheduled_) return;
    scheduled_ = true;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, &Invoker::drain, this, nullptr);
}

gboolean Invoker::drain(gpointer self) {
  auto* invoker = static_cast<Invoker*>(self);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(invoker->mutex_);
    batch.swap(invoker->queue_);
    invoker->scheduled_ = false;
    if (invoker->stopped_) return G_SOURCE_REMOVE;
  }
  for (auto& task : batch) task();
  return G_SOURCE_REMOVE;
}

void Invoker::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(queue_);
  }
}

// -----------------------------------------------------------------------------------------------
// The application

GtkApp::GtkApp(Builder builder)
    : builder_(std::move(builder)),
      window_thread_(std::this_thread::get_id()),
      bridge_(builder_.context.permissions ? builder_.context.permissions
                                           : std::make_shared<const ResolvedPermissions>(),
              builder_.commands, hub_) {
  automation_ = automation_requested(builder_.args, std::getenv("TALVICK_AUTOMATION"));
}

GtkApp::~GtkApp() = default;

void GtkApp::setup_context() {
  WebKitWebsiteDataManager* data = nullptr;
  if (auto base = core::local_data_dir()) {
    // The webview keeps its storage (the pages' local storage) between runs.
    std::string dir = (*base / "webview").string();
    std::string cache = (*base / "webview-cache").string();
    data = webkit_website_data_manager_new("base-data-directory", dir.c_str(),
                                           "base-cache-directory", cache.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  // WebKit's own defaults start giving memory back only past a third of the machine's memory (at
  // most 3 GB), so a page that redraws live figures all day keeps every high-water mark its
  // allocators reached. Only WebKit's strong release bounds that climb: besides handing back what
  // its allocators hold free, it drops the style, font and resource caches and the compiled code
  // and collects the page's garbage. WebKit's own count of the web process's memory stays well
  // below the pages it wrote (with This computer live, a strong release from 40 MB never came,
  // while the process had written some 52 MB, 34 MB of it anonymous memory), so the thresholds sit
  // low: from 16 MB it hands back what it holds free every 10 s and from 20 MB makes the strong
  // release too. It is never killed for its size.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebMemoryLimitMb);
  // The strict threshold must stay above the conservative one when it is set.
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.04);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.05);
  webkit_memory_pressure_settings_set_poll_interval(pressure, 10.0);
  context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                             "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data);
  std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Secure: isSecureContext holds and module scripts load; CORS-enabled: fetches and
  // crossorigin module loads within the scheme are allowed.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (automation_) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  clipboard_ = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  g_signal_connect(clipboard_, "owner-change", G_CALLBACK(on_owner_change), this);
  x_clipboard_ = XClipboardReader::for_display(gdk_display_get_default());
}

core::Result<int> GtkApp::run_loop() {
  setup_context();
  for (const WindowSettings& w : builder_.context.windows) {
    if (auto s = build_window(w); !s) {
      return core::fail(s.error().kind, fmt::format("Failed to setup app: {}", s.error().message));
    }
  }
  loop_ = g_main_loop_new(nullptr, FALSE);
  // The setup hook runs as the loop handles its first event; calls that pages make before it
  // has finished wait for it.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer self) -> gboolean {
        static_cast<GtkApp*>(self)->run_setup();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_main_loop_run(loop_);

  if (builder_.on_exit && !setup_error_) builder_.on_exit(*this);
  ending_ = true;
  // Close what is left without asking anyone.
  std::vector<GtkWidget*> left;
  for (auto& [label, w] : windows_) left.push_back(w->window);
  for (GtkWidget* widget : left) gtk_widget_destroy(widget);
  tray_.reset();
  invoker_.stop();
  g_main_loop_unref(loop_);
  loop_ = nullptr;
  if (setup_error_) return std::unexpected(*setup_error_);
  return exit_code_;
}

void GtkApp::run_setup() {
  if (builder_.setup) {
    if (auto s = builder_.setup(*this); !s) {
      setup_error_ =
          core::Error(s.error().kind, fmt::format("Failed to setup app: {}", s.error().message));
      ending_ = true;
      g_main_loop_quit(loop_);
      return;
    }
  }
  setup_done_ = true;
  std::vector<PageCall> early;
  early.swap(early_calls_);
  for (PageCall& call : early) bridge_.handle(std::move(call), *this);
}

void GtkApp::dispatch(PageCall call) {
  if (!setup_done_) {
    early_calls_.push_back(std::move(call));
    return;
  }
  const WebviewId from = call.webview;
  bridge_.handle(std::move(call), *this);
  if (reloading_.load() > 0) {
    auto it = by_webview_.find(from);
    if (it != by_webview_.end()) hand_over_held(it->second);
  }
}

void GtkApp::serve(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto answer = serve_asset(builder_.context.assets, builder_.context.policy, path ? path : "/");
  if (!answer) {
    GError* error =
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, answer.error().message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(answer->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(size));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
  // Headers replace the content type set above, so it goes into them too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer->content_type.c_str());
  if (answer->policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", answer->policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

core::Status GtkApp::build_window(const WindowSettings& s) {
  TRY(check_window_settings(s));
  if (windows_.contains(s.label)) {
    return core::fail(core::ErrorKind::AlreadyExists,
                      fmt::format("a window with the label “{}” already exists", s.label));
  }
  auto w = std::make_unique<Window>();
  w->app = this;
  w->label = s.label;
  w->settings = s;
  w->id = next_webview_++;
  w->automated = automation_ && s.label == "main";

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(widget);
  w->window = widget;
  gtk_window_set_title(win, s.title.c_str());
  gtk_window_set_default_size(win, int(s.inner_size.width), int(s.inner_size.height));
  GdkGeometry geometry{};
  int hints = 0;
  if (s.min_inner_size) {
    geometry.min_width = int(s.min_inner_size->width);
    geometry.min_height = int(s.min_inner_size->height);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (s.max_inner_size) {
    geometry.max_width = int(s.max_inner_size->width);
    geometry.max_height = int(s.max_inner_size->height);
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(win, nullptr, &geometry, GdkWindowHints(hints));
  gtk_window_set_resizable(win, s.resizable);
  gtk_window_set_decorated(win, s.decorations);
  gtk_window_set_deletable(win, s.closable);
  gtk_window_set_focus_on_map(win, s.focus);
  gtk_window_set_accept_focus(win, s.focusable);
  gtk_window_set_keep_above(win, s.always_on_top);
  gtk_window_set_keep_below(win, s.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(win, s.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, s.skip_taskbar);
  if (s.visible_on_all_workspaces) gtk_window_stick(win);
  if (s.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  if (s.position) gtk_window_move(win, int(s.position->x), int(s.position->y));
  if (s.maximized) gtk_window_maximize(win);
  if (s.fullscreen) gtk_window_fullscreen(win);
  if (s.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(widget);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(widget, visual);
      gtk_widget_set_app_paintable(widget, TRUE);
    }
  }
  if (s.background && !s.transparent) {
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule =
        fmt::format("window {{ background-color: rgba({}, {}, {}, {:.3f}); }}", s.background->red,
                    s.background->green, s.background->blue, s.background->alpha / 255.0);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  if (const auto& icon = builder_.context.default_icon;
      icon && icon->width > 0 && icon->rgba.size() == std::size_t(icon->width) * icon->height * 4) {
    GBytes* pixels = g_bytes_new(icon->rgba.data(), icon->rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, int(icon->width),
                                  int(icon->height), int(icon->width * 4));
    g_bytes_unref(pixels);
    gtk_window_set_icon(win, pixbuf);
    g_object_unref(pixbuf);
  }
  if (!s.maximizable || !s.minimizable || !s.closable) {
    // Window-manager functions can be set only once the window exists on the display.
    g_signal_connect(widget, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                       auto* w = static_cast<Window*>(data);
                       int functions = GDK_FUNC_ALL;
                       if (!w->settings.maximizable) functions |= GDK_FUNC_MAXIMIZE;
                       if (!w->settings.minimizable) functions |= GDK_FUNC_MINIMIZE;
                       if (!w->settings.closable) functions |= GDK_FUNC_CLOSE;
                       // With GDK_FUNC_ALL set, the other bits name functions to leave out.
                       gdk_window_set_functions(gtk_widget_get_window(widget),
                                                GdkWMFunction(functions));
                     }),
                     w.get());
  }

  // The webview, with the bridge installed before any page script and the script-message
  // channel that knows this window's label.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string script_text = bridge_script(s.label);
  const char* only_ours[] = {"talvick://*/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(script_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, only_ours, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  std::string handler(kMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         nullptr);
  std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), w.get());
  w->content = content;

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, s.javascript);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#ifndef NDEBUG
  // Developer tools in debug builds only.
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  GObject* view_object = G_OBJECT(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
                   "settings", settings, "is-controlled-by-automation", gboolean(w->automated),
                   "is-ephemeral", gboolean(s.incognito), nullptr));
  g_object_unref(settings);
  WebKitWebView* view = WEBKIT_WEB_VIEW(view_object);
  w->view = view;
  if (s.background) {
    GdkRGBA bg = to_gdk(*s.background);
    webkit_web_view_set_background_color(view, &bg);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w.get());
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), w.get());
  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));

  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete_event), w.get());
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), w.get());
  g_signal_connect(widget, "hide", G_CALLBACK(on_window_hide), w.get());
  g_signal_connect(widget, "show", G_CALLBACK(on_window_show), w.get());
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus_in), w.get());
  g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_focus_out), w.get());

  hub_.add_webview(w->id, w->label);
  by_webview_[w->id] = w.get();
  {
    std::lock_guard lock(labels_mutex_);
    labels_.insert(w->label);
  }
  std::string url = page_url(s.page);
  Window* raw = w.get();
  windows_.emplace(s.label, std::move(w));
  {
    // WebKit starts the page's web process within this call.
    const WebProcessStart start;
    webkit_web_view_load_uri(view, url.c_str());
  }
  if (s.visible) {
    gtk_widget_show(raw->window);
  } else {
    // A window built hidden (a start into the tray) counts as hidden from now.
    window_hidden(raw);
  }
  return {};
}

void GtkApp::window_destroyed(Window* w) {
  std::string label = w->label;
  if (w->drop_timer != 0) g_source_remove(w->drop_timer);
  w->drop_timer = 0;
  if (w->page_dropped || w->reloading_until != 0) --reloading_;
  g_signal_handlers_disconnect_by_data(w->content, w);
  g_signal_handlers_disconnect_by_data(w->view, w);
  g_signal_handlers_disconnect_by_data(w->window, w);
  if (w->kept_installed) webkit_user_script_unref(w->kept_installed);
  g_object_unref(w->content);
  hub_.remove_webview(w->id);
  by_webview_.erase(w->id);
  {
    std::lock_guard lock(labels_mutex_);
    labels_.erase(label);
  }
  windows_.erase(label);  // frees w
  if (ending_) return;
  if (builder_.on_window_event) {
    builder_.on_window_event(*this, WindowEvent{label, WindowEventKind::Destroyed});
  }
  if (windows_.empty()) request_exit(std::nullopt);
}

CloseDecision GtkApp::close_requested(Window* w) {
  if (ending_ || !builder_.on_window_event) return CloseDecision::Close;
  return builder_.on_window_event(*this, WindowEvent{w->label, WindowEventKind::CloseRequested});
}

void GtkApp::window_focus(Window* w, bool focused) {
  if (ending_ || !builder_.on_window_event) return;
  builder_.on_window_event(*this, WindowEvent{w->label, focused ? WindowEventKind::Focused
                                                                : WindowEventKind::Unfocused});
}

void GtkApp::page_committed(Window* w) { hub_.clear_listeners(w->id); }

// The kept entry is written back once: a later reload of the user's own starts afresh.
void GtkApp::page_loaded(Window* w) {
  if (!w->kept_installed) return;
  webkit_user_content_manager_remove_script(w->content, w->kept_installed);
  webkit_user_script_unref(w->kept_installed);
  w->kept_installed = nullptr;
}

void GtkApp::window_hidden(Window* w) {
  if (ending_ || !w->settings.drop_page_when_hidden || w->drop_timer != 0 || w->page_dropped) return;
  const auto ms = std::clamp<std::int64_t>(w->settings.drop_page_when_hidden->count(), 0, G_MAXUINT);
  w->drop_timer = g_timeout_add(static_cast<guint>(ms), on_drop_timer, w);
}

void GtkApp::window_shown(Window* w) {
  if (w->drop_timer != 0) g_source_remove(w->drop_timer);
  w->drop_timer = 0;
  if (!w->page_dropped) return;
  w->page_dropped = false;
  w->reloading_until = g_get_monotonic_time() + kReloadHoldUs;
  w->held.clear();
  // What the page kept is written back before its scripts run (its own write may not have
  // reached the storage process before the web process ended).
  if (!w->kept_script.empty() && !w->kept_installed) {
    const char* only_ours[] = {"talvick://*/*", nullptr};
    w->kept_installed = webkit_user_script_new(w->kept_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, only_ours, nullptr);
    webkit_user_content_manager_add_script(w->content, w->kept_installed);
  }
  w->kept_script.clear();
  // The page loads again at the address it had; it finds its view choices in its storage.
  const char* uri = webkit_web_view_get_uri(w->view);
  const WebProcessStart start;
  if (uri && *uri) {
    webkit_web_view_reload(w->view);
  } else {
    webkit_web_view_load_uri(w->view, page_url(w->settings.page).c_str());
  }
}

void GtkApp::hold_for_reload(const std::string& event, const core::Json& payload,
                             const EventTarget& target, const std::vector<WebviewId>& reached) {
  const gint64 now = g_get_monotonic_time();
  for (auto& [label, w] : windows_) {
    // Hidden with its page gone, nothing is kept: the page reads the state afresh when it loads.
    if (w->page_dropped || w->reloading_until == 0) continue;
    if (now > w->reloading_until) {
      w->reloading_until = 0;
      w->held.clear();
      --reloading_;
      continue;
    }
    if (target.label && *target.label != w->label) continue;
    if (std::find(reached.begin(), reached.end(), w->id) != reached.end()) continue;
    if (w->held.size() < kHeldEventsMost) w->held.emplace_back(event, payload);
  }
}

void GtkApp::hand_over_held(Window* w) {
  if (w->reloading_until == 0 || w->held.empty()) return;
  std::vector<std::pair<std::string, core::Json>> still;
  for (auto& [event, payload] : w->held) {
    bool sent = false;
    for (const Delivery& d : hub_.route(event, EventTarget::window(w->label))) {
      if (d.webview != w->id) continue;
      std::string message = delivery_message(event, d, payload);
      invoker_.post([this, id = d.webview, message = std::move(message)]() mutable {
        deliver(id, std::move(message));
      });
      sent = true;
    }
    if (!sent) still.emplace_back(std::move(event), std::move(payload));
  }
  w->held = std::move(still);
}

void GtkApp::drop_page(Window* w) {
  if (ending_ || w->page_dropped || gtk_widget_get_visible(w->window)) return;
  // The page is asked first: it refuses while a reload would lose something (an edit on its way
  // to the store, an open dialog), and otherwise keeps what is open in it for the reload.
  static constexpr char body[] =
      "const ask = new CustomEvent('talvick-page-drop', {cancelable: true, detail: {}});"
      "return document.dispatchEvent(ask) ? JSON.stringify(ask.detail.kept ?? null) : false;";
  webkit_web_view_call_async_javascript_function(w->view, body, -1, nullptr, nullptr, nullptr,
                                                 nullptr, on_drop_answer,
                                                 new DropAsk{this, w->label});
}

void GtkApp::drop_answered(const std::string& label, bool may, std::string kept_script) {
  Window* w = find(label);
  if (ending_ || !w || w->page_dropped || gtk_widget_get_visible(w->window)) return;
  if (!may) {
    // Asked again after the same wait.
    window_hidden(w);
    return;
  }
  w->page_dropped = true;
  w->kept_script = std::move(kept_script);
  // Counted from now: what the back end sends right after asking the window to show (the show
  // itself comes through the window thread's queue) is kept for the page that loads again.
  if (w->reloading_until == 0) ++reloading_;
  hub_.clear_listeners(w->id);
  core::diag(kDiag, fmt::format("the page of hidden window {} is let go until it shows", w->label));
  webkit_web_view_terminate_web_process(w->view);
}

void GtkApp::automation_started(WebKitAutomationSession* session) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, builder_.context.info.name.c_str());
  Version v = version_numbers(builder_.context.info.version);
  webkit_application_info_set_version(info, guint64(v.major), guint64(v.minor), guint64(v.micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), this);
}

WebKitWebView* GtkApp::automation_view() {
  Window* main = find("main");
  if (!main || !main->automated) return nullptr;
  return main->view;
}

void GtkApp::automated_view_closed(Window*) {
  // The session closed its browsing context: the application ends as if the tray's Quit was
  // chosen, so the driver sees the program exit.
  exit(0);
}

void GtkApp::request_exit(std::optional<int> code) {
  if (ending_) return;
  ExitDecision decision = ExitDecision::Proceed;
  if (builder_.on_exit_requested) decision = builder_.on_exit_requested(*this, code);
  if (decision == ExitDecision::Prevent) return;
  ending_ = true;
  exit_code_ = code.value_or(0);
  if (loop_) g_main_loop_quit(loop_);
}

GtkApp::Window* GtkApp::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

void GtkApp::with_window(std::string_view label, std::function<void(Window&)> fn) {
  auto run = [this, label = std::string(label), fn = std::move(fn)] {
    if (Window* w = find(label)) fn(*w);
  };
  if (on_window_thread()) {
    run();
  } else {
    invoker_.post(std::move(run));
  }
}

// -----------------------------------------------------------------------------------------------
// App: events and windows

void GtkApp::emit(std::string_view event, const core::Json& payload, const EventTarget& target) {
  const std::vector<Delivery> deliveries = hub_.route(event, target);
  if (reloading_.load() > 0) {
    // A page loading again after it was let go hears what was sent meanwhile (a tray item's
    // "open Settings" right after the window shows) once it listens.
    std::vector<WebviewId> reached;
    for (const Delivery& d : deliveries) reached.push_back(d.webview);
    invoker_.post([this, event = std::string(event), payload, target, reached] {
      hold_for_reload(event, payload, target, reached);
    });
  }
  for (const Delivery& d : deliveries) {
    std::string message = delivery_message(event, d, payload);
    auto send = [this, id = d.webview, message = std::move(message)]() mutable {
      deliver(id, std::move(message));
    };
    // Always through the queue, so that events keep their order whichever thread sends them.
    invoker_.post(std::move(send));
  }
}

std::vector<std::string> GtkApp::windows_listening(std::string_view event) {
  std::vector<std::string> labels;
  for (const Delivery& d : hub_.route(event, EventTarget::all())) labels.push_back(d.label);
  return labels;
}

void GtkApp::deliver(WebviewId webview, std::string message) {
  auto it = by_webview_.find(webview);
  if (it == by_webview_.end() || it->second->page_dropped) return;
  // The payload travels as an argument of the function; it is never part of the script text.
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "message", g_variant_new_string(message.c_str()));
  static constexpr char body[] = "if (window.__TALVICK__) window.__TALVICK__.__deliver(message);";
  // WebKit reads the arguments during the call but never drops the floating reference of a
  // dictionary handed over floating, so each event would leak its payload: the dictionary is
  // sunk here and released once WebKit has taken what it needs.
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
  webkit_web_view_call_async_javascript_function(it->second->view, body, -1, arguments, nullptr,
                                                 nullptr, nullptr, on_js_done, nullptr);
  g_variant_unref(arguments);
}

core::Status GtkApp::create_window(const WindowSettings& settings) {
  return ask<core::Status>([this, settings] { return build_window(settings); },
                           core::fail(core::ErrorKind::Unavailable, "the window shell has ended"));
}

bool GtkApp::has_window(std::string_view label) {
  std::lock_guard lock(labels_mutex_);
  return labels_.contains(label);
}

std::vector<std::string> GtkApp::window_labels() {
  std::lock_guard lock(labels_mutex_);
  return {labels_.begin(), labels_.end()};
}

void GtkApp::show_window(std::string_view label) {
  with_window(label, [](Window& w) { gtk_widget_show(w.window); });
}

void GtkApp::hide_window(std::string_view label) {
  with_window(label, [](Window& w) { gtk_widget_hide(w.window); });
}

void GtkApp::minimize_window(std::string_view label) {
  with_window(label, [](Window& w) { gtk_window_iconify(GTK_WINDOW(w.window)); });
}

void GtkApp::unminimize_window(std::string_view label) {
  with_window(label, [](Window& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}

void GtkApp::focus_window(std::string_view label) {
  with_window(label, [](Window& w) {
    gtk_window_present_with_time(GTK_WINDOW(w.window), GDK_CURRENT_TIME);
  });
}

void GtkApp::maximize_window(std::string_view label) {
  with_window(label, [](Window& w) { gtk_window_maximize(GTK_WINDOW(w.window)); });
}

void GtkApp::raise_window_without_focus(std::string_view label) {
  with_window(label, [](Window& w) {
    GtkWindow* win = GTK_WINDOW(w.window);
    if (gtk_window_is_active(win)) return;
    gtk_window_set_focus_on_map(win, FALSE);
    gtk_widget_show(w.window);
    gtk_window_set_keep_above(win, TRUE);
    gtk_window_set_keep_above(win, w.settings.always_on_top);
    gtk_window_set_focus_on_map(win, w.settings.focus);
  });
}

void GtkApp::request_user_attention(std::string_view label) {
  with_window(label, [](Window& w) { gtk_window_set_urgency_hint(GTK_WINDOW(w.window), TRUE); });
}

void GtkApp::set_window_title(std::string_view label, std::string_view title) {
  with_window(label, [title = std::string(title)](Window& w) {
    gtk_window_set_title(GTK_WINDOW(w.window), title.c_str());
  });
}

void GtkApp::set_window_size(std::string_view label, LogicalSize inner) {
  with_window(label, [inner](Window& w) {
    gtk_window_resize(GTK_WINDOW(w.window), int(inner.width), int(inner.height));
  });
}

void GtkApp::set_window_position(std::string_view label, LogicalPosition outer) {
  with_window(label, [outer](Window& w) {
    gtk_window_move(GTK_WINDOW(w.window), int(outer.x), int(outer.y));
  });
}

void GtkApp::close_window(std::string_view label) {
  // Through the window manager's close path, so the close-request handler decides.
  with_window(label, [](Window& w) { gtk_window_close(GTK_WINDOW(w.window)); });
}

void GtkApp::destroy_window(std::string_view label) {
  with_window(label, [](Window& w) { gtk_widget_destroy(w.window); });
}

std::optional<WindowState> GtkApp::window_state(std::string_view label) {
  return ask<std::optional<WindowState>>(
      [this, label = std::string(label)]() -> std::optional<WindowState> {
        Window* w = find(label);
        if (!w) return std::nullopt;
        GtkWindow* win = GTK_WINDOW(w->window);
        WindowState st;
        st.title = gtk_window_get_title(win) ? gtk_window_get_title(win) : "";
        st.visible = gtk_widget_get_visible(w->window);
        st.maximized = gtk_window_is_maximized(win);
        st.focused = gtk_window_is_active(win);
        int scale = gtk_widget_get_scale_factor(w->window);
        st.scale_factor = scale;
        int x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(win, &x, &y);
        gtk_window_get_size(win, &width, &height);
        st.inner_size = {std::uint32_t(width * scale), std::uint32_t(height * scale)};
        st.outer_position = {x * scale, y * scale};
        st.outer_size = st.inner_size;
        if (GdkWindow* gdk = gtk_widget_get_window(w->window)) {
          st.minimized = gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED;
          GdkRectangle frame;
          gdk_window_get_frame_extents(gdk, &frame);
          st.outer_position = {frame.x * scale, frame.y * scale};
          st.outer_size = {std::uint32_t(frame.width * scale), std::uint32_t(frame.height * scale)};
        }
        return st;
      },
      std::nullopt);
}

std::optional<Monitor> GtkApp::monitor_of(GdkMonitor* monitor) const {
  if (!monitor) return std::nullopt;
  Monitor m;
  int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry, work;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  m.name = model ? model : "";
  m.scale_factor = scale;
  m.position = {geometry.x * scale, geometry.y * scale};
  m.size = {std::uint32_t(geometry.width * scale), std::uint32_t(geometry.height * scale)};
  m.work_area_position = {work.x * scale, work.y * scale};
  m.work_area_size = {std::uint32_t(work.width * scale), std::uint32_t(work.height * scale)};
  return m;
}

std::optional<Monitor> GtkApp::window_monitor(std::string_view label) {
  return ask<std::optional<Monitor>>(
      [this, label = std::string(label)]() -> std::optional<Monitor> {
        Window* w = find(label);
        if (!w) return std::nullopt;
        GdkDisplay* display = gtk_widget_get_display(w->window);
        if (GdkWindow* gdk = gtk_widget_get_window(w->window)) {
          return monitor_of(gdk_display_get_monitor_at_window(display, gdk));
        }
        int x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
        return monitor_of(gdk_display_get_monitor_at_point(display, x, y));
      },
      std::nullopt);
}

std::vector<Monitor> GtkApp::monitors() {
  return ask<std::vector<Monitor>>(
      [this] {
        std::vector<Monitor> out;
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return out;
        int n = gdk_display_get_n_monitors(display);
        for (int i = 0; i < n; ++i) {
          if (auto m = monitor_of(gdk_display_get_monitor(display, i))) out.push_back(*m);
        }
        return out;
      },
      std::vector<Monitor>{});
}

void GtkApp::post(std::function<void()> task) { invoker_.post(std::move(task)); }

// -----------------------------------------------------------------------------------------------
// App: tray, dialogs, opener, clipboard, exit

core::Status GtkApp::create_tray(const TraySettings& settings) {
  return ask<core::Status>(
      [this, settings]() -> core::Status {
        if (tray_) return tray_->update(settings);
        tray_ = TRY(Tray::create(*this, settings));
        has_tray_ = true;
        return {};
      },
      core::fail(core::ErrorKind::Unavailable, "the window shell has ended"));
}

bool GtkApp::has_tray() { return has_tray_; }

void GtkApp::tray_item_chosen(const std::string& id) {
  if (builder_.on_tray_item) builder_.on_tray_item(*this, id);
}

namespace {

// Adds the filters, shows the native chooser (modal over its parent when it has one) and hands
// the chosen file, or none, to `done` once the user answers.
void run_file_chooser(GtkFileChooserNative* dialog, GtkWindow* parent,
                      const std::vector<FileFilter>& filters,
                      std::function<void(std::optional<std::filesystem::path>)> done) {
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  for (const FileFilter& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  if (parent) gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  using Done = std::function<void(std::optional<std::filesystem::path>)>;
  auto* held = new Done(std::move(done));
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<Done> done(static_cast<Done*>(data));
                     std::optional<std::filesystem::path> path;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                         path = std::filesystem::path(name);
                         g_free(name);
                       }
                     }
                     g_object_unref(dialog);
                     if (*done) (*done)(std::move(path));
                   }),
                   held);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void GtkApp::pick_save_path(const SaveDialogSettings& settings, SaveDialogDone done) {
  auto open = [this, settings, done = std::move(done)]() mutable {
    GtkWindow* parent = nullptr;
    if (settings.parent) {
      if (Window* w = find(*settings.parent)) parent = GTK_WINDOW(w->window);
    }
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        settings.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!settings.suggested_name.empty()) {
      gtk_file_chooser_set_current_name(chooser, settings.suggested_name.c_str());
    }
    if (settings.folder) gtk_file_chooser_set_current_folder(chooser, settings.folder->c_str());
    run_file_chooser(dialog, parent, settings.filters, std::move(done));
  };
  invoker_.post(std::move(open));
}

void GtkApp::pick_open_path(const OpenDialogSettings& settings, OpenDialogDone done) {
  auto open = [this, settings, done = std::move(done)]() mutable {
    GtkWindow* parent = nullptr;
    if (settings.parent) {
      if (Window* w = find(*settings.parent)) parent = GTK_WINDOW(w->window);
    }
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        settings.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    run_file_chooser(dialog, parent, settings.filters, std::move(done));
  };
  invoker_.post(std::move(open));
}

namespace {

bool has_default_handler(std::string_view url) {
  const std::string address(url);
  g_autofree char* scheme = g_uri_parse_scheme(address.c_str());
  if (scheme == nullptr) return false;
  GAppInfo* handler = g_app_info_get_default_for_uri_scheme(scheme);
  if (handler == nullptr) return false;
  g_object_unref(handler);
  return true;
}

// The address stays in curly quotes: the page shows it for copying.
std::string no_handler_text(std::string_view url) {
  const std::string address(url);
  g_autofree char* scheme = g_uri_parse_scheme(address.c_str());
  const bool web = scheme != nullptr && (std::string_view(scheme) == "https" || std::string_view(scheme) == "http");
  return fmt::format("no {} is set up on this computer, so “{}” didn't open",
                     web ? "web browser" : fmt::format("app for {} addresses", scheme ? scheme : "these"), url);
}

}  // namespace

core::Status GtkApp::open_url(std::string_view url) {
  if (!url_in_scope(bridge_.permissions().opener, url)) {
    return core::fail(core::ErrorKind::PermissionDenied,
                      fmt::format("The address “{}” can't be opened: only web, mail and phone "
                                  "addresses are allowed.",
                                  url));
  }
  // Launching is asynchronous and its failure reaches nobody, so a desktop without a handler for
  // the scheme (no browser set up) is told to the caller here, address included, for it to copy.
  if (!has_default_handler(url)) {
    return core::fail(core::ErrorKind::NotFound, no_handler_text(url));
  }
  invoker_.post([address = std::string(url)] {
    GdkAppLaunchContext* launch = gdk_display_get_app_launch_context(gdk_display_get_default());
    g_app_info_launch_default_for_uri_async(
        address.c_str(), G_APP_LAUNCH_CONTEXT(launch), nullptr,
        +[](GObject*, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
            core::diag(kDiag, fmt::format("couldn't open an address: {}",
                                          error ? error->message : "unknown error"));
          }
          if (error) g_error_free(error);
        },
        nullptr);
    g_object_unref(launch);
  });
  return {};
}

core::Status GtkApp::reveal_path(const std::filesystem::path& path) {
  if (!path.is_absolute()) {
    return core::fail(core::ErrorKind::InvalidInput,
                      fmt::format("“{}” is not a full path.", path.string()));
  }
  // A file moved or deleted since would only open some folder, or none.
  std::error_code missing;
  if (!std::filesystem::exists(path, missing)) {
    return core::fail(core::ErrorKind::NotFound, fmt::format("“{}” isn't there any more.", path.string()));
  }
  invoker_.post([path] {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    auto* folder = new std::string(path.parent_path().string());
    if (!bus) {
      open_folder(*folder);
      delete folder;
      g_free(uri);
      return;
    }
    const char* uris[] = {uri, nullptr};
    // The file managers' common interface selects the file in its folder; without one, the
    // folder opens.
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::string> folder(static_cast<std::string*>(data));
          GError* error = nullptr;
          GVariant* answer =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (answer) {
            g_variant_unref(answer);
            return;
          }
          if (error) g_error_free(error);
          open_folder(*folder);
        },
        folder);
    g_object_unref(bus);
    g_free(uri);
  });
  return {};
}

void GtkApp::clipboard_owner_changed() {
  // Our own writes were counted when they were made; their echo is not a second change.
  if (own_clipboard_writes_ > 0 &&
      gdk_selection_owner_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD)) {
    --own_clipboard_writes_;
    return;
  }
  ++clipboard_sequence_;
}

core::Result<std::uint32_t> GtkApp::write_clipboard_text(std::string_view text) {
  return ask<core::Result<std::uint32_t>>(
      [this, text = std::string(text)]() -> core::Result<std::uint32_t> {
        if (!clipboard_) {
          return core::fail(core::ErrorKind::Unavailable, "The clipboard refused the text.");
        }
        gtk_clipboard_set_text(clipboard_, text.data(), gint(text.size()));
        ++own_clipboard_writes_;
        return ++clipboard_sequence_;
      },
      core::fail(core::ErrorKind::Unavailable, "The clipboard refused the text."));
}

std::uint32_t GtkApp::clipboard_sequence() { return clipboard_sequence_; }

namespace {

// Password managers offer this target beside the text; "secret" asks that the text be kept out
// of clipboard histories, which a pipeline reading the clipboard is one of.
constexpr const char* kPasswordHint = "x-kde-passwordManagerHint";
// How long a read waits for the clipboard's owner: one that never answers must not hold the
// caller (the scheduler checks every local trigger on one thread).
constexpr std::chrono::milliseconds kClipboardReadLimit{200};
// How long a transfer in pieces may take before the pieces that arrived are all there is.
constexpr std::chrono::milliseconds kClipboardWholeReadLimit{2000};

using ClipboardAnswer = core::Result<std::optional<std::string>>;
using ClipboardPromise = std::shared_ptr<std::promise<ClipboardAnswer>>;

bool offers_target(GdkAtom* targets, gint count, const char* name) {
  GdkAtom wanted = gdk_atom_intern_static_string(name);
  for (gint i = 0; i < count; ++i)
    if (targets[i] == wanted) return true;
  return false;
}

bool is_secret_hint(const guchar* data, gint length) {
  if (!data || length <= 0) return false;
  std::string_view hint(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  // Some owners end the value with a NUL byte.
  while (!hint.empty() && hint.back() == '\0') hint.remove_suffix(1);
  return hint == "secret";
}

// The text, asked for after the targets were looked at.
void request_text(GtkClipboard* clipboard, ClipboardPromise promise) {
  gtk_clipboard_request_text(
      clipboard,
      +[](GtkClipboard*, const gchar* text, gpointer data) {
        std::unique_ptr<ClipboardPromise> p(static_cast<ClipboardPromise*>(data));
        std::optional<std::string> out;
        if (text) out = std::string(text);
        try {
          (*p)->set_value(std::move(out));
        } catch (const std::future_error&) {
        }
      },
      new ClipboardPromise(std::move(promise)));
}

}  // namespace

core::Result<std::optional<std::string>> GtkApp::read_clipboard_text() {
  if (on_window_thread()) {
    if (!clipboard_) return std::optional<std::string>();
    if (gtk_clipboard_wait_is_target_available(clipboard_,
                                               gdk_atom_intern_static_string(kPasswordHint))) {
      GtkSelectionData* hint = gtk_clipboard_wait_for_contents(
          clipboard_, gdk_atom_intern_static_string(kPasswordHint));
      const bool secret = hint && is_secret_hint(gtk_selection_data_get_data(hint),
                                                 gtk_selection_data_get_length(hint));
      if (hint) gtk_selection_data_free(hint);
      if (secret) return std::optional<std::string>();
    }
    char* text = gtk_clipboard_wait_for_text(clipboard_);
    std::optional<std::string> out;
    if (text) {
      out = std::string(text);
      g_free(text);
    }
    return out;
  }
  // Another thread reads through its own connection, so the window thread neither waits for the
  // owner nor takes in more than the most a read keeps.
  if (x_clipboard_)
    return x_clipboard_->read_text(kClipboardReadMostBytes, kClipboardReadLimit,
                                   kClipboardWholeReadLimit);
  auto promise = std::make_shared<std::promise<ClipboardAnswer>>();
  auto future = promise->get_future();
  invoker_.post([this, promise] {
    if (!clipboard_) {
      promise->set_value(std::optional<std::string>());
      return;
    }
    // First the targets: a password manager's secret is no text to read.
    gtk_clipboard_request_targets(
        clipboard_,
        +[](GtkClipboard* clipboard, GdkAtom* targets, gint count, gpointer data) {
          std::unique_ptr<ClipboardPromise> p(static_cast<ClipboardPromise*>(data));
          if (!offers_target(targets, count, kPasswordHint)) {
            request_text(clipboard, std::move(*p));
            return;
          }
          gtk_clipboard_request_contents(
              clipboard, gdk_atom_intern_static_string(kPasswordHint),
              +[](GtkClipboard* clipboard, GtkSelectionData* hint, gpointer data) {
                std::unique_ptr<ClipboardPromise> p(static_cast<ClipboardPromise*>(data));
                if (hint && is_secret_hint(gtk_selection_data_get_data(hint),
                                           gtk_selection_data_get_length(hint))) {
                  try {
                    (*p)->set_value(std::optional<std::string>());
                  } catch (const std::future_error&) {
                  }
                  return;
                }
                request_text(clipboard, std::move(*p));
              },
              p.release());
        },
        new ClipboardPromise(promise));
  });
  // An owner that never answers leaves the request to the window thread; the caller goes on.
  if (future.wait_for(kClipboardReadLimit) != std::future_status::ready)
    return core::fail(core::ErrorKind::Busy, "The clipboard is busy.");
  try {
    return future.get();
  } catch (const std::future_error&) {
    return core::fail(core::ErrorKind::Unavailable, "the window shell has ended");
  }
}

void GtkApp::exit(int code) {
  auto quit = [this, code] { request_exit(code); };
  invoker_.post(std::move(quit));
}

// -----------------------------------------------------------------------------------------------

core::Result<int> run(Builder builder) {
  choose_script_engine_options();
  if (!init_gtk(choose_cpu_rendering_without_gpu())) {
    return core::fail(core::ErrorKind::Unavailable,
                      "the window shell can't start: no display could be opened");
  }
  // The application object lives as long as the process: threads of the program may still hold
  // it (and find it stopped) after the loop has ended.
  auto* app = new GtkApp(std::move(builder));
  return app->run_loop();
}

}  // namespace talvick::shell::gtk
