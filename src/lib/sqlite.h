// The one door to SQLite for every database of the program: connections opened with
// explicit flags and settings, statements that let go of their locks when they leave
// scope, typed column reads, and transactions that roll back unless committed.
//
// Every error of this layer has the storage kind (Error::is_storage), so the node stops
// on it wherever it surfaces. SQLite's own messages pass up as the reason; the layer's
// own words are "no rows" (a query that had to give a row gave none) and "column type"
// (a column read as a type it does not hold). Each error names its file as context
// ("database <path>"), except on a connection that has no file.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "lib/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace veloran::sqlite {

// SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW. Never the create flag: a file that must
// be new is made by platform::create_new first, so an existing one can never be
// taken for it.
inline constexpr int open_flags = 0x01000002;
inline constexpr int busy_timeout_ms = 5000;

// Every connection ends its settings with this. In the default rollback-journal mode,
// FULL does not sync the directory after the journal file is deleted, so a power cut
// right after a commit could bring the journal back and undo the commit. Deleted rows
// (spent pool entries, a height's stored proposal) are public data: their freed pages
// are not overwritten with zeros, which would write and journal every page once more.
inline constexpr std::string_view durable_setting = "PRAGMA synchronous=EXTRA; PRAGMA secure_delete=FAST;";

// A parameter of a statement: text, a blob or an integer, bound by position from 1.
struct Blob {
  std::string_view bytes;
};
using Param = std::variant<std::string_view, Blob, std::int64_t>;

class Database;

// One prepared statement. It must not outlive its Database. Dropping it finalizes it,
// which also resets it: a read left stepping would hold its lock and make another
// connection's COMMIT wait out the busy time-out and fail.
class Statement {
 public:
  Statement(Statement&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), statement_(std::exchange(other.statement_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // True when a row is ready to read, false when the statement has finished.
  Result<bool> step();
  // One step that must give a row: "no rows" when it finishes instead.
  Status row();
  // Steps until the statement has finished, ignoring any rows.
  Status run();

  // Columns of the current row, from 0. "column type" when the column holds another
  // type (NULL included).
  Result<std::int64_t> integer(int column) const;
  Result<std::string> text(int column) const;
  Result<std::string> blob(int column) const;

 private:
  friend Database;
  Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
  Error failure() const;
  Error wrong_type() const;

  sqlite3* db_;
  sqlite3_stmt* statement_;
};

class Database {
 public:
  // Opens an existing database file with open_flags (a missing file or a symbolic link
  // in the path fails with SQLite's error), extended result codes and the busy
  // time-out, then executes `settings` (the caller's pragmas) and durable_setting.
  static Result<Database> open(const std::string& path, std::string_view settings);

  Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // Closes the connection; every Statement of it must be gone.
  ~Database();

  // Executes one or more statements, discarding any rows.
  Status execute(std::string_view sql);
  // One statement with its parameters bound in order.
  Result<Statement> prepare(std::string_view sql, std::initializer_list<Param> params = {});
  // prepare, then steps the statement to its end, ignoring any rows.
  Status run(std::string_view sql, std::initializer_list<Param> params = {});

  // True when no transaction is open on the connection.
  bool autocommit() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  Error failure() const;

  sqlite3* db_;
};

// An open transaction, rolled back when dropped uncommitted (a failed ROLLBACK is
// ignored: SQLite then has ended the transaction itself). The Database must outlive it.
class Transaction {
 public:
  // Executes `begin_sql` ("BEGIN DEFERRED", "BEGIN IMMEDIATE").
  static Result<Transaction> begin(Database& db, std::string_view begin_sql);

  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Executes "COMMIT". When that fails and leaves the transaction open (SQLITE_BUSY
  // does), it is rolled back before the error returns. Either way the guard is spent.
  Status commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  void roll_back();

  Database* db_;  // null once committed or rolled back
};

}  // namespace veloran::sqlite
