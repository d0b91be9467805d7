/*
 * Runs the scheduler loop: it checks due triggers, sleeps until the next is due or a control
 * message arrives, handles the message and starts again. Senders put messages in a queue under one
 * mutex and wake the loop through a condition variable; the loop ends once the queue is empty and
 * the last sender is gone. The schedule, the workflows by id and the last generation are used
 * without a lock, so Scheduler's methods belong on one thread. A new pipeline set rebuilds the
 * schedule first, then announces the differences, trims health records and finally replaces the
 * stored workflows.
 */
#include "pipelines/engine/scheduler.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "core/text.h"
#include "core/thread.h"
#include "platform/scheduling.h"

namespace talvick::pipelines::engine {

// ---------------------------------------------------------------------------------------------
// The channel

namespace detail {

// The state shared by both ends. The mutex guards the queue, the sender count, the receiver flag
// and the nudge count; the clock is held by reference and must outlive the channel.
struct ControlChannel {
  explicit ControlChannel(core::Clock& c) : clock(c) {}
  core::Clock& clock;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<SchedulerControl> queue;
  std::size_t senders = 0;
  bool receiver_gone = false;
  std::uint64_t nudges = 0;
};

// One sender; every copy of a ControlSender shares it.
struct SenderToken {
  explicit SenderToken(std::shared_ptr<ControlChannel> c) : channel(std::move(c)) {
    std::lock_guard guard(channel->mutex);
    // Counts tokens, not ControlSender copies: the count drops only when the last copy sharing
    // this token is gone.
    ++channel->senders;
  }
  SenderToken(const SenderToken&) = delete;
  SenderToken& operator=(const SenderToken&) = delete;
  ~SenderToken() {
    {
      std::lock_guard guard(channel->mutex);
      --channel->senders;
    }
    // Wakes a receiver that is waiting, so that it notices the missing sender now and not at its
    // deadline. The channel member is destroyed after this body, so the condition variable is
    // still alive here.
    channel->cv.notify_all();
  }
  std::shared_ptr<ControlChannel> channel;
};

}  // namespace detail

std::pair<ControlSender, ControlReceiver> make_control_channel(core::Clock& clock) {
  auto channel = std::make_shared<detail::ControlChannel>(clock);
  // The token is made along with the receiver, so the count is already 1 when receive is first
  // called and the channel does not look closed.
  return {ControlSender(std::make_shared<detail::SenderToken>(channel)), ControlReceiver(channel)};
}

// True means the message was queued, not that it was handled: the receiver may still go away and
// discard it.
bool ControlSender::send(SchedulerControl message) const {
  if (!token_) return false;
  auto& channel = *token_->channel;
  {
    std::lock_guard guard(channel.mutex);
    if (channel.receiver_gone) return false;
    channel.queue.push_back(std::move(message));
  }
  channel.cv.notify_all();
  return true;
}

// Adds no message; it only makes a waiting receive look at the channel's clock again, which
// matters when that clock moves differently from real time.
void ControlSender::nudge() const {
  if (!token_) return;
  auto& channel = *token_->channel;
  {
    std::lock_guard guard(channel.mutex);
    ++channel.nudges;
  }
  channel.cv.notify_all();
}

ControlReceiver::~ControlReceiver() {
  // A receiver without a channel, such as one that was moved from, has nothing to close.
  if (!channel_) return;
  std::lock_guard guard(channel_->mutex);
  channel_->receiver_gone = true;
  // Messages nobody will read are dropped now, as senders may keep the channel itself alive for
  // much longer.
  channel_->queue.clear();
}

ControlReceiver::Received ControlReceiver::receive(core::Millis wait_ms) {
  auto& channel = *channel_;
  // The deadline is fixed once, so wake-ups don't lengthen the wait. With the clock at 1000 and a
  // wait of 500 it is 1500; after a nudge at 1200 only 300 remain. A negative wait counts as 0.
  core::Millis deadline = channel.clock.monotonic_ms() + std::max<core::Millis>(wait_ms, 0);
  std::unique_lock lock(channel.mutex);
  for (;;) {
    // The queue is looked at before the sender count and the deadline, so messages sent before the
    // last sender went are still delivered, and a wait of 0 can still return one.
    if (!channel.queue.empty()) {
      SchedulerControl message = std::move(channel.queue.front());
      channel.queue.pop_front();
      return message;
    }
    if (channel.senders == 0) return Closed{};
    core::Millis left = deadline - channel.clock.monotonic_ms();
    if (left <= 0) return Timeout{};
    // The deadline is on the channel's clock; a nudge makes the wait read it again.
    auto seen = channel.nudges;
    channel.cv.wait_for(lock, std::chrono::milliseconds(left), [&] {
      return !channel.queue.empty() || channel.senders == 0 || channel.nudges != seen;
    });
  }
}

void ControlSlot::set(ControlSender s) {
  // The sender replaced here is released while the slot is locked. If it was the last copy of its
  // token, the channel it belonged to loses that sender.
  if (auto lock = sender.lock()) **lock = std::move(s);
}

void ControlSlot::clear() {
  // Dropping the slot's sender closes the channel when no other sender is left, which is what lets
  // run_scheduler finish.
  if (auto lock = sender.lock()) (*lock)->reset();
}

void ControlSlot::send(SchedulerControl message) {
  auto lock = sender.lock();
  // With no sender in the slot the message is dropped, and the caller is not told.
  if (!lock || !**lock) return;
  (void)(**lock)->send(std::move(message));
}

void ControlSlot::nudge() {
  auto lock = sender.lock();
  if (lock && **lock) (**lock)->nudge();
}

void signal_live_events(ControlSlot& slot) { slot.send(LiveEvents{}); }

void SchedulerLink::set_pipelines(store::TriggerSet set) {
  slot_->send(PipelineSet{set.generation, std::move(set.pipelines)});
}

// ---------------------------------------------------------------------------------------------
// The scheduler's work

namespace {

std::string title_of(const SchedulerContext& context, const store::Workflow& workflow,
                     const std::string& node_id) {
  return trigger_title(workflow.nodes, node_id, context.catalog());
}

}  // namespace

Scheduler::Scheduler(std::shared_ptr<const SchedulerContext> context)
    : context_(std::move(context)) {}

std::vector<ScheduleKey> Scheduler::poll_due(std::uint64_t now_ms) {
  std::vector<ScheduleKey> due;
  for (auto& [key, entry] : schedule_) {
    if (entry.next_due > now_ms) continue;
    due.push_back(key);
    // Advancing from the old due time keeps the rhythm free of drift. With a period of 60000 and a
    // due time of 100000, a pass at 100500 sets 160000; a pass at 400000 finds 160000 already past
    // and sets 460000.
    entry.next_due += entry.period_ms;
    // A trigger that fell behind (the computer slept) is checked once, not once per period.
    if (entry.next_due <= now_ms) entry.next_due = now_ms + entry.period_ms;
  }
  // The map's order is already (workflow id, node id) in byte order.
  if (!due.empty()) poll_due_triggers(context_, workflows_by_id_, schedule_, due, now_ms);
  return due;
}

// Gives the time to the earliest due entry, capped by longest_wait_ms. An overdue entry gives 0,
// and an empty schedule gives the full cap. With now at 10000 and due times of 12000 and 15000 the
// answer is 2000.
core::Millis Scheduler::wait_ms(std::uint64_t now_ms) const {
  core::Millis longest = context_->settings.longest_wait_ms;
  core::Millis wait = longest;
  for (const auto& [key, entry] : schedule_) {
    std::uint64_t left = entry.next_due > now_ms ? entry.next_due - now_ms : 0;
    if (left < static_cast<std::uint64_t>(wait)) wait = static_cast<core::Millis>(left);
  }
  return wait;
}

void Scheduler::handle(SchedulerControl message, std::uint64_t now_ms) {
  if (auto* set = std::get_if<PipelineSet>(&message)) {
    on_set(std::move(*set), now_ms);
  } else if (auto* run_now = std::get_if<RunNow>(&message)) {
    on_run_now(run_now->workflow, now_ms);
  } else if (std::holds_alternative<LiveEvents>(message)) {
    // The keys are gathered first and checked afterwards. next_due stays untouched, so these extra
    // checks don't shift the regular ones.
    std::vector<ScheduleKey> keys;
    for (const auto& [key, entry] : schedule_)
      if (entry.live) keys.push_back(key);
    check_now(std::move(keys), now_ms);
  } else if (auto* again = std::get_if<RunAgain>(&message)) {
    on_run_again(std::move(*again), now_ms);
  } else if (auto* check = std::get_if<CheckPipeline>(&message)) {
    // Timers and other local triggers wait for their period: switching a pipeline on does not
    // fire a schedule.
    std::vector<ScheduleKey> keys;
    for (const auto& [key, entry] : schedule_)
      if (key.first == check->workflow_id && entry.polls) keys.push_back(key);
    check_now(std::move(keys), now_ms);
  } else if (std::holds_alternative<RecheckAccounts>(message)) {
    // Rebuilds from copies of the stored workflows, so workflows_by_id_ and the generation stay as
    // they are. Entries whose chosen account is unchanged keep their state and due time.
    std::vector<store::Workflow> workflows;
    for (const auto& [id, workflow] : workflows_by_id_) workflows.push_back(workflow);
    schedule_ = schedule_entries(workflows, std::move(schedule_), now_ms, *context_);
  }
}

void Scheduler::check_now(std::vector<ScheduleKey> keys, std::uint64_t now_ms) {
  if (keys.empty()) return;
  poll_due_triggers(context_, workflows_by_id_, schedule_, keys, now_ms);
}

void Scheduler::on_set(PipelineSet set, std::uint64_t now_ms) {
  // Sets can arrive out of order, and an older one must not undo a newer one. After generation 5,
  // a set numbered 4 is ignored while another 5 is applied. Generation 0 is always applied and
  // leaves the remembered number alone.
  if (set.generation != 0 && set.generation < generation_) return;
  if (set.generation != 0) generation_ = set.generation;
  std::vector<store::Workflow> workflows = keep_enabled_workflows(std::move(set.workflows));

  // The old settings and ids are copied now because the schedule is moved away below, and both the
  // announcements and the health records need the comparison.
  std::map<ScheduleKey, core::Json> old_settings;
  for (const auto& [key, entry] : schedule_) old_settings.emplace(key, entry.settings);
  std::set<std::string> old_ids;
  for (const auto& [id, workflow] : workflows_by_id_) old_ids.insert(id);

  schedule_ = schedule_entries(workflows, std::move(schedule_), now_ms, *context_);

  const SchedulerContext& context = *context_;
  std::set<std::string> new_ids;
  for (const auto& workflow : workflows) new_ids.insert(workflow.id);
  // A pipeline listed twice is announced once.
  std::set<std::string> announced;
  for (const auto& workflow : workflows) {
    if (announced.contains(workflow.id)) continue;
    announced.insert(workflow.id);
    bool just_on = !old_ids.contains(workflow.id);
    if (just_on)
      context.console_line(workflow.id, ConsoleLevel::Ok, std::nullopt, "Switched on", now_ms);
    // An empty node id sorts before all others, so lower_bound lands on the workflow's first entry
    // and the loop stops at the first key of another workflow.
    for (auto it = schedule_.lower_bound({workflow.id, std::string()});
         it != schedule_.end() && it->first.first == workflow.id; ++it) {
      const auto& [key, entry] = *it;
      std::string title = title_of(context, workflow, key.second);
      std::string text = entry.live
                             ? title + " listens for new events"
                             : title + " checks every " + core::duration_text(entry.shown_period_ms);
      if (just_on) {
        context.console_line(workflow.id, ConsoleLevel::Info, key.second, std::move(text), now_ms);
      } else if (!old_settings.contains(key)) {
        context.console_line(workflow.id, ConsoleLevel::Info, key.second,
                             "Settings changed: " + text + ", counting from now", now_ms);
      }
    }
  }
  for (const auto& id : old_ids) {
    if (!new_ids.contains(id))
      context.console_line(id, ConsoleLevel::Info, std::nullopt, "Switched off", now_ms);
  }

  // Health records stay only for triggers that kept both their place and their settings.
  if (context.health) {
    // A changed or removed trigger is left out of the set, so an earlier failure does not count
    // against its new settings.
    std::set<TriggerKey> keep;
    for (const auto& [key, settings] : old_settings) {
      auto it = schedule_.find(key);
      if (it != schedule_.end() && json_values_equal(it->second.settings, settings))
        keep.insert(key);
    }
    retain_trigger_health(*context.health, keep);
  }

  // Replaced last, because the loops above still read the workflows, which are moved from here. If
  // an id is listed twice, the later copy stays.
  workflows_by_id_.clear();
  for (auto& workflow : workflows)
    workflows_by_id_.insert_or_assign(workflow.id, std::move(workflow));
}

void Scheduler::on_run_now(const store::Workflow& workflow, std::uint64_t now_ms) {
  const SchedulerContext& context = *context_;
  for (const auto& node : workflow.nodes) {
    const registry::NodeType* type = registry::find_type(context.catalog(), node.type_id);
    if (!type || !type->check_schedule) continue;
    // A switched-on trigger that checks a service checks it now with the memory its scheduled
    // checks share: what Run now delivers is not delivered again by the next check.
    ScheduleKey key{workflow.id, node.id};
    // prepare_check_now may change the trigger's state, so it is asked last, once the other
    // conditions hold. Busy also takes this branch: only NotOffered falls through to starting a
    // run with a null item.
    if (auto it = schedule_.find(key);
        it != schedule_.end() && it->second.polls && workflows_by_id_.contains(workflow.id) &&
        it->second.state->prepare_check_now(now_ms) != SharedTriggerState::CheckNow::NotOffered) {
      context.console_line(workflow.id, ConsoleLevel::Info, node.id,
                           "Run now: checking " + std::string(type->name) + " at once", now_ms);
      poll_due_triggers(context_, workflows_by_id_, schedule_, {key}, now_ms, /*on_demand=*/true);
      continue;
    }
    context.console_line(workflow.id, ConsoleLevel::Info, node.id,
                         "Run now: starting " + std::string(type->name) + " once", now_ms);
    if (context.start_run) context.start_run(workflow, node.id, core::Json(nullptr));
  }
}

void Scheduler::on_run_again(RunAgain again, std::uint64_t now_ms) {
  const SchedulerContext& context = *context_;
  std::string title = title_of(context, again.workflow, again.trigger_node_id);
  context.console_line(again.workflow.id, ConsoleLevel::Info, again.trigger_node_id,
                       "Run again: starting " + title + " with an earlier run's event", now_ms);
  // The title was worked out and logged before this, since the workflow and the saved output are
  // moved into the run.
  if (context.start_run)
    context.start_run(std::move(again.workflow), again.trigger_node_id, std::move(again.output));
}

// Takes the receiver by value, so returning from here destroys it and later sends report false.
void run_scheduler(ControlReceiver receiver, std::shared_ptr<const SchedulerContext> context) {
  auto scheduler = std::make_unique<Scheduler>(context);
  core::Clock& clock = *context->clock;
  for (;;) {
    auto now = static_cast<std::uint64_t>(clock.now_ms());
    scheduler->poll_due(now);
    // The wait is worked out after poll_due, which has just moved the due times forward; before
    // it, the entries just checked would make the wait 0.
    auto received = receiver.receive(scheduler->wait_ms(now));
    if (std::holds_alternative<ControlReceiver::Closed>(received)) break;
    // A timeout carries no message, so the loop simply goes round to check what is due. The clock
    // is read again for a message because the wait may have lasted minutes.
    if (auto* message = std::get_if<SchedulerControl>(&received))
      scheduler->handle(std::move(*message), static_cast<std::uint64_t>(clock.now_ms()));
  }
  // Every sender is gone: the schedule (and with it each trigger's state) and the context go.
  scheduler.reset();
}

std::thread start_scheduler_thread(ControlReceiver receiver,
                                   std::shared_ptr<const SchedulerContext> context) {
  // The shared pointer keeps the lambda copyable, as a std::function target must be, even if the
  // receiver can only be moved. The body moves the receiver out, so it must run only once.
  auto shared = std::make_shared<ControlReceiver>(std::move(receiver));
  return core::spawn_thread("pipelines-scheduler",
                            [shared, context = std::move(context)]() mutable {
                              // A trigger's new item starts its run as soon as it is found.
                              platform::prefer_prompt_wakeups();
                              run_scheduler(std::move(*shared), std::move(context));
                            });
}

}  // namespace talvick::pipelines::engine
