/*
 * Connects the application to the browser tabs: it starts the bridge that keeps the tab list up to
 * date, and answers the main window's commands about it. The bridge and the commands meet in
 * States: start_browser_bridge puts Bridge and BrowserTabs there, and browser_status reads them
 * back, with defaults for what is absent. Connecting and disconnecting change the browsers'
 * registration on disk and then answer with the state read anew.
 */
#include "app/browser_commands.h"
#include "app/browser_host.h"

#include <cstdio>
#include <unistd.h>

#include "app/app_info.h"
#include "app/instance.h"
#include "browser/bridge.h"
#include "browser/host.h"
#include "browser/registration.h"
#include "browser/tabs.h"
#include "core/paths.h"
#include "monitor/sampler.h"
#include "monitor/tabs.h"

namespace talvick::app {

namespace {

constexpr std::string_view kUnsupported = "Browser tabs aren't available: Talvick can't find your home folder.";

// Worked out afresh on each call, so an answer given after a change shows what is there now. A
// missing location or program path is passed on for chrome_host_status to judge.
browser::HostState host_state() {
  return browser::chrome_host_status(platform::chrome_host_locations(), core::program_path());
}

}  // namespace

// Runs the host and ends the process with its code, so it does not return. _exit skips destructors
// and the flushing of streams, which is why stderr is flushed by hand first.
void browser_host_mode(std::string_view origin) {
  const std::string version = app_information()["version"].get<std::string>();
  int code = browser::browser_host_main(origin, version);
  // The relay's thread is not joined: the process ends here, whatever it is doing.
  std::fflush(stderr);
  ::_exit(code);
}

void start_browser_bridge(shell::App& app, States& states, core::Runtime& runtime) {
  auto bridge = std::make_shared<browser::bridge::Bridge>();
  states.manage(bridge);
  browser::bridge::BridgeContext context;
  // An existing tab list is reused, so the bridge fills the same object that browser_status reads.
  context.tabs = states.get<browser::BrowserTabs>();
  if (!context.tabs) {
    context.tabs = std::make_shared<browser::BrowserTabs>();
    states.manage(context.tabs);
  }
  context.bridge = bridge;
  // Holds app by reference, so app must outlive the bridge's work on the runtime.
  context.emit_tabs_changed = [&app] { app.emit("browser_tabs", nullptr); };
  // Ties the bridge to the instance's stop signal. Without an Instance the context keeps its
  // default stop.
  if (auto instance = states.get<Instance>()) context.stop = instance->stop.subscribe();
  browser::bridge::spawn_browser_bridge(runtime, std::move(context));
}

// Each part copes with a missing state: no Bridge gives a default status, no BrowserTabs an empty
// list, and no snapshot a null appId.
Answer browser_status(Invocation& in) {
  core::OrderedJson out = core::OrderedJson::object();
  browser::bridge::BridgeStatus listen;
  if (auto bridge = in.states().get<browser::bridge::Bridge>()) listen = bridge->get();
  core::OrderedJson l = core::OrderedJson::object();
  l["supported"] = listen.supported;
  l["listening"] = listen.listening;
  l["error"] = listen.error ? core::OrderedJson(*listen.error) : core::OrderedJson(nullptr);
  out["listen"] = std::move(l);
  out["host"] = browser::host_state_json(host_state());

  std::vector<browser::BrowserEntry> entries;
  if (auto tabs = in.states().get<browser::BrowserTabs>()) entries = tabs->copy();
  // Held until the loop is done, because app below points into the snapshot's list of apps.
  monitor::LatestSnapshot::Ref snapshot;
  if (auto latest = in.states().get<monitor::LatestSnapshot>()) snapshot = latest->copy();
  core::OrderedJson connected = core::OrderedJson::array();
  for (const auto& e : entries) {
    core::OrderedJson c = core::OrderedJson::object();
    const monitor::AppUsage* app =
        snapshot ? monitor::browser_app_of(snapshot->apps, e.browser_pid) : nullptr;
    c["appId"] = app ? core::OrderedJson(app->id) : core::OrderedJson(nullptr);
    c["browser"] = e.browser;
    c["tabs"] = e.tabs.size();
    c["extensionVersion"] = e.version;
    connected.push_back(std::move(c));
  }
  out["connected"] = std::move(connected);
  auto folder = browser::extension_folder(core::program_dir());
  out["extensionFolder"] = folder ? core::OrderedJson(folder->string()) : core::OrderedJson(nullptr);
  // The ordered value goes through its text to become the plain Json that an Answer carries.
  return core::Json::parse(core::to_json_text(out));
}

Answer browser_connect(Invocation&) {
  auto locations = platform::chrome_host_locations();
  if (!locations) return core::fail(core::ErrorKind::Unsupported, std::string(kUnsupported));
  auto program = core::program_path();
  if (!program)
    return core::fail(core::ErrorKind::NotFound, "the program's own path isn't available");
  // On failure TRY returns the error from here, so the state below is read only after a successful
  // registration.
  TRY(platform::register_chrome_host(*locations, browser::chrome_host_manifest(*program)));
  return core::Json::parse(core::to_json_text(browser::host_state_json(host_state())));
}

Answer browser_disconnect(Invocation&) {
  auto locations = platform::chrome_host_locations();
  if (!locations) return core::fail(core::ErrorKind::Unsupported, std::string(kUnsupported));
  TRY(platform::unregister_chrome_host(*locations));
  return core::Json::parse(core::to_json_text(browser::host_state_json(host_state())));
}

Answer browser_show_extension(Invocation& in) {
  auto folder = browser::extension_folder(core::program_dir());
  // Checked before use, as the path to the manifest is built from this folder.
  if (!folder) return core::fail(core::ErrorKind::NotFound, "The extension's files weren't found.");
  TRY(in.app().reveal_path(*folder / "manifest.json"));
  return nullptr;
}

}  // namespace talvick::app
