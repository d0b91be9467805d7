// The browser tabs state ("browser tabs"): one record per connected browser extension host, with
// the browser's process id the host reported in its hello and the tabs of its last report. The
// extension host replaces a record on each report; the activity sampler copies the records once
// per live tick.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/guarded.h"

namespace talvick::browser {

// What a browser tells of one tab.
struct TabFacts {
  std::int64_t id = 0;
  std::int64_t window_id = 0;
  std::string title;
  std::string site;
  bool active = false;
  bool audible = false;
  bool muted = false;
  bool sleeping = false;  // discarded to save memory
  bool frozen = false;
  bool pinned = false;
  bool loading = false;
  friend bool operator==(const TabFacts&, const TabFacts&) = default;
};

struct ReportedTab : TabFacts {
  // The browser's own process references for the tab (its renderers' client ids).
  std::vector<std::uint32_t> pids;
};

struct BrowserRecord {
  std::uint32_t browser_pid = 0;
  std::vector<ReportedTab> tabs;
};

struct BrowserTabs {
  BrowserTabs() = default;
  BrowserTabs(const BrowserTabs&) = delete;
  BrowserTabs& operator=(const BrowserTabs&) = delete;

  core::Guarded<std::vector<BrowserRecord>> records{"browser tabs"};
};

}  // namespace talvick::browser
