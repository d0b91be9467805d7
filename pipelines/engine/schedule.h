// The scheduler's schedule: one entry per scheduled trigger of the switched-on pipelines, made
// from the node catalog's check schedules and the trigger watchers that the node families
// register, and the carrying-out of the checks that come due. Triggers that look at an outside
// service are checked on a detached "pipelines-poll" thread each; those that only look at this
// computer are checked on the scheduler thread itself.
//
// Everything here but the trigger states runs on the scheduler thread; poll threads get copies.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "pipelines/engine/console.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/loop_guard.h"
#include "pipelines/engine/trigger_health.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/store/records.h"
#include "pipelines/store/run_store.h"

namespace talvick::pipelines::engine {

// ---------------------------------------------------------------------------------------------
// Trigger states

// What a scheduled trigger keeps between checks (the node family's business; saved positions go
// through the host's cursors).
class TriggerState {
 public:
  virtual ~TriggerState() = default;
  // One check at the given moment (Unix ms): the new items, or the failure's text.
  [[nodiscard]] virtual TriggerItems poll(std::uint64_t at_ms) = 0;
  // The moment before which the trigger asks not to be checked again, if any.
  [[nodiscard]] virtual std::optional<std::uint64_t> retry_at() = 0;
  // A trigger that paces its own checks on the scheduler's finer tick: the moment of its next
  // real check. Ticks before it are skipped without a word; none: every tick checks.
  [[nodiscard]] virtual std::optional<std::uint64_t> next_check_at() { return std::nullopt; }
  // Run now on a switched-on pipeline: readies the next poll to check at once, past the
  // trigger's own pacing, with the memory the scheduled checks keep (what it delivers is not
  // delivered again). False: the trigger has no such check, and Run now tests the step instead.
  [[nodiscard]] virtual bool prepare_check_now(std::uint64_t /*now_ms*/) { return false; }
};

// A trigger's state behind its lock, shared between the schedule and running checks. The lock
// makes checks of one trigger run one at a time; a check that fails inside (throws) leaves it
// broken, and every later check of the trigger skips itself.
class SharedTriggerState {
 public:
  explicit SharedTriggerState(std::unique_ptr<TriggerState> state);

  struct Checked {
    TriggerItems items;
    std::optional<std::uint64_t> retry_at;
  };
  enum class Wait { Try, Block };
  enum class Skipped {
    Busy,     // a check of the trigger still runs (only with Wait::Try)
    Broken,   // an earlier check failed inside
    Stopped,  // this check failed inside (the lock is broken from now on)
  };
  // Runs poll and retry_at under the lock, `before` first once the lock is held.
  [[nodiscard]] std::expected<Checked, Skipped> check(Wait wait, std::uint64_t at_ms,
                                                      const std::function<void()>& before = {});
  [[nodiscard]] bool broken();
  // The state's next_check_at as its last check or Run now left it; read without the lock, so
  // ticks never wait for a check that is still going.
  [[nodiscard]] std::optional<std::uint64_t> next_check_at() const;
  enum class CheckNow { Readied, Busy, NotOffered };
  // The state's prepare_check_now, under the lock; Busy while a check runs.
  [[nodiscard]] CheckNow prepare_check_now(std::uint64_t now_ms);

 private:
  static constexpr std::uint64_t kNotPaced = UINT64_MAX;
  void note_pacing();  // under the lock
  std::mutex mutex_;
  bool broken_ = false;
  std::unique_ptr<TriggerState> state_;
  std::atomic<std::uint64_t> paced_{kNotPaced};
};

// What a trigger watcher gets to make a trigger's state.
struct TriggerStart {
  const store::Workflow& workflow;
  const store::Node& node;
  const core::Json& settings;  // the effective settings (after the type's transform)
  std::string key;             // "{workflow id}/{node id}"
  std::optional<std::string> account;
  std::shared_ptr<PipelineHost> host;
};
using StartTriggerState = std::function<std::unique_ptr<TriggerState>(const TriggerStart&)>;

// The node families' trigger watchers by type id: how each scheduled trigger type makes its
// state. A type with a check schedule but no watcher is not scheduled.
class TriggerWatchers {
 public:
  void add(std::string type_id, StartTriggerState start);
  [[nodiscard]] const StartTriggerState* find(std::string_view type_id) const;

 private:
  std::map<std::string, StartTriggerState, std::less<>> starts_;
};

// A node family's registration of its watchers. Like the catalog families, the families sit
// above the engine, so the application hands them in at start; start-up gives the scheduler the
// watchers they add.
using FamilyWatchers = std::function<void(TriggerWatchers& watchers)>;
void set_family_watchers(std::vector<FamilyWatchers> families);
// The watchers of the families set so far (empty before any are set).
[[nodiscard]] std::shared_ptr<const TriggerWatchers> family_watchers();

// ---------------------------------------------------------------------------------------------
// The scheduler's context

// Starts one run of a pipeline from a trigger node with its item (JSON null for "Run now"). The
// run driver's start_run; it returns at once.
using RunStarter =
    std::function<void(store::Workflow workflow, std::string trigger_node_id, core::Json item)>;

// The account a trigger's checks use: the step's account and the one chosen among those sharing
// its sign-in.
struct TriggerAccount {
  std::optional<std::string> step_account;
  std::optional<std::string> chosen;
};
using TriggerAccountChooser =
    std::function<TriggerAccount(PipelineHost& host, const registry::NodeType& type,
                                 const store::Workflow& workflow, const store::Node& node)>;
// The default: the node's own account, as it is.
[[nodiscard]] TriggerAccount own_account_only(PipelineHost& host, const registry::NodeType& type,
                                              const store::Workflow& workflow,
                                              const store::Node& node);

// Starts a detached thread for one check; the failure's text when the thread can't start.
using PollLauncher = std::function<core::Status(std::function<void()> body)>;
// The default: a detached "pipelines-poll" thread with the given stack.
[[nodiscard]] PollLauncher poll_thread_launcher(std::size_t stack_bytes);

struct SchedulerSettings {
  // The longest the scheduler sleeps between passes.
  core::Millis longest_wait_ms = 300'000;
  std::size_t poll_stack_bytes = 2 * 1024 * 1024;
  // A period of 0 would make a trigger due on every pass: it is raised to this.
  std::uint64_t zero_period_ms = 1000;
};

// Shared by the scheduler thread and every poll thread.
struct SchedulerContext {
  std::shared_ptr<PipelineHost> host;
  std::shared_ptr<store::RunStore> run_store;
  std::shared_ptr<TriggerHealthTable> health;
  std::shared_ptr<PipelineConsole> console;
  std::shared_ptr<LoopGuard> loop_guard;
  RunStarter start_run;
  std::shared_ptr<const TriggerWatchers> watchers;
  // The node catalog; the process's catalog when null.
  const registry::Registry* registry = nullptr;
  // The step's account and the one chosen for it (run_data.h's step_account, then
  // choose_step_account with the node's own settings) when empty.
  TriggerAccountChooser choose_account;
  PollLauncher launch_poll;              // poll_thread_launcher when empty
  core::Clock* clock = &core::system_clock();
  SchedulerSettings settings;

  [[nodiscard]] const registry::Registry& catalog() const;
  [[nodiscard]] TriggerAccount trigger_account(const registry::NodeType& type,
                                               const store::Workflow& workflow,
                                               const store::Node& node) const;
  [[nodiscard]] std::uint64_t now_ms() const;
  // A console line of the pipeline (nothing without a console).
  void console_line(std::string_view workflow_id, ConsoleLevel level,
                    std::optional<std::string> node_id, std::string text, std::uint64_t at) const;
};

// ---------------------------------------------------------------------------------------------
// The schedule

using ScheduleKey = TriggerKey;

struct ScheduleEntry {
  std::optional<std::string> account;
  core::Json settings;  // the effective settings the state was made with
  std::shared_ptr<SharedTriggerState> state;
  std::uint64_t period_ms = 0;
  std::uint64_t shown_period_ms = 0;  // what the console calls the period (the user's setting)
  std::uint64_t next_due = 0;
  bool polls = false;  // checked on a poll thread (it looks at an outside service)
  bool live = false;   // also checked whenever the live connections have events
};

// Keyed by (workflow id, node id), in byte order.
using Schedule = std::map<ScheduleKey, ScheduleEntry>;

// What one poll thread owns.
struct PollJob {
  store::Workflow workflow;
  std::string node_id;
  std::shared_ptr<SharedTriggerState> state;
  std::shared_ptr<const SchedulerContext> context;
  std::uint64_t due_at = 0;
  std::uint64_t next_due = 0;
  bool on_demand = false;  // Run now: checked even before a self-paced trigger's next check
};

[[nodiscard]] std::vector<store::Workflow> keep_enabled_workflows(
    std::vector<store::Workflow> workflows);

// The schedule of the enabled workflows. An old entry whose settings and account stay the same
// is kept as it is (same state, same next check); any other trigger starts over with a fresh
// state, its first check one period after `now_ms`, its saved positions carried to a newly
// chosen account first. Entries of the old schedule that are not reused are dropped.
[[nodiscard]] Schedule schedule_entries(const std::vector<store::Workflow>& workflows, Schedule old,
                                        std::uint64_t now_ms, const SchedulerContext& context);

// Checks the triggers of the due keys in order; keys whose pipeline or entry is gone are
// skipped without a line.
void poll_due_triggers(const std::shared_ptr<const SchedulerContext>& context,
                       const std::map<std::string, store::Workflow>& workflows_by_id,
                       Schedule& schedule, const std::vector<ScheduleKey>& due,
                       std::uint64_t now_ms, bool on_demand = false);

// Deep equality of two values, numbers as the stored records compare them: whole numbers by
// value (signed or not), fractions only with fractions.
[[nodiscard]] bool json_values_equal(const core::Json& a, const core::Json& b);

// The text of a check refused because the account was signed in with Talvick's own client.
[[nodiscard]] std::string own_client_refusal(std::string_view type_name, std::string_view email);

}  // namespace talvick::pipelines::engine
