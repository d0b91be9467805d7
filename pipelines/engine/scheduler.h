// The scheduler: one long-lived thread, "pipelines-scheduler", that decides when the triggers of
// the switched-on pipelines are checked and starts the runs the user asks for directly. It alone
// owns the last set of switched-on pipelines and their schedule; everything else reaches it
// through its control channel, an unbounded first-in-first-out queue with many senders and this
// one receiver. Between messages it sleeps until the earliest trigger is due, never longer than
// 300 s, and ends once every sender is gone.
//
// Senders hold their sender as an optional value behind a lock of their own (`ControlSlot`); a
// message that cannot be sent (no sender, a broken lock, the scheduler ended) is dropped
// without a word.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/guarded.h"
#include "core/json.h"
#include "core/time.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/store/records.h"
#include "pipelines/store/triggers.h"

namespace talvick::pipelines::engine {

// ---------------------------------------------------------------------------------------------
// Control messages

// The switched-on pipelines, in store order; replaces the scheduler's set. A set whose
// generation is below one already applied is outdated and dropped (0: always applied).
struct PipelineSet {
  std::uint64_t generation = 0;
  std::vector<store::Workflow> workflows;
};
// "Run now": one run from each scheduled trigger of the pipeline, in node order, each with a
// JSON null item, whether or not the pipeline is switched on.
struct RunNow {
  store::Workflow workflow;
};
// The live connections (Slack, Discord, Telegram) have events: check every live trigger now.
struct LiveEvents {};
// "Run again": one run from the trigger node with an earlier run's trigger output.
struct RunAgain {
  store::Workflow workflow;
  std::string trigger_node_id;
  core::Json output;
};
// A pipeline was just switched on: check its triggers that look at outside services now.
struct CheckPipeline {
  std::string workflow_id;
};
// Accounts changed: choose every trigger's account again.
struct RecheckAccounts {};

using SchedulerControl =
    std::variant<PipelineSet, RunNow, LiveEvents, RunAgain, CheckPipeline, RecheckAccounts>;

// ---------------------------------------------------------------------------------------------
// The channel

namespace detail {
struct ControlChannel;
struct SenderToken;
}  // namespace detail

class ControlReceiver;

// A sending end. Copies share one sender; the receiver sees the channel closed once every
// sender (every copy of every sender) is gone.
class ControlSender {
 public:
  // False when the scheduler has ended.
  bool send(SchedulerControl message) const;
  // Wakes the receiver without a message, to read the clock again (for a clock that jumps, as
  // tests' manual clocks do).
  void nudge() const;

 private:
  friend std::pair<ControlSender, ControlReceiver> make_control_channel(core::Clock&);
  explicit ControlSender(std::shared_ptr<detail::SenderToken> token) : token_(std::move(token)) {}
  std::shared_ptr<detail::SenderToken> token_;
};

class ControlReceiver {
 public:
  struct Timeout {};
  struct Closed {};
  using Received = std::variant<SchedulerControl, Timeout, Closed>;
  // The next message, waiting at most `wait_ms` on the channel's clock (monotonic).
  [[nodiscard]] Received receive(core::Millis wait_ms);
  ~ControlReceiver();
  ControlReceiver(ControlReceiver&&) noexcept = default;
  ControlReceiver& operator=(ControlReceiver&&) noexcept = default;

 private:
  friend std::pair<ControlSender, ControlReceiver> make_control_channel(core::Clock&);
  explicit ControlReceiver(std::shared_ptr<detail::ControlChannel> channel)
      : channel_(std::move(channel)) {}
  std::shared_ptr<detail::ControlChannel> channel_;
};

[[nodiscard]] std::pair<ControlSender, ControlReceiver> make_control_channel(
    core::Clock& clock = core::system_clock());

// A holder's optional sender behind its own lock.
class ControlSlot {
 public:
  ControlSlot() = default;
  explicit ControlSlot(ControlSender sender) { set(std::move(sender)); }
  void set(ControlSender sender);
  void clear();
  // Sends when there is a sender and the lock is not broken; otherwise the message is dropped.
  void send(SchedulerControl message);
  void nudge();

  core::Guarded<std::optional<ControlSender>> sender{"scheduler sender"};
};

// The wake callback of the live connections: sends LiveEvents through the slot.
void signal_live_events(ControlSlot& slot);

// The scheduler as the store's trigger refresh sees it: each set becomes a PipelineSet.
class SchedulerLink final : public store::TriggerScheduler {
 public:
  explicit SchedulerLink(std::shared_ptr<ControlSlot> slot) : slot_(std::move(slot)) {}
  void set_pipelines(store::TriggerSet set) override;

 private:
  std::shared_ptr<ControlSlot> slot_;
};

// ---------------------------------------------------------------------------------------------
// The scheduler's work

// The scheduler thread's own state and its handling of each message; the thread's loop drives
// it (tests drive it directly).
class Scheduler {
 public:
  explicit Scheduler(std::shared_ptr<const SchedulerContext> context);

  // Steps 2 to 4 of a pass: every entry due at `now_ms` is advanced by its period (a trigger
  // that fell behind is checked once, its next check one period after now) and checked, in
  // (workflow id, node id) order. Gives the keys checked.
  std::vector<ScheduleKey> poll_due(std::uint64_t now_ms);
  // How long to sleep after a pass at `now_ms`: until the earliest next check, at most the
  // longest wait.
  [[nodiscard]] core::Millis wait_ms(std::uint64_t now_ms) const;
  void handle(SchedulerControl message, std::uint64_t now_ms);

  [[nodiscard]] const Schedule& schedule() const { return schedule_; }
  [[nodiscard]] const std::map<std::string, store::Workflow>& workflows() const {
    return workflows_by_id_;
  }

 private:
  void on_set(PipelineSet set, std::uint64_t now_ms);
  void on_run_now(const store::Workflow& workflow, std::uint64_t now_ms);
  void on_run_again(RunAgain again, std::uint64_t now_ms);
  void check_now(std::vector<ScheduleKey> keys, std::uint64_t now_ms);

  std::shared_ptr<const SchedulerContext> context_;
  std::map<std::string, store::Workflow> workflows_by_id_;
  Schedule schedule_;
  std::uint64_t generation_ = 0;
};

// The loop of the "pipelines-scheduler" thread: returns once every sender is gone (the schedule,
// the pipelines and the context are dropped then).
void run_scheduler(ControlReceiver receiver, std::shared_ptr<const SchedulerContext> context);

// Starts the thread "pipelines-scheduler" running the loop. Start-up starts it once and never
// joins it; tests join it after dropping every sender.
[[nodiscard]] std::thread start_scheduler_thread(ControlReceiver receiver,
                                                 std::shared_ptr<const SchedulerContext> context);

}  // namespace talvick::pipelines::engine
