// The AI-apps registry: the "Let AI apps use Talvick" switch, the grants of paired AI apps, the
// activity log, the questions and suggestions waiting for the user, what every MCP connection
// shares, and the listener's status. Built once at start-up from ai-apps.json and
// ai-apps-log.json (both 0600 in a 0700 folder) and shared until the process ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ai/redaction.h"
#include "core/asio.h"
#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "mcp_server/gate/pending.h"
#include "mcp_server/tools/tools.h"  // one_line_text

namespace talvick::mcp_server {

namespace asio = core::asio;


// The revision of the pairing question's lists; a grant made before it no longer counts.
inline constexpr std::uint32_t kGrantCovers = 2;
inline constexpr core::Millis kPairingBackOffMs = 10 * 60 * 1000;

struct Grant {
  std::string client;
  std::string launcher;
  std::uint64_t granted_ms = 0;
  std::uint64_t last_used_ms = 0;
  std::uint32_t covers = 1;
  friend bool operator==(const Grant&, const Grant&) = default;
};

struct Settings {
  bool enabled = true;
  std::vector<Grant> grants;
};

enum class Outcome {
  Answered, CardShown, Declined, NotPaired, RateLimited, Failed,
  Added, Dismissed, Expired, Withdrawn, Accepted, Stale, Undone,
};
[[nodiscard]] std::string_view outcome_name(Outcome outcome);
[[nodiscard]] std::optional<Outcome> outcome_from_name(std::string_view name);

struct LogEntry {
  std::uint64_t ts_ms = 0;
  std::string client;
  std::string tool;
  std::string args;
  Outcome outcome = Outcome::Answered;
};

inline constexpr std::size_t kLogEntries = 300;
inline constexpr std::size_t kLogArgsChars = 300;

// The files' readers (strict: repeated keys, a missing required key or a wrong type refuse the
// whole file) and writers (pretty, in the records' member order).
[[nodiscard]] core::Result<Settings> read_ai_apps_settings(std::string_view text);
[[nodiscard]] core::Result<std::vector<LogEntry>> read_ai_apps_log(std::string_view text);
[[nodiscard]] std::string ai_apps_settings_text(const Settings& settings);
[[nodiscard]] std::string ai_apps_log_text(const std::vector<LogEntry>& entries);

// Writes `bytes` to `path` through "<name>.tmp" and a rename: the folder is made 0700, the file
// 0600. A missing path succeeds without writing. Failures carry the system's text.
// Synced: the file is on the disk when the call returns (grants, the switch). Unsynced: the
// rename still replaces it whole, but the disk may lag a moment (the activity log, written on
// every tool call, where a sync per call would cap the calls a second).
enum class Durability { Synced, Unsynced };
[[nodiscard]] core::Status save_ai_apps_file(const std::optional<std::filesystem::path>& path,
                                            std::string_view bytes, Durability durability = Durability::Synced);

// The activity log is written at most once in this interval: a busy AI app's calls share one
// write, and an entry waits at most this long for the disk.
inline constexpr std::chrono::milliseconds kLogWriteEvery{1000};

struct AiAppsStore {
  AiAppsStore(std::optional<std::filesystem::path> settings_path,
              std::optional<std::filesystem::path> log_path, core::Clock& clock)
      : settings_path(std::move(settings_path)), log_path(std::move(log_path)), clock(clock) {}
  // Writes what the log holds that the file doesn't yet.
  ~AiAppsStore();
  AiAppsStore(const AiAppsStore&) = delete;
  AiAppsStore& operator=(const AiAppsStore&) = delete;

  std::optional<std::filesystem::path> settings_path;
  std::optional<std::filesystem::path> log_path;
  core::Clock& clock;
  core::Guarded<Settings> settings{"ai-apps settings"};
  core::Guarded<std::vector<LogEntry>> log{"ai-apps log"};

  // After `log` changed: written at once when the last write is a second old, else by the
  // store's writer thread once it is.
  void log_changed();
  // Writes the log now when it has changes the file lacks (at exit, before the file is read).
  core::Status flush_log();
  // Writes the log now, changed or not (after it was cleared).
  core::Status save_log_now();

 private:
  void writer_loop();
  std::mutex write_mutex_;  // one write at a time, so an older text never lands after a newer
  std::mutex writer_mutex_;
  std::condition_variable writer_cv_;
  bool dirty_ = false;
  bool write_due_ = false;  // the writer thread owes a write
  bool stopping_ = false;
  std::chrono::steady_clock::time_point last_write_{};
  std::thread writer_;
};

[[nodiscard]] bool ai_apps_enabled(AiAppsStore& store);
[[nodiscard]] bool has_current_grant(AiAppsStore& store, std::string_view client,
                                     std::string_view launcher);
// Replaces any grant of the same pair with a new one (covers 2) and saves.
[[nodiscard]] core::Status add_grant(AiAppsStore& store, std::string_view client,
                                     std::string_view launcher);
// Moves lastUsedMs to now when it is more than a minute old; saves only when something moved.
void refresh_last_used(AiAppsStore& store, std::string_view client, std::string_view launcher);
// One activity-log entry, saved within kLogWriteEvery; a failure to save is dropped.
void log_ai_app_activity(AiAppsStore& store, std::string_view client, std::string_view tool,
                         const core::Json& args, Outcome outcome);

struct ListenerStatus {
  std::optional<std::string> error;
  bool supported = true;
  bool listening = false;
};

// One permit, waited for without holding a thread: only one pairing question at a time.
class AsyncPermit {
 public:
  AsyncPermit();
  ~AsyncPermit();
  // Completes once the permit is this caller's; release() gives it back.
  asio::awaitable<void> acquire();
  void release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class WaitingSuggestions;

// What every MCP connection shares.
struct McpServerContext {
  std::function<void()> emit_changed;
  ai::IdentifyingStrings identifying;
  std::shared_ptr<gate::PendingRequests> pending;
  std::shared_ptr<AiAppsStore> store;
  std::shared_ptr<WaitingSuggestions> suggestions;
  core::Clock* clock = nullptr;
  // Per client name: the monotonic times (ms) of its admitted calls, oldest first.
  core::Guarded<std::map<std::string, std::deque<core::Millis>>> rates{"ai-apps rate limit"};
  AsyncPermit pairing;
  // Per (client, launcher): when the user last declined its pairing (monotonic ms). No new
  // question for that pair for kPairingBackOffMs, so a declined app can't keep asking.
  core::Guarded<std::map<std::pair<std::string, std::string>, core::Millis>> declined{"ai-apps declined pairings"};
  // Calls admitted per client name and minute (30; the benchmark's server lifts it).
  std::size_t calls_per_minute = 30;
  // How long a question waits for the user (120 s; tests shorten it).
  std::chrono::milliseconds ask_limit{120'000};
};

struct AiAppsRegistry {
  std::function<void()> emit_changed;
  std::shared_ptr<AiAppsStore> store;
  std::shared_ptr<gate::PendingRequests> pending;
  std::shared_ptr<McpServerContext> context;
  std::shared_ptr<WaitingSuggestions> suggestions;
  std::shared_ptr<core::Guarded<ListenerStatus>> listener_status;
  // The running listener's stop handle (owned by the listener module); none while off.
  std::mutex handle_mutex;
  std::shared_ptr<void> listener_handle;
  // Withdraws every waiting, unopened suggestion (set where the suggestions live).
  std::function<void()> withdraw_all;
  // Withdraws one app's waiting, unopened suggestions (after its last grant was revoked).
  std::function<void(std::string_view client)> withdraw_client;
  // The cards of the waiting suggestions, in queue order (none: no suggestions yet).
  std::function<core::OrderedJson()> proposal_cards;
};

// Builds the registry from the files in `data_folder` (none: in memory only). Missing,
// unreadable or invalid files leave the defaults (switch on, no grants, empty log).
[[nodiscard]] std::shared_ptr<AiAppsRegistry> load_ai_apps_registry(
    std::optional<std::filesystem::path> data_folder, std::function<void()> emit_changed,
    core::Clock& clock, ai::IdentifyingStrings identifying);

}  // namespace talvick::mcp_server
