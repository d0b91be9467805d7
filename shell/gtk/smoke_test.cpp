// The GTK smoke test: the real shell under Xvfb loads its fixture page through the talvick://
// scheme with the application's content-security policy, and the page drives the bridge (commands,
// refusals, events between windows) and reports what it saw. Exit code 0 when everything held.
//
// With "--driven" the program only serves the page and answers smoke_echo, for the automation
// test (automation_test.py), which drives it through WebKitWebDriver.
#include <fmt/format.h>
#include <glib.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "shell/bridge.h"
#include "shell/gtk.h"
#include "shell/image.h"

namespace talvick::shell::testdata {
const AssetTable& smoke_assets();
}

namespace {

using talvick::core::Json;
namespace shell = talvick::shell;

talvick::core::Result<std::optional<std::string>> read_with_owner(
    shell::App& app, const char* mode, const char* text = "hunter2 from the vault",
    const char* count = "1");

constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self'; connect-src ipc: http://ipc.localhost";

constexpr int kHeavyEvents = 48;

struct Smoke {
  bool driven = false;
  std::atomic<bool> setup_ran = false;
  bool command_before_setup = false;
  std::vector<std::string> failures;
  std::vector<std::string> window_events;
  bool keep_feed_open_once = true;
  std::optional<int> exit_requested;
  std::size_t heap_before_heavy = 0;

  void expect(bool ok, std::string what) {
    if (!ok) failures.push_back(std::move(what));
  }
  void expect_eq(const Json& got, const Json& want, std::string what) {
    if (got != want) {
      failures.push_back(fmt::format("{}: got {}, want {}", what, talvick::core::to_json_text(got),
                                     talvick::core::to_json_text(want)));
    }
  }
};

std::shared_ptr<shell::ResolvedPermissions> permissions() {
  auto p = std::make_shared<shell::ResolvedPermissions>();
  auto grant = [&](std::string_view name, std::vector<std::string> patterns) {
    p->allowed[std::string(name)].push_back(
        shell::CommandGrant{shell::PageOrigin::Local, std::move(patterns), {}, std::nullopt});
  };
  for (std::string_view c : {"smoke_echo", "smoke_raw", "smoke_later", "smoke_fail",
                             "smoke_unhandled", "smoke_emit", "smoke_open_feed", "smoke_heavy",
                             "smoke_heavy_check"}) {
    grant(c, {"main"});
  }
  grant("smoke_report", {"main", "feed-*"});
  grant("smoke_feed_ready", {"feed-*"});
  for (std::string_view op : shell::event_operations()) grant(op, {"main", "feed-*"});
  return p;
}

// A small file's whole text (a /proc entry); empty when it can't be read.
std::string read_text(const std::string& path) {
  std::string text;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  std::fclose(f);
  return text;
}

// The value of `name` in the environment our web process was started with; none when no web
// process of ours runs or it has no such variable.
std::optional<std::string> web_process_variable(std::string_view name) {
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string dir = it->path().string();
    std::string stat = read_text(dir + "/stat");
    // "pid (comm) state ppid …": the name may hold spaces, so read from the last parenthesis.
    std::size_t close = stat.rfind(") ");
    if (close == std::string::npos || stat.find("(WebKitWebProces") == std::string::npos) continue;
    std::string rest = stat.substr(close + 2);
    std::size_t space = rest.find(' ');
    if (space == std::string::npos || rest.substr(space + 1, rest.find(' ', space + 1) - space - 1) != self)
      continue;
    std::string environment = read_text(dir + "/environ");
    const std::string wanted = std::string(name) + "=";
    for (std::size_t at = 0; at < environment.size();) {
      std::size_t end = environment.find('\0', at);
      if (end == std::string::npos) end = environment.size();
      std::string_view entry(environment.data() + at, end - at);
      if (entry.starts_with(wanted)) return std::string(entry.substr(wanted.size()));
      at = end + 1;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

void check_main_report(Smoke& s, const Json& r, shell::App& app) {
  if (r.contains("crashed")) {
    s.failures.push_back("the page failed: " + r["crashed"].dump());
    return;
  }
  s.expect_eq(r.value("label", Json()), "main", "label");
  s.expect_eq(r.value("secure", Json()), true, "isSecureContext");
  s.expect_eq(r.value("inlineStored", Json()), true, "the page's own inline script ran");
  s.expect_eq(r.value("dynamicBlocked", Json()), true, "an inserted inline script was refused");
  s.expect_eq(r.value("evalBlocked", Json()), true, "eval was refused");
  s.expect_eq(r.value("style", Json()), "yes", "the style sheet applied");
  s.expect_eq(r.value("frozen", Json()), true, "the bridge object is frozen");
  Json args = {{"text", "hé “quoted” \u2028"}, {"n", 5}, {"nested", {{"a", {1, 2}}}}};
  s.expect_eq(r.value("echo", Json()), Json({{"args", args}, {"window", "main"}}), "echo");
  s.expect_eq(r.value("raw", Json()), Json({0, 1, 2, 255}), "raw body");
  s.expect_eq(r.value("later", Json()), "answered later", "answer from another thread");
  s.expect_eq(r.value("failed", Json()), "Smoke failure “sentence”.", "failure sentence");
  s.expect_eq(r.value("refused", Json()), "Command not_granted not allowed by ACL", "refusal");
  s.expect_eq(r.value("notFound", Json()), "Command smoke_unhandled not found", "not found");
  s.expect_eq(r.value("events", Json()), Json({{{"n", 1}}, {{"n", 2}}}), "events heard");
  s.expect_eq(r.value("onceCount", Json()), 1, "once");
  s.expect_eq(r.value("opened", Json()), "feed-1", "window built from another thread");
  s.expect_eq(r.value("pong", Json()), Json({{"from", "feed-1"}, {"ping", {{"p", 1}}}}),
              "event from window to window");

  // The page's engine compiles to machine code only what keeps running, never with its
  // optimising tiers, collects all its garbage each time and collects after every few MB
  // allocated; a value the user set stands. Its web process was started with what this process
  // chose.
  for (const char* option : {"JSC_thresholdForJITAfterWarmUp", "JSC_useGenerationalGC",
                             "JSC_gcMaxHeapSize", "JSC_useDFGJIT"}) {
    const char* chosen = std::getenv(option);
    s.expect_eq(Json(web_process_variable(option).value_or("none")), Json(chosen ? chosen : "unset"),
                fmt::format("the web process's {}", option));
  }

  auto state = app.window_state("main");
  s.expect(state && state->visible, "main is visible after setup showed it");
  s.expect(!app.monitors().empty(), "monitors");
  s.expect(app.window_monitor("main").has_value(), "the monitor of main");

  // No tray host runs under Xvfb: the tray is refused and the application takes its no-tray
  // path.
  s.expect(!app.create_tray(shell::TraySettings{"not a png", "Talvick", {}}),
           "a tray icon that is no image is refused");
  shell::Image dot{std::string(16 * 16 * 4, '\xff'), 16, 16};
  auto png = shell::encode_png(dot);
  s.expect(png.has_value(), "a PNG for the tray");
  auto tray = app.create_tray(shell::TraySettings{png.value_or(""), "Talvick", {{"quit", "Quit"}}});
  s.expect(!tray && tray.error().message == "no tray host is running on this desktop",
           "no tray without a tray host");
  s.expect(!app.has_tray(), "no tray");

  s.expect(!s.command_before_setup, "no command arrived before the setup hook");

  // The clipboard, written and read from a thread other than the window thread (which must not
  // wait for it: the worker's questions are answered by the window thread).
  std::uint32_t before = app.clipboard_sequence();
  std::thread([&s, &app, before] {
    auto seq = app.write_clipboard_text("smoke clipboard");
    auto text = app.read_clipboard_text();
    app.post([&s, &app, before, seq, text] {
      s.expect(seq.has_value() && *seq == before + 1, "clipboard sequence after a write");
      s.expect(text && *text && **text == "smoke clipboard", "clipboard text read back");
      // The close request of feed-1 is refused once by the handler, then the window is
      // destroyed.
      app.close_window("feed-1");
      app.post([&s, &app, seq] {
        s.expect(app.has_window("feed-1"), "feed-1 stays after a refused close request");
        app.destroy_window("feed-1");
        app.post([&s, &app, seq] {
          s.expect(!app.has_window("feed-1"), "feed-1 is gone after destroy");
          // The owner-change echo of our own write does not count as a second change.
          s.expect(seq && app.clipboard_sequence() == *seq, "our own write counted once");
          std::thread([&s, &app] {
            auto secret = read_with_owner(app, "secret");
            auto silent = read_with_owner(app, "silent");
            auto plain = read_with_owner(app, "plain", "hello", "1");
            // Large texts: one reply of 1 MB, and 66 MB in pieces; a read takes in only the
            // most it keeps, cut at a character ("€" is three bytes).
            auto whole = read_with_owner(app, "plain", "x", "1000000");
            auto pieces = read_with_owner(app, "incr", "\xE2\x82\xAC", "22000000");
            auto sizes = [](const auto& r) -> std::size_t { return r && *r ? (*r)->size() : 0; };
            const bool whole_ok = sizes(whole) == shell::kClipboardReadMostBytes &&
                                  (*whole)->find_first_not_of('x') == std::string::npos;
            std::string euros;
            for (std::size_t i = 0; i < shell::kClipboardReadMostBytes / 3; ++i) euros += "\xE2\x82\xAC";
            const bool pieces_ok = pieces && *pieces && **pieces == euros;
            const std::size_t whole_size = sizes(whole), pieces_size = sizes(pieces);
            app.post([&s, &app, secret, silent, plain, whole_ok, pieces_ok, whole_size,
                      pieces_size] {
              s.expect(secret && !*secret, "a password manager's secret reads as no text");
              s.expect(!silent && silent.error().kind == talvick::core::ErrorKind::Busy &&
                           silent.error().message == "The clipboard is busy.",
                       "an owner that never answers leaves the clipboard busy");
              s.expect(plain && *plain && **plain == "hello", "another program's text is read");
              s.expect(whole_ok, "a 1 MB clipboard is read up to the cap only (read " +
                                     std::to_string(whole_size) + " bytes)");
              s.expect(pieces_ok, "a 66 MB clipboard sent in pieces is read up to the cap, "
                                  "cut at a character (read " +
                                      std::to_string(pieces_size) + " bytes)");
              app.exit(0);
            });
          }).detach();
        });
      });
    });
  }).detach();
}

// Another program takes the clipboard (clipboard_owner in `mode`); once the shell has seen the
// owner change, the clipboard is read from this thread and the program ends.
talvick::core::Result<std::optional<std::string>> read_with_owner(shell::App& app,
                                                                  const char* mode,
                                                                  const char* offered,
                                                                  const char* count) {
  int out[2];
  if (::pipe(out) != 0) return talvick::core::fail(talvick::core::ErrorKind::Io, "pipe");
  const std::uint32_t before = app.clipboard_sequence();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execl(TALVICK_CLIPBOARD_OWNER, TALVICK_CLIPBOARD_OWNER, mode, offered, count,
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  char line[16] = {};
  const bool owned = ::read(out[0], line, sizeof line - 1) > 0 && std::string_view(line) == "owned\n";
  ::close(out[0]);
  // The owner change reaches the window thread as an event; the limit only ends a broken run.
  for (int i = 0; owned && i < 500 && app.clipboard_sequence() == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto text = owned ? app.read_clipboard_text()
                    : talvick::core::fail(talvick::core::ErrorKind::Io, "no clipboard owner");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return text;
}

// Whether a library whose file name holds `name` is mapped into this process.
bool mapped(std::string_view name) {
  std::FILE* maps = std::fopen("/proc/self/maps", "r");
  if (!maps) return false;
  char line[4096];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, maps)) found = std::string_view(line).find(name) != std::string_view::npos;
  std::fclose(maps);
  return found;
}

// The LD_PRELOAD a web process of this one was started with; nullopt while none runs.
std::optional<std::string> web_process_preload() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    if (line.substr(open + 1, close - open - 1) != "WebKitWebProces") continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long parent = 0;
    if (!(rest >> state >> parent) || parent != static_cast<long>(getpid())) continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    std::string variable;
    std::string preload;
    while (std::getline(environ, variable, '\0'))
      if (variable.starts_with("LD_PRELOAD=")) preload = variable.substr(11);
    return preload;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  Smoke s;
  shell::Builder b;
  for (int i = 1; i < argc; ++i) {
    b.args.emplace_back(argv[i]);
    if (std::string_view(argv[i]) == "--driven") s.driven = true;
  }
  b.context.info = {"Talvick", "0.1.1", "app.talvick"};
  shell::WindowSettings main;
  main.label = "main";
  main.inner_size = {800, 600};
  main.visible = false;
  main.background = shell::Rgba{6, 18, 31, 255};
  b.context.windows = {main};
  b.context.policy = std::string(kPolicy);
  b.context.permissions = permissions();
  b.context.assets = talvick::shell::testdata::smoke_assets();

  const bool user_gdk_gl = std::getenv("GDK_GL") != nullptr;
  const bool user_preload = std::getenv("LD_PRELOAD") != nullptr;
  const bool user_egl_drivers = std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES") != nullptr ||
                                std::getenv("__EGL_VENDOR_LIBRARY_DIRS") != nullptr;
  b.setup = [&s, user_gdk_gl, user_egl_drivers, user_preload](shell::App& app) -> talvick::core::Status {
    s.expect(app.has_window("main"), "main exists when setup runs");
    // The web process starts with WebKit's most looked-up libraries first in its search order;
    // programs started later don't inherit the preload.
    if (!user_preload) {
      s.expect(std::getenv("LD_PRELOAD") == nullptr, "LD_PRELOAD is not left set after start-up");
      const auto preload = web_process_preload();
      s.expect(preload && preload->find("/libwebkit2gtk-4.1.so.0") != std::string::npos,
               "the web process starts with WebKit's libraries preloaded (it had: " +
                   preload.value_or("no web process") + ")");
    }
    // Drawn on the CPU, the window needs no GL of GDK's: no GLX driver is loaded for it, and the
    // switch that kept it out is gone from what programs started later inherit.
    if (const char* cpu = std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
        cpu && std::string_view(cpu) == "1" && !user_gdk_gl) {
      s.expect(std::getenv("GDK_GL") == nullptr, "GDK_GL is not left set after start-up");
      s.expect(!mapped("libGLX_mesa"), "no GLX driver loaded for a window drawn on the CPU");
    }
    // Nor does WebKit's side of it, once the page has started loading: no EGL driver (nor the
    // LLVM it brings) is loaded here, and the empty driver list that kept it out is not passed on.
    if (const char* cpu = std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"),
        *dmabuf = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
        cpu && std::string_view(cpu) == "1" && dmabuf && std::string_view(dmabuf) == "1" &&
        !user_egl_drivers) {
      s.expect(!mapped("libEGL_mesa"), "no EGL driver loaded for pages drawn on the CPU");
      s.expect(std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES") == nullptr,
               "the EGL driver list is not left set after start-up");
    }
    app.show_window("main");
    s.setup_ran = true;
    return {};
  };
  b.on_window_event = [&s](shell::App&, const shell::WindowEvent& e) {
    if (e.kind == shell::WindowEventKind::CloseRequested && e.label == "feed-1" &&
        s.keep_feed_open_once) {
      s.keep_feed_open_once = false;
      return shell::CloseDecision::KeepOpen;
    }
    if (e.kind == shell::WindowEventKind::Destroyed) s.window_events.push_back(e.label);
    return shell::CloseDecision::Close;
  };
  b.on_exit_requested = [&s](shell::App&, std::optional<int> code) {
    // The last window going away asks without a code: keep running, as the tray application does.
    if (!code) return shell::ExitDecision::Prevent;
    s.exit_requested = code;
    return shell::ExitDecision::Proceed;
  };
  b.commands = [&s](shell::Call&& call) -> bool {
    if (!s.setup_ran) s.command_before_setup = true;
    shell::App& app = *call.app;
    const Json* args = std::get_if<Json>(&call.args);
    if (call.name == "smoke_echo") {
      call.reply->resolve(Json{{"args", args ? *args : Json()}, {"window", call.window}});
    } else if (call.name == "smoke_raw") {
      const auto* raw = std::get_if<shell::RawBody>(&call.args);
      Json bytes = Json::array();
      if (raw) {
        for (unsigned char c : raw->bytes) bytes.push_back(int(c));
      }
      call.reply->resolve(bytes);
    } else if (call.name == "smoke_later") {
      std::thread([reply = call.reply] { reply->resolve("answered later"); }).detach();
    } else if (call.name == "smoke_fail") {
      call.reply->reject("Smoke failure “sentence”.");
    } else if (call.name == "smoke_emit") {
      app.emit("smoke_event", Json{{"n", 1}}, shell::EventTarget::window("main"));
      app.emit("smoke_once", Json{{"k", 1}});
      app.emit("smoke_once", Json{{"k", 2}});
      app.emit("smoke_event", Json{{"n", 3}}, shell::EventTarget::window("feed-9"));
      // From another thread: the order of events holds whichever thread sends them.
      std::thread([&app] { app.emit("smoke_event", Json{{"n", 2}}); }).join();
      app.emit("smoke_after", true);
      call.reply->resolve(nullptr);
    } else if (call.name == "smoke_heavy") {
      // Events of 1 MiB each; whatever the shell kept of them would show in the heap.
      s.heap_before_heavy = mallinfo2().uordblks;
      const Json big = std::string(std::size_t(1) << 20, 'x');
      for (int i = 0; i < kHeavyEvents; ++i) app.emit("smoke_heavy", big, shell::EventTarget::window("main"));
      app.emit("smoke_heavy_end", true, shell::EventTarget::window("main"));
      call.reply->resolve(nullptr);
    } else if (call.name == "smoke_heavy_check") {
      s.expect_eq(args ? args->value("count", Json()) : Json(), kHeavyEvents, "large events heard");
      const std::size_t after = mallinfo2().uordblks;
      const std::size_t grown = after > s.heap_before_heavy ? after - s.heap_before_heavy : 0;
      s.expect(grown < (std::size_t(16) << 20),
               fmt::format("the heap kept {} MiB of {} delivered 1 MiB events", grown >> 20,
                           kHeavyEvents));
      call.reply->resolve(nullptr);
    } else if (call.name == "smoke_open_feed") {
      std::thread([&app, reply = call.reply] {
        shell::WindowSettings feed;
        feed.label = "feed-1";
        feed.page = "index.html?feed=1";
        feed.title = "Feed · Talvick";
        feed.inner_size = {400, 300};
        auto built = app.create_window(feed);
        if (built) {
          reply->resolve("feed-1");
        } else {
          reply->reject(built.error().message);
        }
      }).detach();
    } else if (call.name == "smoke_feed_ready") {
      if (!s.driven) {
        s.expect_eq(args ? args->value("label", Json()) : Json(), "feed-1", "feed label");
        s.expect_eq(args ? args->value("refused", Json()) : Json(),
                    "Command smoke_echo not allowed by ACL", "feed refusal");
      }
      call.reply->resolve(nullptr);
      app.emit("smoke_ping", Json{{"p", 1}}, shell::EventTarget::window("feed-1"));
    } else if (call.name == "smoke_report") {
      call.reply->resolve(nullptr);
      if (!s.driven && call.window == "main") check_main_report(s, args ? *args : Json(), app);
    } else {
      return false;
    }
    return true;
  };

  if (!s.driven) {
    // A watchdog, not a timing assertion: a page that never reports must not hang the suite.
    g_timeout_add_seconds(
        90,
        [](gpointer data) -> gboolean {
          (void)data;
          std::fprintf(stderr, "smoke: FAILED: the page did not report within 90 s\n");
          std::fflush(stderr);
          std::_Exit(3);
          return G_SOURCE_REMOVE;
        },
        &s);
  }

  auto code = shell::gtk::run(std::move(b));
  if (!code) {
    std::fprintf(stderr, "smoke: %s\n", code.error().message.c_str());
    return 2;
  }
  if (s.driven) {
    std::fprintf(stderr, "smoke: the driven session ended (exit code %d)\n", *code);
    return *code;
  }
  s.expect(*code == 0, "exit code 0");
  s.expect(s.exit_requested == 0, "the exit request carried code 0");
  s.expect(
      std::find(s.window_events.begin(), s.window_events.end(), "feed-1") != s.window_events.end(),
      "feed-1's destruction was reported");
  for (const std::string& f : s.failures) std::fprintf(stderr, "smoke: FAILED: %s\n", f.c_str());
  if (!s.failures.empty()) return 1;
  std::fprintf(stderr, "smoke: ok\n");
  return 0;
}
