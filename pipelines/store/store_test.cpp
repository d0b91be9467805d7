/*
 * Runs the pipelines store against real SQLite files in temporary folders: opening and upgrading a
 * file, saving and loading workflows, building the lists, and keeping cursors. Tests that need
 * just a connection pass a Database to the free functions, while the locking tests wrap the opened
 * database in a shared store and reach it through lock_open_store. Many checks read the tables
 * with raw SQL, so they show what is stored and not just what the loaders return. Raw INSERTs
 * without a column list depend on the column order of the schema, so moving a column breaks them.
 */
#include "pipelines/store/store.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "core/crypto.h"
#include "pipelines/store/document.h"
#include "pipelines/store/test_support.h"

namespace talvick::pipelines::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::make_workflow;
using testing::query_int;
using testing::query_text;
using ::testing::StartsWith;
using testing::TempDir;

// Gives one "type name" string per schema object, such as "table runs". The name filter drops
// SQLite's internal objects, for example the automatic indexes behind PRIMARY KEY and UNIQUE
// rules. Sorting by type first puts indexes before tables.
std::vector<std::string> schema_objects(core::Database& db) {
  auto st = db.prepare(
      "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY "
      "type, name");
  std::vector<std::string> out;
  while (st->step().value()) out.emplace_back(st->column_text(0));
  return out;
}

// Joins the CREATE text of the schema objects in name order, so two equal strings mean that
// nothing was added, dropped or redefined in between. Automatic indexes have a NULL sql value,
// which group_concat skips. Row contents are not covered.
std::string schema_sql(core::Database& db) {
  return query_text(
      db, "SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_master ORDER BY name)");
}

// Must stay in the order schema_objects returns: indexes first, then tables, each group by name. A
// new table or index needs an entry here and a new total in the first test below.
const std::vector<std::string> kExpectedObjects = {"index runs_by_workflow",
                                                   "index steps_by_node",
                                                   "table accepted_permissions",
                                                   "table accounts",
                                                   "table ai_queue_order",
                                                   "table cursors",
                                                   "table email_lists",
                                                   "table feed_tags",
                                                   "table feeds",
                                                   "table mcp_servers",
                                                   "table oauth_clients",
                                                   "table parked_runs",
                                                   "table runs",
                                                   "table steps",
                                                   "table web_credentials",
                                                   "table workflow_order",
                                                   "table workflows"};

// --- Opening ----------------------------------------------------------------------------------

TEST(PipelinesDatabase, NewFileGetsTheWholeSchemaAtVersion15) {
  TempDir dir;
  // Neither "deeper" nor the folder inside it exists yet, so the open call has to create both
  // levels.
  auto opened = open_pipelines_store(dir.path() / "deeper" / "app.talvick");
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->version_found, 0);
  auto& db = opened->db;
  EXPECT_EQ(schema_objects(db), kExpectedObjects);
  EXPECT_EQ(kExpectedObjects.size(), 17u);  // fifteen tables and two indexes
  EXPECT_EQ(db.pragma_int("user_version").value(), 15);
  EXPECT_EQ(db.pragma_text("journal_mode").value(), "wal");
  // SQLite keeps this setting per connection and not in the file, so it must be switched on at
  // each open. Without it, foreign key rules such as ON DELETE CASCADE have no effect.
  EXPECT_EQ(db.pragma_int("foreign_keys").value(), 1);
  EXPECT_EQ(db.pragma_int("secure_delete").value(), 1);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "deeper" / "app.talvick" / "pipelines.sqlite3"));
  // Column orders that the run and step writers rely on.
  EXPECT_EQ(query_text(db, "SELECT group_concat(name, ',') FROM pragma_table_info('steps')"),
            "run_id,seq,node_id,type_id,name,status,started_ms,finished_ms,attempts,input,output,"
            "error,port");
  // picks and signed_in_ms stand at the end, which is also where the AccountRow values in the
  // upgrade test further down have them.
  EXPECT_EQ(query_text(db, "SELECT group_concat(name, ',') FROM pragma_table_info('accounts')"),
            "id,provider,subject,display_name,email,avatar,scopes,status,status_message,client_id,"
            "created_ms,updated_ms,sign_in_expires_ms,last_refreshed_ms,reminded_ms,picks,"
            "signed_in_ms");
}

TEST(PipelinesDatabase, CurrentFileOpensUnchanged) {
  TempDir dir;
  std::string before;
  {
    // The block ends this connection before the file is opened again, so the second open works on
    // a closed file and has to find version 15 in it.
    auto db = testing::open_fresh(dir);
    before = schema_sql(db);
  }
  auto again = open_pipelines_database(dir.db_file());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->version_found, 15);
  EXPECT_EQ(schema_sql(again->db), before);
  EXPECT_EQ(again->db.pragma_int("user_version").value(), 15);
}

// A newer file is refused before anything is set on it: not one byte of it changes, in either
// journal mode, and no journal is left beside it.
TEST(PipelinesDatabase, NewerFileIsRefusedWithoutWritingAByte) {
  for (const char* mode : {"DELETE", "WAL"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    {
      // Opened with the plain Database call, because the pipelines opener would bring the new file
      // to its own schema before the test could set the version.
      auto db = core::Database::open(dir.db_file()).value();
      ASSERT_TRUE(db.set_pragma("journal_mode", mode));
      // Version 16 is just one above the current 15, the smallest step that counts as newer.
      ASSERT_TRUE(db.exec("CREATE TABLE from_the_future (x); INSERT INTO from_the_future "
                          "VALUES (1); PRAGMA user_version = 16;"));
    }
    // Reads the whole file in binary mode, since text mode may translate line ends on some
    // platforms and hide or invent a difference.
    auto bytes = [&] {
      std::ifstream in(dir.db_file(), std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Taken after the writing connection has closed. In WAL mode, closing the last connection
    // moves the log into the main file, so these bytes hold the table and its row in both modes.
    const std::string before = bytes();
    ASSERT_FALSE(before.empty());
    auto opened = open_pipelines_store(dir.path());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, core::ErrorKind::Unsupported);
    // Comparing hashes inside EXPECT_TRUE keeps a failure from printing two binary files into the
    // test log.
    EXPECT_TRUE(core::sha256(bytes()) == core::sha256(before)) << "the file changed";
    // "-wal" and "-shm" belong to WAL mode and "-journal" to DELETE mode. Any of them here would
    // mean the refused open had started work on the file.
    for (const char* side : {"-wal", "-shm", "-journal"})
      EXPECT_FALSE(std::filesystem::exists(dir.db_file().string() + side)) << side;
  }
}

TEST(PipelinesDatabase, NewerFileIsRefusedAndLeftAsItWas) {
  TempDir dir;
  {
    auto db = core::Database::open(dir.db_file()).value();
    ASSERT_TRUE(db.exec("CREATE TABLE from_the_future (x); PRAGMA user_version = 16;"));
  }
  // open_pipelines_store takes the folder and finds the database file inside it, while
  // open_pipelines_database takes the path of the file itself.
  auto opened = open_pipelines_store(dir.path());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message,
            "can't open database: pipelines database is from a newer Talvick (schema 16)");
  // The plain open is used to look inside, as the pipelines opener has just refused this file.
  auto db = core::Database::open(dir.db_file()).value();
  EXPECT_EQ(db.pragma_int("user_version").value(), 16);
  EXPECT_EQ(schema_objects(db), std::vector<std::string>{"table from_the_future"});

  // The text of the failed open becomes the reason of an unavailable store. Each lock attempt then
  // reports it after "Pipelines are unavailable: ", which is how the cause of a failed open
  // reaches later callers.
  auto store = make_shared_store(PipelinesStore::unavailable(opened.error().message));
  auto lock = lock_open_store(*store);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message,
            "Pipelines are unavailable: can't open database: pipelines database is from a newer "
            "Talvick (schema 16)");
}

TEST(PipelinesDatabase, ReasonTextsWhenTheFolderIsMissingOrCannotBeMade) {
  TempDir dir;
  // The folder argument may itself be a failure. Its text is then kept behind "no app data
  // directory: " and no file is touched.
  auto none = open_pipelines_store(core::fail("no home folder"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no app data directory: no home folder");

  // A plain file now stands where a parent folder is needed, so "file/app.talvick" can't be
  // created. The temporary stream closes at the end of the statement, which puts the file on disk
  // before the next call.
  std::ofstream(dir.path() / "file") << "x";
  auto folder = dir.path() / "file" / "app.talvick";
  auto blocked = open_pipelines_store(folder);
  ASSERT_FALSE(blocked);
  // Just the start of the message is fixed here; what follows the colon is left open.
  EXPECT_THAT(blocked.error().message, StartsWith("can't create " + folder.string() + ": "));
  EXPECT_FALSE(std::filesystem::exists(folder / "pipelines.sqlite3"));
}

// An older file as version 3 wrote it: fewer tables, an accounts table without the last two
// columns and without the unique rule.
void write_version_3(const std::filesystem::path& file) {
  // The connection closes when the function returns, so callers open the file afresh and see it as
  // version 3.
  auto db = core::Database::open(file).value();
  // Later tests take numbers from these rows: a1 was created at 10 and updated at 20, a2 created
  // at 30 and updated at 40. The user_version at the end is what makes the opener treat the file
  // as old; without it the version would read as 0.
  ASSERT_TRUE(db.exec(R"sql(
    CREATE TABLE workflows (id TEXT PRIMARY KEY, name TEXT NOT NULL, enabled INTEGER NOT NULL,
      graph TEXT NOT NULL, created_ms INTEGER NOT NULL, updated_ms INTEGER NOT NULL);
    CREATE TABLE runs (id TEXT PRIMARY KEY, workflow_id TEXT NOT NULL,
      trigger_node_id TEXT NOT NULL, started_ms INTEGER NOT NULL, finished_ms INTEGER,
      status TEXT NOT NULL);
    CREATE TABLE steps (run_id TEXT NOT NULL REFERENCES runs (id) ON DELETE CASCADE,
      seq INTEGER NOT NULL, node_id TEXT NOT NULL, type_id TEXT NOT NULL, name TEXT NOT NULL,
      status TEXT NOT NULL, started_ms INTEGER NOT NULL, finished_ms INTEGER,
      attempts INTEGER NOT NULL, input TEXT NOT NULL, output TEXT NOT NULL, error TEXT,
      port TEXT, PRIMARY KEY (run_id, seq));
    CREATE TABLE accounts (id TEXT PRIMARY KEY, provider TEXT NOT NULL, subject TEXT NOT NULL,
      display_name TEXT NOT NULL, email TEXT NOT NULL, avatar TEXT, scopes TEXT NOT NULL,
      status TEXT NOT NULL, status_message TEXT, client_id TEXT NOT NULL,
      created_ms INTEGER NOT NULL, updated_ms INTEGER NOT NULL, sign_in_expires_ms INTEGER,
      last_refreshed_ms INTEGER NOT NULL DEFAULT 0, reminded_ms INTEGER);
    CREATE TABLE cursors (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_ms INTEGER NOT NULL);
    INSERT INTO accounts VALUES ('a1', 'google', 's1', 'Ann', 'ann@example.com', NULL, 'mail',
      'connected', NULL, 'builtin', 10, 20, NULL, 5, NULL);
    INSERT INTO accounts VALUES ('a2', 'slack', 's2', 'Bo', 'bo@example.com', 'data:x', 'chat',
      'needsRelogin', 'Sign in again', 'own', 30, 40, 99, 6, 7);
    INSERT INTO workflows VALUES ('w1', 'Old', 1, '{"nodes":[],"edges":[]}', 1, 2);
    PRAGMA user_version = 3;
  )sql"));
}

TEST(PipelinesDatabase, OlderFileIsBroughtForward) {
  TempDir dir;
  write_version_3(dir.db_file());
  auto opened = open_pipelines_database(dir.db_file());
  ASSERT_TRUE(opened) << opened.error().message;
  auto& db = opened->db;
  EXPECT_EQ(opened->version_found, 3);
  EXPECT_EQ(db.pragma_int("user_version").value(), 15);
  // The version 3 file has five tables and no named index, so the upgrade has to add ten tables
  // and both indexes to reach this list.
  EXPECT_EQ(schema_objects(db), kExpectedObjects);
  // SQLite can't add a UNIQUE rule to an existing table with ALTER TABLE, so finding it here shows
  // that accounts was built anew and not just extended.
  EXPECT_THAT(query_text(db, "SELECT sql FROM sqlite_master WHERE name = 'accounts'"),
              HasSubstr("UNIQUE (provider, subject, client_id)"));
  auto accounts = query_accounts(db);
  ASSERT_TRUE(accounts) << accounts.error().message;
  ASSERT_EQ(accounts->size(), 2u);
  // The first fifteen values are the stored ones in column order. The last two are filled in by
  // the upgrade: picks is 0, and signed_in_ms takes the row's updated_ms, which is 40 for a2.
  AccountRow a2{"a2",
                "slack",
                "s2",
                "Bo",
                "bo@example.com",
                "data:x",
                "chat",
                "needsRelogin",
                "Sign in again",
                "own",
                30,
                40,
                99,
                6,
                7,
                0,
                40};
  EXPECT_EQ((*accounts)[1], a2);
  EXPECT_EQ((*accounts)[0].signed_in_ms, 20);  // its updated_ms
  EXPECT_EQ((*accounts)[0].picks, 0);
  auto w = load_workflow(db, "w1");
  ASSERT_TRUE(w && *w);
  EXPECT_EQ((*w)->name, "Old");
}

// Starts from a table that already has signed_in_ms but lacks picks, so the step must look at each
// column by itself and can't treat the two as one change.
TEST(AccountsMigration, AddsOnlyTheMissingColumns) {
  TempDir dir;
  auto db = core::Database::open(dir.db_file()).value();
  ASSERT_TRUE(
      db.exec("CREATE TABLE accounts (id TEXT PRIMARY KEY, updated_ms INTEGER NOT NULL, "
              "sign_in_expires_ms INTEGER, last_refreshed_ms INTEGER NOT NULL DEFAULT 0, "
              "reminded_ms INTEGER, signed_in_ms INTEGER NOT NULL DEFAULT 0);"
              "INSERT INTO accounts (id, updated_ms, signed_in_ms) VALUES ('a', 50, 7);"));
  ASSERT_TRUE(add_account_columns(db));
  // ALTER TABLE ADD COLUMN appends the new definition to the stored CREATE text, which is why
  // picks appears right before the closing bracket.
  EXPECT_THAT(query_text(db, "SELECT sql FROM sqlite_master WHERE name = 'accounts'"),
              HasSubstr(", picks INTEGER NOT NULL DEFAULT 0)"));
  EXPECT_EQ(query_int(db, "SELECT picks FROM accounts"), 0);
  // The row has updated_ms 50 and signed_in_ms 7. Filling from updated_ms happens just when the
  // column is new, so a 50 here would mean a real sign-in time had been overwritten.
  EXPECT_EQ(query_int(db, "SELECT signed_in_ms FROM accounts"), 7);  // kept, not copied
  // On a current table nothing changes.
  auto before = schema_sql(db);
  // Running the step again has to be harmless, since it can meet a table that already has both
  // columns.
  ASSERT_TRUE(add_account_columns(db));
  EXPECT_EQ(schema_sql(db), before);
}

TEST(AccountsMigration, RebuildKeepsEveryRowAndValue) {
  TempDir dir;
  write_version_3(dir.db_file());
  auto db = core::Database::open(dir.db_file()).value();
  // Must come before the query below, which reads signed_in_ms, a column that the version 3 table
  // does not have.
  ASSERT_TRUE(add_account_columns(db));
  // quote() turns NULL into the text NULL. Without it, the NULL avatar of a1 would make its whole
  // joined string NULL, group_concat would skip the row, and a lost a1 would go unnoticed.
  auto before =
      query_text(db,
                 "SELECT group_concat(quote(id) || quote(provider) || quote(subject) || "
                 "quote(avatar) || quote(status_message) || quote(signed_in_ms), ';') FROM "
                 "(SELECT * FROM accounts ORDER BY id)");
  ASSERT_TRUE(rebuild_accounts_table(db));
  auto after =
      query_text(db,
                 "SELECT group_concat(quote(id) || quote(provider) || quote(subject) || "
                 "quote(avatar) || quote(status_message) || quote(signed_in_ms), ';') FROM "
                 "(SELECT * FROM accounts ORDER BY id)");
  EXPECT_EQ(after, before);
  // No table of this name may be left once the rebuild is done. It would also show up as an extra
  // entry in schema_objects.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'accounts_before_15'"),
            0);
  auto current = schema_sql(db);
  // The table already has the unique rule, so a second rebuild has to leave the schema text
  // exactly as it is.
  ASSERT_TRUE(rebuild_accounts_table(db));
  EXPECT_EQ(schema_sql(db), current);
}

TEST(AccountsMigration, DuplicateAccountsAreMergedAndTheDatabaseOpens) {
  TempDir dir;
  write_version_3(dir.db_file());
  {
    auto db = core::Database::open(dir.db_file()).value();
    // The same Google account twice (a2 was updated later and stays), used by two steps.
    ASSERT_TRUE(db.exec(
        "INSERT INTO accounts VALUES ('a0', 'google', 's1', 'Ann', 'ann@example.com', NULL, "
        "'mail', 'connected', NULL, 'builtin', 5, 15, NULL, 0, NULL);"
        "INSERT INTO accounts VALUES ('a9', 'google', 's1', 'Ann', 'ann@example.com', NULL, "
        "'mail drive', 'connected', NULL, 'builtin', 50, 60, NULL, 0, NULL);"));
    Workflow w = make_workflow("wdup");
    // Step 1 uses a1, which is about to be merged away, so its reference has to move. Step 0 uses
    // a2, which has no duplicate, so its reference must survive the rewrite of the graph.
    w.nodes[1].account_ref = "a1";
    w.nodes[0].account_ref = "a2";
    // Written with raw SQL in the six-column layout of the old workflows table: id, name, enabled
    // 1, graph, created 1, updated 2.
    ASSERT_TRUE(db.execute("INSERT INTO workflows VALUES (?1, ?2, 1, ?3, 1, 2)", w.id, w.name,
                           graph_text(w.nodes, w.edges)));
  }
  ::testing::internal::CaptureStderr();
  // Merges are reported on stderr, so the capture surrounds just the open call and is ended before
  // any check can print a message of its own.
  auto opened = open_pipelines_database(dir.db_file());
  auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(opened) << opened.error().message;
  auto& db = opened->db;
  // a0, a1 and a9 agree in provider, subject and client_id, and were updated at 15, 20 and 60. The
  // latest one, a9, stays and takes in the other two. a2 has a different provider and subject, so
  // it is not part of the group.
  EXPECT_EQ(
      query_text(db, "SELECT group_concat(id, ',') FROM (SELECT id FROM accounts ORDER BY id)"),
      "a2,a9");
  // The whole output is compared, so there must be one line for each merged account, a0 before a1,
  // and nothing else.
  EXPECT_EQ(
      err,
      "pipelines: merged the duplicate account a0 into a9 while upgrading the accounts table\n"
      "pipelines: merged the duplicate account a1 into a9 while upgrading the accounts table\n");
  auto w = load_workflow(db, "wdup").value();
  // The account reference lives inside the graph JSON and no foreign key guards it. If the merge
  // did not rewrite it, this step would point at a deleted account.
  EXPECT_EQ(w->nodes[1].account_ref, "a9");
  EXPECT_EQ(w->nodes[0].account_ref, "a2");
  EXPECT_THAT(query_text(db, "SELECT sql FROM sqlite_master WHERE name = 'accounts'"),
              HasSubstr("UNIQUE (provider, subject, client_id)"));
}

TEST(PipelinesDatabase, DeletingARunTakesItsRowsAlong) {
  TempDir dir;
  auto db = testing::open_fresh(dir);
  // The DELETE names just the runs table. The schema has no triggers, so the rows in steps,
  // ai_queue_order and parked_runs go through foreign key cascades, which need foreign_keys to be
  // on for this connection.
  ASSERT_TRUE(
      db.exec("INSERT INTO runs VALUES ('r1', 'w', 't', 1, NULL, 'waiting');"
              "INSERT INTO steps VALUES ('r1', 0, 'n', 't', 'n', 'waiting', 1, NULL, 1, 'i', 'o', "
              "NULL, NULL);"
              "INSERT INTO ai_queue_order VALUES ('r1', 0);"
              "INSERT INTO parked_runs VALUES ('r1', 'enc1:x', NULL, 1);"
              "DELETE FROM runs WHERE id = 'r1';"));
  // Counts can't be negative, so a sum of 0 proves that each of the three tables is empty.
  EXPECT_EQ(query_int(db,
                      "SELECT (SELECT COUNT(*) FROM steps) + (SELECT COUNT(*) FROM "
                      "ai_queue_order) + (SELECT COUNT(*) FROM parked_runs)"),
            0);
  // A parked row for a run that does not exist is refused.
  EXPECT_FALSE(db.exec("INSERT INTO parked_runs VALUES ('nope', 'enc1:x', NULL, 1)"));
}

TEST(PipelinesStoreLock, UnavailableAndPoisonedTexts) {
  auto no_reason = make_shared_store(PipelinesStore::unavailable(""));
  EXPECT_EQ(lock_open_store(*no_reason).error().message, "Pipelines are unavailable: no database");
  // Unavailable::Plain leaves the reason out, for callers that should show just the short
  // sentence.
  EXPECT_EQ(lock_open_store(*no_reason, Unavailable::Plain).error().message,
            "Pipelines are unavailable.");
  // The try form hands back no message here, just a result that tests as false, both for an
  // unavailable store and for the poisoned one below.
  EXPECT_FALSE(try_lock_open_store(*no_reason));
  EXPECT_EQ(latest_runs(*no_reason).error().message, "Pipelines are unavailable: no database");
  EXPECT_EQ(read_pipelines_for_list(*no_reason).error().message,
            "Pipelines are unavailable: no database");

  TempDir dir;
  auto store = make_shared_store(
      PipelinesStore::open(open_pipelines_database(dir.db_file()).value(), std::nullopt));
  // The lock is a temporary that ends with this statement, so it is no longer held when the store
  // is poisoned and locked again.
  EXPECT_TRUE(lock_open_store(*store));
  // From here on locking fails although the database is still open, and the text differs from that
  // of an unavailable store.
  store->poison();
  EXPECT_EQ(lock_open_store(*store).error().message, "pipelines store poisoned");
  EXPECT_EQ(read_pipelines_for_list(*store).error().message, "pipelines store poisoned");
  EXPECT_FALSE(try_lock_open_store(*store));
}

// --- Stored pipelines ---------------------------------------------------------------------------

TEST(StoredPipelines, SavedAndReadBackExactly) {
  TempDir dir;
  auto db = testing::open_fresh(dir);
  auto w = make_workflow("w1");
  w.nodes[1].account_ref = "acc";
  // Nested arrays and objects, keys out of alphabetical order and a {{name}} placeholder all have
  // to come back equal, so the config must be stored as given and the placeholder not filled in.
  w.nodes[1].config = Json::parse(R"({"z":[1,{"b":2,"a":1}],"message":"Hi {{name}}"})");
  ASSERT_TRUE(save_workflow(db, w));
  auto back = load_workflow(db, "w1");
  // Two things can go wrong: the load itself fails, or it succeeds and finds no row. The message
  // tells them apart.
  ASSERT_TRUE(back && *back) << (back ? "missing" : back.error().message);
  EXPECT_EQ(**back, w);
  EXPECT_EQ(query_text(db, "SELECT graph FROM workflows"), graph_text(w.nodes, w.edges));
  // An unknown id is a successful load with an empty optional, not an error, so callers must check
  // both levels.
  EXPECT_EQ(load_workflow(db, "none").value(), std::nullopt);

  // The same id replaces the row.
  w.name = "Renamed";
  w.enabled = false;
  ASSERT_TRUE(save_workflow(db, w));
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM workflows"), 1);
  EXPECT_EQ(load_workflow(db, "w1").value()->name, "Renamed");
  EXPECT_EQ(query_int(db, "SELECT enabled FROM workflows"), 0);
}

TEST(StoredPipelines, TheStoreItselfDoesNotLimitNodesOrNames) {
  // The 500-step limit and the default name belong to the completion before saving; the store
  // keeps what it is given.
  TempDir dir;
  auto db = testing::open_fresh(dir);
  Workflow w = make_workflow("big");
  w.name = "";
  w.nodes.clear();
  // The <= adds one node more than the limit: i runs from 0 to 500, which makes the 501 nodes
  // expected below.
  for (std::size_t i = 0; i <= kMaxPipelineNodes; ++i) {
    w.nodes.push_back(testing::make_node("n" + std::to_string(i), "core.note", NodeKind::Note));
  }
  ASSERT_TRUE(save_workflow(db, w));
  auto back = load_workflow(db, "big").value();
  EXPECT_EQ(back->nodes.size(), 501u);
  EXPECT_EQ(back->name, "");
  EXPECT_FALSE(within_node_limit(*back));
}

TEST(StoredPipelines, UnreadableGraphsLoadEmpty) {
  TempDir dir;
  auto db = testing::open_fresh(dir);
  // A node that reads correctly. Below it is paired with a broken one to show that a single bad
  // node empties the whole graph instead of being dropped alone.
  const std::string good_node =
      R"({"id":"a","kind":"action","typeId":"t","position":{"x":1,"y":2}})";
  // A stored graph text and the number of nodes that loading it should give.
  struct Case {
    std::string graph;
    std::size_t nodes;
  };
  // An unknown kind or a position without y gives no nodes at all. An unknown extra key is
  // ignored, a kind written as an object with a null value is accepted, and so is a null
  // accountRef.
  for (
      const auto& c : std::vector<Case>{
          {"{}", 0},
          {"not json", 0},
          {R"({"nodes":[)" + good_node +
               R"(,{"id":"b","kind":"robot","typeId":"t","position":{"x":1,"y":2}}],"edges":[]})",
           0},
          {R"({"nodes":[{"id":"a","kind":"action","typeId":"t","position":{"x":1}}],"edges":[]})",
           0},
          {R"({"nodes":[)" + good_node + R"(],"edges":[],"extra":true})", 1},
          {R"({"nodes":[{"id":"a","kind":{"trigger":null},"typeId":"t","position":{"x":1,"y":2},"accountRef":null}],"edges":[]})",
           1},
      }) {
    ASSERT_TRUE(db.exec("DELETE FROM workflows"));
    ASSERT_TRUE(db.execute("INSERT INTO workflows VALUES ('w', 'n', 1, ?1, -5, 7)", c.graph));
    auto w = load_workflow(db, "w");
    // Even for text that is not JSON the load succeeds, so the pipeline can still be listed with
    // its name and times.
    ASSERT_TRUE(w && *w) << c.graph;
    EXPECT_EQ((*w)->nodes.size(), c.nodes) << c.graph;
    // The row holds -5, but created_at is unsigned, so negative times read as 0. A plain cast
    // would turn it into a huge number.
    EXPECT_EQ((*w)->created_at, 0u);
    EXPECT_EQ((*w)->updated_at, 7u);
    EXPECT_EQ((*w)->name, "n");
  }
  // A TEXT column turns a number into text; a blob stays what it is.
  ASSERT_TRUE(db.exec("UPDATE workflows SET graph = x'7b7d'"));
  auto blob = load_workflow(db, "w");
  // A wrong column type fails the whole load, unlike bad JSON inside a text column. Index 3 counts
  // from zero: id, name, enabled, graph.
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().message, "Invalid column type Blob at index: 3, name: graph");
  ASSERT_TRUE(db.exec("UPDATE workflows SET graph = '{}', enabled = 'yes'"));
  // SQLite can't turn 'yes' into a number, so the INTEGER column keeps it as text and the load
  // refuses it.
  EXPECT_FALSE(load_workflow(db, "w"));
}

// A graph that doesn't read opens empty; writing anything over it would lose the steps for
// good, so the store refuses, keeps the text and says why. The switch alone can still change.
TEST(StoredPipelines, UnreadableGraphsAreNeverWrittenOver) {
  TempDir dir;
  auto db = testing::open_fresh(dir);
  const std::string damaged = R"({"nodes":[{"id":"a","kind":"robot"}],"edges":[]})";
  ASSERT_TRUE(db.execute("INSERT INTO workflows VALUES ('w', 'n', 1, ?1, 5, 7)", damaged));
  auto loaded = load_workflow(db, "w");
  ASSERT_TRUE(loaded && *loaded);
  Workflow w = **loaded;
  EXPECT_TRUE(w.nodes.empty());
  // An unreadable graph and a truly empty one both load without nodes. graph_problem is what tells
  // them apart, so code that goes by the empty list alone would take a damaged pipeline for a
  // blank one.
  ASSERT_TRUE(w.graph_problem);
  EXPECT_THAT(*w.graph_problem, HasSubstr("unknown variant `robot`"));
  const std::string refusal = unreadable_graph_message(*w.graph_problem);
  EXPECT_THAT(refusal, StartsWith("This pipeline's steps can't be read (unknown variant `robot`"));
  EXPECT_THAT(refusal, HasSubstr("so it is kept as it was stored and can't be changed."));

  // One attempted change: a name for the failure trace and a function that edits the workflow in
  // place.
  struct Write {
    const char* what;
    void (*change)(Workflow&);
  };
  for (const auto& write : std::vector<Write>{
           {"rename", [](Workflow& x) { x.name = "renamed"; }},
           {"switch-off", [](Workflow& x) { x.enabled = false; }},
           {"edit", [](Workflow& x) { x.nodes.push_back(testing::make_node("b", "t")); }},
       }) {
    SCOPED_TRACE(write.what);
    // Each attempt starts from a fresh copy of the loaded workflow, so the changes don't add up
    // and graph_problem is still set.
    Workflow changed = w;
    write.change(changed);
    // Even switching off is refused on this path, because save_workflow writes the whole row,
    // graph included.
    auto saved = save_workflow(db, changed);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, refusal);
    EXPECT_EQ(query_text(db, "SELECT graph || '|' || name || '|' || enabled FROM workflows"),
              damaged + "|n|1");
  }

  // Changes just the switch and the update time and never passes the graph through the loaded,
  // empty form. That makes it the way to stop a pipeline whose steps can't be read.
  auto switched = set_workflow_switch(db, "w", false, 9);
  ASSERT_TRUE(switched);
  EXPECT_TRUE(*switched);
  EXPECT_EQ(query_text(db, "SELECT graph || '|' || enabled || '|' || updated_ms FROM workflows"),
            damaged + "|0|9");
  // A missing row is no error: the call succeeds and holds false, where an existing row gives
  // true.
  EXPECT_FALSE(*set_workflow_switch(db, "gone", false, 9));

  // Once the row reads again, writes go through as before.
  ASSERT_TRUE(db.exec(R"(UPDATE workflows SET graph = '{"nodes":[],"edges":[]}')"));
  // Loaded again after the repair. The node list is as empty as before, but now because the stored
  // graph really has no steps, so graph_problem is not set.
  Workflow readable = *load_workflow(db, "w").value();
  EXPECT_FALSE(readable.graph_problem);
  readable.name = "renamed";
  EXPECT_TRUE(save_workflow(db, readable));
  EXPECT_EQ(query_text(db, "SELECT name FROM workflows"), "renamed");
}

TEST(StoredPipelines, TimesAreClampedIntoTheColumn) {
  TempDir dir;
  auto db = testing::open_fresh(dir);
  // The largest unsigned 64-bit value does not fit SQLite's signed 64-bit integers. It is stored
  // as the largest signed one, 9223372036854775807, where a plain cast would give -1. The original
  // value does not come back on load.
  auto w = make_workflow("w", std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(save_workflow(db, w));
  EXPECT_EQ(query_text(db, "SELECT created_ms FROM workflows"), "9223372036854775807");
  EXPECT_EQ(load_workflow(db, "w").value()->created_at, 9223372036854775807u);
}

TEST(StoredPipelines, OldTrelloStepsAreUpgradedOnLoadOnly) {
  TempDir dir;
  auto db = testing::open_fresh(dir);
  auto w = make_workflow("w");
  // The old form keeps the event in the config: this type with "when" set to "moved" loads as the
  // type ending in "moved". The "when" key is then dropped and "board" stays.
  w.nodes[0].type_id = "trello.trigger.card";
  w.nodes[0].config = Json{{"when", "moved"}, {"board", "b"}};
  ASSERT_TRUE(save_workflow(db, w));
  auto back = load_workflow(db, "w").value();
  EXPECT_EQ(back->nodes[0].type_id, "trello.trigger.moved");
  EXPECT_EQ(back->nodes[0].config, (Json{{"board", "b"}}));
  // Loading leaves the row alone, so the old form stays in the file and the upgrade is repeated at
  // each load until the loaded copy is saved.
  EXPECT_THAT(query_text(db, "SELECT graph FROM workflows"), HasSubstr("trello.trigger.card"));
}

TEST(StoredPipelines, SidebarOrder) {
  TempDir dir;
  auto db = testing::open_fresh(dir);
  // Saved in an order that differs from the expected one, so returning rows as they were inserted
  // would fail.
  ASSERT_TRUE(save_workflow(db, make_workflow("placed2", 50)));
  ASSERT_TRUE(save_workflow(db, make_workflow("placed1", 60)));
  ASSERT_TRUE(save_workflow(db, make_workflow("late", 500)));
  ASSERT_TRUE(save_workflow(db, make_workflow("early", 100)));
  ASSERT_TRUE(save_workflow(db, make_workflow("early-b", 100)));
  // placed2 is older (50 against 60) but has the higher position, so position has to win over age
  // among the placed pipelines. The others have no row here and follow from oldest to newest.
  ASSERT_TRUE(db.exec("INSERT INTO workflow_order VALUES ('placed2', 2), ('placed1', 1)"));
  auto all = load_workflows(db);
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (const auto& w : *all) ids.push_back(w.id);
  EXPECT_THAT(ids, ElementsAre("placed1", "placed2", "early", "early-b", "late"));
}

// --- Lists ------------------------------------------------------------------------------------

TEST(StoreLists, LatestRunOfEachPipeline) {
  TempDir dir;
  auto db = testing::open_fresh(dir);
  // a2 and a3 both started at 200, later than a1 at 100, so the choice between them falls to the
  // id. The steps of a3 are inserted as 0, 2, 1, so taking them in insertion order would pick the
  // wrong problem. b1 belongs to a workflow that has no row.
  ASSERT_TRUE(db.exec(R"sql(
    INSERT INTO runs VALUES ('a1', 'wa', 't', 100, 110, 'succeeded');
    INSERT INTO runs VALUES ('a3', 'wa', 't', 200, 210, 'failed');
    INSERT INTO runs VALUES ('a2', 'wa', 't', 200, NULL, 'RUNNING');
    INSERT INTO runs VALUES ('b1', 'gone', 't', -4, -1, 'failed');
    INSERT INTO steps VALUES ('a3', 0, 'n0', 't', 'Fetch', 'succeeded', 1, 2, 1, 'i', 'o', NULL, NULL);
    INSERT INTO steps VALUES ('a3', 2, 'n2', 't', 'Send', 'rejected', 1, 2, 1, 'i', 'o', 'No thanks', NULL);
    INSERT INTO steps VALUES ('a3', 1, 'n1', 't', 'Check', 'failed', 1, 2, 1, 'i', 'o', NULL, NULL);
    INSERT INTO steps VALUES ('b1', 0, 'n0', 't', 'Post', 'expired', 1, 2, 1, 'i', 'o', 'Too late', NULL);
  )sql"));
  ASSERT_TRUE(save_workflow(db, make_workflow("wc")));  // no runs: no entry
  auto latest = query_latest_runs(db);
  ASSERT_TRUE(latest) << latest.error().message;
  // Keyed by pipeline so that the checks don't depend on the order of the list.
  std::map<std::string, RunSummary> by_pipeline;
  for (const auto& r : *latest) by_pipeline[r.workflow_id] = r;
  ASSERT_EQ(by_pipeline.size(), 2u);
  // The run has three steps, two of which went wrong. The one with the lower seq, Check at 1,
  // supplies the problem, and since it has no error text its status "failed" is shown instead.
  EXPECT_EQ(by_pipeline["wa"],
            (RunSummary{"a3", "wa", "t", 200, 210, RunStatus::Failed, 3, "Check: failed"}));
  // The run is reported although its pipeline is gone. Its times -4 and -1 read as 0, and an
  // expired step counts as a problem, here with its own error text.
  EXPECT_EQ(by_pipeline["gone"],
            (RunSummary{"b1", "gone", "t", 0, 0, RunStatus::Failed, 1, "Post: Too late"}));

  // The larger id wins a tie; a status in capitals reads as interrupted; no failed step, no
  // problem.
  ASSERT_TRUE(db.exec("DELETE FROM runs WHERE id = 'a3'"));
  latest = query_latest_runs(db);
  for (const auto& r : *latest) by_pipeline[r.workflow_id] = r;
  EXPECT_EQ(by_pipeline["wa"], (RunSummary{"a2", "wa", "t", 200, std::nullopt,
                                           RunStatus::Interrupted, 0, std::nullopt}));
}

TEST(StoreLists, RunSummarySelectServesOtherFilters) {
  TempDir dir;
  auto db = testing::open_fresh(dir);
  ASSERT_TRUE(
      db.exec("INSERT INTO runs VALUES ('r1', 'w', 't', 1, 2, 'succeeded');"
              "INSERT INTO runs VALUES ('r2', 'v', 't', 1, 2, 'cancelled');"));
  // The shared SELECT stops before any WHERE and names the runs table r, so callers can add their
  // own filter. The line break keeps the added words apart from the end of the SELECT.
  auto st = db.prepare(std::string(kRunSummarySelect) + "\nWHERE r.workflow_id = ?1");
  ASSERT_TRUE(st);
  // Parameters count from 1 and have to be bound before collect_run_summaries starts reading rows.
  ASSERT_TRUE(st->bind(1, "v"));
  auto rows = collect_run_summaries(*st);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].status, RunStatus::Cancelled);
}

TEST(StoreLists, LoopNotesOnlyForSwitchedOffPipelines) {
  TempDir dir;
  auto db = testing::open_fresh(dir);
  ASSERT_TRUE(write_cursor(db, loop_note_key("w1"), "It kept starting itself.", 1));
  ASSERT_TRUE(write_cursor(db, "looped//why", "empty", 1));
  ASSERT_TRUE(write_cursor(db, "looped/a/b/why", "slashes", 1));
  ASSERT_TRUE(write_cursor(db, "looped/w2/other", "not a note", 1));
  ASSERT_TRUE(write_cursor(db, "LOOPED/w3/why", "capitals", 1));
  auto notes = loop_notes(db);
  ASSERT_TRUE(notes);
  // The id is everything between "looped/" and "/why", so it may be empty or contain slashes. A
  // different ending or capitals in the prefix don't match. The switch plays no part yet;
  // loop_note_for applies that rule.
  EXPECT_EQ(*notes,
            (LoopNotes{{"", "empty"}, {"a/b", "slashes"}, {"w1", "It kept starting itself."}}));
  auto w = make_workflow("w1");
  EXPECT_EQ(loop_note_for(w, *notes), std::nullopt);  // switched on
  w.enabled = false;
  EXPECT_EQ(loop_note_for(w, *notes), "It kept starting itself.");
  EXPECT_EQ(loop_note_for(make_workflow("w9"), *notes), std::nullopt);

  // Moves the connection into the store, so db must not be used after this; access goes through
  // the lock.
  auto store =
      make_shared_store(PipelinesStore::open(OpenedDatabase{std::move(db), 15}, std::nullopt));
  {
    // The block releases this lock before read_pipelines_for_list runs, which has to lock the same
    // store itself.
    auto lock = lock_open_store(*store);
    auto off = make_workflow("w1");
    off.enabled = false;
    ASSERT_TRUE(save_workflow(*(*lock)->db, off));
  }
  auto read = read_pipelines_for_list(*store);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->workflows.size(), 1u);
  EXPECT_EQ(loop_note_for(read->workflows[0], read->loop_notes), "It kept starting itself.");
}

TEST(WebCredentials, ListedByLabelIgnoringCaseThenAge) {
  TempDir dir;
  auto store = make_shared_store(
      PipelinesStore::open(open_pipelines_database(dir.db_file()).value(), std::nullopt));
  {
    auto lock = lock_open_store(*store);
    // The labels differ in case and the kinds include an unknown word. The last two numbers of
    // each row are the created and updated times, with one negative value.
    ASSERT_TRUE((*lock)->db->exec(R"sql(
      INSERT INTO web_credentials VALUES ('c1', 'beta', 'https://b.example', 'Bearer', '', '', 1, 2);
      INSERT INTO web_credentials VALUES ('c2', 'Alpha', 'https://a.example', 'basic', '', 'me', 2, -3);
      INSERT INTO web_credentials VALUES ('c3', 'alpha', 'https://c.example', 'weird', 'X-Key', '', 3, 3);
      INSERT INTO web_credentials VALUES ('c4', 'gamma', 'https://d.example', 'query', 'key', '', 4, 4);
      INSERT INTO web_credentials VALUES ('c5', 'delta', 'https://e.example', 'header', 'X-Key', '', 5, 5);
    )sql"));
  }
  auto list = list_web_credentials(*store);
  ASSERT_TRUE(list) << list.error().message;
  std::vector<std::string> labels;
  for (const auto& c : *list) labels.push_back(c.label);
  // Alpha and alpha are equal when case is ignored, so the creation time decides: 2 comes before
  // 3.
  EXPECT_THAT(labels, ElementsAre("Alpha", "alpha", "beta", "delta", "gamma"));
  // The stored update time of -3 reads as 0, as negative times do elsewhere in the store.
  EXPECT_EQ((*list)[0], (WebCredential{"c2", "Alpha", "https://a.example", WebCredentialKind::Basic,
                                       "", "me", 2, 0}));
  // An unknown kind does not fail the list; it falls back to Bearer.
  EXPECT_EQ((*list)[1].kind, WebCredentialKind::Bearer);  // "weird"
  EXPECT_EQ((*list)[2].kind, WebCredentialKind::Bearer);  // "Bearer"
  EXPECT_EQ((*list)[3].kind, WebCredentialKind::Header);
  EXPECT_EQ((*list)[4].kind, WebCredentialKind::Query);
  EXPECT_EQ(web_credential_origin(*store, "c3"), "https://c.example");
  // Ids are matched with their case, unlike the labels in the sort order above.
  EXPECT_EQ(web_credential_origin(*store, "C3"), std::nullopt);
  {
    auto lock = lock_open_store(*store);
    ASSERT_TRUE(execute_with_text(*(*lock)->db, "DELETE FROM web_credentials WHERE id = ?1", "c3"));
  }
  EXPECT_EQ(web_credential_origin(*store, "c3"), std::nullopt);

  auto none = make_shared_store(PipelinesStore::unavailable("can't open database: x"));
  // The reason given to the store is left out here, while latest_runs shows it.
  EXPECT_EQ(list_web_credentials(*none).error().message, "Pipelines are unavailable.");
  // An unavailable store gives the same empty result as an unknown id, so a caller can't tell the
  // two apart from this value.
  EXPECT_EQ(web_credential_origin(*none, "c1"), std::nullopt);
}

TEST(FeedsTagsAccounts, OrderedByNameThenAge) {
  TempDir dir;
  auto db = testing::open_fresh(dir);
  // The accounts insert names its columns, so picks, signed_in_ms and last_refreshed_ms take their
  // defaults and the optional columns stay NULL.
  ASSERT_TRUE(db.exec(R"sql(
    INSERT INTO feeds VALUES ('f1', 'news', 30), ('f2', 'News', 10), ('f3', 'art', 50), ('f4', 'news', -1);
    INSERT INTO feed_tags VALUES ('t1', 'Work', 'red', 5), ('t2', 'work', 'blue', 4), ('t3', 'home', 'green', 9);
    INSERT INTO accounts (id, provider, subject, display_name, email, scopes, status, client_id,
      created_ms, updated_ms) VALUES
      ('b', 'github', 's2', 'B', 'b@x', '', 'connected', 'c', 5, 5),
      ('a', 'github', 's1', 'A', 'a@x', '', 'connected', 'c', 5, 5),
      ('c', 'github', 's3', 'C', 'c@x', '', 'connected', 'c', 1, 1);
  )sql"));
  auto feeds = load_feeds(db);
  ASSERT_TRUE(feeds);
  // Three feeds share the name news when case is ignored and are ordered by time: -1, shown as 0,
  // then 10, then 30.
  EXPECT_EQ(*feeds,
            (std::vector<NamedFeed>{
                {"f3", "art", 50}, {"f4", "news", 0}, {"f2", "News", 10}, {"f1", "news", 30}}));
  auto tags = load_feed_tags(db);
  ASSERT_TRUE(tags);
  EXPECT_EQ(*tags,
            (std::vector<FeedTag>{
                {"t3", "home", "green", 9}, {"t2", "work", "blue", 4}, {"t1", "Work", "red", 5}}));
  auto accounts = query_accounts(db);
  ASSERT_TRUE(accounts);
  std::vector<std::string> ids;
  for (const auto& a : *accounts) ids.push_back(a.id);
  // c is the oldest, created at 1. a and b were both created at 5, and a comes first although b
  // was inserted before it.
  EXPECT_THAT(ids, ElementsAre("c", "a", "b"));
  EXPECT_EQ((*accounts)[0].avatar, std::nullopt);
}

TEST(Cursors, WriteReadDeleteAndLiteralPrefixes) {
  TempDir dir;
  auto db = testing::open_fresh(dir);
  ASSERT_TRUE(write_cursor(db, "gmail/w1/n1/history", "1", 10));
  // Writing an existing key replaces both its value and its time, which the checks below read as
  // "2" and 20.
  ASSERT_TRUE(write_cursor(db, "gmail/w1/n1/history", "2", 20));
  EXPECT_EQ(read_cursor(db, "gmail/w1/n1/history").value(), "2");
  EXPECT_EQ(query_int(db, "SELECT updated_ms FROM cursors"), 20);
  EXPECT_EQ(read_cursor(db, "gmail/w1/n1/other").value(), std::nullopt);
  // The keys contain *, ? and [, which are special in SQLite's GLOB patterns, and two of them
  // differ just in the case of the first letter.
  for (auto key : {"a/w*/x", "a/wz/x", "a/w?/x", "a/w[/x", "A/w*/x"}) {
    ASSERT_TRUE(write_cursor(db, key, "v", 1));
  }
  EXPECT_EQ(delete_cursors_with_prefix(db, "a/w*/").value(), 1);
  EXPECT_EQ(delete_cursors_with_prefix(db, "a/w[").value(), 1);
  // a/wz/x is still in the table at this point, so a ? that stood for any character would raise
  // this count to 2.
  EXPECT_EQ(delete_cursors_with_prefix(db, "a/w?").value(), 1);
  EXPECT_EQ(read_cursor(db, "a/wz/x").value(), "v");
  EXPECT_EQ(read_cursor(db, "A/w*/x").value(), "v");
  EXPECT_EQ(delete_cursor(db, "a/wz/x").value(), 1);
  // The result is the number of rows removed, so deleting a key that is already gone succeeds with
  // 0.
  EXPECT_EQ(delete_cursor(db, "a/wz/x").value(), 0);
  // The statement has two parameters but just one text is given. The call has to fail instead of
  // running with the second one unset.
  EXPECT_FALSE(execute_with_text(db, "DELETE FROM cursors WHERE key = ?1 OR key = ?2", "x"));
}

}  // namespace
}  // namespace talvick::pipelines::store
