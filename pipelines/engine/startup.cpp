#include "pipelines/engine/startup.h"

#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/diag.h"
#include "core/thread.h"
#include "pipelines/engine/badge.h"
#include "pipelines/engine/links.h"
#include "pipelines/engine/run_data.h"
#include "pipelines/engine/run_events.h"
#include "pipelines/engine/sounds.h"
#include "pipelines/registry/registry.h"
#include "shell/app.h"

namespace talvick::pipelines::engine {

using store::Parked;
using store::ParkedRun;
using store::RunStatus;
using store::StepStatus;

Pipelines::~Pipelines() {
  if (key_reading) key_reading->stop();
  if (scheduler) scheduler->clear();
  // The trigger refresh holds the scheduler link, which holds the same slot: clearing the slot
  // dropped the last sender, so the scheduler's loop ends.
  if (scheduler_thread.joinable()) scheduler_thread.join();
  if (runs) runs->wait_idle();
  if (console_thread.joinable()) {
    // The watchdog ends at its next pass once the console is gone; without owners left here,
    // only threads that outlive the state could keep it, so it is left to end on its own.
    console_thread.detach();
  }
}

namespace {

std::uint64_t now_of(core::Clock& clock) {
  return static_cast<std::uint64_t>(std::max<core::Millis>(clock.now_ms(), 0));
}

// A parked run on a local-AI step that has waited longer than the local-AI wait allows.
bool local_ai_wait_over(const registry::Registry& registry, const ParkedRun& row,
                        std::uint64_t now_ms) {
  const Parked& parked = row.parked;
  if (row.approval || parked.run.status != RunStatus::Waiting || parked.ready.empty())
    return false;
  const store::Node* node = find_node(parked.workflow, parked.ready.front());
  if (!node) return false;
  const registry::NodeType* type = registry::find_type(registry, node->type_id);
  if (!type || !uses_local_ai(*type)) return false;
  std::uint64_t since = parked.run.started_at;
  if (parked.queued_since && *parked.queued_since > since) since = *parked.queued_since;
  return now_ms > since && now_ms - since > kLocalAiParkLimitMs;
}

struct Resumable {
  ParkedRun row;
};

// Reads the parked runs under the store lock and settles orphans and expired local-AI waits;
// gives the runs to resume, oldest first.
std::vector<ParkedRun> recover_parked_runs(store::SharedStore& shared,
                                           const registry::Registry& registry,
                                           std::uint64_t now_ms) {
  std::vector<ParkedRun> resume;
  auto locked = store::try_lock_open_store(shared);
  if (!locked) return resume;
  auto& st = **locked;
  core::Database& db = *st.db;
  auto rows = store::load_readable_parked_runs(db, st.history_key());
  if (!rows) {
    core::diag("pipelines: ", fmt::format("can't read paused runs: {}", rows.error().message));
    return resume;
  }
  for (auto& row : *rows) {
    auto workflow = store::load_workflow(db, row.parked.run.workflow_id);
    const bool orphan = !workflow || !*workflow;
    const bool expired = !orphan && local_ai_wait_over(registry, row, now_ms);
    if (orphan || expired) {
      (void)store::execute_with_text(db, "DELETE FROM parked_runs WHERE run_id = ?1",
                                     row.parked.run.id);
      store::RunRecord run = row.parked.run;
      if (orphan) {
        store::close_run(run, RunStatus::Interrupted, StepStatus::Interrupted, now_ms);
      } else {
        store::close_run(run, RunStatus::Expired, StepStatus::Expired, now_ms,
                         std::string(kLocalAiWaitExpired));
      }
      (void)store::save_run(db, st.history_key(), run);
      continue;
    }
    resume.push_back(std::move(row));
  }
  return resume;
}

// What resuming the parked runs and reading the key need, held apart from `Pipelines` so that
// the key's thread keeps no cycle through it.
struct Recovery {
  std::shared_ptr<store::SharedStore> store;
  std::shared_ptr<store::AppRunStore> run_store;
  std::shared_ptr<RunDriver> runs;
  std::shared_ptr<Approvals> approvals;
  std::shared_ptr<store::TriggerRefresh> triggers;
  std::shared_ptr<platform::SecretStore> keychain;
  const registry::Registry* registry = nullptr;
  core::Clock* clock = nullptr;
  std::chrono::milliseconds retry{0};
};

// The parked runs, resumed outside the store lock.
void resume_parked_runs(const Recovery& r) {
  for (auto& row : recover_parked_runs(*r.store, *r.registry, now_of(*r.clock))) {
    Resume resume = Resume::Parked;
    if (row.approval) {
      restore_approval(*r.approvals, *row.approval);
      resume = Resume::ApprovalWaiting;
    }
    if (auto started = r.runs->resume_parked_run(std::move(row.parked), resume); !started)
      core::diag("pipelines: ", fmt::format("can't resume a run: {}", started.error().message));
  }
}

std::size_t parked_run_count(store::SharedStore& shared) {
  auto locked = store::try_lock_open_store(shared);
  if (!locked) return 0;
  auto rows = store::load_parked_runs(*(*locked)->db);
  return rows ? rows->size() : 0;
}

// Takes the key (or its lasting absence) into the store and the run store, settles the parked
// states it can't open and resumes the others.
void use_history_key(const Recovery& r, std::optional<store::HistoryKey> key) {
  if (auto locked = store::try_lock_open_store(*r.store)) {
    auto& st = **locked;
    st.key = key;
    if (key) store::reseal_older_steps(*st.db, *key);
    auto settled = store::settle_unreadable_parked_runs(*st.db, st.history_key(), now_of(*r.clock));
    if (!settled)
      core::diag("pipelines: ", "can't close interrupted runs: " + settled.error().message);
  }
  if (key) r.run_store->set_history_key(*key);
  resume_parked_runs(r);
}

// One reading of the key. Gives true when the readings are over: the key came (it is taken in
// and the parked runs it opens resume) or the entry is damaged (a lasting absence; the entry is
// never replaced). A keychain that can't be read, or can't keep a new key, leaves everything as
// it is for a later reading; only its first failure goes to standard error.
bool read_history_key_once(const Recovery& r, HistoryKeyReading& reading) {
  auto key = store::load_or_create_history_key(*r.keychain);
  if (key || key.error().kind == core::ErrorKind::InvalidInput) {
    if (!key) {
      core::diag("pipelines: ", "run history key unavailable (" + key.error().message +
                                    "); step data won't be saved");
    }
    use_history_key(r, key ? std::optional<store::HistoryKey>(std::move(*key)) : std::nullopt);
    return true;
  }
  {
    std::lock_guard guard(reading.mutex);
    if (reading.told) return false;
    reading.told = true;
  }
  const std::size_t parked = parked_run_count(*r.store);
  std::string line =
      "run history key unavailable (" + key.error().message + "); step data won't be saved";
  if (parked > 0) {
    line += fmt::format("; {} paused {} kept until the keyring can be read", parked,
                        parked == 1 ? "run is" : "runs are");
  }
  core::diag("pipelines: ", line);
  return false;
}

// Begins a reading unless the readings are over or the last one began less than the gap ago;
// waits first for a reading under way to end, so that its key serves this caller too.
bool begin_reading(const Recovery& r, HistoryKeyReading& reading) {
  std::unique_lock lock(reading.mutex);
  reading.changed.wait(lock, [&] { return !reading.reading || reading.stopping; });
  if (reading.over || reading.stopping) return false;
  const core::Millis now = r.clock->monotonic_ms();
  if (now - reading.began_ms < r.retry.count()) return false;
  reading.reading = true;
  reading.began_ms = now;
  return true;
}

void end_reading(HistoryKeyReading& reading, bool over) {
  {
    std::lock_guard guard(reading.mutex);
    reading.reading = false;
    reading.over = over;
  }
  reading.changed.notify_all();
}

// A reading before a run's step data is stored without a key, when it is time for one.
void read_history_key_again(const Recovery& r, HistoryKeyReading& reading) {
  if (!begin_reading(r, reading)) return;
  end_reading(reading, read_history_key_once(r, reading));
}

// The key's thread: the first reading (begun by start-up), then the triggers start whatever it
// gave. While the keychain can't be read and parked runs wait for the key, it reads again every
// gap, as no run may come to ask.
void read_history_key(Recovery r, std::shared_ptr<HistoryKeyReading> reading) {
  end_reading(*reading, read_history_key_once(r, *reading));
  r.triggers->refresh();
  {
    std::lock_guard guard(reading->mutex);
    reading->settled = true;
  }
  reading->changed.notify_all();
  for (;;) {
    {
      std::unique_lock lock(reading->mutex);
      if (reading->over || reading->stopping) return;
    }
    if (parked_run_count(*r.store) == 0) return;
    {
      std::unique_lock lock(reading->mutex);
      if (reading->changed.wait_for(lock, r.retry,
                                    [&] { return reading->over || reading->stopping; }))
        return;
    }
    read_history_key_again(r, *reading);
  }
}

}  // namespace

void add_account_links_to_stored(core::Database& db, const registry::Registry& catalog) {
  auto workflows = store::load_workflows(db);
  if (!workflows) return;
  for (auto& workflow : *workflows) {
    apply_links(catalog, workflow);
    if (!link_sends_as_steps(catalog, workflow)) continue;
    if (auto saved = store::save_workflow(db, workflow); !saved) {
      core::diag("pipelines: ", fmt::format("can't add account links to {}: {}", workflow.id,
                                            saved.error().message));
    }
  }
}

std::shared_ptr<Pipelines> start_pipelines(StartupParts parts) {
  auto out = std::make_shared<Pipelines>();
  core::Clock& clock = *parts.clock;
  const registry::Registry& catalog =
      parts.registry ? *parts.registry : registry::node_registry();
  out->registry = &catalog;

  // 1-6: the database, the key and the repairs, before the store is shared.
  auto opened = store::open_pipelines_store(parts.data_dir);
  store::PipelinesStore pipelines_store;
  if (!opened) {
    core::diag("pipelines disabled: ", opened.error().message);
    out->unavailable = opened.error().message;
    pipelines_store = store::PipelinesStore::unavailable(opened.error().message);
  } else {
    // The key is read later, off this thread: the keychain can take long or be locked. Until
    // then every parked state stays as it is.
    store::close_runs_left_running(
        opened->db, nullptr, now_of(clock),
        parts.keychain ? store::ParkedKey::Unavailable : store::ParkedKey::Known);
    // Files from before schema 10 (and new ones) keep steps that send as another step without
    // their "via" wire; opening sets the version to 15, so this runs once per file.
    if (opened->version_found < 10) add_account_links_to_stored(opened->db, catalog);
    pipelines_store = store::PipelinesStore::open(std::move(*opened), std::nullopt);
  }
  out->store = store::make_shared_store(std::move(pipelines_store));

  // 7: the console cell, the approvals, the host.
  PipelineConsole::Sink sink;
  if (parts.app) sink = [app = parts.app](const ConsoleLine& line) { emit_console_line(*app, line); };
  out->console = std::make_shared<PipelineConsole>(std::move(sink));
  // The badge updater exists before the list it watches; the window state and the console are
  // attached to it once both are there.
  std::shared_ptr<TaskbarBadge> badge;
  WaitingChangedHook waiting_changed;
  if (parts.app) {
    badge = std::make_shared<TaskbarBadge>(*parts.app, parts.badge, clock);
    waiting_changed = taskbar_badge_hook(badge);
  }
  out->approvals_state =
      std::make_shared<Approvals>(std::move(waiting_changed), ApprovalsSettings{&clock, 1000});
  if (badge) {
    if (parts.approvals_window) badge->attach(parts.approvals_window);
    badge->attach(out->console);
  }
  if (parts.approvals_window) {
    parts.approvals_window->attach(out->approvals_state);
    if (parts.app) {
      // Weak: the window state holds the list, whose hook this is.
      std::weak_ptr<ApprovalsWindowState> weak_aw = parts.approvals_window;
      out->approvals_state->set_decided_changed_hook([app = parts.app, weak_aw] {
        if (auto aw = weak_aw.lock()) emit_approvals_view(*app, *aw);
      });
    }
  }
  if (parts.sounds_folder) (void)sound_service().set_sound_folder(*parts.sounds_folder);
  out->step_writes = std::make_shared<StepWriteMemory>();
  out->connection_watch = std::make_shared<ConnectionWatch>();
  AppHostParts host_parts;
  host_parts.identity = parts.identity;
  host_parts.store = out->store;
  host_parts.app = parts.app;
  host_parts.step_writes = out->step_writes;
  host_parts.connection_watch = out->connection_watch;
  host_parts.bridges = parts.bridges;
  host_parts.approvals = out->approvals_state;
  host_parts.notifications = parts.notifications;
  host_parts.clock = &clock;
  host_parts.email_lists = parts.email_lists;
  out->host = std::make_shared<AppHost>(std::move(host_parts));

  // 10: the console's watchdog.
  if (parts.watchdog == ConsoleWatchdog::Start) {
    try {
      out->console_thread = start_console_thread(out->console, clock);
    } catch (const std::exception&) {
      // No watchdog; the console works without it.
    }
  }

  // 11: the run store, the trigger health, the loop guard, the run queue and the scheduler.
  auto secrets = std::make_shared<RunSecrets>();
  RunRedaction redact = [secrets](std::string_view run_id, std::string_view text) {
    return secrets->redact(run_id, text);
  };
  store::RunObserver observer;
  if (parts.app) observer = make_run_observer(*parts.app, out->console, redact);
  out->run_store = std::make_shared<store::AppRunStore>(out->store, std::move(observer), clock);
  TriggerHealthNotifier health_notifier;
  if (parts.app) {
    health_notifier = [app = parts.app](const std::vector<TriggerHealth>& list) {
      app->emit("pipelines_trigger_health", core::Json(trigger_health_list_json(list)),
                shell::EventTarget::all());
    };
  }
  out->trigger_health = std::make_shared<TriggerHealthTable>(std::move(health_notifier));
  out->triggers = std::make_shared<store::TriggerRefresh>(out->store);
  out->loop_guard = std::make_shared<LoopGuard>(make_switch_off_looping_pipeline(
      out->store, out->triggers, parts.app, std::weak_ptr<PipelineHost>(out->host), clock));

  RunDriverParts driver;
  driver.registry = &catalog;
  driver.host = out->host;
  driver.run_store = out->run_store;
  driver.loop_guard = out->loop_guard;
  driver.console = out->console;
  driver.secrets = secrets;
  driver.clock = &clock;
  driver.launch = parts.launch;
  out->runs = std::make_shared<RunDriver>(std::move(driver));

  auto context = std::make_shared<SchedulerContext>();
  context->host = out->host;
  context->run_store = out->run_store;
  context->health = out->trigger_health;
  context->console = out->console;
  context->loop_guard = out->loop_guard;
  context->start_run = out->runs->starter();
  context->registry = &catalog;
  context->clock = &clock;
  context->watchers = family_watchers();
  auto [sender, receiver] = make_control_channel(clock);
  out->scheduler = std::make_shared<ControlSlot>();
  try {
    out->scheduler_thread = start_scheduler_thread(std::move(receiver), context);
    out->scheduler->set(std::move(sender));
  } catch (const std::exception& e) {
    core::diag("pipelines scheduler not started: ", e.what());
  }
  out->triggers->set_scheduler(std::make_shared<SchedulerLink>(out->scheduler));

  // 16: cards are kept with their parked run until they are answered, so that a card that was
  // answered (and whose step may have sent) never comes back after a restart.
  std::weak_ptr<store::AppRunStore> weak_store = out->run_store;
  out->approvals_state->set_new_card_hook([weak_store](const store::ApprovalInfo& card) {
    if (auto s = weak_store.lock()) s->save_parked_approval(card);
  });
  out->approvals_state->set_card_answered_hook([weak_store](std::string_view run_id) {
    if (auto s = weak_store.lock()) s->clear_parked_approval(run_id);
  });

  // 17: the key, then the parked runs it opens, resumed outside the store lock; 18: the
  // scheduler learns the triggers only after that first reading.
  Recovery recovery{out->store,    out->run_store,  out->runs, out->approvals_state,
                    out->triggers, parts.keychain, &catalog,  &clock,
                    parts.key_retry};
  if (parts.keychain && !out->unavailable) {
    auto reading = std::make_shared<HistoryKeyReading>();
    // The first reading is under way from here: a run stored meanwhile waits for its key.
    reading->reading = true;
    reading->began_ms = clock.monotonic_ms();
    reading->read_again = [recovery, weak = std::weak_ptr<HistoryKeyReading>(reading)] {
      if (auto r = weak.lock()) read_history_key_again(recovery, *r);
    };
    out->run_store->set_key_wanted_hook([weak = std::weak_ptr<HistoryKeyReading>(reading)] {
      if (auto r = weak.lock(); r && r->read_again) r->read_again();
    });
    try {
      reading->thread = core::spawn_thread("pipelines-key", [recovery, reading] {
        read_history_key(recovery, reading);
      });
      out->key_reading = reading;
    } catch (const std::exception& e) {
      core::diag("pipelines: ", fmt::format("run history key unavailable ({}); step data "
                                            "won't be saved", e.what()));
      end_reading(*reading, true);
      use_history_key(recovery, std::nullopt);
      out->triggers->refresh();
    }
  } else {
    resume_parked_runs(recovery);
    out->triggers->refresh();
  }
  return out;
}

}  // namespace talvick::pipelines::engine
