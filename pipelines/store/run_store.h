// The run store: the history of pipeline runs in `runs` and `steps` (step inputs and outputs
// sealed with the run-history key), pruning of old runs, parked runs with the approval cards
// they wait on (`parked_runs`), and the start-up's maintenance of stored runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "core/sqlite.h"
#include "core/time.h"
#include "pipelines/store/history_crypt.h"
#include "pipelines/store/records.h"
#include "pipelines/store/run_writer.h"
#include "pipelines/store/store.h"

namespace talvick::pipelines::store {

// A stored step value holds at most this much compact JSON; a longer one becomes a preview.
inline constexpr std::size_t kStepValueMaxBytes = 32768;
inline constexpr std::size_t kStepPreviewChars = 4000;
// Pruning: finished runs older than 30 days, or beyond a pipeline's 300 newest, go.
inline constexpr std::uint64_t kRunHistoryMaxAgeMs = 2'592'000'000;
inline constexpr int kRunHistoryMaxRuns = 300;

// The text a step value is stored as: compact JSON, replaced by
// {"bytes":N,"preview":"<first 4000 characters>","truncated":true} when longer than 32768 bytes,
// then sealed (an "enc1:" value, or the keptOut note without a key). Never fails.
[[nodiscard]] std::string seal_step_value(const HistoryKey* key, const Json& value);

// The sealed input and output of each step, in step order.
struct SealedStep {
  std::string input;
  std::string output;
};
[[nodiscard]] std::vector<SealedStep> seal_steps(const HistoryKey* key, const RunRecord& run);

// Writes the run row (a second save changes only its end time and status) and every step row
// (replacing steps of the same index) in one transaction, rolled back on any error. `sealed`
// comes from seal_steps for the same run.
[[nodiscard]] core::Status save_sealed_run(core::Database& db, const RunRecord& run,
                                           const std::vector<SealedStep>& sealed);
// The same, sealing first: for the start-up, which settles stored runs before anything else runs.
[[nodiscard]] core::Status save_run(core::Database& db, const HistoryKey* key,
                                    const RunRecord& run);
// Deletes the pipeline's finished runs that started before now − 30 days or are not among its
// 300 newest (by start time, then id); running and waiting runs stay.
[[nodiscard]] core::Status prune_runs(core::Database& db, std::string_view workflow_id,
                                      std::uint64_t now_ms);

// Ends a run that cannot go on: every step without an end gets `step_status`, `error` (when
// given) and `now_ms` as its end; the run gets `run_status` and `now_ms`.
void close_run(RunRecord& run, RunStatus run_status, StepStatus step_status, std::uint64_t now_ms,
               std::optional<std::string> error = std::nullopt);

// ---------------------------------------------------------------------------------------------
// The engine's handle on run persistence

class RunStore {
 public:
  virtual ~RunStore() = default;
  // Stores the run and its steps, prunes the pipeline's history once the run is over, then
  // passes the run to the run observer. Failures go to standard error only.
  virtual void record_run(const RunRecord& run) = 0;
  // The same, and removes the run's parked state in the same transaction: a step that was
  // parked before it ran has finished.
  virtual void record_run_and_unpark(const RunRecord& run) {
    record_run(run);
    unpark_run(run.id);
  }
  // Keeps the run's whole state (encrypted) for after a restart, replacing an earlier state;
  // returns once it is on the disk.
  virtual void park_run(const Parked& parked) = 0;
  // Removes the run's parked state.
  virtual void unpark_run(std::string_view run_id) = 0;
};

// The engine's observer of recorded runs (console lines, the "pipelines_run" event).
using RunObserver = std::function<void(const RunRecord&)>;

// Whether a write must be on the disk before the caller goes on.
enum class Durable { No, Yes };

// Hands one write to the store's run-history writer (with Durable::Yes, returns once it is on
// the disk); without a writer, writes it on the store's connection under the lock. Skipped
// silently when the database is unavailable.
void submit_history_write(SharedStore& store, HistoryWrite write, Durable durable = Durable::No);

// Deletes every run of the pipeline, also those still queued, and drops the records its active
// runs make later while no pipeline with that id exists; returns once that is committed.
void forget_pipeline_runs(SharedStore& store, std::string_view workflow_id);

// The application's run store over the pipelines database. Every operation skips its work
// silently when the store lock is poisoned or the database is unavailable. Values are sealed
// before they are queued, so a long run never holds a lock while encrypting, and only the steps
// that changed since the run's previous record are sealed and written again.
class AppRunStore final : public RunStore {
 public:
  AppRunStore(std::shared_ptr<SharedStore> store, RunObserver observer,
              core::Clock& clock = core::system_clock());

  void record_run(const RunRecord& run) override;
  void record_run_and_unpark(const RunRecord& run) override;
  // A barrier: returns once the parked state is on the disk.
  void park_run(const Parked& parked) override;
  void unpark_run(std::string_view run_id) override;
  // Keeps the card with the run's parked state (the approvals' keep-for-restart hook).
  void save_parked_approval(const ApprovalInfo& approval);
  // Forgets the card kept with the run's parked state (once it is answered); a barrier, so that
  // an approved step acts only once its card can no longer come back.
  void clear_parked_approval(std::string_view run_id);

  // The run-history key, once the keychain gives it after the store was made.
  void set_history_key(HistoryKey key);
  // Called on the run's thread before a run is sealed while there is no key, so that the
  // keychain can be asked again first (the hook decides whether it is time to).
  void set_key_wanted_hook(std::function<void()> hook);

 private:
  struct CachedRun;
  [[nodiscard]] std::optional<HistoryKey> key() const;
  [[nodiscard]] RunChange change_of(const RunRecord& run);
  void record(const RunRecord& run, bool unpark);

  std::shared_ptr<SharedStore> store_;
  RunObserver observer_;
  core::Clock& clock_;
  mutable std::mutex key_mutex_;
  std::optional<HistoryKey> key_;
  std::function<void()> key_wanted_;
  std::mutex runs_mutex_;
  std::unordered_map<std::string, std::shared_ptr<CachedRun>> runs_;  // runs not over yet
};

// The same operations for callers that hold only the shared store (they read the key under the
// lock, then seal outside it).
void save_parked_approval(SharedStore& store, const ApprovalInfo& approval,
                          core::Clock& clock = core::system_clock());
void clear_parked_approval(SharedStore& store, std::string_view run_id);

// ---------------------------------------------------------------------------------------------
// Reading parked runs back

struct ParkedRow {
  std::string run_id;
  std::string state;                    // encrypted Parked JSON
  std::optional<std::string> approval;  // encrypted ApprovalInfo JSON
};

// Every row, oldest updated_ms first.
[[nodiscard]] core::Result<std::vector<ParkedRow>> load_parked_runs(core::Database& db);
// The Parked record of a stored state, or none (no key, another key, damaged, unreadable).
[[nodiscard]] std::optional<Parked> decode_parked_state(const HistoryKey* key,
                                                        std::string_view state);
// The ParkedRun of every row whose state reads, in order; an approval that does not open or
// read leaves the run without one.
[[nodiscard]] std::vector<ParkedRun> read_parked_rows(const std::vector<ParkedRow>& rows,
                                                      const HistoryKey* key);
// load_parked_runs then read_parked_rows.
[[nodiscard]] core::Result<std::vector<ParkedRun>> load_readable_parked_runs(core::Database& db,
                                                                             const HistoryKey* key);

// The user's Work Queue order: run ids by position.
[[nodiscard]] core::Result<std::vector<std::string>> read_ai_queue_order(core::Database& db);
// Replaces the stored order in one transaction; a run id without a row in runs is left out (its
// position stays unused).
[[nodiscard]] core::Status write_ai_queue_order(core::Database& db,
                                                const std::vector<std::string>& run_ids);

// ---------------------------------------------------------------------------------------------
// Start-up maintenance (on the connection, before the store is shared)

// Seals every step input and output that is not an "enc1:" value yet, in one transaction, then
// truncates the write-ahead log when a row was rewritten. Gives the number of rows rewritten.
[[nodiscard]] core::Result<std::size_t> reseal_plaintext_steps(core::Database& db,
                                                               const HistoryKey& key);
// The same with the start-up's lines: "pipelines: encrypted {n} older run steps" (only when
// n > 0) or "pipelines: can't encrypt older run steps: {error}".
void reseal_older_steps(core::Database& db, const HistoryKey& key);

// What start-up knows of the key the parked states were sealed with.
enum class ParkedKey {
  Known,        // `key` is the key, or there is none for good: a state it can't open is lost
  Unavailable,  // the keychain can't be read yet: every parked state is kept for later
};

// Deletes the parked rows whose state cannot be read (none while the key is unavailable), then
// marks every run and step still running or waiting without a parked row as interrupted, ending
// at `now_ms`. The first failure ends it.
[[nodiscard]] core::Status close_interrupted_runs(core::Database& db, const HistoryKey* key,
                                                  std::uint64_t now_ms,
                                                  ParkedKey parked_key = ParkedKey::Known);
// The same with the start-up's line "pipelines: can't close interrupted runs: {error}".
void close_runs_left_running(core::Database& db, const HistoryKey* key, std::uint64_t now_ms,
                             ParkedKey parked_key = ParkedKey::Known);
// Once the key is known after all: deletes the parked rows it can't open and marks just those
// runs (and their open steps) interrupted. Gives the number of runs so ended.
[[nodiscard]] core::Result<std::size_t> settle_unreadable_parked_runs(core::Database& db,
                                                                      const HistoryKey* key,
                                                                      std::uint64_t now_ms);

}  // namespace talvick::pipelines::store
