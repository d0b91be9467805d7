/*
 * Turns enabled workflows into timed trigger entries and carries out the checks that come due.
 * schedule_entries pairs a node's catalog type with a registered watcher, which builds the
 * trigger's state, and reuses an old entry when settings and account are unchanged.
 * poll_due_triggers then either hands a self-contained job to a launched thread or polls on the
 * calling thread. The schedule and the jobs share one SharedTriggerState per trigger, whose mutex
 * guards the state and whose atomic lets pacing be read without that mutex. A later
 * set_family_watchers installs a new table and leaves tables already handed out as they were.
 */
#include "pipelines/engine/schedule.h"

#include <system_error>
#include <thread>

#include "core/diag.h"
#include "core/thread.h"
#include "pipelines/engine/run_data.h"
#include "pipelines/registry/registry.h"

namespace talvick::pipelines::engine {

using core::Json;

// ---------------------------------------------------------------------------------------------
// Trigger states

std::expected<SharedTriggerState::Checked, SharedTriggerState::Skipped> SharedTriggerState::check(
    Wait wait, std::uint64_t at_ms, const std::function<void()>& before) {
  // The lock is deferred so that the caller picks what a running check means: Try gives up with
  // Busy, Block waits for it to end. It is then held until return, so poll, retry_at and the
  // pacing note belong to the same check.
  std::unique_lock lock(mutex_, std::defer_lock);
  if (wait == Wait::Try) {
    if (!lock.try_lock()) return std::unexpected(Skipped::Busy);
  } else {
    lock.lock();
  }
  if (broken_ || !state_) return std::unexpected(Skipped::Broken);
  // This runs only when a poll will really follow. It sits outside the try block, so an exception
  // from it reaches the caller and does not mark the trigger broken.
  if (before) before();
  try {
    Checked checked{state_->poll(at_ms), std::nullopt};
    // Asked after the poll, because the poll just made may have changed the answer.
    checked.retry_at = state_->retry_at();
    note_pacing();
    return checked;
  } catch (const std::exception& e) {
    // The state may be half updated after a throw, so it is never polled again. Clearing the
    // pacing makes next_check_at answer none instead of a moment that no further check would
    // renew.
    broken_ = true;
    paced_.store(kNotPaced);
    core::diag("pipelines: ", std::string("a trigger check stopped unexpectedly: ") + e.what());
  } catch (...) {
    broken_ = true;
    paced_.store(kNotPaced);
    core::diag("pipelines: ", "a trigger check stopped unexpectedly");
  }
  return std::unexpected(Skipped::Stopped);
}

// Takes the lock, so the caller waits here while a check is running.
bool SharedTriggerState::broken() {
  std::lock_guard guard(mutex_);
  return broken_;
}

SharedTriggerState::SharedTriggerState(std::unique_ptr<TriggerState> state)
    : state_(std::move(state)) {
  // No lock is needed here, as no other thread can know the object yet. Without this call a
  // self-paced trigger would look unpaced until its first check.
  note_pacing();
}

// Copies the state's next check moment into the atomic. A throw from next_check_at counts as no
// pacing and does not break the trigger.
void SharedTriggerState::note_pacing() {
  std::optional<std::uint64_t> next;
  if (state_ && !broken_) {
    try {
      next = state_->next_check_at();
    } catch (...) {
    }
  }
  // The largest value is reserved for "not paced", so a real moment is capped one below it. A
  // trigger answering UINT64_MAX, for instance, is stored as UINT64_MAX - 1 and still reads as
  // paced.
  paced_.store(next ? std::min(*next, kNotPaced - 1) : kNotPaced);
}

SharedTriggerState::CheckNow SharedTriggerState::prepare_check_now(std::uint64_t now_ms) {
  // Only tries the lock, so that Run now never holds up the scheduler thread behind a slow poll.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock) return CheckNow::Busy;
  if (broken_ || !state_) return CheckNow::NotOffered;
  bool readied = false;
  try {
    // A throw here leaves readied false, so the caller gets NotOffered, but unlike a throw in
    // check it does not mark the state broken.
    readied = state_->prepare_check_now(now_ms);
  } catch (...) {
  }
  // Readying may have moved the next check, so the atomic is refreshed before the lock is
  // released.
  note_pacing();
  return readied ? CheckNow::Readied : CheckNow::NotOffered;
}

std::optional<std::uint64_t> SharedTriggerState::next_check_at() const {
  // Loaded once into a local: a second load could see a value that a finishing check stored in
  // between.
  const std::uint64_t paced = paced_.load();
  if (paced == kNotPaced) return std::nullopt;
  return paced;
}

void TriggerWatchers::add(std::string type_id, StartTriggerState start) {
  // Registering a type id again replaces the earlier watcher.
  starts_.insert_or_assign(std::move(type_id), std::move(start));
}

const StartTriggerState* TriggerWatchers::find(std::string_view type_id) const {
  auto it = starts_.find(type_id);
  return it == starts_.end() ? nullptr : &it->second;
}

namespace {
std::mutex family_watchers_mutex;
// The slot starts with an empty table, so readers get a usable pointer even before any family is
// set.
std::shared_ptr<const TriggerWatchers>& family_watchers_slot() {
  static std::shared_ptr<const TriggerWatchers> slot = std::make_shared<TriggerWatchers>();
  return slot;
}
}  // namespace

void set_family_watchers(std::vector<FamilyWatchers> families) {
  // The new table is filled before the lock is taken, so family code never runs under the mutex,
  // and readers see either the old table or the complete new one.
  auto watchers = std::make_shared<TriggerWatchers>();
  for (const auto& family : families) {
    if (family) family(*watchers);
  }
  std::lock_guard guard(family_watchers_mutex);
  family_watchers_slot() = std::move(watchers);
}

std::shared_ptr<const TriggerWatchers> family_watchers() {
  std::lock_guard guard(family_watchers_mutex);
  return family_watchers_slot();
}

// ---------------------------------------------------------------------------------------------
// Context

TriggerAccount SchedulerContext::trigger_account(const registry::NodeType& type,
                                                const store::Workflow& workflow,
                                                const store::Node& node) const {
  // A custom chooser replaces the default steps entirely, and host must be set when one is used
  // because it is dereferenced here.
  if (choose_account) return choose_account(*host, type, workflow, node);
  TriggerAccount account;
  account.step_account = step_account(catalog(), workflow, node.id);
  // With no account the host is not asked.
  if (account.step_account && host)
    account.chosen = choose_step_account(*host, type, node.config, account.step_account);
  else
    account.chosen = account.step_account;
  return account;
}

PollLauncher poll_thread_launcher(std::size_t stack_bytes) {
  return [stack_bytes](std::function<void()> body) -> core::Status {
    try {
      // The thread is detached and never joined, so the body must own everything it uses. A thread
      // that can't be created becomes an Unavailable status, which lets the scheduler carry on.
      core::spawn_thread("pipelines-poll", std::move(body), stack_bytes).detach();
    } catch (const std::system_error& e) {
      return core::fail(core::ErrorKind::Unavailable, e.what());
    }
    return {};
  };
}

const registry::Registry& SchedulerContext::catalog() const {
  return registry ? *registry : registry::node_registry();
}

std::uint64_t SchedulerContext::now_ms() const {
  return static_cast<std::uint64_t>(clock->now_ms());
}

void SchedulerContext::console_line(std::string_view workflow_id, ConsoleLevel level,
                                    std::optional<std::string> node_id, std::string text,
                                    std::uint64_t at) const {
  if (console)
    push_console_line(*console, workflow_id, level, std::move(node_id), std::nullopt,
                      std::move(text), at);
}

// ---------------------------------------------------------------------------------------------
// The schedule

bool json_values_equal(const Json& a, const Json& b) {
  auto whole = [](const Json& v) { return v.is_number_integer(); };
  if (whole(a) && whole(b)) {
    if (a.is_number_unsigned() && b.is_number_unsigned())
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (!a.is_number_unsigned() && !b.is_number_unsigned())
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    // One side is signed and the other unsigned. The sign is tested before the cast, since -1 cast
    // to 64 unsigned bits would equal 18446744073709551615; 5 and 5 still match.
    const Json& u = a.is_number_unsigned() ? a : b;
    const Json& s = a.is_number_unsigned() ? b : a;
    auto sv = s.get<std::int64_t>();
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
  }
  // Whole numbers are settled above, so a whole number against a fraction ends here as different:
  // 1 is not equal to 1.0.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_values_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    // With equal sizes, finding each key of a in b is enough to show that the key sets match. Key
    // order plays no part.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_values_equal(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}


std::vector<store::Workflow> keep_enabled_workflows(std::vector<store::Workflow> workflows) {
  std::erase_if(workflows, [](const store::Workflow& w) { return !w.enabled; });
  return workflows;
}

Schedule schedule_entries(const std::vector<store::Workflow>& workflows, Schedule old,
                          std::uint64_t now_ms, const SchedulerContext& context) {
  Schedule fresh;
  const auto& catalog = context.catalog();
  for (const auto& workflow : workflows) {
    if (!workflow.enabled) continue;
    for (const auto& node : workflow.nodes) {
      const registry::NodeType* type = registry::find_type(catalog, node.type_id);
      if (!type || !type->check_schedule) continue;
      const StartTriggerState* start =
          context.watchers ? context.watchers->find(node.type_id) : nullptr;
      if (!start || !*start) continue;
      Json settings = node.config;
      // When the transform gives nothing, the node's own settings stay in use.
      if (type->transform_fn) {
        if (auto transformed = type->transform_fn(workflow, node.id)) settings = std::move(*transformed);
      }
      // The period comes from the node's own settings, not the transformed ones.
      std::optional<std::uint64_t> period = type->check_schedule->interval
                                                ? type->check_schedule->interval(node.config)
                                                : std::nullopt;
      if (!period) continue;
      // A zero period would never move next_due forward, and the scheduler would spin on this
      // entry.
      if (*period == 0) period = context.settings.zero_period_ms;

      TriggerAccount account = context.trigger_account(*type, workflow, node);
      ScheduleKey key{workflow.id, node.id};
      std::optional<ScheduleEntry> previous;
      if (auto it = old.find(key); it != old.end()) {
        // Moved out of the old schedule, which leaves previous as the only holder of the entry
        // here.
        previous = std::move(it->second);
        old.erase(it);
      }
      if (previous && json_values_equal(previous->settings, settings) &&
          previous->account == account.chosen) {
        fresh.insert_or_assign(std::move(key), std::move(*previous));
        continue;
      }
      std::string key_text = workflow.id + "/" + node.id;
      if (account.chosen && context.host) {
        // What the trigger has seen goes with it to the account it now uses.
        if (previous && previous->account && *previous->account != *account.chosen)
          context.host->carry_cursors(key_text, *previous->account, *account.chosen);
        // Both carries must come before the watcher is called below, so that a new state finds the
        // saved positions under the chosen account. If the last account was C, the step's is A and
        // the chosen one is B, then C is carried to B first and A to B second.
        if (account.step_account && *account.step_account != *account.chosen)
          context.host->carry_cursors(key_text, *account.step_account, *account.chosen);
      }
      // Lets go of the old state before its successor is made. A poll thread still running keeps
      // its own shared pointer to it.
      previous.reset();
      // TriggerStart holds references to the workflow, the node and the local settings, which are
      // moved away a few lines below, so a state must copy whatever it wants to keep.
      std::unique_ptr<TriggerState> state =
          (*start)(TriggerStart{workflow, node, settings, key_text, account.chosen, context.host});
      // A watcher may decline by returning null; the trigger then has no entry in the new
      // schedule.
      if (!state) continue;
      ScheduleEntry entry;
      entry.account = account.chosen;
      entry.settings = std::move(settings);
      entry.state = std::make_shared<SharedTriggerState>(std::move(state));
      entry.period_ms = *period;
      entry.shown_period_ms = *period;
      if (type->check_schedule->shown_interval) {
        if (auto shown = type->check_schedule->shown_interval(node.config)) entry.shown_period_ms = *shown;
      }
      entry.next_due = now_ms + *period;
      entry.polls = type->check_schedule->checks_outside_service;
      entry.live = type->check_schedule->also_told_at_once;
      fresh.insert_or_assign(std::move(key), std::move(entry));
    }
  }
  return fresh;
}

std::string own_client_refusal(std::string_view type_name, std::string_view email) {
  return std::string(type_name) + ": needs an account signed in with your own Google client (" +
         std::string(email) +
         " used Talvick's). Sign in with your client in Accounts → Google and choose that "
         "account in its settings, or use the email-account version.";
}

void poll_due_triggers(const std::shared_ptr<const SchedulerContext>& context,
                       const std::map<std::string, store::Workflow>& workflows_by_id,
                       Schedule& schedule, const std::vector<ScheduleKey>& due,
                       std::uint64_t now_ms, bool on_demand) {
  // Due times are not advanced here. poll_due does that beforehand for regular checks, while extra
  // checks leave the regular time as it stands.
  for (const auto& key : due) {
    auto workflow_it = workflows_by_id.find(key.first);
    if (workflow_it == workflows_by_id.end()) continue;
    auto entry_it = schedule.find(key);
    if (entry_it == schedule.end()) continue;
    const store::Workflow& workflow = workflow_it->second;
    const ScheduleEntry& entry = entry_it->second;

    const store::Node* node = find_node(workflow, key.second);
    const registry::NodeType* type =
        node ? registry::find_type(context->catalog(), node->type_id) : nullptr;
    // The refusal goes through the same result handling as a failed check, without polling. An
    // account the host has no summary for is not refused here.
    if (type && type->needs_own_client && entry.account && context->host) {
      auto summary = context->host->account_info(*entry.account);
      if (summary && !summary->own_client) {
        TriggerItems refused = core::fail(core::ErrorKind::PermissionDenied,
                                          own_client_refusal(type->name, summary->email));
        auto outcome =
            handle_check_result(*context, workflow, key.second, refused, std::nullopt, now_ms);
        log_check_outcome(*context, workflow, key.second, outcome, ReportNothingNew::No, 0,
                          entry.next_due, now_ms);
        continue;
      }
    }

    if (entry.polls) {
      // The job copies the workflow and the shared pointers, so the thread does not depend on
      // schedule or workflows_by_id, which may be replaced while it runs.
      PollJob job{workflow, key.second, entry.state, context, now_ms, entry.next_due, on_demand};
      const PollLauncher& launch = context->launch_poll;
      auto body = [job = std::move(job)]() mutable { check_trigger(std::move(job)); };
      core::Status started =
          launch ? launch(std::move(body))
                 : poll_thread_launcher(context->settings.poll_stack_bytes)(std::move(body));
      // A poll that could not start is not retried at once; the trigger waits for its next due
      // time.
      if (!started) core::diag("pipelines: ", "can't start a poll: " + started.error().message);
      continue;
    }

    // Triggers that only look at this computer are cheap: the scheduler checks them itself.
    auto checked = entry.state->check(SharedTriggerState::Wait::Block, now_ms);
    // A broken trigger is passed over without a console line; the check that broke it has already
    // written a diagnostic.
    if (!checked) continue;
    auto outcome = handle_check_result(*context, workflow, key.second, checked->items,
                                       checked->retry_at, now_ms);
    log_check_outcome(*context, workflow, key.second, outcome, ReportNothingNew::No, 0,
                      entry.next_due, now_ms);
  }
}

}  // namespace talvick::pipelines::engine
