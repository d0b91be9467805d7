// Actions: what an AI may suggest that changes the computer (quit an app, stop a startup item
// starting by itself, clear a known cache), kept as waiting proposals until the user approves or
// dismisses them, and what became of each.
//
// The shared state `Actions` holds the waiting proposals, the decisions, the action log's cache
// and the two reusable scans. Every field has its own lock; none is held across a wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/guarded.h"
#include "core/json.h"
#include "core/time.h"

namespace talvick::actions {

enum class ActionKind { EndApp, DisableStartup, ClearCache, KillTree };
enum class Risk { Low, Medium, High };

[[nodiscard]] std::string_view kind_word(ActionKind kind);
[[nodiscard]] std::string_view risk_word(Risk risk);

// One XDG autostart entry as the user's session sees it.
struct StartupItem {
  std::string id;    // "autostart:" + the .desktop file's name
  std::string name;  // what the user reads: the entry's Name=, else the file name without .desktop
  bool enabled = true;
  friend bool operator==(const StartupItem&, const StartupItem&) = default;
};

// One measured cache of the known-cache catalogue.
struct CacheEntry {
  std::string path;
  std::optional<std::string> in_use;  // the first of the cache's programs that is running
  std::string key;
  std::string title;
  std::string owner;
  std::uint64_t size = 0;
  bool cut_short = false;  // the walk stopped at its deadline: size is a lower bound
};

struct QuitApp {
  std::string app_id;
  std::string app_name;
};
struct TurnOffStartupItem {
  StartupItem item;
};
struct ClearCache {
  std::string key;
};
// What a proposal acts on; never sent to the user interface.
using ActionTarget = std::variant<QuitApp, TurnOffStartupItem, ClearCache>;

// The card the user sees.
struct ActionProposal {
  std::string id;
  std::string title;
  std::string reason;
  std::string effect;
  std::string undo;
  std::optional<std::string> facts;
  std::optional<std::string> refused;
  std::optional<std::string> from;
  Risk risk = Risk::Low;
  ActionKind kind = ActionKind::EndApp;
};

struct WaitingProposal {
  ActionProposal proposal;
  ActionTarget target;
  core::Millis created_ms = 0;  // monotonic
};

struct Decision {
  core::Millis at_ms = 0;                    // monotonic
  std::optional<std::string> log_entry_id;  // absent for a dismissal
};

enum class LogStatus { Done, StillRunning, Failed, Refused, Undone };
[[nodiscard]] std::string_view status_word(LogStatus status);

// How a logged action is undone.
struct UndoReopen {
  std::string path;                   // the program file to start
  std::optional<std::string> script;  // the script that program, an interpreter, ran
  friend bool operator==(const UndoReopen&, const UndoReopen&) = default;
};
struct UndoEnable {
  std::string label;  // the startup item's id
  // The user's own autostart file as it was before, restored byte for byte; absent when the
  // entry was a system one that the user's copy now shadows (undo removes that copy).
  std::optional<std::string> before;
  friend bool operator==(const UndoEnable&, const UndoEnable&) = default;
};
struct UndoPutBack {
  std::string from;  // where it lies in the Trash
  std::string to;    // where it was
  friend bool operator==(const UndoPutBack&, const UndoPutBack&) = default;
};
using Undo = std::variant<UndoReopen, UndoEnable, UndoPutBack>;

// One action carried out on the computer.
struct LogEntry {
  std::string id;
  std::uint64_t ts_ms = 0;
  ActionKind kind = ActionKind::EndApp;
  std::string title;
  std::string reason;
  Risk risk = Risk::Low;
  LogStatus status = LogStatus::Failed;
  std::string detail;
  std::optional<Undo> undo;
  std::optional<std::uint64_t> undone_ms;
  std::optional<std::string> app_id;
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// Ages after which entries go, in monotonic milliseconds.
inline constexpr core::Millis kProposalLifeMs = 600'000;
inline constexpr core::Millis kDecisionLifeMs = 600'000;
inline constexpr core::Millis kStartupScanLifeMs = 60'000;
inline constexpr core::Millis kCacheScanLifeMs = 300'000;

// The waits of carrying out and force quitting; tests shorten them.
struct ActionTimings {
  core::Millis quit_wait_ms = 10'000;
  core::Millis windowless_wait_ms = 30'000;
  core::Millis force_quit_wait_ms = 4'000;
  core::Millis poll_ms = 250;
  core::Millis cache_measure_ms = 3'000;
  core::Millis kill_close_wait_ms = 1'500;
  core::Millis kill_forced_wait_ms = 1'500;
  core::Millis kill_pause_ms = 120;
  core::Millis kill_settle_ms = 3'000;
  core::Millis scan_measure_ms = 1'500;
};

struct LogCache {
  bool loaded = false;
  std::vector<LogEntry> entries;  // newest first, at most 500
};

struct KillPlanTable;

template <class T>
struct Scan {
  core::Millis taken_ms = 0;
  T list;
};

class Actions {
 public:
  explicit Actions(core::Clock& clock = core::system_clock());
  ~Actions();
  Actions(const Actions&) = delete;
  Actions& operator=(const Actions&) = delete;

  core::Clock& clock() const { return *clock_; }
  ActionTimings timings;

  // The log cache ignores a failed holder: its list is used as it stands, so a plain mutex.
  std::mutex log_mutex;
  LogCache log_cache;
  core::Guarded<std::optional<Scan<std::vector<StartupItem>>>> startup_scan{"startup-item scan"};
  core::Guarded<std::optional<Scan<std::vector<CacheEntry>>>> cache_scan{"known-cache scan"};
  core::Guarded<std::map<std::string, WaitingProposal>> waiting{"waiting proposals"};
  core::Guarded<std::map<std::string, Decision>> decisions{"decisions"};

  KillPlanTable& kill_plans() { return *kill_plans_; }

  // The counter's value before adding 1; shared by proposal, log entry and kill plan ids.
  std::uint64_t next_number() { return counter_.fetch_add(1, std::memory_order_seq_cst); }
  // prefix, the wall clock in ms (0 before 1970), "-", the counter: "p1734440000123-7".
  [[nodiscard]] std::string make_id(char prefix);

  // Whether `since` (monotonic) is `life` or more ago; a reading earlier than `since` is young.
  [[nodiscard]] bool older_than(core::Millis since, core::Millis life) const;

  // Takes the waiting proposal out; none for an unknown id. Fails when the lock is poisoned.
  [[nodiscard]] core::Result<std::optional<WaitingProposal>> take_waiting(const std::string& id);
  // Drops decisions 600 s old or older, then stores this one (nothing when poisoned).
  void record_decision(const std::string& proposal_id, std::optional<std::string> log_entry_id);

 private:
  core::Clock* clock_;
  std::unique_ptr<KillPlanTable> kill_plans_;
  std::atomic<std::uint64_t> counter_{0};
};

// The JSON form of a proposal, members in the order id, kind, title, reason, effect, undo, risk,
// facts, refused (null when absent) and from (left out when absent).
[[nodiscard]] core::OrderedJson proposal_json(const ActionProposal& proposal);

// The user interface's "Decline": drops the waiting proposal and records the dismissal.
void dismiss(Actions& actions, const std::string& id);

}  // namespace talvick::actions
