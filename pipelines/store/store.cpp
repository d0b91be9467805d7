/*
 * Opens the SQLite database, brings an older accounts table up to the current schema and hands the
 * connection to a store that is used under one lock. open_pipelines_store calls
 * open_pipelines_database, and the result goes to PipelinesStore::open, which also starts the run
 * history writer on the same file. The queries pass their rows to readers that pick columns by
 * number, so a SELECT list and its reader have to change together. Readers that take a SharedStore
 * get the connection through lock_open_store, which waits for queued run records before it locks.
 */
#include "pipelines/store/store.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>
#include <set>

#include "core/diag.h"
#include "core/files.h"
#include "pipelines/store/document.h"

namespace talvick::pipelines::store {

namespace fs = std::filesystem;
using core::Database;
using core::Result;
using core::Statement;
using core::Status;

namespace {

// Searched for as exact text in the table definition SQLite has stored. If it drifted from the
// wording in kSchemaScript, the rebuilt table would still seem to lack the rule and every opening
// would rebuild it again.
constexpr std::string_view kAccountsUnique = "UNIQUE (provider, subject, client_id)";

// The columns add_account_columns brings an older accounts table up to, with their declarations.
struct AddedColumn {
  // Compared with the names the table already has, then pasted with the declaration into ALTER
  // TABLE.
  std::string_view name;
  std::string_view declaration;
};
// SQLite adds a NOT NULL column only when it has a default other than NULL, so each NOT NULL entry
// carries one. The declarations match those in kSchemaScript.
constexpr AddedColumn kAddedAccountColumns[] = {
    {"sign_in_expires_ms", "INTEGER"},
    {"last_refreshed_ms", "INTEGER NOT NULL DEFAULT 0"},
    {"reminded_ms", "INTEGER"},
    {"picks", "INTEGER NOT NULL DEFAULT 0"},
    {"signed_in_ms", "INTEGER NOT NULL DEFAULT 0"},
};

// Steps a statement whose parameters are already bound until it gives no more rows, and turns each
// row into a T with read_row. The first error from either ends the whole read through TRY, so a
// caller gets the full list or an error, never a partial list.
template <class T, class F>
Result<std::vector<T>> collect(Statement& st, F&& read_row) {
  std::vector<T> out;
  while (true) {
    bool row = TRY(st.step());
    if (!row) break;
    out.push_back(TRY(read_row(st)));
  }
  return out;
}

// Of each provider, subject and client id held by more than one row, keeps the row updated last
// (then the greatest id), moves the steps that used the others to it and deletes the others.
// An older table without the rule could hold such rows; refusing to open over them would lock
// the user out of every pipeline.
Result<std::map<std::string, std::string>> merge_duplicate_accounts(Database& db) {
  // The sort does the choosing: rows with the same provider, subject and client id come out next
  // to each other, the one to keep first. With a1 updated at 100 and a2 and a3 both at 300, the
  // order is a3, a2, a1, so a3 is kept.
  auto st =
      TRY(db.prepare("SELECT id, provider, subject, client_id, updated_ms FROM accounts "
                     "ORDER BY provider, subject, client_id, updated_ms DESC, id DESC"));
  std::map<std::string, std::string> replaced;  // dropped id → kept id
  std::string last_key, keeper;
  bool first = true;
  while (TRY(st.step())) {
    // Texts are joined with a NUL, which no provider, subject or client id holds.
    std::string key = std::string(st.column_text(1)) + '\0' + std::string(st.column_text(2)) +
                      '\0' + std::string(st.column_text(3));
    std::string id(st.column_text(0));
    // A new key starts a group and its first row becomes the keeper; later rows with that key are
    // mapped to it. In the example above, replaced ends as a1 → a3 and a2 → a3.
    if (first || key != last_key) {
      last_key = std::move(key);
      keeper = id;
      first = false;
    } else {
      replaced[id] = keeper;
    }
  }
  // Without duplicates neither accounts nor pipelines are written.
  if (replaced.empty()) return replaced;
  for (const auto& [dropped, kept] : replaced) {
    TRY(execute_with_text(db, "DELETE FROM accounts WHERE id = ?1", dropped));
  }
  // Needs the workflows and workflow_order tables, so the schema script has to have run before.
  auto workflows = TRY(load_workflows(db));
  for (auto& w : workflows) {
    bool changed = false;
    for (auto& n : w.nodes) {
      if (!n.account_ref) continue;
      if (auto it = replaced.find(*n.account_ref); it != replaced.end()) {
        n.account_ref = it->second;
        changed = true;
      }
    }
    // Only pipelines that used a dropped account are written back, with their change time as
    // loaded. One whose graph doesn't read has no nodes here, so it is never marked as changed and
    // save_workflow is not asked to overwrite it.
    if (changed) TRY(save_workflow(db, w));
  }
  return replaced;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Opening and migrations

Status add_account_columns(Database& db) {
  auto st = TRY(db.prepare("SELECT name FROM pragma_table_info('accounts')"));
  std::set<std::string, std::less<>> names;
  while (TRY(st.step())) names.emplace(st.column_text(0));
  for (const auto& col : kAddedAccountColumns) {
    if (names.contains(col.name)) continue;
    TRY(db.exec(fmt::format("ALTER TABLE accounts ADD COLUMN {} {}", col.name, col.declaration)));
    // Tied to the moment the column is added. A row last updated at 1700 gets 1700 instead of the
    // default 0, and later openings skip the column above, so they don't overwrite sign-in times
    // recorded since.
    if (col.name == "signed_in_ms") TRY(db.exec("UPDATE accounts SET signed_in_ms = updated_ms"));
  }
  return {};
}

// Makes a new table and copies the rows, because SQLite's ALTER TABLE can't add a UNIQUE rule to
// an existing one. Must run after add_account_columns, since the copy names every column in
// kAccountColumns.
Status rebuild_accounts_table(Database& db) {
  std::string definition;
  {
    // The block ends this statement before the table is changed; SQLite refuses to drop a table
    // while a SELECT on the same connection is still active.
    auto st =
        TRY(db.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'accounts'"));
    if (!TRY(st.step())) return core::fail(core::ErrorKind::NotFound, "Query returned no rows");
    definition = TRY(st.text(0));
  }
  // The usual way out: a new file, or one that was rebuilt before, already has the rule.
  if (definition.find(kAccountsUnique) != std::string::npos) return {};

  // Takes what follows the table name up to the first ");" and puts it behind a plain CREATE TABLE
  // accounts, so the columns are written down only once. The UNIQUE line doesn't end the cut
  // early, because its bracket is followed by a line break and not by a semicolon.
  constexpr std::string_view kMarker = "CREATE TABLE IF NOT EXISTS accounts";
  auto start = kSchemaScript.find(kMarker) + kMarker.size();
  auto end = kSchemaScript.find(");", start);
  std::string create =
      fmt::format("CREATE TABLE accounts{});", kSchemaScript.substr(start, end - start));

  std::map<std::string, std::string> merged;
  {
    auto tx = TRY(db.begin());
    // Has to come before the copy: two rows with the same provider, subject and client id would
    // break the new table's rule and fail the INSERT.
    merged = TRY(merge_duplicate_accounts(db));
    // Renaming the old table first frees its name for the new one. {1} is used for both the INSERT
    // and the SELECT list, so values go by column name even when the older table holds its columns
    // in another order.
    TRY(db.exec(
        fmt::format("ALTER TABLE accounts RENAME TO accounts_before_15;\n"
                    "         {0}\n"
                    "         INSERT INTO accounts ({1}) SELECT {1} FROM accounts_before_15;\n"
                    "         DROP TABLE accounts_before_15;",
                    create, kAccountColumns)));
    TRY(tx.commit());
  }
  // Reported only after the commit, so a rebuild that failed doesn't announce merges that never
  // took effect.
  for (const auto& [dropped, kept] : merged) {
    core::diag("pipelines: ", fmt::format("merged the duplicate account {} into {} while "
                                          "upgrading the accounts table",
                                          dropped, kept));
  }
  return {};
}

Status checkpoint_wal(Database& db) {
  auto st = TRY(db.prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
  if (!TRY(st.step())) return core::fail(core::ErrorKind::NotFound, "Query returned no rows");
  return {};
}

// The order matters. The busy timeout comes first so that later statements wait for another
// connection instead of failing at once. The script creates missing tables before the migrations
// look at accounts, and user_version is set last, so a failed step leaves the old number in the
// file.
Result<OpenedDatabase> open_pipelines_database(const fs::path& file) {
  auto db = TRY(Database::open(file, core::OpenMode::ReadWriteCreate, core::UriNames::Accepted));
  TRY(db.set_busy_timeout(kBusyTimeoutMs));
  // The version is read before anything is set: a file from a newer Talvick is refused without
  // a byte of it written (switching the journal mode alone rewrites its header).
  auto version = TRY(db.pragma_int("user_version"));
  // With kSchemaVersion at 15, a file marked 16 is refused, while 15, anything lower and the 0 of
  // a new file go on.
  if (version > kSchemaVersion) {
    return core::fail(
        core::ErrorKind::Unsupported,
        fmt::format("pipelines database is from a newer Talvick (schema {})", version));
  }
  TRY(db.set_pragma("journal_mode", "WAL"));
  // SQLite keeps this setting per connection and ignores a change to it inside a transaction, so
  // it is set at each opening and before the migrations begin theirs.
  TRY(db.set_pragma("foreign_keys", "ON"));
  TRY(db.set_pragma("secure_delete", "ON"));
  TRY(db.exec(kSchemaScript));
  TRY(add_account_columns(db));
  TRY(rebuild_accounts_table(db));
  TRY(db.set_pragma("user_version", std::to_string(kSchemaVersion)));
  // Gives the version read at the start, not the one just written, so a caller can tell a new or
  // older file from a current one.
  return OpenedDatabase{std::move(db), static_cast<int>(version)};
}

// Each failure keeps the kind of the underlying error and only gets a prefix that says which stage
// it came from.
Result<OpenedDatabase> open_pipelines_store(const Result<fs::path>& data_dir) {
  if (!data_dir) {
    return core::fail(data_dir.error().kind, "no app data directory: " + data_dir.error().message);
  }
  // The folder has to exist first: SQLite creates a missing database file but not the folder it
  // belongs in.
  if (auto made = core::ensure_dir(*data_dir); !made) {
    return core::fail(made.error().kind,
                      fmt::format("can't create {}: {}", data_dir->string(), made.error().message));
  }
  auto opened = open_pipelines_database(*data_dir / kDatabaseFileName);
  if (!opened) {
    return core::fail(opened.error().kind, "can't open database: " + opened.error().message);
  }
  return opened;
}

// ---------------------------------------------------------------------------------------------
// The shared store

PipelinesStore PipelinesStore::open(OpenedDatabase opened, std::optional<HistoryKey> key) {
  PipelinesStore s;
  // An in-memory or temporary database has no file name, so it gets no writer. The name belongs to
  // the connection, so it is used before the connection is moved into the store.
  if (const char* file = sqlite3_db_filename(opened.db.handle(), "main"); file && *file) {
    auto writer = RunWriter::open(fs::path(file));
    if (writer) {
      s.writer = std::move(*writer);
      // The writer's checkpoint thread keeps the log short; a commit of this connection, often
      // on the window thread, doesn't checkpoint (and sync) on its own.
      (void)opened.db.set_pragma("wal_autocheckpoint", "0");
    } else {
      // Not fatal: the store still opens, with a null writer. The automatic checkpoint then stays
      // on, since it is switched off only after a writer has started.
      core::diag("pipelines: ", "can't start the run history writer: " + writer.error().message);
    }
  }
  s.db.emplace(std::move(opened.db));
  s.key = std::move(key);
  s.version_found = opened.version_found;
  return s;
}

// Leaves db empty, which is what lock_open_store and try_lock_open_store test; the reason serves
// only for the error text.
PipelinesStore PipelinesStore::unavailable(std::string reason) {
  PipelinesStore s;
  s.unavailable_reason = std::move(reason);
  return s;
}

std::shared_ptr<SharedStore> make_shared_store(PipelinesStore store) {
  return std::make_shared<SharedStore>("pipelines store", std::move(store));
}

Result<StoreLock> lock_open_store(SharedStore& store, Unavailable wording) {
  // Waits before taking the lock, so that other users of the store aren't held up while the writer
  // commits.
  store.flush_history();
  auto lock = TRY(store.lock());
  if (!lock->db) {
    if (wording == Unavailable::Plain) {
      return core::fail(core::ErrorKind::Unavailable, "Pipelines are unavailable.");
    }
    // With no reason recorded the text ends in "no database". The conditional makes a new string,
    // which the reference keeps alive until the error has been built.
    const std::string& reason =
        lock->unavailable_reason.empty() ? std::string("no database") : lock->unavailable_reason;
    return core::fail(core::ErrorKind::Unavailable, "Pipelines are unavailable: " + reason);
  }
  return lock;
}

// A poisoned lock and a store without a connection both come back as none, so the caller can't
// tell them apart.
std::optional<StoreLock> try_lock_open_store(SharedStore& store) {
  store.flush_history();
  auto lock = store.lock();
  if (!lock || !(*lock)->db) return std::nullopt;
  return std::move(*lock);
}

// ---------------------------------------------------------------------------------------------
// Small helpers

std::int64_t to_db_time(std::uint64_t ms) {
  // The limit is 9223372036854775807. A larger value cast directly would turn negative, and
  // from_db_time would then read it back as 0.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(ms > kMax ? kMax : ms);
}

// Casting a negative number directly would give a huge time far in the future.
std::uint64_t from_db_time(std::int64_t ms) { return ms <= 0 ? 0 : static_cast<std::uint64_t>(ms); }

Result<std::int64_t> execute_with_text(Database& db, std::string_view sql, std::string_view text) {
  auto st = TRY(db.prepare(sql));
  TRY(st.bind_all(text));
  return st.run();
}

// ---------------------------------------------------------------------------------------------
// Stored pipelines

Result<Workflow> read_workflow_row(const Statement& row) {
  // Columns are taken by number, in the order load_workflow and load_workflows select them. Only a
  // graph that doesn't parse is tolerated; a failure to read any column fails the whole row.
  Workflow w;
  std::string graph = TRY(row.text(3));
  // One damaged graph must not hide the rest of the list, so the parse error is kept in the record
  // and the pipeline comes back without steps.
  if (auto g = read_graph_text(graph)) {
    w.nodes = std::move(g->nodes);
    w.edges = std::move(g->edges);
  } else {
    w.graph_problem = std::move(g.error().message);
  }
  // Changes only the nodes in memory; the stored text stays as it was until the pipeline is next
  // saved.
  for (auto& n : w.nodes) upgrade_stored_node(n);
  w.id = TRY(row.text(0));
  w.name = TRY(row.text(1));
  w.enabled = TRY(row.int64(2)) != 0;
  w.created_at = from_db_time(TRY(row.int64(4)));
  w.updated_at = from_db_time(TRY(row.int64(5)));
  return w;
}

Result<std::optional<Workflow>> load_workflow(Database& db, std::string_view id) {
  auto st =
      TRY(db.prepare("SELECT id, name, enabled, graph, created_ms, updated_ms\n"
                     "FROM workflows WHERE id = ?1"));
  TRY(st.bind(1, id));
  // No row is a successful answer holding none, and so distinct from a database error. The id is
  // the primary key, so one step is enough.
  if (!TRY(st.step())) return std::nullopt;
  return std::optional<Workflow>(TRY(read_workflow_row(st)));
}

Result<std::vector<Workflow>> load_workflows(Database& db) {
  // The LEFT JOIN keeps pipelines that have no position. SQLite sorts NULL first, so "position IS
  // NULL" (0 for placed, 1 for the others) moves those to the end: with A at 2, B at 1 and C
  // unplaced, the order is B, A, C.
  auto st =
      TRY(db.prepare("SELECT w.id, w.name, w.enabled, w.graph, w.created_ms, w.updated_ms\n"
                     "FROM workflows w LEFT JOIN workflow_order o ON o.workflow_id = w.id\n"
                     "ORDER BY o.position IS NULL, o.position, w.created_ms, w.id"));
  return collect<Workflow>(st, read_workflow_row);
}

std::string unreadable_graph_message(std::string_view reason) {
  return fmt::format(
      "This pipeline's steps can't be read ({}), so it is kept as it was stored and can't be "
      "changed.",
      reason);
}

Status save_workflow(Database& db, const Workflow& workflow) {
  std::string graph = graph_text(workflow.nodes, workflow.edges);
  // A graph that no longer reads opens as an empty pipeline; writing that (or any other graph)
  // back would lose the user's steps for good, so the stored text is kept.
  {
    // A pipeline saved for the first time has no row here and goes straight to the insert.
    auto stored = TRY(db.cached("SELECT graph FROM workflows WHERE id = ?1"));
    TRY(stored->bind(1, workflow.id));
    if (TRY(stored->step())) {
      std::string text = TRY(stored->text(0));
      // Writing back identical text can lose nothing, so the stored graph is parsed only when it
      // differs from the new one.
      if (text != graph) {
        if (auto read = read_graph_text(text); !read) {
          return core::fail(core::ErrorKind::InvalidInput,
                            unreadable_graph_message(read.error().message));
        }
      }
    }
  }
  // Fills all the columns by position, so a column added to workflows needs a value here too. OR
  // REPLACE removes the old row and inserts a new one, which means nothing of the old row is
  // carried over.
  auto st = TRY(db.prepare("INSERT OR REPLACE INTO workflows VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  TRY(st.bind_all(workflow.id, workflow.name, workflow.enabled ? 1 : 0, graph,
                  to_db_time(workflow.created_at), to_db_time(workflow.updated_at)));
  TRY(st.run());
  return {};
}

Result<bool> set_workflow_switch(Database& db, std::string_view id, bool enabled,
                                 std::uint64_t updated_at) {
  // Doesn't parse the graph, so it also works for a pipeline that save_workflow would refuse to
  // change. SQLite counts matched rows, so the result is true even if the switch already had this
  // value.
  auto changed = TRY(db.execute("UPDATE workflows SET enabled = ?2, updated_ms = ?3 WHERE id = ?1",
                                id, enabled ? 1 : 0, to_db_time(updated_at)));
  return changed > 0;
}

// ---------------------------------------------------------------------------------------------
// Lists

const std::string_view kRunSummarySelect =
    "SELECT r.id, r.workflow_id, r.trigger_node_id, r.started_ms, r.finished_ms, r.status,\n"
    "(SELECT COUNT(*) FROM steps s WHERE s.run_id = r.id),\n"
    "(SELECT s.name || ': ' || COALESCE(s.error, s.status) FROM steps s\n"
    "WHERE s.run_id = r.id AND s.status IN ('failed', 'rejected', 'expired', 'interrupted')\n"
    "ORDER BY s.seq LIMIT 1)\n"
    "FROM runs r";

// Reads the columns of kRunSummarySelect by number. Column 7 is the first step by seq that failed,
// was rejected, expired or was interrupted, such as "Send: timeout", or "Send: expired" when it
// has no error text; it is NULL when no step did.
Result<RunSummary> read_run_summary(const Statement& row) {
  RunSummary s;
  s.id = TRY(row.text(0));
  s.workflow_id = TRY(row.text(1));
  s.trigger_node_id = TRY(row.text(2));
  s.started_at = from_db_time(TRY(row.int64(3)));
  if (auto f = TRY(row.optional_int64(4))) s.finished_at = from_db_time(*f);
  // A status text that parse_run_status doesn't know reads as interrupted, so one odd row doesn't
  // fail the whole list.
  s.status = parse_run_status(TRY(row.text(5))).value_or(RunStatus::Interrupted);
  // SQLite counts in signed 64 bits; a count above 4294967295 is held at that number instead of
  // wrapping round to a small one.
  auto count = TRY(row.int64(6));
  s.step_count = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(count, 0, std::numeric_limits<std::uint32_t>::max()));
  s.problem = TRY(row.optional_text(7));
  return s;
}

Result<std::vector<RunSummary>> collect_run_summaries(Statement& query) {
  return collect<RunSummary>(query, read_run_summary);
}

Result<std::vector<RunSummary>> query_latest_runs(Database& db) {
  // The inner query picks one run id per pipeline. With r1 started at 100 and r2 and r3 both at
  // 200, r3 is chosen, because equal starts go to the larger id. Without that tie rule the choice
  // between r2 and r3 would be left open.
  static const std::string kSql = std::string(kRunSummarySelect) +
                                  "\nWHERE r.id = (SELECT id FROM runs x WHERE x.workflow_id = "
                                  "r.workflow_id\nORDER BY x.started_ms DESC, x.id DESC LIMIT 1)";
  auto st = TRY(db.cached(kSql));
  return collect_run_summaries(*st);
}

Result<std::vector<RunSummary>> latest_runs(SharedStore& store) {
  // The lock is held until the rows have been read, since the query runs on the connection it
  // guards.
  auto lock = TRY(lock_open_store(store));
  return query_latest_runs(*lock->db);
}

std::string loop_note_key(std::string_view workflow_id) {
  // loop_notes finds and takes apart keys of this form, so its pattern and its two lengths have to
  // follow any change here.
  return fmt::format("looped/{}/why", workflow_id);
}

Result<LoopNotes> loop_notes(Database& db) {
  auto st = TRY(db.prepare("SELECT key, value FROM cursors WHERE key GLOB 'looped/*/why'"));
  LoopNotes notes;
  constexpr std::size_t kHead = std::string_view("looped/").size();
  constexpr std::size_t kTail = std::string_view("/why").size();
  while (TRY(st.step())) {
    std::string key = TRY(st.text(0));
    std::string value = TRY(st.text(1));
    if (key.size() < kHead + kTail) continue;
    // Cuts the pipeline id out of the key. "looped/ab/why" has 13 characters; without the 7 in
    // front and the 4 behind, 2 are left, "ab". The length check above keeps the unsigned
    // subtraction from wrapping round.
    notes[key.substr(kHead, key.size() - kHead - kTail)] = std::move(value);
  }
  return notes;
}

std::optional<std::string> loop_note_for(const Workflow& workflow, const LoopNotes& notes) {
  // The note may still be stored after the pipeline is switched on again, so the switch decides
  // before the lookup.
  if (workflow.enabled) return std::nullopt;
  auto it = notes.find(workflow.id);
  if (it == notes.end()) return std::nullopt;
  return it->second;
}

Result<PipelinesForList> read_pipelines_for_list(SharedStore& store) {
  // One lock covers both reads, so no other user of the store can change a pipeline between its
  // record and its note.
  auto lock = TRY(lock_open_store(store));
  PipelinesForList out;
  out.workflows = TRY(load_workflows(*lock->db));
  out.loop_notes = TRY(loop_notes(*lock->db));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Web credentials, feeds, tags, accounts

Result<WebCredential> read_web_credential_row(const Statement& row) {
  WebCredential c;
  c.id = TRY(row.text(0));
  c.label = TRY(row.text(1));
  c.origin = TRY(row.text(2));
  std::string kind = TRY(row.text(3));
  // Any text other than these three reads as bearer, so a new kind has to be added here or it
  // would silently be taken for one.
  c.kind = kind == "header"  ? WebCredentialKind::Header
           : kind == "query" ? WebCredentialKind::Query
           : kind == "basic" ? WebCredentialKind::Basic
                             : WebCredentialKind::Bearer;
  c.name = TRY(row.text(4));
  c.username = TRY(row.text(5));
  c.created_at = from_db_time(TRY(row.int64(6)));
  c.updated_at = from_db_time(TRY(row.int64(7)));
  return c;
}

Result<std::vector<WebCredential>> list_web_credentials(SharedStore& store) {
  auto lock = TRY(lock_open_store(store, Unavailable::Plain));
  auto st = TRY(
      lock->db->prepare("SELECT id, label, origin, kind, name, username, created_ms, updated_ms\n"
                        "FROM web_credentials ORDER BY label COLLATE NOCASE, created_ms"));
  return collect<WebCredential>(st, read_web_credential_row);
}

std::optional<std::string> web_credential_origin(SharedStore& store, std::string_view id) {
  // Reads the whole list and compares ids exactly. A failed read gives none, the same as an
  // unknown id.
  auto list = list_web_credentials(store);
  if (!list) return std::nullopt;
  for (const auto& c : *list) {
    if (c.id == id) return c.origin;
  }
  return std::nullopt;
}

Result<std::vector<NamedFeed>> load_feeds(Database& db) {
  auto st = TRY(db.prepare(
      "SELECT id, name, created_ms FROM feeds ORDER BY name COLLATE NOCASE, created_ms"));
  return collect<NamedFeed>(st, [](const Statement& row) -> Result<NamedFeed> {
    NamedFeed f;
    f.id = TRY(row.text(0));
    f.name = TRY(row.text(1));
    f.created_at = from_db_time(TRY(row.int64(2)));
    return f;
  });
}

Result<std::vector<FeedTag>> load_feed_tags(Database& db) {
  auto st =
      TRY(db.prepare("SELECT id, name, colour, created_ms FROM feed_tags\n"
                     "ORDER BY name COLLATE NOCASE, created_ms"));
  return collect<FeedTag>(st, [](const Statement& row) -> Result<FeedTag> {
    FeedTag t;
    t.id = TRY(row.text(0));
    t.name = TRY(row.text(1));
    t.colour = TRY(row.text(2));
    t.created_at = from_db_time(TRY(row.int64(3)));
    return t;
  });
}

// The numbers 0 to 16 follow kAccountColumns, so a column put in the middle of that list shifts
// those after it. Times stay signed as stored and don't pass through from_db_time, unlike in the
// other row readers.
Result<AccountRow> read_account_row(const Statement& row) {
  AccountRow a;
  a.id = TRY(row.text(0));
  a.provider = TRY(row.text(1));
  a.subject = TRY(row.text(2));
  a.display_name = TRY(row.text(3));
  a.email = TRY(row.text(4));
  a.avatar = TRY(row.optional_text(5));
  a.scopes = TRY(row.text(6));
  a.status = TRY(row.text(7));
  a.status_message = TRY(row.optional_text(8));
  a.client_id = TRY(row.text(9));
  a.created_ms = TRY(row.int64(10));
  a.updated_ms = TRY(row.int64(11));
  a.sign_in_expires_ms = TRY(row.optional_int64(12));
  a.last_refreshed_ms = TRY(row.int64(13));
  a.reminded_ms = TRY(row.optional_int64(14));
  a.picks = TRY(row.int64(15));
  a.signed_in_ms = TRY(row.int64(16));
  return a;
}

Result<std::vector<AccountRow>> query_accounts(Database& db) {
  auto st = TRY(
      db.prepare(fmt::format("SELECT {} FROM accounts ORDER BY created_ms, id", kAccountColumns)));
  return collect<AccountRow>(st, read_account_row);
}

// ---------------------------------------------------------------------------------------------
// Cursors

Result<std::optional<std::string>> read_cursor(Database& db, std::string_view key) {
  auto st = TRY(db.prepare("SELECT value FROM cursors WHERE key = ?1"));
  TRY(st.bind(1, key));
  // None means that the key has no row; a stored empty value comes back as an empty string.
  if (!TRY(st.step())) return std::nullopt;
  return std::optional<std::string>(TRY(st.text(0)));
}

Status write_cursor(Database& db, std::string_view key, std::string_view value,
                    std::uint64_t now_ms) {
  // Inserts the row or, when the key exists, updates its value and time in place, so a caller
  // needn't know whether the cursor was written before.
  TRY(
      db.execute("INSERT INTO cursors (key, value, updated_ms) VALUES (?1, ?2, ?3)\n"
                 "ON CONFLICT (key) DO UPDATE SET value = ?2, updated_ms = ?3",
                 key, value, to_db_time(now_ms)));
  return {};
}

Result<std::int64_t> delete_cursor(Database& db, std::string_view key) {
  return execute_with_text(db, "DELETE FROM cursors WHERE key = ?1", key);
}

// The prefix is compared as plain text and not by path parts: "looped/a" also deletes
// "looped/ab/why", so end it with a slash to stay within one pipeline. An empty prefix leaves just
// "*" and deletes every cursor.
Result<std::int64_t> delete_cursors_with_prefix(Database& db, std::string_view prefix) {
  // GLOB, unlike LIKE, matches letter case exactly, as keys are compared everywhere else.
  return execute_with_text(db, "DELETE FROM cursors WHERE key GLOB ?1",
                           core::glob_escape(prefix) + "*");
}

}  // namespace talvick::pipelines::store
