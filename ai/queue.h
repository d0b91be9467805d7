// The local-AI work queue: the computer runs one local model at a time, so every use of it waits
// here for the one slot. Direct requests (a person waits for them: the Ask chat, a node test, a
// description) go first, in arrival order; then the run served last, which keeps the slot between
// its AI steps while it stays in the queue; then the first run, in the user's Work Queue order,
// that has a request waiting. The queue decides who holds the slot; it never talks to Ollama.
//
// Every change is published as a QueueView through `on_change`, and the order of runs goes to
// `save_order` so that it survives a restart. Both callbacks run under the queue lock: they must
// not block and must not call back into the queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/asio.h"
#include "core/guarded.h"
#include "core/json.h"

namespace talvick::ai {

// A step's current wait counts as too old once it exceeds this (exactly 24 hours is not).
inline constexpr std::uint64_t kQueueMaxAgeMs = 86'400'000;

// The labels of the direct requests.
inline constexpr std::string_view kTurnLabelTest = "Test this node";
inline constexpr std::string_view kTurnLabelFindApi = "Find an API";

// What a step tells the queue about itself.
struct AiStepContext {
  std::string run_id;
  std::string workflow_id;
  std::string pipeline;  // the pipeline's name
  std::string trigger;   // as the Work Queue shows it
  std::string label;     // the AI step that asks now
  std::vector<std::string> next;  // the run's later AI steps
  std::uint64_t started = 0;       // when the run started (ms since the epoch)
  std::uint64_t step_started = 0;  // when the engine began the current step
  friend bool operator==(const AiStepContext&, const AiStepContext&) = default;
};

// Why a run's waiting ended. As a number: 0 cancelled, 1 expired, 2 none.
enum class RunDecision : std::uint8_t { Cancelled = 0, Expired = 1 };
inline constexpr std::uint8_t kNoRunDecision = 2;

// The queue as the Work Queue shows it.
struct QueueStepItem {
  std::string name;
  std::string state;  // "done", "working" or "next"
  friend bool operator==(const QueueStepItem&, const QueueStepItem&) = default;
};
struct QueueDirectItem {
  std::string label;
  bool working = false;
  friend bool operator==(const QueueDirectItem&, const QueueDirectItem&) = default;
};
struct QueueRunItem {
  std::string run_id;
  std::string workflow_id;
  std::string pipeline;
  std::string trigger;
  std::uint64_t started_at = 0;
  bool working = false;
  bool holding = false;
  std::vector<QueueStepItem> steps;
  friend bool operator==(const QueueRunItem&, const QueueRunItem&) = default;
};
struct QueueView {
  std::vector<QueueDirectItem> you;
  std::vector<QueueRunItem> runs;
  friend bool operator==(const QueueView&, const QueueView&) = default;
};

// {"you": [{"label", "working"}…], "runs": [{"runId", "workflowId", "pipeline", "trigger",
// "startedAt", "working", "holding", "steps": [{"name", "state"}…]}…]}, members in that order.
[[nodiscard]] core::OrderedJson queue_view_json(const QueueView& view);
[[nodiscard]] std::string queue_view_to_json(const QueueView& view);

class AiQueue;

// A place in the queue, owned by the task that asked. Dropping one that was neither finished nor
// released leaves the queue (its slot, or its place in line, goes to the next request).
class AiTicket {
 public:
  AiTicket() = default;
  AiTicket(std::shared_ptr<AiQueue> queue, std::uint64_t ticket, std::optional<std::string> run);
  AiTicket(AiTicket&& other) noexcept;
  AiTicket& operator=(AiTicket&& other) noexcept;
  AiTicket(const AiTicket&) = delete;
  AiTicket& operator=(const AiTicket&) = delete;
  ~AiTicket();

  [[nodiscard]] std::uint64_t number() const { return ticket_; }
  [[nodiscard]] const std::optional<std::string>& run() const { return run_; }
  [[nodiscard]] const std::shared_ptr<AiQueue>& queue() const { return queue_; }
  [[nodiscard]] bool empty() const { return !queue_; }

 private:
  friend void finish_ai_turn(AiTicket ticket);
  void leave();

  std::shared_ptr<AiQueue> queue_;
  std::uint64_t ticket_ = 0;
  std::optional<std::string> run_;
};

class AiQueue : public std::enable_shared_from_this<AiQueue> {
 public:
  using ChangeCallback = std::function<void(const QueueView&)>;
  using SaveCallback = std::function<void(const std::vector<std::string>&)>;
  using NowFunction = std::function<std::uint64_t()>;

  // Empty; `now` defaults to the wall clock in ms since the epoch.
  explicit AiQueue(ChangeCallback on_change = {}, NowFunction now = {});
  AiQueue(const AiQueue&) = delete;
  AiQueue& operator=(const AiQueue&) = delete;

  // The setup installs the event publisher once the application exists.
  void set_on_change(ChangeCallback on_change);
  // The pipelines start-up: the order stored before this start and the writer of new orders.
  void install_order(std::vector<std::string> saved_order, SaveCallback save_order);

  [[nodiscard]] QueueView view();

  // Direct turns. The wait completes once the request holds the slot; destroying the waiting
  // coroutine leaves the queue.
  [[nodiscard]] core::asio::awaitable<AiTicket> wait_for_turn(std::string label);
  // The same in two steps, for a caller that tells the user it waits: joining the line gives
  // the ticket and whether it holds the slot already; the wait completes once it does. Dropping
  // the ticket leaves the line.
  struct DirectPlace {
    AiTicket ticket;
    bool granted = false;
  };
  [[nodiscard]] DirectPlace join_for_turn(std::string label);
  [[nodiscard]] core::asio::awaitable<void> wait_until_granted(const AiTicket& ticket);
  // The same, blocking the calling thread (which must not be a runtime worker).
  [[nodiscard]] AiTicket wait_for_turn_blocking(std::string label);

  // A run's request: granted with a ticket, or ended by the run's decision.
  [[nodiscard]] core::asio::awaitable<std::expected<AiTicket, RunDecision>> wait_for_run_turn(
      AiStepContext context);
  // Completes once the ticket's run has a decision; never for a direct ticket.
  [[nodiscard]] core::asio::awaitable<RunDecision> wait_for_run_decision(const AiTicket& ticket);

  // 0 cancelled, 1 expired, 2 none.
  [[nodiscard]] std::uint8_t run_decision(const std::string& run_id);
  // The engine takes a run out: it ended (`finished`) or steps out for a while.
  void release_run(const std::string& run_id, bool finished);

  // The Work Queue's commands: false when there is nothing to do.
  [[nodiscard]] bool move_run(const std::string& run_id, bool up);
  [[nodiscard]] bool cancel_run(const std::string& run_id);

  // Expires waiting runs that are too old and forgets decisions and kept runs older than a day.
  void minute_sweep();

 private:
  friend class AiTicket;
  friend void finish_ai_turn(AiTicket ticket);

  struct RunEntry {
    std::optional<std::uint64_t> waiting;
    std::optional<std::uint64_t> holding;
    AiStepContext step;
    std::vector<std::string> done;
  };
  struct Kept {
    std::vector<std::string> done;
    std::uint64_t at = 0;
  };
  struct Decided {
    RunDecision decision;
    std::uint64_t at = 0;
  };
  struct DirectEntry {
    std::string label;
    std::uint64_t ticket = 0;
  };
  using Channel = core::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  void finish(std::uint64_t ticket, const std::optional<std::string>& run);
  void leave(std::uint64_t ticket, const std::optional<std::string>& run);

  // Under the lock.
  void grant(bool save);
  [[nodiscard]] QueueView view_locked() const;
  [[nodiscard]] std::vector<RunEntry>::iterator find_run(const std::string& run_id);
  [[nodiscard]] bool too_old(const AiStepContext& step, std::uint64_t now) const;
  [[nodiscard]] std::size_t place_new_run(const AiStepContext& step) const;
  [[nodiscard]] std::size_t top_position() const;
  void remove_run_entries(const std::string& run_id);
  // Registers a channel that the next wakeup fires.
  [[nodiscard]] std::shared_ptr<Channel> next_wakeup(const core::asio::any_io_executor& ex);

  ChangeCallback on_change_;
  NowFunction now_;

  std::mutex mutex_;
  std::condition_variable wakeup_cv_;
  std::vector<std::weak_ptr<Channel>> wakeup_;
  std::optional<std::uint64_t> holder_;
  std::deque<DirectEntry> direct_;
  std::vector<RunEntry> runs_;
  std::vector<std::string> saved_order_;
  std::optional<std::string> served_run_;
  std::map<std::string, Kept> kept_runs_;
  std::map<std::string, Decided> run_decisions_;
  SaveCallback save_order_;
  std::uint64_t next_ticket_ = 1;
};

// The request is over: frees the slot and hands it on.
void finish_ai_turn(AiTicket ticket);

// A turn kept after an Ask answer about the computer for the follow-up that proposes actions
// for it, so that request does not queue again behind other users of the local model. While it
// is kept the queue serves nobody else.
struct KeptAiTurn {
  std::string chat_id;
  AiTicket ticket;
};
// How long a kept turn waits for its follow-up before it is given back.
inline constexpr std::chrono::milliseconds kKeptTurnTime{5'000};
// Keeps the turn under the chat id; a turn kept before is released. With the slot's lock
// poisoned this turn is released instead.
void keep_ai_turn(core::Guarded<std::optional<KeptAiTurn>>& slot, std::string chat_id, AiTicket ticket);
// The kept turn (only the one kept for `chat_id` when given), taken out of the slot; whoever
// takes it owns it and must release it.
[[nodiscard]] std::optional<AiTicket> take_kept_queue_turn(
    core::Guarded<std::optional<KeptAiTurn>>& slot, std::optional<std::string_view> chat_id = std::nullopt);

// The queue's minute sweep for the life of the process: at once, then every 60 s (missed ticks
// follow right away).
[[nodiscard]] core::asio::awaitable<void> ai_queue_minute_tick(std::shared_ptr<AiQueue> queue);

}  // namespace talvick::ai
