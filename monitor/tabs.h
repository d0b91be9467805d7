// Browser tabs in the sampler's tick: the tabs the browser extensions reported, attached to the
// app that hosts each browser, for the apps the user interface shows.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "browser/tabs.h"
#include "monitor/snapshot.h"

namespace talvick::monitor {

// A copy of every connected browser's record; empty when the lock is poisoned.
[[nodiscard]] std::vector<browser::BrowserRecord> copy_reported_tabs(browser::BrowserTabs& tabs);

// The app that hosts the browser whose process id is given: the first app with a renderer whose
// parent is that process, else the first app holding the process itself; none otherwise.
[[nodiscard]] const AppUsage* browser_app_of(const std::vector<AppUsage>& apps,
                                             std::uint32_t browser_pid);

// Per detail app, the tabs of the browsers it hosts: a browser belongs to the first app with a
// renderer whose parent is the browser's pid, else to the first app with the browser's pid.
// A tab's "pids" are the app's renderers whose client ids the browser reported (each once).
[[nodiscard]] TabsMap match_tabs_to_apps(const std::vector<browser::BrowserRecord>& records,
                                         const std::vector<AppUsage>& apps,
                                         const std::set<std::string>& detail_ids);

}  // namespace talvick::monitor
