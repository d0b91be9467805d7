// The activity history (history.sqlite3 in the application data folder): one row per 10-second
// bucket of the computer with the apps it kept, the paused stretches, and the tables other parts
// keep in the same file (code signatures, app descriptions, the action log).
//
// One thread, "history-writer", writes the buckets through a connection of its own, fed by an
// unbounded queue; everything else reads through the reader connection of `History`, under its
// lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/guarded.h"
#include "core/result.h"
#include "core/sqlite.h"
#include "core/time.h"
#include "monitor/channel.h"
#include "monitor/snapshot.h"

namespace talvick::monitor {

inline constexpr std::string_view kHistoryFileName = "history.sqlite3";
inline constexpr std::int64_t kSchemaVersion = 1;
inline constexpr std::uint32_t kDefaultRetentionDays = 7;
inline constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

struct BackgroundSpan {
  std::uint64_t from_ms = 0;
  std::uint64_t to_ms = 0;
};
struct Prune {};
using HistoryMessage = std::variant<HistorySample, BackgroundSpan, Prune>;

// The queue to the writer.
using HistoryQueue = Channel<HistoryMessage>;

bool history_send(const std::shared_ptr<HistoryQueue>& queue, HistoryMessage message);

// The shared state "history".
struct History {
  History() = default;
  // A reader connection alone (no writer): for tests of the reads.
  explicit History(core::Database db) : db("history database", std::move(db)) {}
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  std::shared_ptr<HistoryQueue> sender;  // none when history is disabled
  std::optional<std::string> path;
  std::optional<std::string> error;
  std::shared_ptr<std::atomic<std::uint32_t>> retention =
      std::make_shared<std::atomic<std::uint32_t>>(kDefaultRetentionDays);
  core::Guarded<std::optional<core::Database>> db{"history database"};
};

// Opens and prepares one connection: busy timeout 2000 ms, incremental auto-vacuum for a new
// file, WAL, synchronous NORMAL; refuses a file of a newer schema before it changes anything;
// then the tables and user_version 1.
[[nodiscard]] core::Result<core::Database> open_history_db(const std::filesystem::path& path);

// What the start-up made: the state to register and the writer thread (joinable; the program
// never joins it, tests do after closing the queue).
struct HistoryStart {
  std::shared_ptr<History> history;
  std::thread writer;
};
// The history start-up: the folder (created), both connections, the stored retention and the
// writer thread. Never fails: a problem disables history with its reason, written to standard
// error as "history disabled: {}".
[[nodiscard]] HistoryStart start_history(const core::Result<std::filesystem::path>& data_folder,
                                         core::Clock& clock = core::system_clock());

// The writer's body: prunes at start and hourly, writes what arrives, ends when the queue closes.
void history_writer(core::Database db, std::shared_ptr<HistoryQueue> queue,
                    std::shared_ptr<std::atomic<std::uint32_t>> retention, core::Clock& clock);

[[nodiscard]] core::Status write_history_sample(core::Database& db, const HistorySample& sample);
[[nodiscard]] core::Status write_background_span(core::Database& db, const BackgroundSpan& span);
// Deletes what is older than the retention; gives the number of samples rows deleted.
[[nodiscard]] core::Result<std::int64_t> prune_history(core::Database& db, core::Millis now_ms,
                                                       std::uint32_t days);
// The stored retention: "SELECT value FROM meta …" read as days (7 without a row or readable
// number; clamped to 1 … 90).
[[nodiscard]] std::uint32_t read_retention(core::Database& db);

// ---------------------------------------------------------------------------------------------
// Reads

struct TimelinePoint {
  std::uint64_t ts_ms = 0;
  float cpu_percent = 0;
  float memory_ratio = 0;
  std::uint64_t net_bps = 0;
};

[[nodiscard]] core::Result<std::optional<HistorySample>> history_snapshot_at(
    core::Database& db, std::uint64_t t_ms, std::uint64_t tolerance_ms);
[[nodiscard]] core::Result<std::vector<TimelinePoint>> timeline_points(core::Database& db,
                                                                       std::uint64_t from_ms,
                                                                       std::uint64_t to_ms,
                                                                       std::uint32_t points);

// What the last hour looked like, for the AI and MCP callers: the buckets nearest to 5, 10, 15,
// 30 and 60 minutes ago (those within a minute of that moment), and up to three buckets of the
// hour with the highest machine CPU, at least 3 minutes apart, highest first. Never fails: both
// lists are empty without history, with a poisoned lock or after any database error.
struct HistoryDigest {
  std::vector<HistorySample> recent;
  std::vector<HistorySample> peaks;
};
[[nodiscard]] HistoryDigest history_digest(History& history, std::uint64_t now_ms);

// The answers of the commands, as JSON text.
[[nodiscard]] std::string history_info_json(History& history);
[[nodiscard]] core::Result<std::string> history_timeline_json(History& history,
                                                              std::uint64_t from_ms,
                                                              std::uint64_t to_ms,
                                                              std::uint32_t points);
[[nodiscard]] core::Result<std::string> history_at_json(History& history, std::uint64_t ts_ms);
[[nodiscard]] core::Result<std::string> set_history_retention(History& history,
                                                              std::uint32_t days);

// The ascending distinct starts of the buckets from `since_ms` on in which the app of exactly
// this name used at least `min_cpu` hundredths of a percent of the machine. Runs under the
// history lock as a cached statement; fails when the lock is poisoned ("history database
// poisoned"), the database is not open ("history database isn't open") or the query fails.
[[nodiscard]] core::Result<std::vector<std::int64_t>> busy_bucket_starts(History& history,
                                                                         std::string_view app,
                                                                         std::int64_t since_ms,
                                                                         std::int64_t min_cpu);

}  // namespace talvick::monitor
