// The pipelines shared state: what the pipelines start-up builds once per process and the rest of
// the application reaches by type (the pipelines commands, the MCP tools, the sampler).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/time.h"

#include "pipelines/engine/approvals.h"
#include "pipelines/engine/console.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/loop_guard.h"
#include "pipelines/engine/run_queue.h"
#include "pipelines/engine/scheduler.h"
#include "pipelines/engine/trigger_health.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/choices.h"
#include "pipelines/registry/registry.h"
#include "pipelines/store/run_store.h"
#include "pipelines/store/store.h"
#include "pipelines/store/triggers.h"

namespace talvick::pipelines::service {
// The drafts list of the pipelines service (pipelines/service/drafts.h).
struct PendingDrafts;
}  // namespace talvick::pipelines::service

namespace talvick::pipelines::engine {

// The readings of the run-history key, off the window thread: once at start, then again while
// the keychain can't be read (it didn't answer in time, is locked, or couldn't keep a new key):
// before a run's step data is stored, and for parked runs that wait for the key, never sooner
// than the least gap after the last reading began (on the pipelines' clock). A key that came
// or a damaged entry ends the readings.
struct HistoryKeyReading {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  bool settled = false;  // the first reading has ended, whatever it gave
  bool reading = false;  // a reading is under way
  bool over = false;     // the key came, or the entry is damaged: no more readings
  bool told = false;     // the keychain's failure went to standard error
  core::Millis began_ms = 0;  // the clock's monotonic reading when the last reading began
  std::thread thread;
  // Reads again when it is time to, on the caller's thread; set by start-up, called by the run
  // store before it seals a run without a key.
  std::function<void()> read_again;

  // Blocks until the first reading has ended.
  void wait_settled() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return settled; });
  }
  // Ends the readings and joins the thread.
  void stop() {
    {
      std::lock_guard guard(mutex);
      stopping = true;
    }
    changed.notify_all();
    if (thread.joinable()) thread.join();
  }
};

struct Pipelines {
  // The node catalog the pipelines run with (the process's, or a test's); never null once
  // started.
  const registry::Registry* registry = nullptr;
  // The scheduler's control sender; empty when the scheduler thread did not start.
  std::shared_ptr<ControlSlot> scheduler;
  // Why the database is not open; none when it is.
  std::optional<std::string> unavailable;
  std::shared_ptr<store::SharedStore> store;
  std::shared_ptr<AppHost> host;
  std::shared_ptr<Approvals> approvals_state;
  std::shared_ptr<TriggerHealthTable> trigger_health;
  std::shared_ptr<PipelineConsole> console;
  std::shared_ptr<LoopGuard> loop_guard;
  std::shared_ptr<store::AppRunStore> run_store;
  std::shared_ptr<RunDriver> runs;
  std::shared_ptr<store::TriggerRefresh> triggers;
  std::shared_ptr<StepWriteMemory> step_writes;
  std::shared_ptr<ConnectionWatch> connection_watch;
  // The run-history key's reading; none when there is no keychain or no database.
  std::shared_ptr<HistoryKeyReading> key_reading;
  // The pipeline drafts that wait for the user, made by the pipelines service on first use.
  LateCell<std::shared_ptr<service::PendingDrafts>> drafts;
  // Option lists of step settings loaded in the last five minutes, shared by every call.
  std::shared_ptr<registry::OptionListCache> option_lists =
      std::make_shared<registry::OptionListCache>();
  // The option loaders of the service families, by source; a family with lists adds its row.
  std::vector<registry::OptionSource> option_sources;

  Pipelines() = default;
  Pipelines(const Pipelines&) = delete;
  Pipelines& operator=(const Pipelines&) = delete;
  // Joins the engine's threads: the scheduler (its sender is dropped), the run threads (which
  // must be able to end: waiting approvals are not answered here) and the console watchdog once
  // nothing else holds the console. The application never calls it; tests do.
  ~Pipelines();

  std::thread scheduler_thread;
  std::thread console_thread;
};

// Waits until start-up's first reading of the run-history key has ended (and the parked runs
// it opens are resumed); at once when there is no reading.
inline void wait_for_history_key(Pipelines& p) {
  if (p.key_reading) p.key_reading->wait_settled();
}

// The catalog the pipelines run with: the one they started with, else the process's.
[[nodiscard]] inline const registry::Registry& pipelines_catalog(const Pipelines& p) {
  return p.registry ? *p.registry : registry::node_registry();
}

}  // namespace talvick::pipelines::engine
