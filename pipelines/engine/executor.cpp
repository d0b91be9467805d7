/*
 * Walks one run through its workflow graph, keeping its progress in a single Parked state that
 * both the loop in execute_run and run_step change. The loop takes a node id from the ready queue,
 * collects the items delivered to it, combines their privacy marks and hands them to run_step.
 * That stores a parked copy if the step may wait, invokes the node, writes the step log and
 * returns output, port, marks and a possible stop. The loop then delivers the output along
 * matching edges and queues the targets whose last awaited edge has passed. Log texts are redacted
 * before a record goes to the store.
 */
#include "pipelines/engine/executor.h"

#include <algorithm>
#include <array>
#include <deque>
#include <exception>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "pipelines/engine/approvals.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/engine/run_data.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::engine {

using core::Json;
using registry::NodeType;
using registry::StepExpired;
using registry::StepFailed;
using registry::StepOutput;
using registry::StepRejected;
using store::MarkedItem;
using store::Node;
using store::NodeKind;
using store::Parked;
using store::RunRecord;
using store::RunStatus;
using store::StepLog;
using store::StepStatus;

// Replaces the run's whole list instead of adding to it, so callers pass the full set of hidden
// texts.
void RunSecrets::set(const std::string& run_id, const std::vector<std::string>& hidden) {
  if (auto runs = runs_.lock()) (**runs)[run_id] = hidden;
}
void RunSecrets::forget(const std::string& run_id) {
  if (auto runs = runs_.lock()) (*runs)->erase(run_id);
}
// The list is copied while the lock is held and the replacing happens after it is let go, so a
// long text does not hold up set or forget on other threads.
std::string RunSecrets::redact(std::string_view run_id, std::string_view text) const {
  std::vector<std::string> hidden;
  if (auto runs = runs_.lock()) {
    auto it = (*runs)->find(run_id);
    if (it != (*runs)->end()) hidden = it->second;
  }
  return redact_text(text, hidden);
}

namespace {

// A clock before the epoch gives 0; casting -5 directly would wrap to an enormous unsigned time.
std::uint64_t now_of(core::Clock& clock) {
  return static_cast<std::uint64_t>(std::max<core::Millis>(clock.now_ms(), 0));
}

// Nodes of other kinds still pass through the loop: they get no log entry and give no output, but
// their outgoing edges are counted down.
bool runnable(NodeKind kind) {
  return kind == NodeKind::Trigger || kind == NodeKind::Action || kind == NodeKind::Ai ||
         kind == NodeKind::Logic || kind == NodeKind::Approval;
}

// Covers a setting that is itself a path, such as " trigger.text ", and a longer text with such a
// placeholder inside. The dot is part of the match, so a bare "trigger" does not count.
bool reads_trigger_text(std::string_view text) {
  auto starts_trigger = [](std::string_view t) {
    t = store::trim_unicode_space(t);
    return t.starts_with("trigger.");
  };
  if (starts_trigger(text)) return true;
  for (const auto& name : store::find_placeholders(text))
    if (starts_trigger(name)) return true;
  return false;
}

struct PrivacyRow {
  std::string_view what;
  std::string_view why;
};
// The row's position is the bit number of its mark, so the order here must follow the numeric
// values of registry::RestrictedMark. Four rows cover bits 0 to 3; a mark on bit 4 has no row and
// therefore does not stop a send.
constexpr std::array<PrivacyRow, 4> kPrivacyRows = {{
    {"other people's Discord, Instagram or X messages",
     "these services let apps pass a message on only when the person who wrote it asks"},
    {"connection data", "connection data stays on this computer"},
    {"what you copy", "copied text can hold passwords and private text"},
    {"browser tab titles", "tab titles stay on this computer"},
}};

// What one step gives back to the walk.
struct StepPass {
  // Empty after a failed, rejected, expired or stopped step, which is how the loop knows to
  // deliver nothing.
  std::optional<Json> output;
  // Without a port the output goes along all outgoing edges.
  std::optional<std::string> port;
  std::uint8_t marks = 0;
  std::optional<RunAnswer> stop;
};

// Holds a reference to the state that execute_run owns, so what run_step changes is seen by the
// loop at once.
struct Walk {
  const RunContext& ctx;
  Parked& state;
  Resume resume;
  std::optional<std::pair<std::string, std::uint64_t>> keep_start;  // node, queuedSince
  registry::RunInfo info;

  // Works on a copy: the log gets the redacted or hidden form while the next step still receives
  // the real value.
  Json logged(const Json& value) const {
    Json out = redact_value(value, state.hidden);
    return state.is_private ? hide_content(out) : out;
  }
  std::string redacted(std::string_view text) const { return redact_text(text, state.hidden); }
  // Runs before the store call in both record functions, so a text that a step has just added to
  // the hidden list is already shared when the record goes out.
  void share_secrets() const {
    if (ctx.secrets) ctx.secrets->set(state.run.id, state.hidden);
  }
  void record() {
    share_secrets();
    ctx.store.record_run(state.run);
  }
  // The finishing record of a step that was parked before it ran, with the unpark in the same
  // transaction: a crash between the two would rewrite a sent step as failed.
  void record_and_unpark() {
    share_secrets();
    ctx.store.record_run_and_unpark(state.run);
  }

  StepPass run_step(const Node& node, const Json& input, std::uint8_t marks, bool is_trigger,
                    const std::vector<MarkedItem>& items, bool first_after_resume);
};

// Ordinary failures become an outcome in the log, not an exception. The marks of the input are the
// starting point for those of the output, and items is needed only to put the deliveries back into
// a parked copy.
StepPass Walk::run_step(const Node& node, const Json& input, std::uint8_t marks, bool is_trigger,
                        const std::vector<MarkedItem>& items, bool first_after_resume) {
  const NodeType* type = registry::find_type(ctx.registry, node.type_id);
  const std::string name = type ? std::string(type->name) : node.type_id;
  std::uint64_t started = now_of(ctx.clock);
  // Used once, for the node a run was parked before: its start stays the time it was first queued,
  // so a restart does not begin the wait anew.
  if (keep_start && keep_start->first == node.id) {
    started = keep_start->second;
    keep_start.reset();
  }
  const bool waits = node.kind == NodeKind::Approval || (type && type->sends_out);
  const bool local_ai = !is_trigger && type && uses_local_ai(*type);

  bool parked = false;
  // The copy undoes what the loop did when it took this node, so a resumed walk takes it first
  // with the same items. With b running, c ready and t done, the copy has ready [b, c], done {t}
  // and b's items delivered again. A private run is not parked, because the copy would store its
  // items.
  if (!is_trigger && (waits || local_ai) && !state.is_private) {
    Parked copy = state;
    copy.ready.insert(copy.ready.begin(), node.id);
    copy.done.erase(node.id);
    copy.delivered[node.id] = items;
    copy.run.status = RunStatus::Waiting;
    copy.queued_since = local_ai ? std::optional<std::uint64_t>(started) : std::nullopt;
    copy.is_private = false;
    ctx.store.park_run(copy);
    parked = true;
  }

  const std::size_t index = state.run.steps.size();
  {
    StepLog log;
    log.node_id = node.id;
    log.type_id = node.type_id;
    log.name = name;
    log.status = waits ? StepStatus::Waiting : StepStatus::Running;
    log.started_at = started;
    // Whether a trigger makes the run private is settled only after it has run, so its input is
    // left out of this first record and filled in at the end.
    log.input = is_trigger ? Json() : logged(input);
    state.run.steps.push_back(std::move(log));
  }
  // The run is recorded as Waiting before the node can block. The place in the local AI queue is
  // given up with RunOver::No, since the run goes on and may need the AI later.
  if (waits) {
    state.run.status = RunStatus::Waiting;
    record();
    if (!is_trigger) ctx.host.withdraw_from_ai_queue(state.run.id, RunOver::No);
  } else {
    // A state that was parked comes back with the status Waiting, which a local AI step has to put
    // back to Running.
    if (local_ai) state.run.status = RunStatus::Running;
    record();
    if (!is_trigger && node.type_id == "logic.delay")
      ctx.host.withdraw_from_ai_queue(state.run.id, RunOver::No);
  }

  StepRun result{StepFailed{}, 1};
  bool abnormal = false;
  if (!type) {
    result.outcome = StepFailed{{core::ErrorKind::NotFound,
                                 fmt::format("unknown node type {}", node.type_id), false, {}}};
  } else if (auto refusal = type->sends_out ? privacy_refusal(marks) : std::nullopt) {
    // The check comes before any node code, so a refused step sends nothing. Clipboard data, for
    // example, arrives as 0b00100 and is refused with the third privacy row.
    result.outcome = StepFailed{{core::ErrorKind::Other, *refusal, false, {}}};
  } else if (first_after_resume && type->sends_out && resume == Resume::Parked) {
    // The parked copy was stored before the step sent; after a restart nobody can tell whether
    // the send went out, so it is not repeated on its own.
    result.outcome = StepFailed{{core::ErrorKind::Other, std::string(kNotSentTwice), false, {}}};
  } else {
    // A sending step resumed with ApprovalWaiting does get here and runs; the branch above holds
    // back only Resume::Parked.
    auto account = choose_step_account(ctx.host, *type, node.config,
                                       step_account(ctx.registry, state.workflow, node.id));
    std::optional<CurrentStep> current;
    if (local_ai) {
      std::unordered_set<std::string> waiting;
      for (const auto& [id, list] : state.delivered)
        if (!list.empty()) waiting.insert(id);
      const Node* trigger = find_node(state.workflow, state.run.trigger_node_id);
      const NodeType* trigger_type =
          trigger ? registry::find_type(ctx.registry, trigger->type_id) : nullptr;
      current = CurrentStep{
          state.run.id,
          state.workflow.id,
          state.workflow.name,
          trigger_type ? std::string(trigger_type->name) : std::string(),
          name,
          local_ai_steps_ahead(ctx.registry, state.workflow, node.id,
                               steps_after(state.workflow, node.id, state.ready, waiting,
                                           state.done),
                               state.done),
          state.run.started_at,
          started};
    }
    // Has to stay in scope until the node has returned, because it describes the step in progress
    // for the length of the call.
    ScopedCurrentStep slot(std::move(current));
    // Clears the flag first, so that take_approved_in_step afterwards speaks of this step and not
    // an earlier one.
    clear_approved_in_step();
    StepInputs inputs{info, state.hidden, account, registry::DryRun::No, marks};
    std::optional<Json> trigger_out =
        state.trigger_out ? std::optional<Json>(state.trigger_out->item) : std::nullopt;
    try {
      // RetryNote gets the live run and this entry's index, so a wait between attempts shows up in
      // the same log entry. The error and retry time it leaves there are reset once the step is
      // over.
      result = run_node_with_trigger(
          trigger_out, ctx.host, ctx.clock, state.workflow, *type, node, input, inputs,
          RetryNote{state.run, index, ctx.store, ctx.clock,
                    [this](std::string_view text) { return redacted(text); }});
    } catch (...) {
      // A node's code let an exception out: the step fails instead of taking the run's
      // thread down with it.
      abnormal = true;
      result = {StepFailed{{core::ErrorKind::Other, "The step stopped unexpectedly", false, {}}},
                1};
    }
  }

  const bool approved = take_approved_in_step();
  std::optional<StepApprovalEnd> card_end;
  // A card the user approved during the step is still open and must be closed with the step's real
  // result, including when the node threw.
  if (approved) {
    if (abnormal) {
      card_end = StepApprovalEnd::failed("The step stopped unexpectedly");
    } else if (auto* f = std::get_if<StepFailed>(&result.outcome)) {
      card_end = StepApprovalEnd::failed(redacted(f->error.message));
    } else if (auto* r = std::get_if<StepRejected>(&result.outcome)) {
      card_end = StepApprovalEnd::failed(redacted(r->text));
    } else if (auto* e = std::get_if<StepExpired>(&result.outcome)) {
      card_end = StepApprovalEnd::failed(redacted(e->text));
    } else if (auto* o = std::get_if<StepOutput>(&result.outcome)) {
      card_end = StepApprovalEnd::finished(
          store::changed_text_field(o->value, input, type ? type->link_field : std::nullopt));
    }
  }

  std::optional<RunAnswer> stop;
  // A run stopped while the step waited (for the local AI or for the user) ends here.
  if (local_ai || waits) {
    // Asked again because the wait may have been long. A stop found here overrides even a step
    // that succeeded.
    auto answer = ctx.host.run_wanted(state.run.id);
    if (answer != RunAnswer::GoOn) stop = answer;
  }

  // A boolean privateText setting wins over the type's default: false on a type that is private by
  // default leaves the flag as it was. The flag is only ever raised, so later steps of the run are
  // private too. It is settled before the entry is filled in, so this step's own input and output
  // are hidden as well.
  if (node.config.is_object()) {
    auto it = node.config.find("privateText");
    if (it != node.config.end() && it->is_boolean()) {
      if (it->get<bool>()) state.is_private = true;
    } else if (type && type->private_by_default) {
      state.is_private = true;
    }
  } else if (type && type->private_by_default) {
    state.is_private = true;
  }

  StepPass pass;
  pass.marks = marks;
  {
    StepLog& log = state.run.steps[index];
    log.attempts = result.attempts;
    log.finished_at = now_of(ctx.clock);
    log.input = logged(input);
    log.error.reset();
    log.retry_at.reset();
    if (auto* f = std::get_if<StepFailed>(&result.outcome)) {
      log.status = StepStatus::Failed;
      log.error = redacted(f->error.message);
    } else if (auto* o = std::get_if<StepOutput>(&result.outcome)) {
      log.status = StepStatus::Succeeded;
      log.output = logged(o->value);
      log.port = o->port;
      pass.output = o->value;
      pass.port = o->port;
    } else if (auto* r = std::get_if<StepRejected>(&result.outcome)) {
      log.status = StepStatus::Rejected;
      log.error = redacted(r->text);
    } else if (auto* e = std::get_if<StepExpired>(&result.outcome)) {
      log.status = StepStatus::Expired;
      log.error = redacted(e->text);
    }
    if (pass.output && type) {
      // Each restriction adds its bit to the marks, so a mark numbered 2 adds 0b00100. It is
      // lifted only if the output is an object whose named field is exactly true; a missing field
      // or another type keeps the mark.
      for (const auto& restriction : type->restricted) {
        bool lifted = false;
        if (restriction.unless_output && pass.output->is_object()) {
          auto it = pass.output->find(std::string(*restriction.unless_output));
          lifted = it != pass.output->end() && it->is_boolean() && it->get<bool>();
        }
        if (!lifted) pass.marks |= static_cast<std::uint8_t>(1u << static_cast<int>(restriction.mark));
      }
    }
    // Clears what the outcome had filled in, so a stopped step shows no output and an approved
    // card is closed as failed.
    if (stop) {
      log.status = *stop == RunAnswer::Cancelled ? StepStatus::Cancelled : StepStatus::Expired;
      log.error = *stop == RunAnswer::Cancelled ? std::nullopt
                                                : std::optional<std::string>(kLocalAiWaitExpired);
      log.output = Json();
      log.port.reset();
      pass.output.reset();
      pass.port.reset();
      if (card_end) card_end = StepApprovalEnd::failed("The run was stopped");
    }
  }
  pass.stop = stop;
  if (card_end) ctx.host.close_step_approval(state.run.id, node.id, *card_end);
  // The marks are kept with the trigger's output, because later settings can read it directly
  // without it coming along an edge.
  if (is_trigger && pass.output) state.trigger_out = MarkedItem{*pass.output, pass.marks};
  if (state.run.status == RunStatus::Waiting) state.run.status = RunStatus::Running;
  // Depends on the flag and not on is_private, which this step may just have raised after its copy
  // was stored.
  if (parked) {
    record_and_unpark();
  } else {
    record();
  }
  return pass;
}

// A stop answer outranks the steps. Otherwise the worst status wins: succeeded, rejected and
// failed together give Failed, while skipped steps leave a run Succeeded.
RunStatus final_status(const RunRecord& run, std::optional<RunAnswer> stopped) {
  if (stopped == RunAnswer::Cancelled) return RunStatus::Cancelled;
  if (stopped == RunAnswer::Expired) return RunStatus::Expired;
  auto any = [&](StepStatus s) {
    return std::any_of(run.steps.begin(), run.steps.end(),
                       [&](const StepLog& l) { return l.status == s; });
  };
  if (any(StepStatus::Cancelled)) return RunStatus::Cancelled;
  if (any(StepStatus::Failed)) return RunStatus::Failed;
  if (any(StepStatus::Rejected)) return RunStatus::Rejected;
  if (any(StepStatus::Expired)) return RunStatus::Expired;
  return RunStatus::Succeeded;
}

}  // namespace

// Iterating an object visits its values, so key names are not looked at. Numbers, booleans and
// null count as not reading the trigger.
bool settings_read_trigger(const Json& config) {
  if (config.is_string()) return reads_trigger_text(config.get_ref<const std::string&>());
  if (config.is_array() || config.is_object()) {
    for (const auto& item : config)
      if (settings_read_trigger(item)) return true;
  }
  return false;
}

// Things and reasons are joined in the same bit order. With 0b01100 the text names "what you copy
// and browser tab titles", then the two reasons separated by a semicolon.
std::optional<std::string> privacy_refusal(std::uint8_t marks) {
  std::string what;
  std::string why;
  for (std::size_t bit = 0; bit < kPrivacyRows.size(); ++bit) {
    if (!(marks & (1u << bit))) continue;
    if (!what.empty()) {
      what += " and ";
      why += "; ";
    }
    what += kPrivacyRows[bit].what;
    why += kPrivacyRows[bit].why;
  }
  if (what.empty()) return std::nullopt;
  return fmt::format("Not sent: the input holds {} ({}).", what, why);
}

// Takes the state by value and uses it up. A new run has its trigger in the ready queue, a resumed
// one the node it was parked before; trigger_item is read only when the trigger itself is taken.
RunRecord execute_run(const RunContext& context, Parked state, const Json& trigger_item,
                      Resume resume) {
  Walk walk{context, state, resume, std::nullopt, {}};
  walk.info = registry::RunInfo{state.run.id, state.workflow.id, state.workflow.name,
                                state.run.trigger_node_id};
  if (!state.ready.empty() && state.queued_since)
    walk.keep_start = std::pair{state.ready.front(), *state.queued_since};
  // Remembered before the loop empties the queue, since only this first node is treated as
  // resumed.
  const std::optional<std::string> resumed_node =
      resume != Resume::No && !state.ready.empty() ? std::optional(state.ready.front())
                                                   : std::nullopt;
  bool used_ai = false;
  bool left_ai = false;
  std::optional<RunAnswer> stopped;

  while (!state.ready.empty()) {
    std::string id = std::move(state.ready.front());
    state.ready.erase(state.ready.begin());
    // An id that was queued twice is walked once.
    if (!state.done.insert(id).second) continue;
    const Node* found = find_node(state.workflow, id);
    if (!found) continue;
    const Node node = *found;  // the walk changes the state the pointer lives in
    const bool is_trigger = id == state.run.trigger_node_id;
    const bool can_run = runnable(node.kind);

    // A stop found here leaves the node without a log entry, unlike a node that is skipped.
    if (!is_trigger && can_run) {
      auto answer = context.host.run_wanted(state.run.id);
      if (answer != RunAnswer::GoOn) {
        stopped = answer;
        break;
      }
    }

    std::vector<MarkedItem> items;
    if (auto it = state.delivered.find(id); it != state.delivered.end()) {
      items = std::move(it->second);
      state.delivered.erase(it);
    }
    std::uint8_t marks = 0;
    for (const auto& item : items) marks |= item.tag;
    // A step can use trigger data through its settings alone, so the trigger's marks count even
    // when none of the delivered items carries them.
    if (state.trigger_out && settings_read_trigger(node.config)) marks |= state.trigger_out->tag;

    StepPass pass;
    if (can_run) {
      const NodeType* type = registry::find_type(context.registry, node.type_id);
      std::optional<Json> input;
      if (is_trigger) {
        input = trigger_item;
      } else if (items.empty()) {
        // The input stays empty, so run_step is not called, yet the edges below are still counted
        // down. Nodes further along are thus reached and logged as skipped too. The entry goes to
        // the store with the next record.
        StepLog log;
        log.node_id = node.id;
        log.type_id = node.type_id;
        log.name = type ? std::string(type->name) : node.type_id;
        log.status = StepStatus::Skipped;
        log.started_at = now_of(context.clock);
        log.finished_at = log.started_at;
        state.run.steps.push_back(std::move(log));
      } else if (type && type->merges_inputs) {
        // A merging type gets an array in order of arrival, even for a single item. Other types
        // get only the first item, though the marks of all items apply.
        Json all = Json::array();
        for (const auto& item : items) all.push_back(item.item);
        input = std::move(all);
      } else {
        input = items.front().item;
      }
      if (input) {
        if (type && !is_trigger && uses_local_ai(*type)) used_ai = true;
        pass = walk.run_step(node, *input, marks, is_trigger, items, resumed_node == id);
        if (pass.stop) {
          stopped = pass.stop;
          break;
        }
      }
    }

    for (const auto& edge : state.workflow.edges) {
      if (edge.from_node != id) continue;
      auto count = state.waiting_on.find(edge.to_node);
      if (count == state.waiting_on.end()) continue;
      if (pass.output && (!pass.port || edge.from_port == *pass.port))
        state.delivered[edge.to_node].push_back(MarkedItem{*pass.output, pass.marks});
      // Counted down whether or not something was delivered, or a join behind a failed branch
      // would never become ready. With a count of 2, the first edge leaves 1 and the second queues
      // the node. The check for zero keeps a node from being queued again.
      if (count->second > 0 && --count->second == 0) state.ready.push_back(edge.to_node);
    }

    // Gives up the local AI queue as soon as no local AI step can follow, so other runs need not
    // wait for this run's remaining steps. It comes after the edges because it needs the updated
    // ready queue and deliveries.
    if (used_ai && !left_ai) {
      std::unordered_set<std::string> waiting;
      for (const auto& [key, list] : state.delivered)
        if (!list.empty()) waiting.insert(key);
      auto ahead = local_ai_steps_ahead(
          context.registry, state.workflow, id,
          steps_after(state.workflow, id, state.ready, waiting, state.done), state.done);
      if (ahead.empty()) {
        context.host.withdraw_from_ai_queue(state.run.id, RunOver::Yes);
        left_ai = true;
      }
    }
  }

  if (!left_ai) context.host.withdraw_from_ai_queue(state.run.id, RunOver::Yes);
  state.run.status = final_status(state.run, stopped);
  state.run.finished_at = now_of(context.clock);
  walk.record();
  // Must come after the last record, which shares the hidden texts again and would bring the entry
  // back.
  if (context.secrets) context.secrets->forget(state.run.id);
  return state.run;
}

}  // namespace talvick::pipelines::engine
