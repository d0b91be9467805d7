// The browser tabs state ("browser tabs"): one entry per connected native-messaging host, keyed
// by the connection's id, with the browser's process id from the host's hello and the tabs of its
// last report. The bridge listener puts, stores and removes entries; the activity sampler, the
// browser commands and the AI-app tools copy them.
#pragma once

#include <cstdint>
#include <map>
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
  // The browser's own process references for the tab (its renderers' client ids), 1 to 2^32-1.
  std::vector<std::uint32_t> pids;
  friend bool operator==(const ReportedTab&, const ReportedTab&) = default;
};

// What the sampler needs of one connected browser.
struct BrowserRecord {
  std::uint32_t browser_pid = 0;
  std::vector<ReportedTab> tabs;
};

struct BrowserEntry : BrowserRecord {
  std::string browser;  // the sanitized name of the latest report; empty before it
  std::string version;  // the host's program version from its hello
};

// The limits applied when a report is stored.
inline constexpr std::size_t kMaxTabs = 2000;
inline constexpr std::size_t kMaxBrowserChars = 60;
inline constexpr std::size_t kMaxTitleChars = 300;
inline constexpr std::size_t kMaxSiteChars = 120;
inline constexpr std::size_t kMaxTabProcesses = 64;

class BrowserTabs {
 public:
  BrowserTabs() = default;
  BrowserTabs(const BrowserTabs&) = delete;
  BrowserTabs& operator=(const BrowserTabs&) = delete;

  // A fresh entry with no browser name and no tabs, replacing one of the same id.
  void put(std::uint64_t connection, std::string version, std::uint32_t browser_pid);
  // Replaces the entry's browser name and tabs after the limits; nothing when the entry is gone.
  // The tabs' process references must already be in range (the message reader sees to that).
  void store(std::uint64_t connection, std::string_view browser, std::vector<ReportedTab> tabs);
  void remove(std::uint64_t connection);
  // Every entry in connection order; none when the lock is poisoned.
  [[nodiscard]] std::vector<BrowserEntry> copy();

  // For tests of the poisoned path.
  void poison() { entries_.poison(); }

 private:
  core::Guarded<std::map<std::uint64_t, BrowserEntry>> entries_{"browser tabs"};
};

// Walks the text's characters in order, drops control characters (U+0000–U+001F, U+007F–U+009F)
// and keeps the others until `max_chars` are kept.
[[nodiscard]] std::string sanitize_text(std::string_view text, std::size_t max_chars);

// Applies the storing limits to one tab: title and site sanitized; process references collapsed
// where they repeat one after another, then the first 64.
void limit_tab(ReportedTab& tab);

}  // namespace talvick::browser
