// The pipelines database (pipelines.sqlite3): opening with its connection settings, the schema
// and its migrations, the store behind the one store lock, and the store's reads and writes of
// pipelines, lists, web credentials, feeds, tags, accounts and cursors.
//
// Functions that take a `core::Database&` run on a connection whose store lock the caller holds
// (or, at start-up, before the store is shared). Functions that take the `SharedStore` take the
// lock themselves and must not be called while it is held: the lock is not re-entrant.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.h"
#include "core/result.h"
#include "core/sqlite.h"
#include "pipelines/store/history_crypt.h"
#include "pipelines/store/records.h"
#include "pipelines/store/run_writer.h"

namespace talvick::pipelines::store {

// ---------------------------------------------------------------------------------------------
// The database

inline constexpr int kSchemaVersion = 15;
inline constexpr std::string_view kDatabaseFileName = "pipelines.sqlite3";
inline constexpr int kBusyTimeoutMs = 2000;

// The version-15 schema: every statement CREATE … IF NOT EXISTS, so that running it on an
// existing file adds only what is missing.
extern const std::string_view kSchemaScript;
// The columns of `accounts` in table order, as every account statement lists them.
inline constexpr std::string_view kAccountColumns =
    "id, provider, subject, display_name, email, avatar, scopes, status, status_message, "
    "client_id, created_ms, updated_ms, sign_in_expires_ms, last_refreshed_ms, reminded_ms, "
    "picks, signed_in_ms";

struct OpenedDatabase {
  core::Database db;
  int version_found = 0;  // user_version before it was set to 15 (a new file: 0)
};

// Opens the file with the pipelines settings (busy timeout 2000 ms, WAL, foreign keys and
// secure delete on), refuses a newer schema ("pipelines database is from a newer Talvick
// (schema {version})", leaving the file as it was), runs the schema script and the two accounts
// migrations, and sets user_version to 15. Errors are the database's own texts.
[[nodiscard]] core::Result<OpenedDatabase> open_pipelines_database(
    const std::filesystem::path& file);

// The same in the application data folder, with the start-up's reason texts: "no app data
// directory: {error}", "can't create {folder}: {error}", "can't open database: {error}".
// `data_dir` is the folder the shell reports, or its error.
[[nodiscard]] core::Result<OpenedDatabase> open_pipelines_store(
    const core::Result<std::filesystem::path>& data_dir);

// Adds the five newer `accounts` columns an older table lacks (and, right after adding
// `signed_in_ms`, copies `updated_ms` into it).
[[nodiscard]] core::Status add_account_columns(core::Database& db);
// Rebuilds an `accounts` table that lacks UNIQUE (provider, subject, client_id), in one
// transaction. Rows that would break the rule are merged first: of each provider, subject and
// client id, the row updated last stays, the pipelines' steps that used the others are moved to
// it, and the merge is reported on standard error. Nothing else is dropped.
[[nodiscard]] core::Status rebuild_accounts_table(core::Database& db);
// "PRAGMA wal_checkpoint(TRUNCATE)"; fails when it gives no row.
[[nodiscard]] core::Status checkpoint_wal(core::Database& db);

// ---------------------------------------------------------------------------------------------
// The store behind the store lock

// The one connection (none when opening failed, with the reason), the run-history key when the
// keychain gave one, the schema version found at opening, and the run-history writer with its
// own connection to the same file.
struct PipelinesStore {
  std::optional<core::Database> db;
  std::optional<HistoryKey> key;
  int version_found = 0;
  std::string unavailable_reason;  // why there is no connection; empty: "no database"
  std::shared_ptr<RunWriter> writer;  // none without a connection, or when it did not start

  // Takes the checked connection and starts the run-history writer on its file (only now, after
  // open_pipelines_database has checked the file's version and brought it up to date).
  [[nodiscard]] static PipelinesStore open(OpenedDatabase opened, std::optional<HistoryKey> key);
  [[nodiscard]] static PipelinesStore unavailable(std::string reason);
  [[nodiscard]] const HistoryKey* history_key() const { return key ? &*key : nullptr; }
};

// The store lock: a poisoned lock answers "pipelines store poisoned". The run-history writer is
// reachable without the lock.
class SharedStore : public core::Guarded<PipelinesStore> {
 public:
  SharedStore(std::string name, PipelinesStore store)
      : core::Guarded<PipelinesStore>(std::move(name), std::move(store)),
        writer_(lock().value()->writer) {}
  [[nodiscard]] RunWriter* writer() const { return writer_.get(); }
  // Waits until every run record queued so far is committed (never for a disk sync).
  void flush_history() const {
    if (writer_) writer_->flush();
  }

 private:
  std::shared_ptr<RunWriter> writer_;
};
using StoreLock = SharedStore::Locked;

[[nodiscard]] std::shared_ptr<SharedStore> make_shared_store(PipelinesStore store);

// How a caller that reports to the user words a store without a connection.
enum class Unavailable {
  WithReason,  // "Pipelines are unavailable: {reason}" (the reason, or "no database")
  Plain,       // "Pipelines are unavailable."
};

// The store under its lock, ready for database work; "pipelines store poisoned" or the
// unavailable text otherwise. Both first wait for the run records queued before them, so that
// what they read holds every run recorded so far.
[[nodiscard]] core::Result<StoreLock> lock_open_store(
    SharedStore& store, Unavailable wording = Unavailable::WithReason);
// The same for callers that skip their work silently: none when poisoned or unavailable.
[[nodiscard]] std::optional<StoreLock> try_lock_open_store(SharedStore& store);

// ---------------------------------------------------------------------------------------------
// Times in the database: signed 64-bit, a larger time stored as the largest; 0 or below reads 0.

[[nodiscard]] std::int64_t to_db_time(std::uint64_t ms);
[[nodiscard]] std::uint64_t from_db_time(std::int64_t ms);

// Runs a statement that has exactly one parameter, with `text` bound to ?1; gives the number of
// changed rows. Any other number of parameters is an error.
[[nodiscard]] core::Result<std::int64_t> execute_with_text(core::Database& db, std::string_view sql,
                                                           std::string_view text);

// ---------------------------------------------------------------------------------------------
// Stored pipelines

// The pipeline with this id, none when no row has it.
[[nodiscard]] core::Result<std::optional<Workflow>> load_workflow(core::Database& db,
                                                                  std::string_view id);
// Every pipeline in sidebar order: placed ones by position, then the others oldest first, ties
// by id.
[[nodiscard]] core::Result<std::vector<Workflow>> load_workflows(core::Database& db);
// Writes the whole record (replacing a row with the same id); sets nothing of its own. A stored
// row whose graph doesn't read is never written over with another graph: that is refused with
// unreadable_graph_message, and the stored text stays as it is.
[[nodiscard]] core::Status save_workflow(core::Database& db, const Workflow& workflow);
// Sets only the switch and the change time of a stored pipeline, leaving its graph as stored;
// false when no row has the id.
[[nodiscard]] core::Result<bool> set_workflow_switch(core::Database& db, std::string_view id,
                                                     bool enabled, std::uint64_t updated_at);
// The row of "SELECT id, name, enabled, graph, created_ms, updated_ms": a graph that does not
// read gives a pipeline without nodes and edges, with the reason in `graph_problem`; every
// node passes upgrade_stored_node.
[[nodiscard]] core::Result<Workflow> read_workflow_row(const core::Statement& row);
// What the user is told about a pipeline whose stored graph doesn't read (its problem in the
// list, and the refusal of any change to it).
[[nodiscard]] std::string unreadable_graph_message(std::string_view reason);

// ---------------------------------------------------------------------------------------------
// Lists

// The run-summary select (eight columns, in RunSummary order) that the lists and the run-history
// pages put their own filters after.
extern const std::string_view kRunSummarySelect;

[[nodiscard]] core::Result<RunSummary> read_run_summary(const core::Statement& row);
// Runs a prepared run query (parameters already bound) and reads every row.
[[nodiscard]] core::Result<std::vector<RunSummary>> collect_run_summaries(core::Statement& query);
// The newest run of every pipeline that has runs (the later start, then the larger id, wins).
[[nodiscard]] core::Result<std::vector<RunSummary>> query_latest_runs(core::Database& db);
[[nodiscard]] core::Result<std::vector<RunSummary>> latest_runs(SharedStore& store);

// Why a pipeline was switched off for starting itself again and again: pipeline id → text, from
// the cursors rows "looped/<id>/why".
using LoopNotes = std::map<std::string, std::string>;
[[nodiscard]] std::string loop_note_key(std::string_view workflow_id);
[[nodiscard]] core::Result<LoopNotes> loop_notes(core::Database& db);
// The note to show with a pipeline: only while it is switched off.
[[nodiscard]] std::optional<std::string> loop_note_for(const Workflow& workflow,
                                                       const LoopNotes& notes);

// What the pipelines list reads under the lock: every pipeline in sidebar order and the loop
// notes. The per-entry work (links, readiness, accounts) is done after the lock is released.
struct PipelinesForList {
  std::vector<Workflow> workflows;
  LoopNotes loop_notes;
};
[[nodiscard]] core::Result<PipelinesForList> read_pipelines_for_list(SharedStore& store);

// ---------------------------------------------------------------------------------------------
// Web credentials, feeds, tags, accounts

[[nodiscard]] core::Result<WebCredential> read_web_credential_row(const core::Statement& row);
// Every credential, labels in case-insensitive order, equal labels oldest first. With no
// database: "Pipelines are unavailable.".
[[nodiscard]] core::Result<std::vector<WebCredential>> list_web_credentials(SharedStore& store);
// The origin of the credential with exactly this id; none when there is none or on any failure.
[[nodiscard]] std::optional<std::string> web_credential_origin(SharedStore& store,
                                                               std::string_view id);

[[nodiscard]] core::Result<std::vector<NamedFeed>> load_feeds(core::Database& db);
[[nodiscard]] core::Result<std::vector<FeedTag>> load_feed_tags(core::Database& db);
[[nodiscard]] core::Result<AccountRow> read_account_row(const core::Statement& row);
// Every account, oldest first, ties by id.
[[nodiscard]] core::Result<std::vector<AccountRow>> query_accounts(core::Database& db);

// ---------------------------------------------------------------------------------------------
// Cursors: small per-trigger records under text keys "<kind>/<pipeline>/<node>/…". Values are
// stored as given; a caller that keeps run data here seals it first (seal_history_value).

[[nodiscard]] core::Result<std::optional<std::string>> read_cursor(core::Database& db,
                                                                   std::string_view key);
[[nodiscard]] core::Status write_cursor(core::Database& db, std::string_view key,
                                        std::string_view value, std::uint64_t now_ms);
[[nodiscard]] core::Result<std::int64_t> delete_cursor(core::Database& db, std::string_view key);
// Deletes every cursor whose key begins with `prefix` (taken literally: wildcards in it match
// only themselves); gives the number of rows deleted.
[[nodiscard]] core::Result<std::int64_t> delete_cursors_with_prefix(core::Database& db,
                                                                    std::string_view prefix);

}  // namespace talvick::pipelines::store
