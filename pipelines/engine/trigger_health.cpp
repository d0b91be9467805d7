/*
 * Runs one poll of a workflow's trigger and keeps a table of how each trigger is doing.
 * check_trigger asks the shared trigger state for new items, handle_check_result records health
 * and starts runs, and log_check_outcome writes the closing console lines. Health records sit
 * behind the lock in TriggerHealthTable, keyed by workflow id and node id. Functions that change
 * the table release that lock before publishing, because the snapshot they publish takes it again.
 */
#include "pipelines/engine/trigger_health.h"

#include <algorithm>
#include <cstdio>

#include "core/text.h"
#include "pipelines/engine/schedule.h"

namespace talvick::pipelines::engine {

using core::OrderedJson;

// ---------------------------------------------------------------------------------------------
// Health

OrderedJson trigger_health_json(const TriggerHealth& h) {
  OrderedJson o = OrderedJson::object();
  o["workflowId"] = h.workflow_id;
  o["nodeId"] = h.node_id;
  // Absent optionals are written as null, so every object carries the same six keys whether or not
  // the trigger is failing.
  o["error"] = h.error ? OrderedJson(*h.error) : OrderedJson(nullptr);
  o["checkedAt"] = h.checked_at;
  o["failingSince"] = h.failing_since ? OrderedJson(*h.failing_since) : OrderedJson(nullptr);
  o["retryAt"] = h.retry_at ? OrderedJson(*h.retry_at) : OrderedJson(nullptr);
  return o;
}

OrderedJson trigger_health_list_json(const std::vector<TriggerHealth>& list) {
  OrderedJson a = OrderedJson::array();
  for (const auto& h : list) a.push_back(trigger_health_json(h));
  return a;
}

// Replaces the trigger's record on each call, so checked_at is refreshed even when nothing is
// published. Publishing happens for a first record, a changed error, a change between failing and
// healthy, or a changed retry time; a healthy check repeated with the same retry time stays quiet.
// If the lock can't be had, the update is dropped.
void update_trigger_health(TriggerHealthTable& table, std::string_view workflow_id,
                           std::string_view node_id, std::optional<std::string> error,
                           std::optional<std::uint64_t> retry_at, std::uint64_t now_ms) {
  // A retry time at or before now no longer delays anything, so it is stored as none. This must
  // precede the comparison with the old record, which then sees a lapsed wait as a change.
  if (retry_at && *retry_at <= now_ms) retry_at.reset();
  bool publish = false;
  {
    auto lock = table.records.lock();
    if (!lock) return;
    TriggerKey key{std::string(workflow_id), std::string(node_id)};
    auto& records = **lock;
    auto previous = records.find(key);
    TriggerHealth next;
    next.workflow_id = key.first;
    next.node_id = key.second;
    next.checked_at = now_ms;
    next.retry_at = retry_at;
    if (previous == records.end()) {
      next.failing_since = error ? std::optional(now_ms) : std::nullopt;
      publish = true;
    } else {
      const TriggerHealth& was = previous->second;
      bool retry_changed = was.retry_at != retry_at;
      if (!was.error) {
        next.failing_since = error ? std::optional(now_ms) : std::nullopt;
        publish = error.has_value() || retry_changed;
      } else if (!error) {
        // Recovery: failing_since stays empty in the new record, so a later failure starts a new
        // series with its own time.
        publish = true;
      } else {
        // Still failing: the series keeps the moment it began.
        next.failing_since = was.failing_since;
        publish = *was.error != *error || retry_changed;
      }
    }
    // The error is moved only now because the branches above still compare it with the old one.
    next.error = std::move(error);
    records.insert_or_assign(std::move(key), std::move(next));
  }
  // The list is read afresh under a second lock, so it may also include updates other threads made
  // in between.
  if (publish) table.publish(trigger_health_snapshot(table));
}

std::vector<TriggerHealth> trigger_health_snapshot(TriggerHealthTable& table) {
  std::vector<TriggerHealth> list;
  {
    auto lock = table.records.lock();
    if (!lock) return {};
    for (const auto& [key, record] : **lock) list.push_back(record);
  }
  // The map's order is already (workflow id, node id) in byte order.
  return list;
}

// Drops the records whose key is not in keep, so an empty set clears the table. Returns true only
// if something was removed, and publishes only then.
bool retain_trigger_health(TriggerHealthTable& table, const std::set<TriggerKey>& keep) {
  bool removed = false;
  {
    auto lock = table.records.lock();
    if (!lock) return false;
    removed = std::erase_if(**lock, [&](const auto& r) { return !keep.contains(r.first); }) > 0;
  }
  if (removed) table.publish(trigger_health_snapshot(table));
  return removed;
}

// ---------------------------------------------------------------------------------------------
// Checks

std::string check_duration_text(std::uint64_t ms) {
  if (ms < 1000) return std::to_string(ms) + " ms";
  // Rounds to the nearest tenth in integer arithmetic: 1949 ms gives 19 tenths, "1.9 s", while
  // 1950 ms gives 20, "2.0 s".
  std::uint64_t tenths = (ms + 50) / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

std::string loop_switch_off_text(std::string_view title, std::string_view step) {
  return "Switched off: it kept starting itself. " + std::string(title) + " saw what " +
         std::string(step) + " had just written, " + std::to_string(kLoopStreakLimit) +
         " times in a row. Change the trigger or the step so they don't point at the same "
         "place (or filter out what the pipeline writes), then switch it on again.";
}

// Falls back to "The trigger" when the node id isn't in the list or its type isn't in the
// registry, so callers can always build a sentence from it.
std::string trigger_title(const std::vector<store::Node>& nodes, std::string_view node_id,
                          const registry::Registry& registry) {
  for (const auto& node : nodes) {
    if (node.id != node_id) continue;
    if (const auto* type = registry::find_type(registry, node.type_id))
      return std::string(type->name);
    break;
  }
  return "The trigger";
}

// Health is updated before any run starts. On failure no items are handled and the outcome keeps
// its default; on success it carries the number of items found, which is not reduced if the loop
// guard stops the rest.
CheckOutcome handle_check_result(const SchedulerContext& context, const store::Workflow& workflow,
                                 const std::string& node_id, const TriggerItems& result,
                                 std::optional<std::uint64_t> retry_at, std::uint64_t now_ms) {
  std::string title = trigger_title(workflow.nodes, node_id, context.catalog());
  CheckOutcome outcome;
  auto line = [&](ConsoleLevel level, std::string text) {
    context.console_line(workflow.id, level, node_id, std::move(text), now_ms);
  };
  if (!result) {
    line(ConsoleLevel::Error, title + ": check failed: " + result.error().message);
    if (context.health)
      update_trigger_health(*context.health, workflow.id, node_id, result.error().message, retry_at,
                            now_ms);
  } else {
    if (context.health)
      update_trigger_health(*context.health, workflow.id, node_id, std::nullopt, retry_at, now_ms);
    const auto& items = *result;
    outcome = {true, items.size()};
    if (items.size() == 1) {
      line(ConsoleLevel::Ok, title + ": 1 new, starting a run");
    } else if (items.size() > 1) {
      auto n = std::to_string(items.size());
      line(ConsoleLevel::Ok, title + ": " + n + " new, starting " + n + " runs");
    }
    // Items are handled in order, each passing the loop guard before its run starts. If the second
    // of three trips it, the first has already started a run and the third is never looked at.
    for (const auto& item : items) {
      std::optional<std::string> looped;
      if (context.loop_guard)
        looped = check_self_trigger(*context.loop_guard, workflow.id, node_id, item, now_ms);
      if (!looped) {
        if (context.start_run) context.start_run(workflow, node_id, item);
        continue;
      }
      std::string reason = loop_switch_off_text(title, *looped);
      line(ConsoleLevel::Error, reason);
      // The guard pointer needs no test here: looped can only hold a value if loop_guard was set.
      forget_pipeline(*context.loop_guard, workflow.id);
      context.loop_guard->switch_off(workflow.id, reason);
      break;  // the rest of this check's items start nothing
    }
  }
  // Applies after failed and successful checks alike. The strict comparison also keeps the
  // unsigned subtraction from wrapping.
  if (retry_at && *retry_at > now_ms) {
    line(ConsoleLevel::Wait, title + ": the service asked Talvick to wait " +
                                 core::duration_text(*retry_at - now_ms) +
                                 " before checking again");
  }
  return outcome;
}

void log_check_outcome(const SchedulerContext& context, const store::Workflow& workflow,
                       const std::string& node_id, CheckOutcome outcome, ReportNothingNew report,
                       std::uint64_t check_duration_ms, std::uint64_t next_due,
                       std::uint64_t now_ms) {
  if (outcome.succeeded && report == ReportNothingNew::Yes && outcome.item_count == 0) {
    std::string title = trigger_title(workflow.nodes, node_id, context.catalog());
    context.console_line(
        workflow.id, ConsoleLevel::Info, node_id,
        title + ": nothing new (checked in " + check_duration_text(check_duration_ms) + ")",
        now_ms);
  }
  // Waits under five seconds go unmentioned: 4999 ms prints nothing, 5000 ms prints the line. The
  // test also ensures next_due is past now before the subtraction.
  if (next_due >= now_ms + 5000) {
    context.console_line(
        workflow.id, ConsoleLevel::Wait, node_id,
        "Waiting " + core::duration_text(next_due - now_ms) + " until the next check…", now_ms);
  }
}

void check_trigger(PollJob job) {
  const SchedulerContext& context = *job.context;
  // A trigger that paces itself is not due yet: this tick asks nothing and says nothing.
  if (auto paced = job.state->next_check_at(); !job.on_demand && paced && *paced > job.due_at)
    return;
  std::string title = trigger_title(job.workflow.nodes, job.node_id, context.catalog());
  // With Wait::Try, a check still in progress makes this one come back as skipped, which is
  // reported below.
  auto checked = job.state->check(SharedTriggerState::Wait::Try, job.due_at, [&] {
    context.console_line(job.workflow.id, ConsoleLevel::Info, job.node_id,
                         "Checking " + title + "…", context.now_ms());
  });
  if (!checked) {
    // A check that failed inside ends like a thread that stopped: without a word.
    if (checked.error() == SharedTriggerState::Skipped::Stopped) return;
    context.console_line(job.workflow.id, ConsoleLevel::Stall, job.node_id,
                         title +
                             ": the previous check is still going (a slow network or "
                             "service?); skipped this one",
                         context.now_ms());
    return;
  }
  // Read after the check returns, so health times, waits and the duration all count from its end.
  std::uint64_t now = context.now_ms();
  auto outcome = handle_check_result(context, job.workflow, job.node_id, checked->items,
                                     checked->retry_at, now);
  // The wait shown is until the trigger's own next check when it paces itself.
  std::uint64_t next_due = job.next_due;
  // The later of the two times wins, since ticks before the trigger's own time return early.
  if (auto paced = job.state->next_check_at()) next_due = std::max(next_due, *paced);
  // The duration runs from the due time, so a late start counts too: due at 10000, finished at
  // 10300, shows 300 ms. If the clock reads earlier than the due time, it is 0 rather than a
  // wrapped value.
  log_check_outcome(context, job.workflow, job.node_id, outcome, ReportNothingNew::Yes,
                    now > job.due_at ? now - job.due_at : 0, next_due, now);
}

}  // namespace talvick::pipelines::engine
