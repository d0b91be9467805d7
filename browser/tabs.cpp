#include "browser/tabs.h"

#include <algorithm>

namespace talvick::browser {

namespace {

// The length of the UTF-8 sequence that starts with `lead` (1 for a stray byte, which is kept
// as it is: texts reach here from the JSON reader, which only gives valid UTF-8).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

}  // namespace

std::string sanitize_text(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < max_chars;) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t n = std::min(sequence_length(lead), text.size() - i);
    bool control = false;
    if (n == 1) {
      control = lead <= 0x1F || lead == 0x7F;
    } else if (n == 2 && lead == 0xC2) {
      // U+0080–U+009F are C2 80 to C2 9F.
      const auto second = static_cast<unsigned char>(text[i + 1]);
      control = second >= 0x80 && second <= 0x9F;
    }
    if (!control) {
      out.append(text.substr(i, n));
      ++kept;
    }
    i += n;
  }
  return out;
}

void limit_tab(ReportedTab& tab) {
  tab.title = sanitize_text(tab.title, kMaxTitleChars);
  tab.site = sanitize_text(tab.site, kMaxSiteChars);
  tab.pids.erase(std::unique(tab.pids.begin(), tab.pids.end()), tab.pids.end());
  if (tab.pids.size() > kMaxTabProcesses) tab.pids.resize(kMaxTabProcesses);
}

void BrowserTabs::put(std::uint64_t connection, std::string version, std::uint32_t browser_pid) {
  auto locked = entries_.lock();
  if (!locked) return;
  BrowserEntry entry;
  entry.version = std::move(version);
  entry.browser_pid = browser_pid;
  (**locked)[connection] = std::move(entry);
}

void BrowserTabs::store(std::uint64_t connection, std::string_view browser,
                        std::vector<ReportedTab> tabs) {
  // The limits are applied before the lock: a report of 2,000 long titles must not hold up the
  // sampler's copy.
  if (tabs.size() > kMaxTabs) tabs.resize(kMaxTabs);
  for (auto& tab : tabs) limit_tab(tab);
  std::string name = sanitize_text(browser, kMaxBrowserChars);
  auto locked = entries_.lock();
  if (!locked) return;
  auto it = (*locked)->find(connection);
  if (it == (*locked)->end()) return;
  it->second.browser = std::move(name);
  it->second.tabs = std::move(tabs);
}

void BrowserTabs::remove(std::uint64_t connection) {
  auto locked = entries_.lock();
  if (!locked) return;
  (*locked)->erase(connection);
}

std::vector<BrowserEntry> BrowserTabs::copy() {
  auto locked = entries_.lock();
  if (!locked) return {};
  std::vector<BrowserEntry> out;
  out.reserve((*locked)->size());
  for (const auto& [id, entry] : **locked) out.push_back(entry);
  return out;
}

}  // namespace talvick::browser
