/*
 * Joins the tabs that browsers reported with the apps of one sample. Each record's browser pid
 * selects an app, and the tab's references, which are renderer client ids, are then translated to
 * pids through that app's processes.
 */
#include "monitor/tabs.h"

#include <algorithm>
#include <unordered_map>

namespace talvick::monitor {

std::vector<browser::BrowserRecord> copy_reported_tabs(browser::BrowserTabs& tabs) {
  std::vector<browser::BrowserRecord> out;
  for (auto& entry : tabs.copy()) out.push_back(std::move(entry));
  return out;
}

// The renderer pass covers every app before the pid pass starts, so an app holding only the
// browser process can't win early. The result points into `apps`.
const AppUsage* browser_app_of(const std::vector<AppUsage>& apps, std::uint32_t browser_pid) {
  for (const auto& app : apps)
    for (const auto& p : app.processes)
      if (p.renderer_client_id && p.parent_pid == browser_pid) return &app;
  for (const auto& app : apps)
    for (const auto& p : app.processes)
      if (p.pid == browser_pid) return &app;
  return nullptr;
}

TabsMap match_tabs_to_apps(const std::vector<browser::BrowserRecord>& records,
                           const std::vector<AppUsage>& apps,
                           const std::set<std::string>& detail_ids) {
  TabsMap out;
  if (apps.empty()) return out;
  for (const auto& record : records) {
    const AppUsage* app = browser_app_of(apps, record.browser_pid);
    if (!app || !detail_ids.contains(app->id)) continue;
    std::unordered_map<std::uint32_t, std::uint32_t> renderers;  // client id → pid
    for (const auto& p : app->processes)
      if (p.renderer_client_id) renderers.emplace(*p.renderer_client_id, p.pid);
    // Several records can share an app; their tabs are appended in record order.
    auto& list = out[app->id];
    for (const auto& r : record.tabs) {
      AppTab t;
      static_cast<browser::TabFacts&>(t) = r;
      for (std::uint32_t ref : r.pids) {
        auto it = renderers.find(ref);
        if (it == renderers.end()) {
          // Counts references, so a repeated unknown id counts each time.
          ++t.unmatched;
          continue;
        }
        if (std::find(t.pids.begin(), t.pids.end(), it->second) == t.pids.end())
          t.pids.push_back(it->second);
      }
      list.push_back(std::move(t));
    }
  }
  return out;
}

}  // namespace talvick::monitor
