// A small RAII layer over SQLite: one connection (`Database`), prepared statements with
// binding and typed column readers (`Statement`), a per-connection statement cache, and
// transactions that roll back when they leave scope uncommitted. Every failure is a Result whose
// message is SQLite's own text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace talvick::core {

enum class OpenMode { ReadWriteCreate, ReadWrite, ReadOnly };
enum class UriNames { Accepted, Refused };
enum class TransactionKind { Deferred, Immediate, Exclusive };

// The storage class of a column value.
enum class SqlType { Integer, Float, Text, Blob, Null };
[[nodiscard]] std::string_view sql_type_name(SqlType type);

// Bytes to bind as a BLOB (text binds as TEXT).
struct Blob {
  std::string_view bytes;
};

class Database;
// What a connection knows of its commits (kept by the Database, told by its statements).
struct CommitWatch;

// One prepared statement. Parameters are numbered from 1 (as in "?1"); columns from 0.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  [[nodiscard]] Status bind_null(int index);
  [[nodiscard]] Status bind_int64(int index, std::int64_t value);
  [[nodiscard]] Status bind_double(int index, double value);
  [[nodiscard]] Status bind_text(int index, std::string_view value);
  [[nodiscard]] Status bind_blob(int index, std::string_view bytes);

  [[nodiscard]] Status bind(int index, std::nullptr_t) { return bind_null(index); }
  // Any integer but bool (which binds as 0 or 1 all the same); an unsigned value above the
  // signed 64-bit range is the caller's to clamp.
  template <class T>
  requires std::is_integral_v<T>
  [[nodiscard]] Status bind(int index, T v) {
    return bind_int64(index, static_cast<std::int64_t>(v));
  }
  [[nodiscard]] Status bind(int index, double v) { return bind_double(index, v); }
  [[nodiscard]] Status bind(int index, std::string_view v) { return bind_text(index, v); }
  [[nodiscard]] Status bind(int index, const std::string& v) { return bind_text(index, v); }
  [[nodiscard]] Status bind(int index, const char* v) { return bind_text(index, v); }
  [[nodiscard]] Status bind(int index, Blob v) { return bind_blob(index, v.bytes); }
  template <class T>
  [[nodiscard]] Status bind(int index, const std::optional<T>& v) {
    return v ? bind(index, *v) : bind_null(index);
  }
  // By name, as written in the SQL (":name", "@name", "$name" or "?1").
  template <class T>
  [[nodiscard]] Status bind(std::string_view name, const T& v) {
    auto index = parameter_index(name);
    if (!index) return std::unexpected(index.error());
    return bind(*index, v);
  }

  // Binds each value to ?1, ?2, … in order; fails when the count differs from the statement's.
  template <class... Ts>
  [[nodiscard]] Status bind_all(const Ts&... values) {
    if (static_cast<int>(sizeof...(Ts)) != parameter_count()) {
      return parameter_count_error(static_cast<int>(sizeof...(Ts)));
    }
    int i = 0;
    Status s;
    ((s = s ? bind(++i, values) : s), ...);
    return s;
  }

  [[nodiscard]] int parameter_count() const;
  [[nodiscard]] Result<int> parameter_index(std::string_view name) const;

  // Advances: true when a row is ready, false when the statement is done.
  [[nodiscard]] Result<bool> step();
  // Steps to the end, ignoring rows; gives the number of rows changed.
  [[nodiscard]] Result<std::int64_t> run();
  // Makes the statement ready to run again; bindings stay unless cleared.
  void reset();
  void clear_bindings();

  [[nodiscard]] int column_count() const;
  [[nodiscard]] std::string column_name(int index) const;
  [[nodiscard]] SqlType column_type(int index) const;
  [[nodiscard]] bool is_null(int index) const { return column_type(index) == SqlType::Null; }
  // Raw readers with SQLite's conversions (NULL reads as 0 or empty).
  [[nodiscard]] std::int64_t column_int64(int index) const;
  [[nodiscard]] double column_double(int index) const;
  [[nodiscard]] std::string_view column_text(int index) const;
  [[nodiscard]] std::string_view column_blob(int index) const;

  // Strict readers: a value of another storage class fails with a conversion error naming the
  // column ("Invalid column type Integer at index: 3, name: graph").
  [[nodiscard]] Result<std::string> text(int index) const;
  [[nodiscard]] Result<std::optional<std::string>> optional_text(int index) const;
  [[nodiscard]] Result<std::int64_t> int64(int index) const;
  [[nodiscard]] Result<std::optional<std::int64_t>> optional_int64(int index) const;
  // INTEGER or REAL.
  [[nodiscard]] Result<double> real(int index) const;

  [[nodiscard]] std::string sql() const;
  [[nodiscard]] sqlite3_stmt* handle() const { return stmt_; }
  [[nodiscard]] explicit operator bool() const { return stmt_ != nullptr; }

 private:
  friend class Database;
  Statement(sqlite3_stmt* stmt, sqlite3* db, CommitWatch* watch) : stmt_(stmt), db_(db), watch_(watch) {}
  void finalize();
  // Counts the end of a commit the last call made.
  void settle();
  [[nodiscard]] Status check_bind(int rc) const;
  [[nodiscard]] std::unexpected<Error> conversion_error(int index, std::string_view wanted) const;
  [[nodiscard]] std::unexpected<Error> parameter_count_error(int got) const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  CommitWatch* watch_ = nullptr;
};

// A statement borrowed from the connection's cache: reset, with its bindings cleared, when the
// borrow ends. Must not outlive the Database.
class CachedStatement {
 public:
  explicit CachedStatement(Statement* s) : s_(s) {}
  CachedStatement(CachedStatement&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement() {
    if (s_) {
      s_->reset();
      s_->clear_bindings();
    }
  }
  Statement& operator*() const { return *s_; }
  Statement* operator->() const { return s_; }

 private:
  Statement* s_;
};

// An open transaction. Leaving scope without commit() rolls it back (if still open).
class Transaction {
 public:
  Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  [[nodiscard]] Status commit();
  // Rolls back now; nothing when SQLite already closed the transaction.
  void rollback();

 private:
  friend class Database;
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

// One connection. Closed when destroyed (cached statements first).
class Database {
 public:
  // Opens `path` (a file name, or a "file:" URI when URI names are accepted). Extended result
  // codes are on. A connection is used by one thread at a time: callers guard it.
  [[nodiscard]] static Result<Database> open(const std::string& path,
                                             OpenMode mode = OpenMode::ReadWriteCreate,
                                             UriNames uri = UriNames::Accepted);
  [[nodiscard]] static Result<Database> open(const std::filesystem::path& path,
                                             OpenMode mode = OpenMode::ReadWriteCreate,
                                             UriNames uri = UriNames::Accepted) {
    return open(path.string(), mode, uri);
  }

  Database(Database&& o) noexcept;
  Database& operator=(Database&& o) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs one or more statements separated by semicolons; rows are ignored.
  [[nodiscard]] Status exec(std::string_view sql);
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);
  // A statement from the connection's cache, prepared on first use.
  [[nodiscard]] Result<CachedStatement> cached(std::string_view sql);
  // Prepares `sql`, binds `values` to ?1, ?2, … and runs it; gives the number of changed rows.
  template <class... Ts>
  [[nodiscard]] Result<std::int64_t> execute(std::string_view sql, const Ts&... values) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(values...); !b) return std::unexpected(b.error());
    return st->run();
  }

  [[nodiscard]] Result<Transaction> begin(TransactionKind kind = TransactionKind::Deferred);
  // False while a transaction is open.
  [[nodiscard]] bool autocommit() const;

  [[nodiscard]] Status set_busy_timeout(int ms);
  // "PRAGMA name = value" (value written as given: a number, ON/OFF, or a quoted text).
  [[nodiscard]] Status set_pragma(std::string_view name, std::string_view value);
  // The first column of the first row of "PRAGMA name".
  [[nodiscard]] Result<std::int64_t> pragma_int(std::string_view name);
  [[nodiscard]] Result<std::string> pragma_text(std::string_view name);

  [[nodiscard]] std::int64_t changes() const;
  // Rows this connection has changed since it opened (inserts, updates and deletes).
  [[nodiscard]] std::int64_t total_changes() const;
  [[nodiscard]] std::int64_t last_insert_rowid() const;
  // SQLite's text for the connection's last error.
  [[nodiscard]] std::string error_message() const;
  [[nodiscard]] sqlite3* handle() const { return db_; }
  // A number no other connection opened by this process has had: what was read through one
  // connection can be told apart from what another (perhaps at the same address) reads.
  [[nodiscard]] std::uint64_t serial() const { return serial_; }
  // The commits that the connections this program opened to the connection's database file
  // (this one among them) have begun and ended: each is counted as it begins and again once it
  // has ended. Two equal readings mean that none of them changed the file in between; a read
  // made between them saw nothing that a later commit changes without the count moving on. A
  // temporary or in-memory database counts its own connection's commits.
  [[nodiscard]] std::uint64_t file_commits() const;

 private:
  explicit Database(sqlite3* db);
  void close();

  sqlite3* db_ = nullptr;
  std::uint64_t serial_ = 0;
  std::unique_ptr<CommitWatch> watch_;
  std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;
};

// The error of SQLite result code `rc` with `message` (ErrorKind from the code).
[[nodiscard]] Error sqlite_error(int rc, std::string message);

// `text` with the GLOB wildcards "*", "?" and "[" made literal, so that an id can go into a
// pattern: "a*b" → "a[*]b".
[[nodiscard]] std::string glob_escape(std::string_view text);
// `text` with "%", "_" and `escape` itself prefixed by `escape`, for "LIKE ?1 ESCAPE '\'".
[[nodiscard]] std::string like_escape(std::string_view text, char escape = '\\');

}  // namespace talvick::core
