// The catalogue of known caches that may be cleared, their measurement, and the two scans the
// `Actions` state reuses for a while (caches 300 s, startup items 60 s).
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "actions/actions.h"
#include "monitor/snapshot.h"

namespace talvick::actions {

struct KnownCache {
  std::string_view key;
  std::string_view title;
  std::string_view owner;
  std::string_view folder;  // under the home folder
  std::vector<std::string_view> programs;
};

[[nodiscard]] const std::vector<KnownCache>& known_caches();
[[nodiscard]] const KnownCache* find_known_cache(std::string_view key);

// For each app in order: its name, then its processes' names.
[[nodiscard]] std::vector<std::string> running_names(const std::vector<monitor::AppUsage>& apps);
// The first of `programs` that runs under exactly that name.
[[nodiscard]] std::optional<std::string> cache_user(std::span<const std::string_view> programs,
                                                    const std::vector<std::string>& running);

struct FolderSize {
  std::uint64_t bytes = 0;
  bool cut_short = false;
};
// Adds up the files under the folder without following links; stops, marked cut short, when the
// budget is spent (checked before each folder is listed).
[[nodiscard]] FolderSize folder_size(const std::filesystem::path& folder, core::Millis budget_ms,
                                     core::Clock& clock);

// The catalogue's caches whose folder exists as a real folder (not a link), measured.
[[nodiscard]] std::vector<CacheEntry> measure_caches(const std::filesystem::path& home,
                                                     const std::vector<std::string>& running,
                                                     core::Millis budget_ms, core::Clock& clock);

// The known-cache scan, reused for 300 s; who uses a cache is worked out afresh every call.
[[nodiscard]] std::vector<CacheEntry> scan_known_caches(Actions& actions,
                                                        const std::filesystem::path& home,
                                                        const std::vector<std::string>& running);

}  // namespace talvick::actions
