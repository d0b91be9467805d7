#include "pipelines/engine/turns.h"

namespace talvick::pipelines::engine {

RunQueue::Ticket RunQueue::take_ticket(const std::string& workflow_id) {
  std::lock_guard guard(mutex_);
  Counters& entry = entries_[workflow_id];
  Ticket ticket{entry.next, entry.next - entry.serving};
  ++entry.next;
  return ticket;
}

void RunQueue::wait_for_turn(const std::string& workflow_id, std::uint64_t ticket) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] {
    auto it = entries_.find(workflow_id);
    return it == entries_.end() || it->second.serving >= ticket;
  });
}

void RunQueue::release(const std::string& workflow_id) {
  {
    std::lock_guard guard(mutex_);
    auto it = entries_.find(workflow_id);
    if (it != entries_.end()) {
      ++it->second.serving;
      if (it->second.serving >= it->second.next) entries_.erase(it);
    }
  }
  changed_.notify_all();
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
  inner_.record_run(run);
  if (releases_turn(run)) release();
}

}  // namespace talvick::pipelines::engine
