// Turns of runs: runs of one pipeline start strictly in the order they were asked for, one after
// another (`RunQueue`, one table for the whole engine), while runs of different pipelines go on in
// parallel. A run that waits for its turn holds no thread: it is started when the run before it
// gives the turn up. A run that starts waiting (an approval, a sending step, a running "logic.delay" step)
// gives its turn up early through the `TurnGuard`, which stands between the executor and the run
// store and watches every record the executor saves.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pipelines/store/run_store.h"

namespace talvick::pipelines::engine {

class RunQueue {
 public:
  struct Ticket {
    std::uint64_t number = 0;
    std::uint64_t ahead = 0;  // runs of the pipeline before this one
  };
  // The pipeline's next ticket.
  [[nodiscard]] Ticket take_ticket(const std::string& workflow_id);
  // Calls `start` once the pipeline's now-serving number reaches the ticket: at once, on the
  // calling thread, when it has already; otherwise on the thread whose release brings the turn.
  // Nothing waits meanwhile: a queued run holds no thread.
  void when_turn(const std::string& workflow_id, std::uint64_t ticket,
                 std::function<void()> start);
  // Blocks until the pipeline's now-serving number reaches the ticket.
  void wait_for_turn(const std::string& workflow_id, std::uint64_t ticket);
  // Advances the pipeline's now-serving number and starts only the run whose turn it is now;
  // the entry goes once nothing is queued behind.
  void release(const std::string& workflow_id);
  // Whether the pipeline has a run that has not released its turn.
  [[nodiscard]] bool has_entry(std::string_view workflow_id) const;

 private:
  struct Counters {
    std::uint64_t next = 0;
    std::uint64_t serving = 0;
    std::map<std::uint64_t, std::function<void()>> waiting;  // ticket → its start
  };
  mutable std::mutex mutex_;
  std::map<std::string, Counters, std::less<>> entries_;
};

// A place in a pipeline's queue, released exactly once: by `release`, or when it is dropped.
class RunTurn {
 public:
  RunTurn(std::string workflow_id, std::shared_ptr<RunQueue> queue, std::uint64_t ticket)
      : workflow_id_(std::move(workflow_id)), queue_(std::move(queue)), ticket_(ticket) {}
  RunTurn(RunTurn&& other) noexcept
      : workflow_id_(std::move(other.workflow_id_)),
        queue_(std::move(other.queue_)),
        ticket_(other.ticket_) {}
  RunTurn& operator=(RunTurn&&) = delete;
  RunTurn(const RunTurn&) = delete;
  ~RunTurn() { release(); }

  void release() {
    if (auto queue = std::move(queue_)) queue->release(workflow_id_);
  }
  void wait() const {
    if (queue_) queue_->wait_for_turn(workflow_id_, ticket_);
  }
  [[nodiscard]] bool held() const { return queue_ != nullptr; }
  [[nodiscard]] std::uint64_t ticket() const { return ticket_; }

 private:
  std::string workflow_id_;
  std::shared_ptr<RunQueue> queue_;
  std::uint64_t ticket_ = 0;
};

// The run store of one queued run: forwards everything, and gives the run's turn back after a
// record whose run is waiting, or whose last step is a running "logic.delay" step. Dropping the
// guard releases a turn still held. Used only by its run's thread.
class TurnGuard final : public store::RunStore {
 public:
  TurnGuard(store::RunStore& inner, RunTurn turn) : inner_(inner), turn_(std::move(turn)) {}

  void record_run(const store::RunRecord& run) override;
  void record_run_and_unpark(const store::RunRecord& run) override;
  void park_run(const store::Parked& parked) override { inner_.park_run(parked); }
  void unpark_run(std::string_view run_id) override { inner_.unpark_run(run_id); }

  [[nodiscard]] bool holds_turn() const { return turn_ && turn_->held(); }
  void release() {
    if (turn_) turn_->release();
  }

 private:
  store::RunStore& inner_;
  std::optional<RunTurn> turn_;
};

// Whether a recorded run gives its turn up.
[[nodiscard]] bool releases_turn(const store::RunRecord& run);

}  // namespace talvick::pipelines::engine
