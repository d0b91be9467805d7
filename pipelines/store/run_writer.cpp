#include "pipelines/store/run_writer.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "core/diag.h"
#include "core/files.h"
#include "core/thread.h"
#include "platform/scheduling.h"
#include "pipelines/store/run_store.h"
#include "pipelines/store/store.h"

namespace talvick::pipelines::store {

namespace fs = std::filesystem;
using core::Database;
using core::Status;

namespace {

// The writer waits this long for the database's write lock: the store's own connection can hold
// it for a while (a start-up repair, a big import), and giving up would lose the group.
constexpr int kWriterBusyTimeoutMs = 60'000;

void merge_into(RunChange& into, RunChange&& later) {
  // As in the database: a later record of a run changes only its end and status.
  into.run.finished_ms = later.run.finished_ms;
  into.run.status = std::move(later.run.status);
  if (later.prune_at_ms) into.prune_at_ms = later.prune_at_ms;
  for (auto& step : later.steps) {
    auto same = std::find_if(into.steps.begin(), into.steps.end(),
                             [&](const StepRow& s) { return s.seq == step.seq; });
    if (same != into.steps.end()) {
      *same = std::move(step);
    } else {
      into.steps.push_back(std::move(step));
    }
  }
}

// Successive records of one run become one, at the place of the first (so that its run row is
// written before any parked state that refers to it); an unpark stays at its own place. A
// pipeline's forgetting ends the merging: what was recorded after it must not go with it.
std::vector<HistoryWrite> merge_group(std::vector<HistoryWrite> group) {
  std::vector<HistoryWrite> out;
  out.reserve(group.size());
  std::unordered_map<std::string, std::size_t> first;
  for (auto& write : group) {
    if (auto* change = std::get_if<RunChange>(&write)) {
      const bool unpark = std::exchange(change->unpark, false);
      std::string run_id = change->run.id;
      if (auto it = first.find(run_id); it != first.end()) {
        merge_into(std::get<RunChange>(out[it->second]), std::move(*change));
      } else {
        first.emplace(run_id, out.size());
        out.push_back(std::move(write));
      }
      if (unpark) out.push_back(UnparkWrite{std::move(run_id)});
      continue;
    }
    if (std::holds_alternative<ForgetPipelineWrite>(write)) first.clear();
    out.push_back(std::move(write));
  }
  return out;
}

core::Result<bool> pipeline_exists(Database& db, std::string_view workflow_id) {
  auto st = TRY(db.cached("SELECT 1 FROM workflows WHERE id = ?1"));
  TRY(st->bind_all(workflow_id));
  return st->step();
}

Status write_run_change(Database& db, const RunChange& change) {
  {
    auto st =
        TRY(db.cached("INSERT INTO runs VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
                      "ON CONFLICT (id) DO UPDATE SET finished_ms = ?5, status = ?6"));
    const RunRow& r = change.run;
    TRY(st->bind_all(r.id, r.workflow_id, r.trigger_node_id, r.started_ms, r.finished_ms,
                     r.status));
    TRY(st->run());
  }
  if (change.steps.empty()) return {};
  auto st =
      TRY(db.cached("INSERT OR REPLACE INTO steps VALUES"
                    "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)"));
  for (const StepRow& s : change.steps) {
    TRY(st->bind_all(change.run.id, s.seq, s.node_id, s.type_id, s.name, s.status, s.started_ms,
                     s.finished_ms, s.attempts, s.input, s.output, s.error, s.port));
    TRY(st->run());
    st->reset();
  }
  return {};
}

// The history of one write for its failure line.
std::string failure_line(const HistoryWrite& write, const core::Error& error) {
  return std::visit(
      [&](const auto& w) -> std::string {
        using W = std::decay_t<decltype(w)>;
        if constexpr (std::is_same_v<W, RunChange>) {
          return fmt::format("can't save run {}: {}", w.run.id, error.message);
        } else if constexpr (std::is_same_v<W, ParkWrite>) {
          return fmt::format("can't keep run {} for after a restart: {}", w.run_id,
                             error.message);
        } else if constexpr (std::is_same_v<W, ApprovalWrite>) {
          return "can't keep an approval for after a restart: " + error.message;
        } else if constexpr (std::is_same_v<W, UnparkWrite>) {
          return fmt::format("can't remove the paused state of run {}: {}", w.run_id,
                             error.message);
        } else {
          return fmt::format("can't delete the runs of pipeline {}: {}", w.workflow_id,
                             error.message);
        }
      },
      write);
}

Status apply_write(Database& db, const HistoryWrite& write, ForgottenPipelines& forgotten,
                   PruneTimes& to_prune) {
  if (const auto* change = std::get_if<RunChange>(&write)) {
    if (forgotten.contains(change->run.workflow_id) &&
        !TRY(pipeline_exists(db, change->run.workflow_id)))
      return {};
    TRY(write_run_change(db, *change));
    if (change->prune_at_ms) {
      auto& at = to_prune[change->run.workflow_id];
      at = std::max(at, *change->prune_at_ms);
    }
    return {};
  }
  if (const auto* park = std::get_if<ParkWrite>(&write)) {
    // A run whose rows went with its pipeline is not parked again.
    TRY(db.execute(
        "INSERT INTO parked_runs (run_id, state, approval, updated_ms)\n"
        "SELECT ?1, ?2, NULL, ?3 WHERE EXISTS (SELECT 1 FROM runs WHERE id = ?1)\n"
        // A card saved before this parking stays: the approvals may keep it before the executor
        // parks the run, and losing it would leave the run waiting on an approval nobody sees.
        "ON CONFLICT (run_id) DO UPDATE SET state = ?2, updated_ms = ?3",
        park->run_id, park->state, park->updated_ms));
    return {};
  }
  if (const auto* unpark = std::get_if<UnparkWrite>(&write)) {
    TRY(execute_with_text(db, "DELETE FROM parked_runs WHERE run_id = ?1", unpark->run_id));
    return {};
  }
  if (const auto* card = std::get_if<ApprovalWrite>(&write)) {
    if (card->approval) {
      TRY(db.execute("UPDATE parked_runs SET approval = ?2, updated_ms = ?3 WHERE run_id = ?1",
                     card->run_id, *card->approval, card->updated_ms));
    } else {
      TRY(execute_with_text(db, "UPDATE parked_runs SET approval = NULL WHERE run_id = ?1",
                            card->run_id));
    }
    return {};
  }
  const auto& forget = std::get<ForgetPipelineWrite>(write);
  TRY(execute_with_text(db, "DELETE FROM runs WHERE workflow_id = ?1", forget.workflow_id));
  forgotten.insert(forget.workflow_id);
  return {};
}

void add_prunes(PruneTimes& into, const PruneTimes& more) {
  for (const auto& [workflow_id, at] : more) {
    auto& when = into[workflow_id];
    when = std::max(when, at);
  }
}

Status prune_all(Database& db, const PruneTimes& due) {
  for (const auto& [workflow_id, at] : due) TRY(prune_runs(db, workflow_id, at));
  return {};
}

// Writes the group in one transaction, with the pruning `due`; the pruning the group asks for
// goes to `later`, or is done in the transaction too.
Status apply_all(Database& db, const std::vector<HistoryWrite>& group,
                 ForgottenPipelines& forgotten, PruneTimes* later, const PruneTimes& due) {
  auto tx = TRY(db.begin(core::TransactionKind::Immediate));
  PruneTimes asked;
  for (const auto& write : group) TRY(apply_write(db, write, forgotten, asked));
  TRY(prune_all(db, due));
  if (!later) TRY(prune_all(db, asked));
  TRY(tx.commit());
  if (later) add_prunes(*later, asked);
  return {};
}

}  // namespace

void prune_history(Database& db, const PruneTimes& due) {
  if (due.empty()) return;
  auto pruned = [&]() -> Status {
    auto tx = TRY(db.begin(core::TransactionKind::Immediate));
    TRY(prune_all(db, due));
    TRY(tx.commit());
    return {};
  }();
  if (!pruned) core::diag("pipelines: ", "can't prune the run history: " + pruned.error().message);
}

void write_history_group(Database& db, std::vector<HistoryWrite> group,
                         ForgottenPipelines& forgotten, PruneTimes* later, const PruneTimes& due) {
  group = merge_group(std::move(group));
  ForgottenPipelines before = forgotten;
  if (apply_all(db, group, forgotten, later, due)) return;
  forgotten = std::move(before);
  for (const auto& write : group) {
    std::vector<HistoryWrite> one{write};
    ForgottenPipelines kept = forgotten;
    auto done = apply_all(db, one, forgotten, later, {});
    if (!done) {
      forgotten = std::move(kept);
      core::diag("pipelines: ", failure_line(write, done.error()));
    }
  }
  prune_history(db, due);
}

core::Result<std::shared_ptr<RunWriter>> RunWriter::open(const fs::path& file) {
  auto db = TRY(Database::open(file, core::OpenMode::ReadWrite, core::UriNames::Refused));
  TRY(db.set_busy_timeout(kWriterBusyTimeoutMs));
  TRY(db.set_pragma("foreign_keys", "ON"));
  TRY(db.set_pragma("secure_delete", "ON"));
  // The commits of the run history need not reach the disk one by one: barriers make them
  // durable where it matters (make_durable).
  TRY(db.set_pragma("synchronous", "NORMAL"));
  auto checkpointer =
      TRY(Database::open(file, core::OpenMode::ReadWrite, core::UriNames::Refused));
  TRY(checkpointer.set_busy_timeout(kWriterBusyTimeoutMs));
  std::shared_ptr<RunWriter> writer(new RunWriter(file, std::move(db), std::move(checkpointer)));
  // The writer's commits no longer checkpoint on their own (a checkpoint syncs the disk); the
  // hook passes that work to the checkpoint thread.
  sqlite3_wal_hook(writer->db_.handle(), &RunWriter::on_wal_commit, writer.get());
  try {
    writer->checkpoint_thread_ =
        core::spawn_thread("pipelines-checkpoint", [w = writer.get()] { w->checkpoint_loop(); });
    writer->thread_ = core::spawn_thread("pipelines-history", [w = writer.get()] { w->loop(); });
  } catch (const std::exception& e) {
    return core::fail(core::ErrorKind::Other, e.what());
  }
  return writer;
}

RunWriter::RunWriter(fs::path file, Database db, Database checkpointer)
    : file_(std::move(file)), db_(std::move(db)), checkpointer_(std::move(checkpointer)) {
  wal_file_ = file_;
  wal_file_ += "-wal";
}

RunWriter::~RunWriter() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard guard(checkpoint_mutex_);
    checkpoint_stopping_ = true;
  }
  checkpoint_wanted_.notify_all();
  if (checkpoint_thread_.joinable()) checkpoint_thread_.join();
}

int RunWriter::on_wal_commit(void* self, sqlite3*, const char*, int pages) {
  auto* writer = static_cast<RunWriter*>(self);
  if (pages >= kCheckpointPages) {
    {
      std::lock_guard guard(writer->checkpoint_mutex_);
      writer->checkpoint_due_ = true;
    }
    writer->checkpoint_wanted_.notify_one();
  }
  return SQLITE_OK;
}

void RunWriter::checkpoint_loop() {
  for (;;) {
    {
      std::unique_lock lock(checkpoint_mutex_);
      checkpoint_wanted_.wait(lock, [&] { return checkpoint_due_ || checkpoint_stopping_; });
      if (checkpoint_stopping_) return;
      checkpoint_due_ = false;
    }
    // PASSIVE: it copies what no reader still needs and never holds up the writer.
    if (sqlite3_wal_checkpoint_v2(checkpointer_.handle(), "main", SQLITE_CHECKPOINT_PASSIVE,
                                  nullptr, nullptr) != SQLITE_OK) {
      core::diag("pipelines: ", "can't checkpoint the run history: " +
                                    checkpointer_.error_message());
    }
  }
}

std::uint64_t RunWriter::submit(HistoryWrite write) {
  const auto* change = std::get_if<RunChange>(&write);
  const bool ends_run = change && change->prune_at_ms.has_value();
  std::uint64_t number;
  bool wake;
  {
    std::lock_guard guard(mutex_);
    queue_.push_back(std::move(write));
    number = ++submitted_;
    if (ends_run) urgent_ = true;
    // While the writer collects a group, only what ends the group wakes it.
    wake = !collecting_ || ends_run || queue_.size() >= kGroupMostWrites;
  }
  if (wake) queued_.notify_one();
  return number;
}

void RunWriter::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = submitted_;
  if (settled_ >= target) return;
  ++waiters_;
  queued_.notify_one();
  committed_cv_.wait(lock, [&] { return settled_ >= target; });
  --waiters_;
}

void RunWriter::flush_records() {
  std::uint64_t target;
  {
    std::lock_guard guard(mutex_);
    target = submitted_;
  }
  wait_committed(target);
}

void RunWriter::wait_committed(std::uint64_t number) {
  std::unique_lock lock(mutex_);
  if (committed_ >= number) return;
  ++waiters_;
  queued_.notify_one();
  committed_cv_.wait(lock, [&] { return committed_ >= number; });
  --waiters_;
}

void RunWriter::make_durable(std::uint64_t number) {
  wait_committed(number);
  std::lock_guard sync(sync_mutex_);
  if (durable_ >= number) return;
  std::uint64_t committed;
  {
    std::lock_guard guard(mutex_);
    committed = committed_;
  }
  // Whatever the writer's commits put in the log so far reaches the disk; a log emptied by a
  // checkpoint left its pages in the database file, which the checkpoint synced.
  auto synced = core::sync_file_data(wal_file_);
  if (!synced && synced.error().kind == core::ErrorKind::NotFound)
    synced = core::sync_file_data(file_);
  if (!synced) {
    core::diag("pipelines: ", "can't make the run history durable: " + synced.error().message);
  }
  durable_ = committed;
}

void RunWriter::loop() {
  // Whoever waits for a commit waits for this thread to wake.
  platform::prefer_prompt_wakeups();
  bool after_commit = false;
  for (;;) {
    std::vector<HistoryWrite> group;
    std::uint64_t last = 0;
    {
      std::unique_lock lock(mutex_);
      const auto group_ends = [&] {
        return urgent_ || waiters_ > 0 || stopping_ || queue_.size() >= kGroupMostWrites;
      };
      bool collected = false;
      if (after_commit && queue_.empty() && !stopping_) {
        // Runs often record again soon after a commit (the next run of a busy pipeline): the
        // writer goes on collecting for one more window, so that their first writes need not
        // wake it. A write that comes in the window waits no longer than it would otherwise.
        collecting_ = true;
        queued_.wait_for(lock, kGroupLinger, group_ends);
        collecting_ = false;
        collected = !queue_.empty();
      }
      if (!collected) {
        queued_.wait(lock, [&] { return !queue_.empty() || stopping_; });
        if (queue_.empty()) return;
        // The group collects what the runs record meanwhile, so that a short run's records go
        // in one commit.
        collecting_ = true;
        queued_.wait_for(lock, kGroupLinger, group_ends);
        collecting_ = false;
      }
      urgent_ = false;
      const std::size_t n = std::min(queue_.size(), kGroupMostWrites);
      group.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        group.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      last = committed_ + n;
    }
    // The pruning asked for by earlier groups goes in this one; what this group asks for is
    // done once it is committed, so that whoever waits for the group doesn't wait for it too.
    PruneTimes due = std::exchange(prune_due_, {});
    write_history_group(db_, std::move(group), forgotten_, &prune_due_, due);
    bool prune_now;
    {
      std::lock_guard guard(mutex_);
      const std::uint64_t first = committed_ + 1;
      committed_ = last;
      settled_ = prune_due_.empty() ? last : first - 1;
      // With more writes queued, their group takes the pruning.
      prune_now = !prune_due_.empty() && (queue_.empty() || stopping_);
    }
    committed_cv_.notify_all();
    if (prune_now) {
      prune_history(db_, std::exchange(prune_due_, {}));
      {
        std::lock_guard guard(mutex_);
        settled_ = last;
      }
      committed_cv_.notify_all();
    }
    after_commit = true;
  }
}

}  // namespace talvick::pipelines::store
