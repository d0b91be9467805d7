// Trigger refresh: hands the scheduler the complete, current set of enabled pipelines, read fresh
// from the database, whenever the stored pipelines change in a way that matters to it, and
// clears the loop note ("looped/<id>/why") of every enabled pipeline on the way.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "pipelines/store/records.h"
#include "pipelines/store/store.h"

namespace talvick::pipelines::store {

// The set the scheduler rebuilds its trigger schedule from ("SetPipelines"). Generations rise
// with every refresh; a scheduler that sees a generation lower than one it already applied has
// an outdated set in hand and drops it.
struct TriggerSet {
  std::uint64_t generation = 0;
  std::vector<Workflow> pipelines;  // the enabled pipelines, in sidebar order
};

// What the scheduler offers the refresh. It must not block: it queues the set on the
// scheduler's control channel.
class TriggerScheduler {
 public:
  virtual ~TriggerScheduler() = default;
  virtual void set_pipelines(TriggerSet set) = 0;
};

// One per process, beside the store. Refreshes run one at a time, from reading the pipelines to
// handing them over, so a refresh that read the database earlier can never reach the scheduler
// after one that read it later (which would bring back a pipeline just switched off).
class TriggerRefresh {
 public:
  explicit TriggerRefresh(std::shared_ptr<SharedStore> store) : store_(std::move(store)) {}

  // The scheduler, once its thread runs; until then a refresh clears notes but sends nothing.
  void set_scheduler(std::shared_ptr<TriggerScheduler> scheduler);

  // Reads the pipelines, clears the loop notes of the enabled ones and sends the enabled ones.
  // With the store unavailable or poisoned, or the pipelines unreadable, the scheduler is told
  // nothing and keeps its schedule. Never fails; never holds the store lock while sending.
  void refresh();

 private:
  std::shared_ptr<SharedStore> store_;
  std::mutex mutex_;  // one refresh at a time; also guards the members below
  std::shared_ptr<TriggerScheduler> scheduler_;
  std::uint64_t generation_ = 0;
};

}  // namespace talvick::pipelines::store
