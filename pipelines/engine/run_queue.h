// The run driver: every run of a pipeline, whoever asks for it (a trigger check with a new item,
// "Run now", "Run again"), enters the engine through `start_run`, which takes the run's ticket in
// its pipeline's queue. When its turn comes the run gets a "pipelines-run" thread from the pool,
// which creates the run's record and hands it to the executor; a run parked before a restart is
// taken up again by `resume_parked_run`, beside the queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "pipelines/engine/console.h"
#include "pipelines/engine/executor.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/loop_guard.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/engine/turns.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/store/records.h"
#include "pipelines/store/run_store.h"

namespace talvick::pipelines::engine {

// 16 random bytes as 32 lower-case hexadecimal characters.
[[nodiscard]] std::string new_random_id();

// Runs `body` on a named thread that is never joined; the failure's text when the thread can't
// be made.
using RunThreadLauncher = std::function<core::Status(std::string name, std::function<void()> body,
                                                     std::size_t stack_bytes)>;
// The process's pool of run threads: an idle thread of the asked stack size takes the body, or a
// new detached one is made; a thread left idle for a minute ends. One thread per run, no joiners.
[[nodiscard]] RunThreadLauncher detached_thread_launcher();

inline constexpr std::size_t kRunThreadStackBytes = 2 * 1024 * 1024;

struct RunDriverParts {
  const registry::Registry* registry = nullptr;  // the process's catalog when null
  std::shared_ptr<PipelineHost> host;
  std::shared_ptr<store::RunStore> run_store;
  std::shared_ptr<LoopGuard> loop_guard;
  std::shared_ptr<PipelineConsole> console;  // none: wait lines are dropped
  std::shared_ptr<RunQueue> queue;           // a new one when null
  std::shared_ptr<RunSecrets> secrets;       // a new one when null
  core::Clock* clock = &core::system_clock();
  RunThreadLauncher launch;  // detached_thread_launcher when empty
  std::size_t stack_bytes = kRunThreadStackBytes;
};

// The state of a new run: the run's own copy of the pipeline, its record, its private mark, the
// reachable steps' counts of incoming edges, and a ready queue holding only the trigger.
[[nodiscard]] store::Parked new_run_state(const registry::Registry& registry,
                                          store::Workflow workflow, std::string trigger_node_id,
                                          std::string run_id, std::uint64_t started_at);

class RunDriver : public std::enable_shared_from_this<RunDriver> {
 public:
  explicit RunDriver(RunDriverParts parts);

  // Takes a ticket, writes the wait line when runs are ahead, and returns at once; the run's
  // thread starts when its turn comes. No failure reaches the caller.
  void start_run(store::Workflow workflow, std::string trigger_node_id, core::Json item);
  // Starts a "pipelines-run" thread that takes a parked run up again; the thread's failure text
  // when it can't start.
  [[nodiscard]] core::Status resume_parked_run(store::Parked parked, Resume resume);

  // start_run as the scheduler's context takes it.
  [[nodiscard]] RunStarter starter();

  // Blocks until no run thread of this driver is left (tests and shutdown).
  void wait_idle();
  [[nodiscard]] std::size_t active_runs() const;

  [[nodiscard]] const std::shared_ptr<RunQueue>& queue() const { return parts_.queue; }
  [[nodiscard]] const std::shared_ptr<RunSecrets>& secrets() const { return parts_.secrets; }
  [[nodiscard]] const registry::Registry& catalog() const;

 private:
  void run_pipeline(RunTurn turn, store::Workflow workflow, std::string trigger_node_id,
                    core::Json item);
  void finish(const store::RunRecord& run);
  RunContext context(store::RunStore& store);
  // Runs `body` on a run thread, counted as active until it ends (it was counted already).
  core::Status launch(std::function<void()> body);
  void end_active();

  RunDriverParts parts_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t active_ = 0;
};

}  // namespace talvick::pipelines::engine
