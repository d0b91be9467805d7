/*
 * Seals the steps of pipeline runs, writes them to SQLite and, at start-up, settles what an
 * earlier process left open. Live runs go through AppRunStore: change_of compares a record with
 * the run's previous one and seals what differs, then submit_history_write hands the result to the
 * writer thread or, without one, writes it on the store's own connection. The free functions that
 * take a Database work on that connection directly. AppRunStore guards its key and its cache of
 * live runs with two separate mutexes and holds neither while sealing. Parked states and approval
 * cards are stored only when a key can encrypt them, and a parked row is also what keeps a waiting
 * run from being marked interrupted at start-up.
 */
#include "pipelines/store/run_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/diag.h"
#include "core/json.h"
#include "core/text.h"
#include "pipelines/store/document.h"

namespace talvick::pipelines::store {

using core::Database;
using core::Result;
using core::Status;

// ---------------------------------------------------------------------------------------------
// Sealing and saving

std::string seal_step_value(const HistoryKey* key, const Json& value) {
  // The limit applies to the plain JSON, before sealing: 32768 bytes are kept whole, 32769 become
  // a preview. The preview is cut by characters, so with multi-byte text it can take more than
  // 4000 bytes.
  std::string text = core::to_json_text(value);
  if (text.size() > kStepValueMaxBytes) {
    OrderedJson preview = OrderedJson::object();
    preview["bytes"] = text.size();
    preview["preview"] = core::truncate_chars(text, kStepPreviewChars);
    preview["truncated"] = true;
    text = core::to_json_text(preview);
  }
  return seal_history_value(key, text);
}

// The result runs parallel to run.steps: save_sealed_run pairs the two by index, so no step may be
// skipped here.
std::vector<SealedStep> seal_steps(const HistoryKey* key, const RunRecord& run) {
  std::vector<SealedStep> out;
  out.reserve(run.steps.size());
  for (const auto& s : run.steps) {
    out.push_back({seal_step_value(key, s.input), seal_step_value(key, s.output)});
  }
  return out;
}

Status save_sealed_run(Database& db, const RunRecord& run, const std::vector<SealedStep>& sealed) {
  // The loop below reads sealed[i] for each step, so a shorter list would be read past its end.
  // Checking first also means a mismatch fails before a transaction is open.
  if (sealed.size() != run.steps.size()) {
    return core::fail(core::ErrorKind::InvalidInput, "the sealed steps don't match the run");
  }
  auto tx = TRY(db.begin(core::TransactionKind::Deferred));
  {
    // A conflict updates the existing row in place, whereas a REPLACE would delete it and insert a
    // new one. The workflow, trigger and start time of the first save therefore stay, whatever a
    // later record holds.
    auto st =
        TRY(db.cached("INSERT INTO runs VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
                      "ON CONFLICT (id) DO UPDATE SET finished_ms = ?5, status = ?6"));
    std::optional<std::int64_t> finished;
    if (run.finished_at) finished = to_db_time(*run.finished_at);
    TRY(st->bind_all(run.id, run.workflow_id, run.trigger_node_id, to_db_time(run.started_at),
                     finished, run_status_name(run.status)));
    TRY(st->run());
  }
  // The step's index in the run is part of what is written, so steps must keep their positions
  // between saves. Rows beyond the current number of steps are not removed.
  auto st =
      TRY(db.cached("INSERT OR REPLACE INTO steps VALUES"
                    "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)"));
  for (std::size_t i = 0; i < run.steps.size(); ++i) {
    const StepLog& s = run.steps[i];
    std::optional<std::int64_t> finished;
    if (s.finished_at) finished = to_db_time(*s.finished_at);
    TRY(st->bind_all(run.id, static_cast<std::int64_t>(i), s.node_id, s.type_id, s.name,
                     step_status_name(s.status), to_db_time(s.started_at), finished,
                     static_cast<std::int64_t>(s.attempts), sealed[i].input, sealed[i].output,
                     s.error, s.port));
    TRY(st->run());
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the next
    // step's values need this.
    st->reset();
  }
  TRY(tx.commit());
  return {};
}

Status save_run(Database& db, const HistoryKey* key, const RunRecord& run) {
  return save_sealed_run(db, run, seal_steps(key, run));
}

// Works in up to three statements: find the start time of the 300th newest run, thin out the runs
// that share exactly that time, then delete everything older by start time alone. Running and
// waiting runs are spared by both deletes but still count among the 300, so more than 300 rows can
// remain.
Status prune_runs(Database& db, std::string_view workflow_id, std::uint64_t now_ms) {
  // The subtraction is unsigned: with a clock below 30 days it would wrap to a huge cutoff and
  // every finished run would look too old. Zero leaves nothing to delete by age.
  const std::int64_t cutoff =
      to_db_time(now_ms > kRunHistoryMaxAgeMs ? now_ms - kRunHistoryMaxAgeMs : 0);
  // Pruning follows every run's end, so it must not read the whole history of the pipeline:
  // the start of the last run that stays (the kRunHistoryMaxRuns-th newest) comes from the index
  // alone, and what started before it or before the cutoff goes, through the same index.
  std::optional<std::int64_t> border;
  {
    auto st = TRY(db.cached(
        "SELECT started_ms FROM runs WHERE workflow_id = ?1\n"
        "ORDER BY started_ms DESC LIMIT 1 OFFSET ?2"));
    // An offset of 299 skips the 299 newest and lands on the 300th. With fewer runs than that
    // there is no row, border stays empty and only age decides.
    TRY(st->bind_all(workflow_id, kRunHistoryMaxRuns - 1));
    if (TRY(st->step())) border = st->column_int64(0);
  }
  // A border older than the cutoff needs no tie-break, because the last delete removes that moment
  // altogether.
  if (border && *border >= cutoff) {
    // Runs that started at the same moment as the border run: of those the greater ids stay,
    // as many as the newer runs leave room for.
    std::int64_t room = 0, tied = 0;
    {
      auto counted = TRY(db.cached(
          "SELECT COUNT(*) FILTER (WHERE started_ms > ?2), COUNT(*) FILTER (WHERE started_ms = ?2)"
          "\nFROM runs WHERE workflow_id = ?1 AND started_ms >= ?2"));
      TRY(counted->bind_all(workflow_id, *border));
      if (!TRY(counted->step())) return core::fail(core::ErrorKind::Other, "no count of runs");
      // With 298 runs newer than the border and 4 tied on it, room is 300 - 298 = 2: the two
      // greatest ids stay and the other two go. At most 299 runs can be newer than the 300th, so
      // room is at least 1.
      room = kRunHistoryMaxRuns - counted->column_int64(0);
      tied = counted->column_int64(1);
    }
    if (tied > room) {
      // The inner SELECT has no status filter, so a running run with a great id uses up room,
      // while one with a small id survives through the outer status test.
      auto st = TRY(db.cached(
          "DELETE FROM runs WHERE workflow_id = ?1 AND started_ms = ?2\n"
          "AND status NOT IN ('running', 'waiting') AND id NOT IN (\n"
          "SELECT id FROM runs WHERE workflow_id = ?1 AND started_ms = ?2\n"
          "ORDER BY id DESC LIMIT ?3)"));
      TRY(st->bind_all(workflow_id, *border, room));
      TRY(st->run());
    }
  }
  auto st = TRY(db.cached(
      "DELETE FROM runs WHERE workflow_id = ?1 AND started_ms < ?2\n"
      "AND status NOT IN ('running', 'waiting')"));
  // The later of the two limits wins: border 1000 and cutoff 800 delete what started before 1000,
  // border 500 and cutoff 800 what started before 800. The comparison is strict, so a run that
  // started exactly at the limit stays.
  TRY(st->bind_all(workflow_id, border ? std::max(*border, cutoff) : cutoff));
  TRY(st->run());
  return {};
}

// Changes only the record in memory; the caller has to save it. Steps that already have an end
// keep their status and error, and without a given error an open step keeps the one it had.
void close_run(RunRecord& run, RunStatus run_status, StepStatus step_status, std::uint64_t now_ms,
               std::optional<std::string> error) {
  for (auto& s : run.steps) {
    if (s.finished_at) continue;
    s.status = step_status;
    if (error) s.error = *error;
    s.finished_at = now_ms;
  }
  run.status = run_status;
  run.finished_at = now_ms;
}

// ---------------------------------------------------------------------------------------------
// Parked runs and the run-history writer

namespace {

// Copies the key out, so the store's lock is released before the caller seals with it. A lock that
// can't be had reads the same as no key.
std::optional<HistoryKey> key_of(SharedStore& store) {
  auto lock = store.lock();
  if (!lock) return std::nullopt;
  return (*lock)->key;
}

// The clock's value is signed; a negative one would turn into an enormous time in the cast, so it
// counts as 0.
std::int64_t now_db(core::Clock& clock) {
  return to_db_time(static_cast<std::uint64_t>(std::max<core::Millis>(clock.now_ms(), 0)));
}

std::optional<std::int64_t> db_time(const std::optional<std::uint64_t>& ms) {
  if (!ms) return std::nullopt;
  return to_db_time(*ms);
}

RunRow run_row(const RunRecord& run) {
  return RunRow{run.id,
                run.workflow_id,
                run.trigger_node_id,
                to_db_time(run.started_at),
                db_time(run.finished_at),
                std::string(run_status_name(run.status))};
}

// Whether two records of a step store the same row.
bool same_row(const StepLog& a, const StepLog& b) {
  // The short fields come first so that a changed status or time settles the answer before the
  // inputs and outputs, which can be large JSON values, are compared.
  return a.status == b.status && a.started_at == b.started_at && a.finished_at == b.finished_at &&
         a.attempts == b.attempts && a.error == b.error && a.port == b.port &&
         a.node_id == b.node_id && a.type_id == b.type_id && a.name == b.name &&
         a.input == b.input && a.output == b.output;
}

// Without a key, or when encryption fails, the card is dropped rather than stored readable. The
// write is not durable, unlike forget_approval, whose caller must be sure that the card is gone.
void keep_approval(SharedStore& store, const std::optional<HistoryKey>& key,
                   const ApprovalInfo& approval, core::Clock& clock) {
  if (!key) return;
  auto sealed = encrypt_history_value(*key, approval_text(approval));
  if (!sealed) return;
  submit_history_write(store, ApprovalWrite{approval.run_id, std::move(*sealed), now_db(clock)});
}

void forget_approval(SharedStore& store, std::string_view run_id) {
  // The same kind of write as in keep_approval, with no text in place of the sealed card; the time
  // is a plain 0.
  submit_history_write(store, ApprovalWrite{std::string(run_id), std::nullopt, 0}, Durable::Yes);
}

}  // namespace

void submit_history_write(SharedStore& store, HistoryWrite write, Durable durable) {
  if (RunWriter* writer = store.writer()) {
    // The number identifies this write in the writer's queue, so make_durable can wait for just
    // this one. It has to be taken from submit, since the write itself has been moved away.
    const std::uint64_t number = writer->submit(std::move(write));
    if (durable == Durable::Yes) writer->make_durable(number);
    return;
  }
  // No writer thread: the store's own connection writes it at once.
  static ForgottenPipelines forgotten;
  // On this path the write runs on the calling thread while the store's lock is held, so a caller
  // must not already hold that lock.
  auto lock = try_lock_open_store(store);
  if (!lock) return;
  std::vector<HistoryWrite> group;
  group.push_back(std::move(write));
  write_history_group(*(*lock)->db, std::move(group), forgotten);
}

void forget_pipeline_runs(SharedStore& store, std::string_view workflow_id) {
  submit_history_write(store, ForgetPipelineWrite{std::string(workflow_id)});
  // The write above is submitted without Durable::Yes, so this flush is what makes the call wait
  // for it.
  store.flush_history();
}

// What the run store knows of a run's previous record: each step as last stored, with its
// sealed values.
struct AppRunStore::CachedRun {
  // The two vectors grow together: sealed[i] is the stored text of the input and output in
  // steps[i]. One tells whether a value changed, the other supplies its text when it didn't.
  std::vector<StepLog> steps;
  std::vector<SealedStep> sealed;
};

// Members are initialised in the order they are declared, and key_ is read through store_, so
// store_ must stay declared before it. The store must not be null.
AppRunStore::AppRunStore(std::shared_ptr<SharedStore> store, RunObserver observer,
                         core::Clock& clock)
    : store_(std::move(store)),
      observer_(std::move(observer)),
      clock_(clock),
      key_(key_of(*store_)) {}

// Takes effect for values sealed from now on; a step that doesn't change afterwards is not sealed
// again because of it.
void AppRunStore::set_history_key(HistoryKey key) {
  std::lock_guard guard(key_mutex_);
  key_ = std::move(key);
}

void AppRunStore::set_key_wanted_hook(std::function<void()> hook) {
  std::lock_guard guard(key_mutex_);
  key_wanted_ = std::move(hook);
}

// Returns a copy, so sealing goes on without the mutex and a key set meanwhile doesn't change one
// already in use.
std::optional<HistoryKey> AppRunStore::key() const {
  std::lock_guard guard(key_mutex_);
  return key_;
}

// Builds the write for one record: the run row always, and a step row only where the step differs
// from the last record. It updates the cached run outside runs_mutex_, so records of the same run
// must come one after another; different runs don't get in each other's way.
RunChange AppRunStore::change_of(const RunRecord& run) {
  const bool over = run.status != RunStatus::Running && run.status != RunStatus::Waiting;
  std::shared_ptr<CachedRun> cached;
  {
    std::lock_guard guard(runs_mutex_);
    if (over) {
      // The last record takes the cache entry out of the map, so runs_ doesn't grow with finished
      // runs, yet its sealed values still serve this call. A finished run recorded again finds no
      // entry, and all its steps are sealed and written anew.
      if (auto node = runs_.extract(run.id)) cached = std::move(node.mapped());
    } else {
      auto& slot = runs_[run.id];
      if (!slot) slot = std::make_shared<CachedRun>();
      cached = slot;
    }
  }
  if (!cached) cached = std::make_shared<CachedRun>();

  RunChange change;
  change.run = run_row(run);
  if (run.finished_at)
    change.prune_at_ms = static_cast<std::uint64_t>(std::max<core::Millis>(clock_.now_ms(), 0));
  std::optional<HistoryKey> history_key = key();
  if (!history_key) {
    // The hook is copied out and called without key_mutex_, because it may call set_history_key,
    // which locks the same mutex and would deadlock. The key is then read again to see whether the
    // hook brought one.
    std::function<void()> wanted;
    {
      std::lock_guard guard(key_mutex_);
      wanted = key_wanted_;
    }
    if (wanted) {
      wanted();
      history_key = key();
    }
  }
  const HistoryKey* k = history_key ? &*history_key : nullptr;
  // Sealing needs no database and can take a while for a long run; it happens before the queue.
  for (std::size_t i = 0; i < run.steps.size(); ++i) {
    const StepLog& s = run.steps[i];
    // Steps are matched by position, so a run may only append steps or change them in place for
    // the comparison to mean anything.
    const bool known = i < cached->steps.size();
    if (known && same_row(cached->steps[i], s)) continue;
    SealedStep sealed;
    // Input and output are judged separately. When a running step finishes, its input is usually
    // the same and keeps its sealed text, while only the new output is encrypted.
    sealed.input = known && cached->steps[i].input == s.input ? cached->sealed[i].input
                                                              : seal_step_value(k, s.input);
    sealed.output = known && cached->steps[i].output == s.output ? cached->sealed[i].output
                                                                 : seal_step_value(k, s.output);
    change.steps.push_back(StepRow{static_cast<std::int64_t>(i), s.node_id, s.type_id, s.name,
                                   std::string(step_status_name(s.status)),
                                   to_db_time(s.started_at), db_time(s.finished_at),
                                   static_cast<std::int64_t>(s.attempts), sealed.input,
                                   sealed.output, s.error, s.port});
    // Has to come after the row is built, since the sealed strings are copied into the row and
    // then moved into the cache. A run that is over has left the map, so updating its cache would
    // be wasted.
    if (!over) {
      if (known) {
        cached->steps[i] = s;
        cached->sealed[i] = std::move(sealed);
      } else {
        // Appending lands on index i, because the earlier indexes are filled by then: with 2
        // cached steps and 4 in the run, i = 2 makes the size 3 and i = 3 makes it 4.
        cached->steps.push_back(s);
        cached->sealed.push_back(std::move(sealed));
      }
    }
  }
  return change;
}

void AppRunStore::record(const RunRecord& run, bool unpark) {
  RunChange change = change_of(run);
  change.unpark = unpark;
  // Not durable: with a writer thread, the observer below can be told of a run before it is on the
  // disk.
  submit_history_write(*store_, std::move(change));
  if (observer_) observer_(run);
}

void AppRunStore::record_run(const RunRecord& run) { record(run, false); }

void AppRunStore::record_run_and_unpark(const RunRecord& run) { record(run, true); }

void AppRunStore::park_run(const Parked& parked) {
  // Without a key the run is not kept: its state would otherwise be stored readable.
  const std::optional<HistoryKey> history_key = key();
  if (!history_key) return;
  auto sealed = encrypt_history_value(*history_key, parked_text(parked));
  if (!sealed) return;
  submit_history_write(*store_, ParkWrite{parked.run.id, std::move(*sealed), now_db(clock_)},
                       Durable::Yes);
}

void AppRunStore::unpark_run(std::string_view run_id) {
  submit_history_write(*store_, UnparkWrite{std::string(run_id)});
}

void AppRunStore::save_parked_approval(const ApprovalInfo& approval) {
  keep_approval(*store_, key(), approval, clock_);
}

void AppRunStore::clear_parked_approval(std::string_view run_id) {
  forget_approval(*store_, run_id);
}

// key_of gives the store's lock back before the write is submitted, which matters because that
// write takes the same lock when there is no writer thread.
void save_parked_approval(SharedStore& store, const ApprovalInfo& approval, core::Clock& clock) {
  keep_approval(store, key_of(store), approval, clock);
}

void clear_parked_approval(SharedStore& store, std::string_view run_id) {
  forget_approval(store, run_id);
}

// The states and cards come back still encrypted, so this needs no key and a row that can't be
// opened is returned like the others.
Result<std::vector<ParkedRow>> load_parked_runs(Database& db) {
  auto st = TRY(db.prepare("SELECT run_id, state, approval FROM parked_runs ORDER BY updated_ms"));
  std::vector<ParkedRow> rows;
  while (TRY(st.step())) {
    ParkedRow r;
    r.run_id = TRY(st.text(0));
    r.state = TRY(st.text(1));
    r.approval = TRY(st.optional_text(2));
    rows.push_back(std::move(r));
  }
  return rows;
}

std::optional<Parked> decode_parked_state(const HistoryKey* key, std::string_view state) {
  if (!key) return std::nullopt;
  auto plain = decrypt_history_value(*key, state);
  if (!plain) return std::nullopt;
  auto parked = read_parked_text(*plain);
  if (!parked) return std::nullopt;
  return std::move(*parked);
}

std::vector<ParkedRun> read_parked_rows(const std::vector<ParkedRow>& rows, const HistoryKey* key) {
  std::vector<ParkedRun> out;
  for (const auto& row : rows) {
    auto parked = decode_parked_state(key, row.state);
    // An unreadable row is only left out of the result. Deleting it is up to
    // close_interrupted_runs and settle_unreadable_parked_runs, which know whether the key is
    // final.
    if (!parked) continue;
    ParkedRun run{std::move(*parked), std::nullopt};
    if (row.approval && key) {
      if (auto plain = decrypt_history_value(*key, *row.approval)) {
        if (auto card = read_approval_text(*plain)) run.approval = std::move(*card);
      }
    }
    out.push_back(std::move(run));
  }
  return out;
}

Result<std::vector<ParkedRun>> load_readable_parked_runs(Database& db, const HistoryKey* key) {
  auto rows = TRY(load_parked_runs(db));
  return read_parked_rows(rows, key);
}

Result<std::vector<std::string>> read_ai_queue_order(Database& db) {
  auto st = TRY(db.prepare("SELECT run_id FROM ai_queue_order ORDER BY position"));
  std::vector<std::string> ids;
  while (TRY(st.step())) ids.push_back(TRY(st.text(0)));
  return ids;
}

// Taking the id from runs is what leaves out unknown runs: the SELECT finds no row, so nothing is
// inserted. For a, b, c with b unknown, a gets position 0 and c position 2; the gap does no harm,
// as reading only sorts by position.
Status write_ai_queue_order(Database& db, const std::vector<std::string>& run_ids) {
  auto tx = TRY(db.begin());
  TRY(db.exec("DELETE FROM ai_queue_order"));
  auto st = TRY(db.prepare(
      "INSERT OR IGNORE INTO ai_queue_order\n                 SELECT id, ?2 FROM runs WHERE id = ?1"));
  for (std::size_t i = 0; i < run_ids.size(); ++i) {
    TRY(st.bind_all(run_ids[i], static_cast<std::int64_t>(i)));
    TRY(st.run());
    st.reset();
  }
  return tx.commit();
}

// ---------------------------------------------------------------------------------------------
// Start-up maintenance

Result<std::size_t> reseal_plaintext_steps(Database& db, const HistoryKey& key) {
  struct Row {
    std::string run_id;
    std::int64_t seq = 0;
    std::string input, output;
  };
  // The rows are collected first and the SELECT ends with its block, so no read is open on the
  // table while it is updated. All the values to be sealed are in memory at once.
  std::vector<Row> rows;
  {
    auto st = TRY(db.prepare(
        "SELECT run_id, seq, input, output FROM steps\n"
        "                 WHERE substr(input, 1, 5) <> ?1 OR substr(output, 1, 5) <> ?1"));
    TRY(st.bind(1, kSealedPrefix));
    while (TRY(st.step())) {
      Row r;
      r.run_id = TRY(st.text(0));
      r.seq = TRY(st.int64(1));
      r.input = TRY(st.text(2));
      r.output = TRY(st.text(3));
      rows.push_back(std::move(r));
    }
  }
  if (rows.empty()) return 0;
  {
    // The block closes the statement and the transaction before the checkpoint, which can't empty
    // the log while this connection still has a transaction open.
    auto tx = TRY(db.begin());
    auto st =
        TRY(db.prepare("UPDATE steps SET input = ?3, output = ?4 WHERE run_id = ?1 AND seq = ?2"));
    for (const auto& r : rows) {
      TRY(st.bind_all(r.run_id, r.seq, seal_history_value(&key, r.input),
                      seal_history_value(&key, r.output)));
      TRY(st.run());
      st.reset();
    }
    TRY(tx.commit());
  }
  // The write-ahead log still holds the plaintext pages until it is emptied.
  TRY(checkpoint_wal(db));
  return rows.size();
}

// A failure ends in a diagnostic line and is not passed on, so start-up continues with the older
// steps as they were.
void reseal_older_steps(Database& db, const HistoryKey& key) {
  auto n = reseal_plaintext_steps(db, key);
  if (!n) {
    core::diag("pipelines: ", "can't encrypt older run steps: " + n.error().message);
  } else if (*n > 0) {
    core::diag("pipelines: ", fmt::format("encrypted {} older run steps", *n));
  }
}

// The order matters: a run counts as interrupted only when it has no parked row, so unreadable
// rows must go before the two updates look at parked_runs. No transaction is opened here, so a
// failure can leave the earlier statements in effect.
Status close_interrupted_runs(Database& db, const HistoryKey* key, std::uint64_t now_ms,
                              ParkedKey parked_key) {
  if (parked_key == ParkedKey::Known) {
    auto rows = TRY(load_parked_runs(db));
    for (const auto& row : rows) {
      // With ParkedKey::Known and a null key nothing can be decoded, so every parked row is
      // deleted. Pass Unavailable while a key may still turn up.
      if (decode_parked_state(key, row.state)) continue;
      TRY(execute_with_text(db, "DELETE FROM parked_runs WHERE run_id = ?1", row.run_id));
    }
  }
  TRY(
      db.execute("UPDATE steps SET status = 'interrupted', finished_ms = ?1\n"
                 "WHERE status IN ('running', 'waiting')\n"
                 "AND run_id NOT IN (SELECT run_id FROM parked_runs)",
                 to_db_time(now_ms)));
  TRY(
      db.execute("UPDATE runs SET status = 'interrupted', finished_ms = ?1\n"
                 "WHERE status IN ('running', 'waiting')\n"
                 "AND id NOT IN (SELECT run_id FROM parked_runs)",
                 to_db_time(now_ms)));
  return {};
}

void close_runs_left_running(Database& db, const HistoryKey* key, std::uint64_t now_ms,
                             ParkedKey parked_key) {
  if (auto s = close_interrupted_runs(db, key, now_ms, parked_key); !s) {
    core::diag("pipelines: ", "can't close interrupted runs: " + s.error().message);
  }
}

// Goes run by run, unlike close_interrupted_runs, whose updates would also end runs started since
// then that have no parked row. A null key makes every row unreadable and so ends all parked runs;
// call it only when the key is settled.
Result<std::size_t> settle_unreadable_parked_runs(Database& db, const HistoryKey* key,
                                                  std::uint64_t now_ms) {
  auto rows = TRY(load_parked_runs(db));
  std::size_t ended = 0;
  auto tx = TRY(db.begin());
  for (const auto& row : rows) {
    if (decode_parked_state(key, row.state)) continue;
    TRY(execute_with_text(db, "DELETE FROM parked_runs WHERE run_id = ?1", row.run_id));
    // The status test leaves steps that had already finished with their own result and end time.
    TRY(db.execute("UPDATE steps SET status = 'interrupted', finished_ms = ?2\n"
                   "WHERE run_id = ?1 AND status IN ('running', 'waiting')",
                   row.run_id, to_db_time(now_ms)));
    TRY(db.execute("UPDATE runs SET status = 'interrupted', finished_ms = ?2\n"
                   "WHERE id = ?1 AND status IN ('running', 'waiting')",
                   row.run_id, to_db_time(now_ms)));
    // Counts deleted parked rows, including one whose run was no longer running or waiting and so
    // was not changed by the updates.
    ++ended;
  }
  TRY(tx.commit());
  return ended;
}

}  // namespace talvick::pipelines::store
