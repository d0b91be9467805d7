// Trigger checks and their health. A due check of a trigger that looks at an outside service runs
// on a "pipelines-poll" thread of its own (`check_trigger`): it skips itself when the previous
// check of the same trigger still runs, tells the pipeline's console what it found, starts one
// run per new item (after the loop guard looked at the item) and records the outcome in the
// trigger-health table, whose visible changes go to the windows ("pipelines_trigger_health").
// The scheduler thread reuses the two reporting steps for the checks it runs itself and for the
// checks it refuses before they start.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/store/records.h"

namespace talvick::pipelines::engine {

struct SchedulerContext;
struct PollJob;

// The health of one scheduled trigger, as the user interface sees it.
struct TriggerHealth {
  std::string workflow_id;                     // "workflowId"
  std::string node_id;                         // "nodeId"
  std::optional<std::string> error;            // of the last recorded check; none after success
  std::uint64_t checked_at = 0;                // "checkedAt"
  std::optional<std::uint64_t> failing_since;  // "failingSince": start of the current failures
  std::optional<std::uint64_t> retry_at;       // "retryAt": only when it lay after the check
  friend bool operator==(const TriggerHealth&, const TriggerHealth&) = default;
};

// {"workflowId", "nodeId", "error", "checkedAt", "failingSince", "retryAt"}, absent values null.
[[nodiscard]] core::OrderedJson trigger_health_json(const TriggerHealth& health);
[[nodiscard]] core::OrderedJson trigger_health_list_json(const std::vector<TriggerHealth>& list);

using TriggerKey = std::pair<std::string, std::string>;  // (workflow id, node id)

// Gets the whole sorted list whenever something the user sees changed.
using TriggerHealthNotifier = std::function<void(const std::vector<TriggerHealth>&)>;

// One per engine, in memory only. Its lock is held for one record at a time; the notifier is
// called with no lock held.
class TriggerHealthTable {
 public:
  explicit TriggerHealthTable(TriggerHealthNotifier notifier = {})
      : notifier_(std::move(notifier)) {}

  void publish(const std::vector<TriggerHealth>& list) const {
    if (notifier_) notifier_(list);
  }

  core::Guarded<std::map<TriggerKey, TriggerHealth>> records{"trigger health"};

 private:
  const TriggerHealthNotifier notifier_;
};

// Records one outcome (no error: a success) and publishes the table when the user would see a
// difference: the first record of a trigger, a change between working and failing, another
// error text, or another retry moment. A broken lock records nothing.
void update_trigger_health(TriggerHealthTable& table, std::string_view workflow_id,
                           std::string_view node_id, std::optional<std::string> error,
                           std::optional<std::uint64_t> retry_at, std::uint64_t now_ms);

// Every record, sorted by workflow id then node id (byte order); empty when the lock is broken.
[[nodiscard]] std::vector<TriggerHealth> trigger_health_snapshot(TriggerHealthTable& table);

// Keeps only the records of `keep`; publishes the list when any went. True when any went.
bool retain_trigger_health(TriggerHealthTable& table, const std::set<TriggerKey>& keep);

// ---------------------------------------------------------------------------------------------
// Checks

// What a check found: the new items in the trigger's order, or the failure's text.
using TriggerItems = core::Result<std::vector<core::Json>>;

struct CheckOutcome {
  bool succeeded = false;
  std::size_t item_count = 0;
};

// The node type's name of the trigger node, or "The trigger".
[[nodiscard]] std::string trigger_title(const std::vector<store::Node>& nodes,
                                        std::string_view node_id,
                                        const registry::Registry& registry);

// Acts on one check's result: console lines, trigger health, one run per item through the loop
// guard (whose third match in a row switches the pipeline off and drops the rest), and the wait
// line when the trigger asked not to be checked before `retry_at`.
CheckOutcome handle_check_result(const SchedulerContext& context, const store::Workflow& workflow,
                                 const std::string& node_id, const TriggerItems& result,
                                 std::optional<std::uint64_t> retry_at, std::uint64_t now_ms);

enum class ReportNothingNew { No, Yes };

// The closing lines of a check: "nothing new" (only with ReportNothingNew::Yes) and the wait
// until the next check when it is at least 5 s away.
void log_check_outcome(const SchedulerContext& context, const store::Workflow& workflow,
                       const std::string& node_id, CheckOutcome outcome, ReportNothingNew report,
                       std::uint64_t check_duration_ms, std::uint64_t next_due,
                       std::uint64_t now_ms);

// The body of one "pipelines-poll" thread.
void check_trigger(PollJob job);

// How long a check took: "999 ms", "1.0 s", "75.0 s" (never minutes).
[[nodiscard]] std::string check_duration_text(std::uint64_t ms);

// The console's text when the loop guard switches a pipeline off.
[[nodiscard]] std::string loop_switch_off_text(std::string_view title, std::string_view step);

}  // namespace talvick::pipelines::engine
