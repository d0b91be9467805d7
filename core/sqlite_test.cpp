/*
 * Runs the SQLite wrapper against real databases and checks values, error texts and error kinds.
 * Each test works in its own temporary directory, so no state passes from one test to another.
 * Data goes in through bound parameters or plain SQL and comes back by stepping a prepared
 * statement and reading its columns. Scopes matter here: inner blocks end a transaction, a cached
 * statement or a half-read one at a chosen point, and the check after the block looks at the
 * effect.
 */
#include "core/sqlite.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "tests/support/temp_dir.h"

namespace talvick::core {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

// Uses EXPECT because gtest's fatal assertions only work in functions that return void. The caller
// owns the connection that is moved out.
Database open_db(const fs::path& p) {
  auto db = Database::open(p);
  EXPECT_TRUE(db) << db.error().message;
  return std::move(*db);
}

TEST(Sqlite, BindsAndReadsEveryKindOfValue) {
  TempDir dir;
  auto db = open_db(dir.path() / "t.sqlite3");
  // Columns without a declared type have no affinity that converts values, so each one keeps the
  // storage class it was bound with.
  ASSERT_TRUE(db.exec("CREATE TABLE t (a, b, c, d, e)"));
  auto ins = db.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)");
  ASSERT_TRUE(ins);
  ASSERT_TRUE(ins->bind(1, nullptr));
  ASSERT_TRUE(ins->bind(2, std::numeric_limits<std::int64_t>::min()));
  ASSERT_TRUE(ins->bind(3, 2.5));
  ASSERT_TRUE(ins->bind(4, std::string_view("text \xc3\xa9")));
  // The length 3 is needed: built from the literal alone, the view would end at the leading zero
  // byte and be empty.
  ASSERT_TRUE(ins->bind(5, Blob{std::string_view("\0\1\2", 3)}));
  EXPECT_EQ(ins->run().value(), 1);

  // Mixes SQLite's three named prefixes with a numbered parameter. The names take indexes 1 to 3
  // in order of appearance, so ?4 comes next. The prefix is part of the name and has to be given
  // when binding.
  auto named = db.prepare("INSERT INTO t VALUES (:a, @b, $c, ?4, '')");
  ASSERT_TRUE(named);
  ASSERT_TRUE(named->bind(":a", std::optional<std::string>()));
  ASSERT_TRUE(named->bind("@b", 7));
  ASSERT_TRUE(named->bind("$c", std::optional<std::int64_t>(8)));
  ASSERT_TRUE(named->bind("?4", std::string("")));
  // An unknown name is an ordinary error that leaves the earlier bindings usable, as the run below
  // shows.
  EXPECT_EQ(named->bind(":missing", 1).error().message, "Invalid parameter name: :missing");
  EXPECT_TRUE(named->run());

  auto q = db.prepare("SELECT a, b, c, d, e FROM t ORDER BY rowid");
  ASSERT_TRUE(q);
  // step() gives true while there is a row and false at the end. Ordering by rowid puts the row
  // bound by index first and the one bound by name second.
  ASSERT_TRUE(q->step().value());
  EXPECT_EQ(q->column_count(), 5);
  EXPECT_EQ(q->column_type(0), SqlType::Null);
  // Columns count from 0 but parameters from 1, so column 0 holds what bind(1, ...) stored.
  EXPECT_EQ(q->optional_text(0).value(), std::nullopt);
  EXPECT_EQ(q->int64(1).value(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(q->real(2).value(), 2.5);
  EXPECT_EQ(q->text(3).value(), "text \xc3\xa9");
  EXPECT_EQ(q->column_blob(4), std::string_view("\0\1\2", 3));
  EXPECT_EQ(q->column_type(4), SqlType::Blob);
  ASSERT_TRUE(q->step().value());
  EXPECT_EQ(q->optional_int64(2).value(), 8);
  EXPECT_EQ(q->text(3).value(), "");  // an empty text binds as text, not NULL
  EXPECT_FALSE(q->step().value());
}

// SQLite itself would convert 1 to the text "1" on request; these readers return an error instead
// when the stored type differs. An index past the last column is an error too.
TEST(Sqlite, StrictReadersNameTheColumn) {
  TempDir dir;
  auto db = open_db(dir.path() / "t.sqlite3");
  auto q = db.prepare("SELECT 1 AS graph, 'x' AS n");
  ASSERT_TRUE(q && q->step().value());
  EXPECT_EQ(q->text(0).error().message, "Invalid column type Integer at index: 0, name: graph");
  EXPECT_EQ(q->int64(1).error().message, "Invalid column type Text at index: 1, name: n");
  EXPECT_FALSE(q->text(9));
}

TEST(Sqlite, ErrorsCarrySqlitesMessage) {
  TempDir dir;
  auto db = open_db(dir.path() / "t.sqlite3");
  auto bad = db.prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "near \"SELEC\": syntax error");
  // A second statement in the text is refused, where SQLite's own prepare would compile the first
  // and leave the rest unread.
  EXPECT_FALSE(db.prepare("SELECT 1; SELECT 2"));
  ASSERT_TRUE(db.exec("CREATE TABLE u (k TEXT PRIMARY KEY)"));
  ASSERT_TRUE(db.execute("INSERT INTO u VALUES (?1)", "a"));
  auto dup = db.execute("INSERT INTO u VALUES (?1)", "a");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: u.k");
  // One placeholder but two values: the count has to match exactly, so the surplus "b" isn't
  // dropped.
  auto count = db.execute("DELETE FROM u WHERE k = ?1", "a", "b");
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message, "Wrong number of parameters passed to query. Got 2, needed 1");
  // ReadWrite opens existing files only, unlike the default mode, which creates the databases used
  // in these tests.
  EXPECT_FALSE(Database::open(dir.path() / "missing.sqlite3", OpenMode::ReadWrite));
}

TEST(Sqlite, TransactionRollsBackWhenLeftUncommitted) {
  TempDir dir;
  auto db = open_db(dir.path() / "t.sqlite3");
  ASSERT_TRUE(db.exec("CREATE TABLE t (v INTEGER)"));
  {
    // Leaving the block destroys tx without a commit, which undoes the insert of 1 and returns the
    // connection to autocommit.
    auto tx = db.begin();
    ASSERT_TRUE(tx);
    EXPECT_FALSE(db.autocommit());
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
  }
  EXPECT_TRUE(db.autocommit());
  {
    auto tx = db.begin(TransactionKind::Immediate);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
  }
  {
    // An explicit rollback, then leaving scope, does nothing more.
    auto tx = db.begin();
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (3)"));
    tx->rollback();
    // The rollback has already ended the transaction, so there is nothing left to commit and the
    // call reports an error.
    EXPECT_FALSE(tx->commit());
  }
  // Joins every remaining value, so "2" shows at once that the committed row stayed and that 1 and
  // 3 are gone.
  auto q = db.prepare("SELECT group_concat(v) FROM t");
  ASSERT_TRUE(q->step().value());
  EXPECT_EQ(q->text(0).value(), "2");
}

TEST(Sqlite, CachedStatementsAreResetForTheNextUse) {
  TempDir dir;
  auto db = open_db(dir.path() / "t.sqlite3");
  // Each round takes the same SQL while the previous one left its statement standing on a row.
  // Rounds 0 and 1 bind i and read 1 and 2; the last binds nothing, so NULL + 1 must give NULL. A
  // leftover binding of 1 would give 2.
  for (int i = 0; i < 3; ++i) {
    auto st = db.cached("SELECT ?1 + 1");
    ASSERT_TRUE(st);
    if (i < 2) {
      ASSERT_TRUE((*st)->bind(1, i));
    }
    ASSERT_TRUE((*st)->step().value());
    if (i < 2) {
      EXPECT_EQ((*st)->int64(0).value(), i + 1);
    } else {
      EXPECT_TRUE((*st)->is_null(0));  // bindings were cleared
    }
  }
}

TEST(Sqlite, PragmasUrisAndBusyTimeout) {
  TempDir dir;
  auto path = dir.path() / "t.sqlite3";
  auto db = open_db(path);
  // A short wait keeps the lock conflict at the end of the test quick.
  ASSERT_TRUE(db.set_busy_timeout(10));
  ASSERT_TRUE(db.set_pragma("journal_mode", "WAL"));
  EXPECT_EQ(db.pragma_text("journal_mode").value(), "wal");
  ASSERT_TRUE(db.set_pragma("user_version", "15"));
  EXPECT_EQ(db.pragma_int("user_version").value(), 15);
  ASSERT_TRUE(db.exec("CREATE TABLE t (v)"));

  auto ro = Database::open("file:" + path.string() + "?mode=ro");
  ASSERT_TRUE(ro) << ro.error().message;
  EXPECT_EQ(ro->pragma_int("user_version").value(), 15);
  auto write = ro->execute("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind, ErrorKind::Io);
  // Without URI names the same text is a (different) plain file name.
  auto plain =
      Database::open("file:" + path.string() + "?mode=ro", OpenMode::ReadWrite, UriNames::Refused);
  // ReadWrite matters here: a mode that creates files could make one with this literal name and
  // succeed.
  EXPECT_FALSE(plain);

  auto other = open_db(path);
  ASSERT_TRUE(other.set_busy_timeout(10));
  auto tx = db.begin(TransactionKind::Immediate);
  ASSERT_TRUE(tx);
  // SQLite allows one writer at a time and an immediate transaction takes that place at its start,
  // so the second connection fails at begin, before it writes anything.
  auto blocked = other.begin(TransactionKind::Immediate);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, ErrorKind::Busy);
  EXPECT_EQ(blocked.error().message, "database is locked");
}

// Each commit moves the count twice (as it begins and once it has ended), whichever connection
// to the file made it and wherever it ended; reads, rollbacks and open transactions don't.
TEST(Sqlite, FileCommitsCountEveryConnectionsCommitsToTheFile) {
  TempDir dir;
  const fs::path file = dir.path() / "t.sqlite3";
  auto one = open_db(file);
  ASSERT_TRUE(one.set_pragma("journal_mode", "WAL"));
  ASSERT_TRUE(one.exec("CREATE TABLE t (x)"));
  // The same file under another name, and a connection moved to another object.
  fs::create_symlink(file, dir.path() / "link.sqlite3");
  auto moved = open_db(dir.path() / "link.sqlite3");
  Database two = std::move(moved);
  auto elsewhere = open_db(dir.path() / "other.sqlite3");
  auto memory = open_db(fs::path(":memory:"));

  std::uint64_t seen = one.file_commits();
  EXPECT_EQ(two.file_commits(), seen);
  // Checks that both connections see exactly n more than at the last check. The baseline moves on
  // even after a mismatch, so one failure doesn't spoil the later checks.
  auto moved_by = [&](std::uint64_t n) {
    const std::uint64_t now = one.file_commits();
    const bool same = now == seen + n && two.file_commits() == now;
    seen = now;
    return same;
  };

  ASSERT_TRUE(two.exec("INSERT INTO t VALUES (1)"));
  EXPECT_TRUE(moved_by(2));
  ASSERT_TRUE(one.execute("INSERT INTO t VALUES (?1)", 2));
  EXPECT_TRUE(moved_by(2));
  ASSERT_TRUE(one.exec("SELECT * FROM t"));
  {
    auto read = two.cached("SELECT x FROM t");
    ASSERT_TRUE(read);
    ASSERT_TRUE((*read)->step());
  }
  EXPECT_TRUE(moved_by(0));

  // A statement that still gives rows commits when it ends.
  {
    auto returning = two.prepare("INSERT INTO t VALUES (3) RETURNING x");
    ASSERT_TRUE(returning);
    ASSERT_TRUE(returning->step().value());
    // The first row is out but the statement is still active, so its implicit transaction is open
    // and the count stands still. Destroying the statement at the end of the block lets it commit,
    // hence 2 afterwards.
    EXPECT_TRUE(moved_by(0));
  }
  EXPECT_TRUE(moved_by(2));

  {
    auto tx = one.begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(one.exec("INSERT INTO t VALUES (4)"));
    EXPECT_TRUE(moved_by(0));
    ASSERT_TRUE(tx->commit());
    EXPECT_TRUE(moved_by(2));
  }
  {
    auto tx = two.begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(two.exec("INSERT INTO t VALUES (5)"));
  }  // rolled back
  EXPECT_TRUE(moved_by(0));

  // Other files count their own.
  const std::uint64_t other = elsewhere.file_commits();
  ASSERT_TRUE(elsewhere.exec("CREATE TABLE u (x)"));
  ASSERT_TRUE(memory.exec("CREATE TABLE u (x)"));
  EXPECT_EQ(elsewhere.file_commits(), other + 2);
  // The in-memory database has had a single commit, so its count went from 0 to 2.
  EXPECT_EQ(memory.file_commits(), 2u);
  EXPECT_TRUE(moved_by(0));
}

TEST(Sqlite, EscapedPatternsMatchOnlyTheLiteralText) {
  TempDir dir;
  auto db = open_db(dir.path() / "t.sqlite3");
  ASSERT_TRUE(db.exec("CREATE TABLE k (key TEXT)"));
  // Keys with pattern characters stand beside keys that such a pattern would match as wildcards:
  // unescaped, x*y would count both a/x*y/1 and a/xzzy/1.
  for (auto k : {"a/x*y/1", "a/xzzy/1", "a/x_y%/1", "a/xAy%/1", "a/x[1]/1", "a/x1/1"}) {
    ASSERT_TRUE(db.execute("INSERT INTO k VALUES (?1)", k));
  }
  auto count = [&](std::string_view sql, const std::string& pattern) {
    auto q = db.prepare(sql);
    EXPECT_TRUE(q->bind(1, pattern));
    EXPECT_TRUE(q->step().value());
    return q->int64(0).value();
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM k WHERE key GLOB ?1", "a/" + glob_escape("x*y") + "/*"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM k WHERE key GLOB ?1", "a/" + glob_escape("x[1]") + "/*"),
            1);
  // SQLite's LIKE has no escape character by default, so queries that use like_escape must name
  // the backslash themselves.
  EXPECT_EQ(count("SELECT COUNT(*) FROM k WHERE key LIKE ?1 ESCAPE '\\'",
                  "a/" + like_escape("x_y%") + "/%"),
            1);
  // GLOB has no escape character at all, so each special character is wrapped in a one-character
  // set.
  EXPECT_EQ(glob_escape("a*b?c[d"), "a[*]b[?]c[[]d");
  EXPECT_EQ(like_escape("5%_\\"), "5\\%\\_\\\\");
}

}  // namespace
}  // namespace talvick::core
