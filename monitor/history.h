// The activity history (history.sqlite3): the one connection to the history database under its
// own lock, absent when the file could not be opened, and the reads other subsystems make of it.
// The database's tables are the history writer's: app_samples (ts: the start of a 10-second
// bucket in ms; app: the app's id; cpu: the app's CPU in hundredths of a percent of the whole
// machine) and app_names (id; name: the app's name as the sampler records it).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/guarded.h"
#include "core/result.h"
#include "core/sqlite.h"

namespace talvick::monitor {

inline constexpr std::string_view kHistoryFileName = "history.sqlite3";

// The shared state "history". A poisoned lock answers "history database poisoned".
struct History {
  History() = default;
  explicit History(core::Database db) : db("history database", std::move(db)) {}
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  core::Guarded<std::optional<core::Database>> db{"history database"};
};

// The ascending distinct starts of the buckets from `since_ms` on in which the app of exactly
// this name used at least `min_cpu` hundredths of a percent of the machine. Runs under the
// history lock as a cached statement; fails when the lock is poisoned ("history database
// poisoned"), the database is not open ("history database isn't open") or the query fails.
[[nodiscard]] core::Result<std::vector<std::int64_t>> busy_bucket_starts(History& history,
                                                                         std::string_view app,
                                                                         std::int64_t since_ms,
                                                                         std::int64_t min_cpu);

}  // namespace talvick::monitor
