// Kill plans: ending a stuck app together with every process it started, never on one click.
// A plan says exactly which processes end and which stay and why; it is stored under an id, can
// be checked by the local model, and runs once on the user's confirmation.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "actions/actions.h"
#include "actions/carry_out.h"
#include "monitor/snapshot.h"

namespace talvick::actions {

// One row of the live process table.
struct ProcessRow {
  std::uint32_t pid = 0;
  std::string name;  // the program file's name, else the kernel's short name
  std::optional<std::string> exe;
  std::optional<std::uint32_t> parent;
  std::uint64_t start_time = 0;   // whole seconds since 1970
  std::uint64_t start_ticks = 0;  // clock ticks after boot: with the pid it names the process
  bool other_account = false;
};
using ProcessTable = std::unordered_map<std::uint32_t, ProcessRow>;

// The whole table read once from /proc (`proc` for a recorded tree in tests).
[[nodiscard]] ProcessTable snapshot_processes(const std::string& proc = "/proc");

struct KillSubject {
  std::string app_id;
  std::string label;
  std::vector<std::uint32_t> pids;  // empty: the whole app
};
// {"appId", "label", "pids"?} or the array [appId, label, pids?].
[[nodiscard]] core::Result<KillSubject> read_kill_subject(const core::Json& value);

struct KillPlanProcess {
  std::uint32_t pid = 0;
  std::string name;
  std::uint32_t depth = 0;
  std::optional<std::string> other_app;
  std::optional<std::string> skipped;
  std::uint64_t start_ticks = 0;  // from the live table, so that a reused pid is not ended
};

// One way to keep a process from being started again, offered under the plan. Nothing on this
// desktop starts killed apps again by itself, so no plan carries one yet.
struct KillFix {
  std::string id;
  std::string title;
  std::string detail;
  bool by_talvick = false;  // the program can apply it itself through kill_fix
  std::vector<std::string> steps;
  std::optional<std::string> label;  // the service-manager job it concerns; never sent
};

struct KillPlan {
  std::string id;
  std::string title;
  std::vector<KillPlanProcess> processes;
  std::uint64_t to_end = 0;
  std::optional<std::string> refused;
  std::vector<std::string> left_behind;
  std::optional<Undo> undo;
  core::Millis created_ms = 0;  // monotonic
  core::Json facts;
  std::set<std::uint32_t> pids;
  std::map<std::uint32_t, std::optional<std::string>> program_by_pid;
  std::vector<KillFix> fixes;
  bool ran = false;
};

// id, title, processes, toEnd, refused, leftBehind, launchd, fixes.
[[nodiscard]] core::OrderedJson kill_plan_json(const KillPlan& plan);

// Pure: the plan for the subject over the snapshot's apps and the live table.
[[nodiscard]] core::Result<KillPlan> build_kill_plan(const std::vector<monitor::AppUsage>& apps,
                                                     const KillSubject& subject,
                                                     const ProcessTable& live,
                                                     const std::optional<std::string>& home,
                                                     std::string id, std::uint32_t own_pid,
                                                     core::Millis now_ms);

[[nodiscard]] core::Json build_kill_facts(const std::string& label,
                                          const std::vector<KillPlanProcess>& processes,
                                          const ProcessTable& live,
                                          const std::vector<std::string>& left_behind,
                                          const std::vector<std::string>& other_apps,
                                          const std::optional<std::string>& home);

// The plans of this run, 30 minutes at most.
struct KillPlanTable {
  std::mutex mutex;
  std::map<std::string, KillPlan> plans;
};
inline constexpr core::Millis kKillPlanLifeMs = 1'800'000;

// Locks the table after dropping plans 30 minutes old.
[[nodiscard]] std::unique_lock<std::mutex> lock_kill_plans(Actions& actions);

[[nodiscard]] core::Result<core::OrderedJson> kill_prepare(ActionContext& ctx,
                                                           const KillSubject& subject);
// Forgets the plan; an unknown, expired or dismissed id is no failure.
void kill_dismiss(Actions& actions, const std::string& id);

inline constexpr std::string_view kKillPlanOutOfDate = "This is out of date. Close it and try again.";
// Applies the plan's fix `fix_id`. A plan that is gone, or has no such fix, is out of date; as
// plans carry no fixes on this desktop, that is every answer, and nothing changes.
[[nodiscard]] core::Status kill_fix(Actions& actions, const std::string& id, const std::string& fix_id);

// The "kill_progress" payloads {planId, pid, state, detail}, as they happen.
using KillProgress = std::function<void(const core::OrderedJson& payload)>;
// Ends the plan's processes in plan order, logs the run and answers {ended, failed, skipped,
// restarted, entry}.
[[nodiscard]] core::Result<core::OrderedJson> kill_run(ActionContext& ctx, const std::string& id,
                                                       const KillProgress& progress);

}  // namespace talvick::actions
