/*
 * Plays the whole shell in memory. A page's call is wrapped with a promise-backed reply and handed
 * to the bridge, and the test reads the answer from the matching future. Window, tray, dialog and
 * clipboard operations change plain members under one mutex and leave records that tests copy out.
 * The builder's handlers and the dialog callbacks run with that mutex released, because they may
 * call straight back into the app and it isn't recursive. Destroying the last window or calling
 * exit() leads to one shared exit path, which a handler can stop and which completes at most once.
 */
#include "shell/headless.h"

#include <fmt/format.h>

#include <atomic>

#include "shell/image.h"
#include "shell/permissions.h"

namespace talvick::shell::headless {

namespace {

// The answer path of one recorded call: the first answer fulfils the promise.
class PromiseReply final : public Reply {
 public:
  // May be called once per reply, since a promise gives out its future a single time.
  std::future<Answer> future() { return promise_.get_future(); }
  void resolve(core::Json value) override {
    // The exchange lets one answer through even when two threads race; a second set_value would
    // throw.
    if (answered_.exchange(true)) return;
    promise_.set_value(Answer{true, std::move(value), {}});
  }
  void reject(std::string message) override {
    if (answered_.exchange(true)) return;
    promise_.set_value(Answer{false, nullptr, std::move(message)});
  }
  ~PromiseReply() override {
    // A handler that drops the call without answering: the page would wait for ever.
    if (!answered_.exchange(true)) {
      promise_.set_value(Answer{false, nullptr, "The command ended without an answer."});
    }
  }

 private:
  std::promise<Answer> promise_;
  std::atomic<bool> answered_ = false;
};

// One full HD screen with 40 rows kept out of the work area (1080 - 1040), used until
// set_monitors() replaces it.
std::vector<Monitor> default_monitors() {
  Monitor m;
  m.name = "headless-0";
  m.size = {1920, 1080};
  m.work_area_size = {1920, 1040};
  m.scale_factor = 1;
  return {m};
}

}  // namespace

// Members are initialised in the order the class declares them, so builder_ and hub_ are ready
// when bridge_ is built from them. The parameter has been moved from by then, hence builder_ is
// read instead. A context without permissions gets an empty set rather than a null pointer.
HeadlessApp::HeadlessApp(Builder builder, TrayHost tray)
    : builder_(std::move(builder)),
      tray_host_(tray),
      bridge_(builder_.context.permissions ? builder_.context.permissions
                                           : std::make_shared<const ResolvedPermissions>(),
              builder_.commands, hub_),
      monitors_(default_monitors()) {}

HeadlessApp::~HeadlessApp() = default;

core::Status HeadlessApp::start() {
  {
    std::lock_guard lock(mutex_);
    // A repeated start does nothing and succeeds.
    if (setup_ran_) return {};
  }
  for (const WindowSettings& w : builder_.context.windows) {
    if (auto s = create_window(w); !s) {
      return core::fail(s.error().kind, fmt::format("Failed to setup app: {}", s.error().message));
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Set before the hook runs, so the hook is entered once even if it fails or calls start()
    // itself. The lock is let go first because the hook is given the app and may create windows.
    setup_ran_ = true;
  }
  if (builder_.setup) {
    if (auto s = builder_.setup(*this); !s) {
      return core::fail(s.error().kind, fmt::format("Failed to setup app: {}", s.error().message));
    }
  }
  return {};
}

// Gives the page's id, making one up and registering it with the hub at first use. Lookup and
// insertion share one lock, so two threads calling for the same label get the same page.
WebviewId HeadlessApp::page_for(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto it = pages_.find(label); it != pages_.end()) return it->second;
  WebviewId id = next_webview_++;
  pages_.emplace(std::string(label), id);
  hub_.add_webview(id, std::string(label));
  return id;
}

std::future<Answer> HeadlessApp::call_async(std::string_view label, std::string_view command,
                                            core::Json args, PageOrigin origin) {
  auto reply = std::make_shared<PromiseReply>();
  auto future = reply->future();
  PageCall call{PageMessage{std::string(command), std::move(args)}, std::string(label), origin,
                page_for(label), reply};
  // Gives up our share of the reply, leaving it to the call. If a handler then drops the call
  // unanswered, the reply's destructor runs and fulfils the promise.
  reply.reset();
  bridge_.handle(std::move(call), *this);
  return future;
}

Answer HeadlessApp::call(std::string_view label, std::string_view command, core::Json args,
                         PageOrigin origin) {
  return call_async(label, command, std::move(args), origin).get();
}

// The same path as call(), with the body passed on as raw bytes instead of JSON.
Answer HeadlessApp::call_raw(std::string_view label, std::string_view command, std::string bytes,
                             PageOrigin origin) {
  auto reply = std::make_shared<PromiseReply>();
  auto future = reply->future();
  PageCall call{PageMessage{std::string(command), RawBody{std::move(bytes)}}, std::string(label),
                origin, page_for(label), reply};
  // Needed before the wait below: a share still held here would keep the reply alive, and a call
  // dropped without an answer would block get() for ever.
  reply.reset();
  bridge_.handle(std::move(call), *this);
  return future.get();
}

Answer HeadlessApp::post_message(std::string_view label, std::string_view text, PageOrigin origin) {
  auto message = parse_page_message(text);
  // Text that can't be parsed is answered here; the bridge never sees it and no page is made up
  // for the label.
  if (!message) return Answer{false, nullptr, message.error().message};
  auto reply = std::make_shared<PromiseReply>();
  auto future = reply->future();
  PageCall call{std::move(*message), std::string(label), origin, page_for(label), reply};
  reply.reset();
  bridge_.handle(std::move(call), *this);
  return future.get();
}

Answer HeadlessApp::listen(std::string_view label, std::string_view event,
                           std::optional<std::string> target) {
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    // Ids are counted for the whole app, not per page, so two pages never share one. The lock ends
    // before call(), which takes it again in page_for().
    id = next_listener_++;
  }
  core::Json args = {{"event", std::string(event)}, {"handler", id}};
  if (target) args["target"] = *target;
  // Goes through the bridge like any other command, so a refusal comes back as a failed Answer.
  return call(label, kEventListen, std::move(args));
}

void HeadlessApp::reload_page(std::string_view label) {
  WebviewId id = page_for(label);
  // The page keeps its id and its place in the hub; only its listeners go.
  hub_.clear_listeners(id);
}

// This and the getters after it return copies made under the lock, so a test can look through them
// while other threads go on recording.
std::vector<EmittedEvent> HeadlessApp::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}
std::vector<PageDelivery> HeadlessApp::deliveries() const {
  std::lock_guard lock(mutex_);
  return deliveries_;
}
std::vector<WindowRequest> HeadlessApp::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}
std::optional<HeadlessWindow> HeadlessApp::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}
std::optional<TraySettings> HeadlessApp::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}
std::vector<std::string> HeadlessApp::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}
std::vector<std::filesystem::path> HeadlessApp::revealed_paths() const {
  std::lock_guard lock(mutex_);
  return revealed_;
}
std::optional<std::string> HeadlessApp::clipboard_text() const {
  std::lock_guard lock(mutex_);
  return clipboard_;
}
std::optional<int> HeadlessApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}
bool HeadlessApp::setup_ran() const {
  std::lock_guard lock(mutex_);
  return setup_ran_;
}
// Clears the histories only. Windows, the tray, the clipboard, waiting dialogs and the exit code
// are state and stay.
void HeadlessApp::clear_records() {
  std::lock_guard lock(mutex_);
  emitted_.clear();
  deliveries_.clear();
  requests_.clear();
  opened_urls_.clear();
  revealed_.clear();
}

// Takes the same route as the program's own close, so it leaves a Close record too.
void HeadlessApp::user_closes(std::string_view label) { close_window(label); }

void HeadlessApp::user_chooses_tray_item(std::string_view id) {
  {
    std::lock_guard lock(mutex_);
    // Without a tray there is nothing to click. The id isn't compared with the tray's items: any
    // id reaches the handler.
    if (!tray_) return;
  }
  if (builder_.on_tray_item) builder_.on_tray_item(*this, id);
}

void HeadlessApp::other_program_copies(std::string text) {
  std::lock_guard lock(mutex_);
  clipboard_ = std::move(text);
  // Counts up just as our own writes do, so a reader comparing numbers notices the change.
  ++clipboard_sequence_;
}

bool HeadlessApp::answer_save_dialog(std::optional<std::filesystem::path> path) {
  PendingDialog dialog;
  {
    std::lock_guard lock(mutex_);
    if (dialogs_.empty()) return false;
    // Taken off the queue before its callback runs, and the callback runs unlocked: it may open
    // another dialog, which then joins the end of the queue.
    dialog = std::move(dialogs_.front());
    dialogs_.erase(dialogs_.begin());
  }
  if (dialog.done) dialog.done(std::move(path));
  return true;
}

bool HeadlessApp::answer_open_dialog(std::optional<std::filesystem::path> path) {
  PendingOpenDialog dialog;
  {
    std::lock_guard lock(mutex_);
    if (open_dialogs_.empty()) return false;
    dialog = std::move(open_dialogs_.front());
    open_dialogs_.erase(open_dialogs_.begin());
  }
  // A path of nullopt is handed on as it is; the dialog counts as answered either way.
  if (dialog.done) dialog.done(std::move(path));
  return true;
}

std::size_t HeadlessApp::open_dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_.size() + open_dialogs_.size();
}

std::optional<SaveDialogSettings> HeadlessApp::oldest_save_dialog() const {
  std::lock_guard lock(mutex_);
  if (dialogs_.empty()) return std::nullopt;
  return dialogs_.front().settings;
}

std::optional<OpenDialogSettings> HeadlessApp::oldest_open_dialog() const {
  std::lock_guard lock(mutex_);
  if (open_dialogs_.empty()) return std::nullopt;
  return open_dialogs_.front().settings;
}

void HeadlessApp::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

void HeadlessApp::emit(std::string_view event, const core::Json& payload,
                       const EventTarget& target) {
  // One record is kept for the emit itself, even if nobody listens, and one for each listener
  // reached: two listeners on one page and one on another give one EmittedEvent and three
  // PageDelivery entries.
  auto routes = hub_.route(event, target);
  std::lock_guard lock(mutex_);
  emitted_.push_back(EmittedEvent{std::string(event), payload, target.label});
  for (const Delivery& d : routes) {
    for (std::uint64_t id : d.listeners) {
      deliveries_.push_back(PageDelivery{d.label, id, std::string(event), payload});
    }
  }
}

std::vector<std::string> HeadlessApp::windows_listening(std::string_view event) {
  std::vector<std::string> labels;
  // The hub's routes decide here, not the list of windows.
  for (const Delivery& d : hub_.route(event, EventTarget::all())) labels.push_back(d.label);
  return labels;
}

// The caller must already hold mutex_; locking it here would deadlock.
void HeadlessApp::record(RequestKind kind, std::string_view label) {
  requests_.push_back(WindowRequest{kind, std::string(label)});
}

// Runs `f` on the window with that label and tells whether there was one. The caller holds mutex_,
// so `f` must not call the app's locking methods. The window operations below record a request
// only when this returns true, so an unknown label changes nothing and leaves no trace.
template <class F>
bool HeadlessApp::with_window(std::string_view label, F&& f) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  f(it->second);
  return true;
}

core::Status HeadlessApp::create_window(const WindowSettings& settings) {
  TRY(check_window_settings(settings));
  std::lock_guard lock(mutex_);
  // The check and the insertion below happen under one lock, so two threads can't both create the
  // same label.
  if (windows_.contains(settings.label)) {
    return core::fail(core::ErrorKind::AlreadyExists,
                      fmt::format("a window with the label “{}” already exists", settings.label));
  }
  HeadlessWindow w;
  w.settings = settings;
  w.state.title = settings.title;
  w.state.visible = settings.visible;
  w.state.maximized = settings.maximized;
  // A new window has the focus only if it is visible, asks for focus and is able to take it.
  w.state.focused = settings.visible && settings.focus && settings.focusable;
  // The logical size is cast to whole pixels as it stands; no monitor's scale factor is applied.
  w.state.inner_size = {std::uint32_t(settings.inner_size.width),
                        std::uint32_t(settings.inner_size.height)};
  // There is no frame around a headless window, so outer and inner size are equal.
  w.state.outer_size = w.state.inner_size;
  w.position = settings.position;
  if (settings.position) {
    w.state.outer_position = {std::int32_t(settings.position->x),
                              std::int32_t(settings.position->y)};
  }
  windows_.emplace(settings.label, std::move(w));
  // A page made up for this label before the window existed becomes the window's page.
  if (!pages_.contains(settings.label)) {
    WebviewId id = next_webview_++;
    pages_.emplace(settings.label, id);
    hub_.add_webview(id, settings.label);
  }
  record(RequestKind::Create, settings.label);
  return {};
}

bool HeadlessApp::has_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

std::vector<std::string> HeadlessApp::window_labels() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // The map keeps its keys sorted, so labels come in that order and not in order of creation.
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

void HeadlessApp::show_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (with_window(label, [](HeadlessWindow& w) { w.state.visible = true; })) {
    record(RequestKind::Show, label);
  }
}

void HeadlessApp::hide_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (with_window(label, [](HeadlessWindow& w) {
        w.state.visible = false;
        // A hidden window can't keep the focus; showing it again doesn't give it back.
        w.state.focused = false;
      })) {
    record(RequestKind::Hide, label);
  }
}

void HeadlessApp::minimize_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (with_window(label, [](HeadlessWindow& w) {
        w.state.minimized = true;
        w.state.focused = false;
      })) {
    record(RequestKind::Minimize, label);
  }
}

void HeadlessApp::unminimize_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (with_window(label, [](HeadlessWindow& w) { w.state.minimized = false; })) {
    record(RequestKind::Unminimize, label);
  }
}

void HeadlessApp::focus_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  bool found = with_window(label, [](HeadlessWindow& w) {
    w.state.focused = true;
    w.state.visible = true;
  });
  // Leaves before the loop below, so that an unknown label doesn't take the focus away from the
  // window that has it.
  if (!found) return;
  for (auto& [other, w] : windows_) {
    // Leaves the requested window as the only focused one.
    if (other != label) w.state.focused = false;
  }
  record(RequestKind::Focus, label);
}

void HeadlessApp::maximize_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (with_window(label, [](HeadlessWindow& w) { w.state.maximized = true; })) {
    record(RequestKind::Maximize, label);
  }
}

void HeadlessApp::raise_window_without_focus(std::string_view label) {
  std::lock_guard lock(mutex_);
  // Makes the window visible and leaves every focus flag alone, which is the difference from
  // focus_window().
  if (with_window(label, [](HeadlessWindow& w) { w.state.visible = true; })) {
    record(RequestKind::RaiseWithoutFocus, label);
  }
}

void HeadlessApp::request_user_attention(std::string_view label) {
  std::lock_guard lock(mutex_);
  // The empty function only tests that the window exists; there is no state to change.
  if (with_window(label, [](HeadlessWindow&) {})) record(RequestKind::RequestAttention, label);
}

void HeadlessApp::set_window_title(std::string_view label, std::string_view title) {
  std::lock_guard lock(mutex_);
  if (with_window(label, [&](HeadlessWindow& w) { w.state.title = std::string(title); })) {
    record(RequestKind::SetTitle, label);
  }
}

void HeadlessApp::set_window_size(std::string_view label, LogicalSize inner) {
  std::lock_guard lock(mutex_);
  if (with_window(label, [&](HeadlessWindow& w) {
        // The size is held in the settings and in the state; both change together, and the outer
        // size follows.
        w.settings.inner_size = inner;
        w.state.inner_size = {std::uint32_t(inner.width), std::uint32_t(inner.height)};
        w.state.outer_size = w.state.inner_size;
      })) {
    record(RequestKind::SetSize, label);
  }
}

void HeadlessApp::set_window_position(std::string_view label, LogicalPosition outer) {
  std::lock_guard lock(mutex_);
  if (with_window(label, [&](HeadlessWindow& w) {
        w.position = outer;
        w.state.outer_position = {std::int32_t(outer.x), std::int32_t(outer.y)};
      })) {
    record(RequestKind::SetPosition, label);
  }
}

void HeadlessApp::close_window(std::string_view label) {
  {
    std::lock_guard lock(mutex_);
    if (!windows_.contains(label)) return;
    record(RequestKind::Close, label);
  }
  // Without a handler a close request is granted.
  CloseDecision decision = CloseDecision::Close;
  if (builder_.on_window_event) {
    decision = builder_.on_window_event(
        *this, WindowEvent{std::string(label), WindowEventKind::CloseRequested});
  }
  // The handler may have destroyed the window already; window_destroyed() then finds no entry and
  // does nothing more.
  if (decision == CloseDecision::Close) window_destroyed(std::string(label));
}

void HeadlessApp::destroy_window(std::string_view label) {
  {
    std::lock_guard lock(mutex_);
    if (!windows_.contains(label)) return;
    record(RequestKind::Destroy, label);
  }
  // Unlike close_window(), this never asks the handler: it hears only that the window is gone.
  window_destroyed(std::string(label));
}

void HeadlessApp::window_destroyed(const std::string& label) {
  bool last;
  {
    std::lock_guard lock(mutex_);
    // Only the call that really removes the entry goes on, so Destroyed is sent once per window.
    if (windows_.erase(label) == 0) return;
    if (auto it = pages_.find(label); it != pages_.end()) {
      // The page goes with its window. A later call under this label gets a new page with a new id
      // and none of the old listeners.
      hub_.remove_webview(it->second);
      pages_.erase(it);
    }
    last = windows_.empty();
  }
  if (builder_.on_window_event) {
    builder_.on_window_event(*this, WindowEvent{label, WindowEventKind::Destroyed});
  }
  // Comes after the Destroyed event, so handlers hear of the window's end before the exit is
  // requested. No code is passed, since nobody chose one.
  if (last) request_exit(std::nullopt);
}

std::optional<WindowState> HeadlessApp::window_state(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.state;
}

std::optional<Monitor> HeadlessApp::window_monitor(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end() || monitors_.empty()) return std::nullopt;
  PhysicalPosition p = it->second.state.outer_position;
  for (const Monitor& m : monitors_) {
    // The window's top left corner decides. The far edges are excluded: on a 1920 wide monitor at
    // x = 0, 1919 is inside and 1920 belongs to a neighbour. The 64-bit sum keeps a position plus
    // a large size from overflowing.
    if (p.x >= m.position.x && p.x < m.position.x + std::int64_t(m.size.width) &&
        p.y >= m.position.y && p.y < m.position.y + std::int64_t(m.size.height)) {
      return m;
    }
  }
  // A corner that lies on no monitor falls back to the first one.
  return monitors_.front();
}

std::vector<Monitor> HeadlessApp::monitors() {
  std::lock_guard lock(mutex_);
  return monitors_;
}

void HeadlessApp::post(std::function<void()> task) {
  // The task runs before post() returns, on the caller's thread, so the caller must not hold
  // mutex_ if the task uses the app.
  if (task) task();
}

core::Status HeadlessApp::create_tray(const TraySettings& settings) {
  // Checked before the icon, so without a host even a bad icon is reported as Unavailable. Both
  // failures use the same sentences as the GTK tray.
  if (tray_host_ == TrayHost::Absent) {
    return core::fail(core::ErrorKind::Unavailable, "no tray host is running on this desktop");
  }
  if (!decode_image(settings.icon_png)) {
    return core::fail(core::ErrorKind::InvalidInput, "the tray icon is not an image");
  }
  std::lock_guard lock(mutex_);
  // A second call replaces the settings of the first.
  tray_ = settings;
  return {};
}

bool HeadlessApp::has_tray() {
  std::lock_guard lock(mutex_);
  return tray_.has_value();
}

void HeadlessApp::pick_save_path(const SaveDialogSettings& settings, SaveDialogDone done) {
  std::lock_guard lock(mutex_);
  // The callback is only stored; it runs when answer_save_dialog() reaches this entry, oldest
  // first.
  dialogs_.push_back(PendingDialog{settings, std::move(done)});
}

void HeadlessApp::pick_open_path(const OpenDialogSettings& settings, OpenDialogDone done) {
  std::lock_guard lock(mutex_);
  open_dialogs_.push_back(PendingOpenDialog{settings, std::move(done)});
}

core::Status HeadlessApp::open_url(std::string_view url) {
  const ResolvedPermissions& p = bridge_.permissions();
  // The scope applies to the program's own calls as well, and a refused address isn't recorded.
  if (!url_in_scope(p.opener, url)) {
    return core::fail(core::ErrorKind::PermissionDenied,
                      fmt::format("The address “{}” can't be opened: only web, mail and phone "
                                  "addresses are allowed.",
                                  url));
  }
  std::lock_guard lock(mutex_);
  opened_urls_.emplace_back(url);
  return {};
}

core::Status HeadlessApp::reveal_path(const std::filesystem::path& path) {
  if (!path.is_absolute()) {
    return core::fail(core::ErrorKind::InvalidInput,
                      fmt::format("“{}” is not a full path.", path.string()));
  }
  // A file moved or deleted since would only open some folder, or none.
  std::error_code missing;
  // The error_code form doesn't throw; a path that can't be examined counts as missing.
  if (!std::filesystem::exists(path, missing)) {
    return core::fail(core::ErrorKind::NotFound, fmt::format("“{}” isn't there any more.", path.string()));
  }
  std::lock_guard lock(mutex_);
  revealed_.push_back(path);
  return {};
}

core::Result<std::uint32_t> HeadlessApp::write_clipboard_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  clipboard_ = std::string(text);
  // The number returned identifies this copy. If a write gives 1 and another program copies next,
  // clipboard_sequence() answers 2, which tells the writer that its text has been replaced.
  return ++clipboard_sequence_;
}

std::uint32_t HeadlessApp::clipboard_sequence() {
  std::lock_guard lock(mutex_);
  return clipboard_sequence_;
}

core::Result<std::optional<std::string>> HeadlessApp::read_clipboard_text() {
  std::lock_guard lock(mutex_);
  // None until something has been copied.
  return clipboard_;
}

void HeadlessApp::exit(int code) { request_exit(code); }

// `code` is empty when the last window went and set when exit() was called, so the handler can
// tell the two apart.
void HeadlessApp::request_exit(std::optional<int> code) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
  }
  ExitDecision decision = ExitDecision::Proceed;
  if (builder_.on_exit_requested) decision = builder_.on_exit_requested(*this, code);
  // Nothing has been marked yet, so a prevented exit leaves the app running and a later request
  // asks the handler again.
  if (decision == ExitDecision::Prevent) return;
  {
    std::lock_guard lock(mutex_);
    // Checked again because the lock was free while the handler ran, and the handler or another
    // thread may have finished an exit meanwhile. Whoever sets ended_ is the one that goes on to
    // on_exit.
    if (ended_) return;
    ended_ = true;
    // An exit without a code, after the last window closed, is recorded as 0.
    exit_code_ = code.value_or(0);
  }
  if (builder_.on_exit) builder_.on_exit(*this);
}

}  // namespace talvick::shell::headless
