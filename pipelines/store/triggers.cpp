#include "pipelines/store/triggers.h"

namespace talvick::pipelines::store {

void TriggerRefresh::set_scheduler(std::shared_ptr<TriggerScheduler> scheduler) {
  std::lock_guard guard(mutex_);
  scheduler_ = std::move(scheduler);
}

void TriggerRefresh::refresh() {
  std::lock_guard guard(mutex_);
  std::vector<Workflow> enabled;
  {
    auto lock = try_lock_open_store(*store_);
    if (!lock) return;
    core::Database& db = *(*lock)->db;
    auto all = load_workflows(db);
    if (!all) return;
    for (auto& w : *all) {
      if (!w.enabled) continue;
      // A pipeline that is on again has no business showing why it was switched off.
      (void)delete_cursor(db, loop_note_key(w.id));
      enabled.push_back(std::move(w));
    }
  }
  if (scheduler_) scheduler_->set_pipelines(TriggerSet{++generation_, std::move(enabled)});
}

}  // namespace talvick::pipelines::store
