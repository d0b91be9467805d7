/*
 * Holds the catalogue of clearable caches, finds which exist under the home folder, adds up their
 * sizes and names a running program that uses each. scan_known_caches reuses the list stored in
 * Actions while it is young enough and otherwise calls measure_caches, which runs folder_size on
 * each folder found. The catalogue is built once and never changes, so pointers from
 * find_known_cache stay valid.
 */
#include "actions/caches.h"

#include <sys/stat.h>

#include <algorithm>

namespace talvick::actions {

namespace fs = std::filesystem;

const std::vector<KnownCache>& known_caches() {
  static const std::vector<KnownCache> kCatalogue = {
      {"npm", "npm package cache", "npm", ".npm/_cacache", {"node", "npm"}},
      {"pip", "pip download cache", "pip", ".cache/pip", {"pip", "pip3"}},
      {"yarn", "Yarn package cache", "Yarn", ".cache/yarn", {"node"}},
      {"go-build", "Go build cache", "Go", ".cache/go-build", {"go"}},
      {"nuget-http", "NuGet download cache", "NuGet", ".local/share/NuGet/v3-cache",
       {"dotnet", "nuget"}},
      {"chrome", "Google Chrome web cache", "Chrome", ".cache/google-chrome/Default/Cache",
       {"chrome"}},
      {"chromium", "Chromium web cache", "Chromium", ".cache/chromium/Default/Cache",
       {"chromium"}},
      {"edge", "Microsoft Edge web cache", "Edge", ".cache/microsoft-edge/Default/Cache",
       {"msedge"}},
      {"spotify", "Spotify cache", "Spotify", ".cache/spotify/Storage", {"spotify"}},
  };
  return kCatalogue;
}

const KnownCache* find_known_cache(std::string_view key) {
  for (const auto& c : known_caches())
    if (c.key == key) return &c;
  return nullptr;
}

std::vector<std::string> running_names(const std::vector<monitor::AppUsage>& apps) {
  std::vector<std::string> out;
  for (const auto& a : apps) {
    out.push_back(a.name);
    for (const auto& p : a.processes) out.push_back(p.name);
  }
  return out;
}

std::optional<std::string> cache_user(std::span<const std::string_view> programs,
                                      const std::vector<std::string>& running) {
  // The order of programs decides, not that of running: for {"node", "npm"} with both running the
  // answer is "node".
  for (std::string_view p : programs)
    if (std::find(running.begin(), running.end(), p) != running.end()) return std::string(p);
  return std::nullopt;
}

FolderSize folder_size(const fs::path& folder, core::Millis budget_ms, core::Clock& clock) {
  const core::Millis deadline = clock.monotonic_ms() + budget_ms;
  std::vector<fs::path> stack{folder};
  FolderSize out;
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    // The clock is read once per folder, so a single large folder can overrun the budget; a budget
    // of 0 returns 0 bytes, cut short.
    if (clock.monotonic_ms() >= deadline) {
      out.cut_short = true;
      return out;
    }
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    // An error ends the listing of this folder only; what was already added stays, and the walk
    // goes on with the stack.
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      const auto st = it->symlink_status(sec);
      // Skipping links keeps the walk from leaving the folder through one or going round in a
      // cycle.
      if (sec || fs::is_symlink(st)) continue;
      if (fs::is_directory(st)) {
        stack.push_back(it->path());
      } else {
        const auto size = it->file_size(sec);
        if (!sec) out.bytes += size;
      }
    }
  }
  return out;
}

std::vector<CacheEntry> measure_caches(const fs::path& home, const std::vector<std::string>& running,
                                       core::Millis budget_ms, core::Clock& clock) {
  std::vector<CacheEntry> out;
  // The budget is given to each cache afresh: nine rows at 1'500 ms can take about 13.5 s in all.
  for (const auto& row : known_caches()) {
    const fs::path path = home / row.folder;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const FolderSize size = folder_size(path, budget_ms, clock);
    out.push_back(CacheEntry{path.string(), cache_user(row.programs, running), std::string(row.key),
                             std::string(row.title), std::string(row.owner), size.bytes,
                             size.cut_short});
  }
  return out;
}

std::vector<CacheEntry> scan_known_caches(Actions& actions, const fs::path& home,
                                          const std::vector<std::string>& running) {
  std::optional<std::vector<CacheEntry>> list;
  // The lock is held only to copy the list and later to store it, not while measuring, so other
  // callers aren't blocked by the disk walk.
  if (auto lock = actions.cache_scan.lock(); lock && **lock &&
                                             !actions.older_than((**lock)->taken_ms, kCacheScanLifeMs))
    list = (**lock)->list;
  if (!list) {
    list = measure_caches(home, running, actions.timings.scan_measure_ms, actions.clock());
    if (auto lock = actions.cache_scan.lock())
      **lock = Scan<std::vector<CacheEntry>>{actions.clock().monotonic_ms(), *list};
  }
  // in_use in a reused list dates from the scan, up to 300 s ago, so it is replaced with what runs
  // now.
  for (auto& e : *list) {
    const KnownCache* row = find_known_cache(e.key);
    e.in_use = row ? cache_user(row->programs, running) : std::nullopt;
  }
  return *list;
}

}  // namespace talvick::actions
