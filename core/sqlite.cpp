/*
 * Wraps SQLite connections, statements and transactions in owning objects and turns SQLite's
 * result codes into Error values. Database owns the connection; prepare() gives out Statements and
 * cached() lends them, and each carries plain pointers to the connection and its CommitWatch. The
 * commit hook counts a commit as it starts, and settle(), called after the SQLite calls that may
 * have committed, counts its end in a counter shared by connections to the same file. Transaction
 * sends its COMMIT and ROLLBACK through Database::exec(), so they are counted in the same way.
 */
#include "core/sqlite.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <map>
#include <mutex>

namespace talvick::core {

// A commit is counted as it begins (SQLite's commit hook, which runs before the commit is made)
// and again once the call that made it has returned (settle). A reader that took the count
// between the two still sees it move on afterwards.
struct CommitWatch {
  // Other connections, perhaps on other threads, add to the same counter, so it is atomic while
  // `pending` is a plain bool.
  std::shared_ptr<std::atomic<std::uint64_t>> count;
  // A commit began on this connection and its end isn't counted yet. Only the thread using the
  // connection touches it: the hook runs inside that thread's call.
  bool pending = false;

  // With the count at 4, one autocommit INSERT makes it 5 in the hook and 6 here. One exec()
  // holding two such INSERTs reaches 5 and 6 in the hook and 7 here, so the count tells whether
  // something moved, not how many commits there were.
  void settle() {
    if (!pending) return;
    pending = false;
    count->fetch_add(1, std::memory_order_acq_rel);
  }
};

namespace {

// `watch` is the CommitWatch that the Database constructor registers. The hook runs inside the
// SQLite call that commits, so it must not run SQL on that connection. A commit that fails after
// this point has still been counted.
int on_commit(void* watch) {
  auto* w = static_cast<CommitWatch*>(watch);
  w->pending = true;
  w->count->fetch_add(1, std::memory_order_acq_rel);
  return 0;  // the commit goes on
}

// The count shared by the connections open to the file of `db`'s main database, found by the
// file's device and inode (another name for the same file finds the same count); a temporary or
// in-memory database has one of its own.
std::shared_ptr<std::atomic<std::uint64_t>> commit_count_of(sqlite3* db) {
  const char* file = sqlite3_db_filename(db, "main");
  struct stat st {};
  // A null or empty name means that no file stands behind the database. A file that can't be
  // examined also gets a private count, which then sees this connection's commits alone.
  if (!file || !*file || ::stat(file, &st) != 0) return std::make_shared<std::atomic<std::uint64_t>>(0);
  using Key = std::pair<dev_t, ino_t>;
  // Never destroyed: connections may close while the program ends.
  static auto* mutex = new std::mutex;
  // The map holds weak pointers, so a count lives just as long as some connection's CommitWatch
  // holds it.
  static auto* counts = new std::map<Key, std::weak_ptr<std::atomic<std::uint64_t>>>;
  std::lock_guard lock(*mutex);
  // Clearing dead entries at each lookup keeps the map from growing with every file ever opened.
  std::erase_if(*counts, [](const auto& entry) { return entry.second.expired(); });
  // A file not seen before gets an empty weak pointer here; lock() then gives null and the slot is
  // filled below. The mutex is held throughout, so two connections opening the same file at once
  // can't each make a count.
  auto& slot = (*counts)[Key{st.st_dev, st.st_ino}];
  if (auto count = slot.lock()) return count;
  auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
  slot = count;
  return count;
}

ErrorKind kind_of(int rc) {
  // Extended codes keep the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, SQLITE_BUSY. Without the mask an extended code would fall through to Other.
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ErrorKind::Busy;
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ErrorKind::Io;
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ErrorKind::PermissionDenied;
    case SQLITE_NOTFOUND:
      return ErrorKind::NotFound;
    case SQLITE_RANGE:
    case SQLITE_MISUSE:
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
      return ErrorKind::InvalidInput;
    default:
      return ErrorKind::Other;
  }
}

std::unexpected<Error> db_error(sqlite3* db, int rc) {
  // sqlite3_errmsg describes the connection's latest failure; fall back on the code's text when
  // there is no connection to ask.
  std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return std::unexpected(sqlite_error(rc, std::move(message)));
}

SqlType type_of(int t) {
  switch (t) {
    case SQLITE_INTEGER:
      return SqlType::Integer;
    case SQLITE_FLOAT:
      return SqlType::Float;
    case SQLITE_TEXT:
      return SqlType::Text;
    case SQLITE_BLOB:
      return SqlType::Blob;
    default:
      return SqlType::Null;
  }
}

}  // namespace

Error sqlite_error(int rc, std::string message) {
  Error e(kind_of(rc), std::move(message));
  // Covers both SQLITE_BUSY and SQLITE_LOCKED, since kind_of() maps the two to Busy.
  if (e.kind == ErrorKind::Busy) e.retryable = true;
  return e;
}

std::string_view sql_type_name(SqlType type) {
  switch (type) {
    case SqlType::Integer:
      return "Integer";
    case SqlType::Float:
      return "Real";
    case SqlType::Text:
      return "Text";
    case SqlType::Blob:
      return "Blob";
    case SqlType::Null:
      return "Null";
  }
  return "Null";
}

// ---------------------------------------------------------------------------------------------
// Statement

Statement::Statement(Statement&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)), db_(std::exchange(o.db_, nullptr)), watch_(std::exchange(o.watch_, nullptr)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  // Without this check a self-assignment would finalize the very statement it is meant to keep.
  if (this != &o) {
    // The statement held so far is released first, while its own watch is still in place to count
    // a commit that ends with it.
    finalize();
    stmt_ = std::exchange(o.stmt_, nullptr);
    db_ = std::exchange(o.db_, nullptr);
    watch_ = std::exchange(o.watch_, nullptr);
  }
  return *this;
}

Statement::~Statement() { finalize(); }

// Ending a statement may commit (the implicit transaction of one that still had rows to give).
void Statement::finalize() {
  // Null in a default-made or moved-from Statement, and after an earlier finalize().
  if (!stmt_) return;
  sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  settle();
}

void Statement::settle() {
  if (watch_) watch_->settle();
}

// Turns a bind's result code into a Status. Index 0, for example, gives SQLITE_RANGE, because
// parameters count from 1, and so becomes InvalidInput.
Status Statement::check_bind(int rc) const {
  if (rc == SQLITE_OK) return {};
  return db_error(db_, rc);
}

Status Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Status Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Status Statement::bind_text(int index, std::string_view value) {
  // A zero-length text still binds as TEXT (not NULL) as long as the pointer is not null.
  const char* data = value.data() ? value.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text may go away
  // before the statement runs.
  return check_bind(
      sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind_blob(int index, std::string_view bytes) {
  // As with text, a null pointer would bind NULL instead of a zero-length BLOB.
  const char* data = bytes.data() ? bytes.data() : "";
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
}

// SQLite gives the highest parameter number, not the number of places: "?1 OR ?1" needs one value,
// and a lone "?3" needs three. bind_all() compares its argument count with this.
int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

Result<int> Statement::parameter_index(std::string_view name) const {
  // SQLite wants a zero-terminated name, which a string_view doesn't promise. The name includes
  // its prefix, as in ":id"; 0 means not found, since real indexes start at 1.
  std::string n(name);
  int index = sqlite3_bind_parameter_index(stmt_, n.c_str());
  if (index == 0) {
    return fail(ErrorKind::InvalidInput, fmt::format("Invalid parameter name: {}", name));
  }
  return index;
}

std::unexpected<Error> Statement::parameter_count_error(int got) const {
  return fail(ErrorKind::InvalidInput,
              fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", got,
                          parameter_count()));
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  // Comes before the result is looked at, because the step may have committed whether it gave a
  // row, finished or failed.
  settle();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is taken before the reset, as a further call on the connection can replace its
  // latest error.
  auto e = db_error(db_, rc);
  // Leaves the statement ready to be bound and run again after a failure; the reset can itself end
  // a transaction, hence the second settle().
  sqlite3_reset(stmt_);
  settle();
  return e;
}

Result<std::int64_t> Statement::run() {
  while (true) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
  }
  // SQLite keeps this number for the connection's last finished INSERT, UPDATE or DELETE, so it is
  // meaningful only when this statement was one of those.
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  settle();
}
void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int index) const {
  const char* n = sqlite3_column_name(stmt_, index);
  return n ? n : "";
}

SqlType Statement::column_type(int index) const {
  return type_of(sqlite3_column_type(stmt_, index));
}

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string_view Statement::column_text(int index) const {
  // The text is asked for before its length: this call may convert the value, and the byte count
  // must be that of the converted text. The view points into SQLite's memory and ends with the
  // next step, reset or finalize, or with a conversion of the same column.
  const unsigned char* p = sqlite3_column_text(stmt_, index);
  int n = sqlite3_column_bytes(stmt_, index);
  if (!p) return {};
  return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)};
}

std::string_view Statement::column_blob(int index) const {
  const void* p = sqlite3_column_blob(stmt_, index);
  int n = sqlite3_column_bytes(stmt_, index);
  // SQLite gives a null pointer for a zero-length BLOB as well as for NULL, so both read as empty;
  // is_null() tells them apart.
  if (!p) return {};
  return {static_cast<const char*>(p), static_cast<std::size_t>(n)};
}

// The message names the type that was found; the wanted one is not used.
std::unexpected<Error> Statement::conversion_error(int index, std::string_view /*wanted*/) const {
  return fail(ErrorKind::InvalidInput,
              fmt::format("Invalid column type {} at index: {}, name: {}",
                          sql_type_name(column_type(index)), index, column_name(index)));
}

Result<std::string> Statement::text(int index) const {
  // SQLite leaves reading a column outside the row undefined, so the index is checked before any
  // column call.
  if (index < 0 || index >= column_count()) {
    return fail(ErrorKind::InvalidInput, fmt::format("Invalid column index: {}", index));
  }
  // The type is checked before the value is read, since a conversion can make SQLite's answer
  // about the type unreliable.
  if (column_type(index) != SqlType::Text) return conversion_error(index, "text");
  return std::string(column_text(index));
}

Result<std::optional<std::string>> Statement::optional_text(int index) const {
  // An index out of range skips this test and gets its error from text(), so it is not mistaken
  // for NULL.
  if (index >= 0 && index < column_count() && is_null(index)) return std::nullopt;
  auto t = text(index);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

Result<std::int64_t> Statement::int64(int index) const {
  if (index < 0 || index >= column_count()) {
    return fail(ErrorKind::InvalidInput, fmt::format("Invalid column index: {}", index));
  }
  if (column_type(index) != SqlType::Integer) return conversion_error(index, "integer");
  return column_int64(index);
}

Result<std::optional<std::int64_t>> Statement::optional_int64(int index) const {
  if (index >= 0 && index < column_count() && is_null(index)) return std::nullopt;
  auto v = int64(index);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::int64_t>(*v);
}

Result<double> Statement::real(int index) const {
  if (index < 0 || index >= column_count()) {
    return fail(ErrorKind::InvalidInput, fmt::format("Invalid column index: {}", index));
  }
  auto t = column_type(index);
  // A whole number may be stored as INTEGER even where reals are expected: a stored 3 reads as
  // 3.0. A text such as "3" is refused.
  if (t != SqlType::Float && t != SqlType::Integer) return conversion_error(index, "real");
  return column_double(index);
}

std::string Statement::sql() const {
  const char* s = sqlite3_sql(stmt_);
  return s ? s : "";
}

// ---------------------------------------------------------------------------------------------
// Transaction

Transaction::~Transaction() { rollback(); }

Status Transaction::commit() {
  if (!db_) return fail(ErrorKind::InvalidInput, "the transaction is already over");
  auto s = db_->exec("COMMIT");
  if (!s) {
    // A failed COMMIT may leave the transaction open (SQLITE_BUSY); the destructor then rolls
    // it back.
    return s;
  }
  // Marks the transaction as over, so the destructor does nothing and a second commit() fails.
  db_ = nullptr;
  return {};
}

// Also the destructor's work, so a failed ROLLBACK is not reported. Clearing db_ makes further
// calls do nothing.
void Transaction::rollback() {
  if (!db_) return;
  // ROLLBACK only while a transaction is still open: SQLite may have ended it already after an
  // error, and a ROLLBACK outside a transaction is an error of its own.
  if (!db_->autocommit()) (void)db_->exec("ROLLBACK");
  db_ = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Database

Result<Database> Database::open(const std::string& path, OpenMode mode, UriNames uri) {
  int flags = 0;
  switch (mode) {
    case OpenMode::ReadWriteCreate:
      flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    case OpenMode::ReadWrite:
      flags = SQLITE_OPEN_READWRITE;
      break;
    case OpenMode::ReadOnly:
      flags = SQLITE_OPEN_READONLY;
      break;
  }
  std::string name = path;
  if (uri == UriNames::Accepted) {
    flags |= SQLITE_OPEN_URI;
  } else if (name.starts_with("file:")) {
    // Debian's SQLite reads URI names even without the flag; "./" makes it a plain file name.
    name = "./" + name;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand back a connection that holds the message, so the error is built
    // first and the connection closed after.
    auto e = db_error(db, rc);
    sqlite3_close_v2(db);
    return e;
  }
  sqlite3_extended_result_codes(db, 1);
  return Database(db);
}

Database::Database(sqlite3* db)
    : db_(db), watch_(std::make_unique<CommitWatch>(CommitWatch{commit_count_of(db)})) {
  static std::atomic<std::uint64_t> opened{0};
  // Numbering starts at 1, which leaves 0 for a moved-from Database.
  serial_ = ++opened;
  // The connection's one commit hook: nothing else may set one through handle().
  sqlite3_commit_hook(db_, &on_commit, watch_.get());
}

Database::Database(Database&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      serial_(std::exchange(o.serial_, 0)),
      watch_(std::move(o.watch_)),
      cache_(std::move(o.cache_)) {}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    // Must come before watch_ is replaced: finalizing the cached statements settles through the
    // old CommitWatch. The statements taken over below stay valid, as they point to the connection
    // and the heap-held watch, not to the Database object that moved.
    close();
    db_ = std::exchange(o.db_, nullptr);
    serial_ = std::exchange(o.serial_, 0);
    watch_ = std::move(o.watch_);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

std::uint64_t Database::file_commits() const {
  return watch_ ? watch_->count->load(std::memory_order_acquire) : 0;
}

Database::~Database() { close(); }

void Database::close() {
  cache_.clear();  // statements before their connection
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Status Database::exec(std::string_view sql) {
  // sqlite3_exec reads up to a zero byte, so the text is copied to be sure of one.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  // Done even on failure: in a text of several statements, earlier ones may have committed before
  // a later one failed, and they stay committed.
  if (watch_) watch_->settle();
  if (rc == SQLITE_OK) return {};
  std::string message = err ? err : sqlite3_errmsg(db_);
  // The message was allocated by SQLite and is freed only after being copied; freeing null does
  // nothing.
  sqlite3_free(err);
  return std::unexpected(sqlite_error(rc, std::move(message)));
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return db_error(db_, rc);
  // SQLite accepts a text of nothing but spaces or comments and gives no statement for it.
  if (!stmt) return fail(ErrorKind::InvalidInput, "the statement is empty");
  // More than one statement in the text would have the rest silently ignored.
  if (tail) {
    // For "SELECT 1; SELECT 2" the rest is " SELECT 2", and its "S" causes the refusal. A rest of
    // " ;\n" passes. A comment after the semicolon is refused too, because "-" and "/" are not
    // among the characters let through.
    std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
    for (char c : rest) {
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r' && c != ';') {
        // No Statement owns the handle yet, so it is finalized by hand.
        sqlite3_finalize(stmt);
        return fail(ErrorKind::InvalidInput, "Multiple statements provided");
      }
    }
  }
  return Statement(stmt, db_, watch_.get());
}

Result<CachedStatement> Database::cached(std::string_view sql) {
  // The exact text is the key, so a difference in spacing or case makes a second entry. Entries
  // stay until the connection closes, which suits fixed texts with bound values.
  std::string key(sql);
  auto it = cache_.find(key);
  if (it == cache_.end()) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    // Held by pointer, so the statement keeps its address when the map grows. Two borrows of one
    // text share this statement, so the first must end before the second starts.
    it = cache_.emplace(std::move(key), std::make_unique<Statement>(std::move(*st))).first;
  }
  return CachedStatement(it->second.get());
}

Result<Transaction> Database::begin(TransactionKind kind) {
  std::string_view sql = kind == TransactionKind::Deferred    ? "BEGIN DEFERRED"
                         : kind == TransactionKind::Immediate ? "BEGIN IMMEDIATE"
                                                              : "BEGIN EXCLUSIVE";
  // If BEGIN fails, as it does inside an open transaction, no Transaction is made and so none can
  // roll back the outer one.
  if (auto s = exec(sql); !s) return std::unexpected(s.error());
  // The Transaction keeps a pointer to this object, which must neither move nor end before it
  // does.
  return Transaction(this);
}

bool Database::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

Status Database::set_busy_timeout(int ms) {
  int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) return db_error(db_, rc);
  return {};
}

Status Database::set_pragma(std::string_view name, std::string_view value) {
  // Some pragmas answer with a row (journal_mode); step through it rather than exec so that the
  // answer is read and a refusal shows up as an error.
  auto st = prepare(fmt::format("PRAGMA {} = {}", name, value));
  if (!st) return std::unexpected(st.error());
  auto r = st->run();
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::int64_t> Database::pragma_int(std::string_view name) {
  auto st = prepare(fmt::format("PRAGMA {}", name));
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail(ErrorKind::NotFound, "Query returned no rows");
  return st->int64(0);
}

Result<std::string> Database::pragma_text(std::string_view name) {
  auto st = prepare(fmt::format("PRAGMA {}", name));
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail(ErrorKind::NotFound, "Query returned no rows");
  return std::string(st->column_text(0));
}

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }
std::int64_t Database::total_changes() const { return sqlite3_total_changes64(db_); }
std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::string Database::error_message() const { return db_ ? sqlite3_errmsg(db_) : ""; }

// ---------------------------------------------------------------------------------------------

std::string glob_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // GLOB has no escape character, so each wildcard becomes a set of one: "a[1]" turns into
    // "a[[]1]". The "]" needs nothing, as it is special only after an open "[".
    if (c == '*' || c == '?' || c == '[') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

std::string like_escape(std::string_view text, char escape) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The escape character is itself escaped, or it would act on whatever follows it: with the
    // default, "5%\" becomes "5\%\\".
    if (c == '%' || c == '_' || c == escape) out += escape;
    out += c;
  }
  return out;
}

}  // namespace talvick::core
