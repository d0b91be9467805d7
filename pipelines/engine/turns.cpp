/*
 * Hands out numbered turns per pipeline and starts a queued run when its number comes up. A ticket
 * is drawn first, when_turn then starts the run or stores its start, and release advances the
 * serving number and calls the stored start. TurnGuard links this to the run store by releasing
 * after certain records.
 */
#include "pipelines/engine/turns.h"

#include <condition_variable>

namespace talvick::pipelines::engine {

RunQueue::Ticket RunQueue::take_ticket(const std::string& workflow_id) {
  std::lock_guard guard(mutex_);
  Counters& entry = entries_[workflow_id];
  Ticket ticket{entry.next, entry.next - entry.serving};
  ++entry.next;
  return ticket;
}

void RunQueue::when_turn(const std::string& workflow_id, std::uint64_t ticket,
                         std::function<void()> start) {
  {
    std::lock_guard guard(mutex_);
    auto it = entries_.find(workflow_id);
    if (it != entries_.end() && it->second.serving < ticket) {
      it->second.waiting.emplace(ticket, std::move(start));
      return;
    }
  }
  start();
}

void RunQueue::wait_for_turn(const std::string& workflow_id, std::uint64_t ticket) {
  std::mutex mutex;
  std::condition_variable cv;
  bool go = false;
  when_turn(workflow_id, ticket, [&] {
    // Notifying under the lock keeps the waiter from returning and destroying cv before notify_one
    // is done.
    std::lock_guard guard(mutex);
    go = true;
    cv.notify_one();
  });
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return go; });
}

void RunQueue::release(const std::string& workflow_id) {
  std::function<void()> next;
  {
    std::lock_guard guard(mutex_);
    auto it = entries_.find(workflow_id);
    if (it == entries_.end()) return;
    Counters& entry = it->second;
    ++entry.serving;
    if (auto first = entry.waiting.begin();
        first != entry.waiting.end() && first->first <= entry.serving) {
      next = std::move(first->second);
      entry.waiting.erase(first);
    }
    // With tickets 0 and 1 drawn, the second release brings serving to 2, equal to next, so the
    // entry goes and numbering restarts at 0.
    if (entry.serving >= entry.next && entry.waiting.empty()) entries_.erase(it);
  }
  // Called without mutex_, which is not recursive, because the start may use this queue again.
  if (next) next();
}

bool RunQueue::has_entry(std::string_view workflow_id) const {
  std::lock_guard guard(mutex_);
  return entries_.find(workflow_id) != entries_.end();
}

bool releases_turn(const store::RunRecord& run) {
  if (run.status == store::RunStatus::Waiting) return true;
  if (run.steps.empty()) return false;
  const auto& last = run.steps.back();
  return last.type_id == "logic.delay" && last.status == store::StepStatus::Running;
}

void TurnGuard::record_run(const store::RunRecord& run) {
  // Saved before the release, which may start the next run on this thread.
  inner_.record_run(run);
  if (releases_turn(run)) release();
}

void TurnGuard::record_run_and_unpark(const store::RunRecord& run) {
  inner_.record_run_and_unpark(run);
  if (releases_turn(run)) release();
}

}  // namespace talvick::pipelines::engine
