// The run-history writer: one thread with its own connection to the pipelines database that
// takes every run's records, parked states and kept cards from a queue and commits them in
// groups, in one transaction each with synchronous=NORMAL: a crash of the process loses nothing
// committed; a power cut can lose the last groups, whose runs the next start marks interrupted.
// A group collects writes for at most kGroupLinger after its first, and ends sooner when it holds
// kGroupMostWrites writes, when a run ends in it or when someone waits for a write. Successive
// records of one run in a group are merged into one set of row writes. After a commit the writer
// goes on collecting for one more kGroupLinger, so that a write soon after it wakes no thread.
// A run that ends in a group has its pipeline's history pruned after the group is committed:
// at once when nothing else is queued, else in the next group's transaction, so that whoever
// waits for the run's records doesn't wait for the pruning too.
//
// Durability barriers (`make_durable`) are for the moments the outside world is touched: the
// caller waits until its write is committed and then until the write-ahead log has reached the
// disk, which makes every earlier group durable too. The writer thread itself never waits on a
// disk sync, and neither does `flush`, which readers use to see everything queued before them:
// the log is checkpointed (which syncs) by a thread of its own, "pipelines-checkpoint", with its
// own connection, beside the writer, once the log holds kCheckpointPages pages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/sqlite.h"

namespace talvick::pipelines::store {

// One row of `runs` as stored.
struct RunRow {
  std::string id;
  std::string workflow_id;
  std::string trigger_node_id;
  std::int64_t started_ms = 0;
  std::optional<std::int64_t> finished_ms;
  std::string status;
};

// One row of `steps` as stored (values already sealed).
struct StepRow {
  std::int64_t seq = 0;
  std::string node_id;
  std::string type_id;
  std::string name;
  std::string status;
  std::int64_t started_ms = 0;
  std::optional<std::int64_t> finished_ms;
  std::int64_t attempts = 0;
  std::string input;
  std::string output;
  std::optional<std::string> error;
  std::optional<std::string> port;
};

// What one record of a run changes: the run row and the step rows that differ from the
// previous record of the run.
struct RunChange {
  RunRow run;
  std::vector<StepRow> steps;
  // The run is over: its pipeline's history is pruned in the same group, as of this time.
  std::optional<std::uint64_t> prune_at_ms;
  bool unpark = false;  // the run's parked state goes in the same transaction
};
// The parked state of a run (sealed), replacing an earlier one; a card kept with it stays.
struct ParkWrite {
  std::string run_id;
  std::string state;
  std::int64_t updated_ms = 0;
};
struct UnparkWrite {
  std::string run_id;
};
// The card kept with a parked run (sealed), or none: the card is forgotten.
struct ApprovalWrite {
  std::string run_id;
  std::optional<std::string> approval;
  std::int64_t updated_ms = 0;
};
// Every run of the pipeline goes; later records of its runs are dropped while no pipeline with
// that id exists.
struct ForgetPipelineWrite {
  std::string workflow_id;
};
using HistoryWrite =
    std::variant<RunChange, ParkWrite, UnparkWrite, ApprovalWrite, ForgetPipelineWrite>;

// The pipelines forgotten in this process, whose late records are dropped.
using ForgottenPipelines = std::set<std::string, std::less<>>;

// Pipelines whose history is to be pruned, each as of a time.
using PruneTimes = std::map<std::string, std::uint64_t, std::less<>>;

// Writes the group on `db` in one transaction (successive records of one run merged first),
// then prunes the history of every pipeline one of whose runs ended in it. On a failure the
// transaction is rolled back and the writes are tried one transaction each, so that one bad write
// loses only itself; each failure goes to standard error.
// With `later`, the pruning that the group asks for is added to it instead, and the pruning in
// `due` (asked for by earlier groups) is done in the group's transaction.
void write_history_group(core::Database& db, std::vector<HistoryWrite> group,
                         ForgottenPipelines& forgotten, PruneTimes* later = nullptr,
                         const PruneTimes& due = {});
// Prunes the history of each pipeline in `due` in one transaction; a failure goes to standard
// error (the next pruning of the pipeline takes what stayed).
void prune_history(core::Database& db, const PruneTimes& due);

class RunWriter {
 public:
  static constexpr std::size_t kGroupMostWrites = 512;
  static constexpr std::chrono::microseconds kGroupLinger{2000};
  static constexpr int kCheckpointPages = 1000;

  // Opens the writer's own connection to `file` (which the store has opened, checked and
  // brought up to date already) and starts its thread "pipelines-history".
  [[nodiscard]] static core::Result<std::shared_ptr<RunWriter>> open(
      const std::filesystem::path& file);
  // Commits what is queued, then ends the thread.
  ~RunWriter();
  RunWriter(const RunWriter&) = delete;
  RunWriter& operator=(const RunWriter&) = delete;

  // Queues a write; gives its number in the queue.
  std::uint64_t submit(HistoryWrite write);
  // Waits until every write queued before the call is committed, with the pruning of history
  // that follows from them (never for a disk sync).
  void flush();
  // Waits until every write queued before the call is committed; the pruning that follows from
  // them may come after.
  void flush_records();
  // Waits until write `number` is committed.
  void wait_committed(std::uint64_t number);
  // Waits until write `number` is committed and on the disk.
  void make_durable(std::uint64_t number);

  [[nodiscard]] const std::filesystem::path& file() const { return file_; }

 private:
  RunWriter(std::filesystem::path file, core::Database db, core::Database checkpointer);
  void loop();
  void checkpoint_loop();
  static int on_wal_commit(void* self, struct sqlite3*, const char*, int pages);

  std::filesystem::path file_;
  std::filesystem::path wal_file_;
  core::Database db_;
  ForgottenPipelines forgotten_;  // the writer thread's own
  PruneTimes prune_due_;          // the writer thread's own: pruning asked for, not yet done

  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable committed_cv_;
  std::deque<HistoryWrite> queue_;
  std::uint64_t submitted_ = 0;  // number of the last write queued
  std::uint64_t committed_ = 0;  // number of the last write committed
  // Number of the last write committed with the pruning it asks for: a run's end prunes its
  // pipeline's history after its group is committed, when the writer has nothing else to do,
  // or else with the next group.
  std::uint64_t settled_ = 0;
  bool urgent_ = false;          // a queued write ends a run: the group ends now
  std::size_t waiters_ = 0;      // callers waiting for a commit
  bool collecting_ = false;      // the writer is waiting for more writes of its group
  bool stopping_ = false;

  std::mutex sync_mutex_;
  std::uint64_t durable_ = 0;  // under sync_mutex_

  core::Database checkpointer_;
  std::mutex checkpoint_mutex_;
  std::condition_variable checkpoint_wanted_;
  bool checkpoint_due_ = false;
  bool checkpoint_stopping_ = false;

  std::thread thread_;
  std::thread checkpoint_thread_;
};

}  // namespace talvick::pipelines::store
