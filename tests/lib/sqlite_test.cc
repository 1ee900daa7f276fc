/*
 * Exercises the SQLite layer on real files in a temporary directory: opening, prepared statements,
 * error reports and transactions. A Database comes first, Statements and Transactions are made
 * from it, and their scopes matter, since leaving one releases a read lock or rolls back. Failures
 * travel as Status or Result values, and the tests check that they count as storage errors. Small
 * helpers create the file, open it, and read a single number, so that each test shows only the
 * behaviour it is about.
 */
#include "lib/sqlite.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

#include "support/outcome.h"
#include "support/temp_dir.h"

namespace veloran::sqlite {
namespace {

using veloran::testing::outcome;
using veloran::testing::TempDir;

// An empty file: the layer never creates one itself.
std::string empty_file(const TempDir& dir, const std::string& name) {
  const std::string path = dir.file(name);
  // The temporary stream creates the file and closes it at the end of the statement. SQLite takes
  // a file of zero length as an empty database.
  std::ofstream(path).flush();
  return path;
}

// For tests in which opening is not the subject. ASSERT needs a function that returns void, and
// there is no Database to hand back after a failure, so the process ends here.
Database open_or_die(const std::string& path, std::string_view settings = "") {
  Result<Database> db = Database::open(path, settings);
  if (!db.ok()) {
    ADD_FAILURE() << db.error().message();
    std::abort();
  }
  return std::move(db).value();
}

// Drops the value type so that failures of different calls fit one table. An unexpected success
// becomes an ok Status, which the caller's check for failure then reports.
template <class T>
Status failure_of(Result<T> result) {
  if (result.ok()) return {};
  return std::move(result).error();
}

// Reads column 0 of the first row; row() has to step the statement before a column can be read. A
// column that is not an integer gives a test failure and -1, a number no test here expects.
std::int64_t single_integer(Database& db, std::string_view sql) {
  Result<Statement> query = db.prepare(sql);
  EXPECT_TRUE(query.ok()) << sql;
  EXPECT_TRUE(query->row().ok()) << sql;
  Result<std::int64_t> value = query->integer(0);
  EXPECT_TRUE(value.ok()) << sql;
  return value.ok() ? *value : -1;
}

TEST(SqliteOpen, RefusesWhatIsNotAnExistingFileReachedWithoutLinks) {
  TempDir dir;
  const std::string real = empty_file(dir, "real.sqlite");
  ASSERT_EQ(::symlink(real.c_str(), dir.file("link.sqlite").c_str()), 0);
  // Here the link is a directory in the middle of the path, while the file at its end is a regular
  // one. Checking only the last component would let linked-dir/real.sqlite through.
  ASSERT_EQ(::symlink(dir.path().c_str(), dir.file("linked-dir").c_str()), 0);

  for (const std::string& path : {dir.file("missing.sqlite"), dir.file("link.sqlite"), dir.file("linked-dir/real.sqlite")}) {
    Result<Database> db = Database::open(path, "");
    ASSERT_FALSE(db.ok()) << path;
    EXPECT_TRUE(db.error().is_storage()) << path;
  }
  EXPECT_FALSE(std::ifstream(dir.file("missing.sqlite")).good()) << "opening must not create the file";
  // The same file opens by its direct path, so the refusals above come from the links and not from
  // the file.
  EXPECT_TRUE(Database::open(real, "").ok());
}

TEST(SqliteOpen, EveryConnectionEndsDurable) {
  TempDir dir;
  const std::string path = empty_file(dir, "db.sqlite");
  // 3 is EXTRA: the settings' own FULL (2) does not survive.
  for (std::string_view settings : {"", "PRAGMA trusted_schema=OFF; PRAGMA synchronous=FULL;",
                                    "PRAGMA trusted_schema=OFF; PRAGMA synchronous=EXTRA;"}) {
    Database db = open_or_die(path, settings);
    EXPECT_EQ(single_integer(db, "PRAGMA synchronous"), 3) << settings;
  }
  // The caller's settings do take effect; it is only synchronous that the layer has the last word
  // on.
  Database db = open_or_die(path, "PRAGMA trusted_schema=OFF;");
  EXPECT_EQ(single_integer(db, "PRAGMA trusted_schema"), 0);

  Result<Database> broken = Database::open(path, "PRAGMA nonsense(");
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().is_storage());
}

TEST(SqliteStatement, TypedColumnsAndBoundParameters) {
  TempDir dir;
  Database db = open_or_die(empty_file(dir, "db.sqlite"));
  ASSERT_TRUE(db.execute("CREATE TABLE t(i INTEGER, s TEXT, b BLOB, n ANY) STRICT;").ok());
  // The length is given because the first byte is zero; without it the string would be empty. The
  // value therefore also shows that a blob is bound and read by length.
  const std::string bytes("\0\x01\xff", 3);
  {
    Result<Statement> insert = db.prepare("INSERT INTO t VALUES(?,?,?,NULL)", {std::int64_t{-7}, "text", Blob{bytes}});
    ASSERT_TRUE(insert.ok());
    ASSERT_TRUE(insert->run().ok());
    EXPECT_EQ(db.changes(), 1);
  }
  ASSERT_TRUE(db.execute("INSERT INTO t VALUES(1, '', x'', NULL);").ok());

  // The first row put into an empty table gets rowid 1, so this reads the row with the bound
  // values.
  Result<Statement> read = db.prepare("SELECT i,s,b,n FROM t WHERE rowid=1");
  ASSERT_TRUE(read.ok());
  ASSERT_TRUE(read->row().ok());
  EXPECT_EQ(outcome(read->integer(0)), "ok");
  EXPECT_EQ(*read->integer(0), -7);
  EXPECT_EQ(*read->text(1), "text");
  EXPECT_EQ(*read->blob(2), bytes);
  struct Row {
    const char* what;
    Result<std::string> got;
  };
  // Each column read as a type it does not hold, NULL included.
  Row wrong[] = {
      {"integer as text", read->text(0)}, {"text as blob", read->blob(1)}, {"blob as text", read->text(2)},
      {"null as text", read->text(3)},    {"null as blob", read->blob(3)},
  };
  for (Row& row : wrong) {
    ASSERT_FALSE(row.got.ok()) << row.what;
    EXPECT_EQ(row.got.error().reason(), "column type") << row.what;
    EXPECT_TRUE(row.got.error().is_storage()) << row.what;
  }
  // Stands apart from the table because its Result holds an integer and not a string.
  Result<std::int64_t> text_as_integer = read->integer(1);
  EXPECT_EQ(outcome(text_as_integer), "column type");
  EXPECT_TRUE(text_as_integer.error().is_storage());

  // Zero length is not NULL. SQLite's C interface returns a null pointer for a blob without bytes,
  // yet the read must succeed here, unlike the NULL column above.
  Result<Statement> empty = db.prepare("SELECT s,b FROM t WHERE rowid=2");
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->row().ok());
  EXPECT_EQ(*empty->text(0), "");
  EXPECT_EQ(*empty->blob(1), "");

  EXPECT_EQ(outcome(db.run("INSERT INTO t VALUES(?,?,?,?)", {std::int64_t{3}, "x", Blob{bytes}, std::int64_t{4}})),
            "ok");
  EXPECT_EQ(db.changes(), 1);
  const Status missing = db.run("INSERT INTO missing VALUES(?)", {std::int64_t{1}});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is_storage());
}

TEST(SqliteStatement, MissingRowIsItsOwnStorageError) {
  TempDir dir;
  Database db = open_or_die(empty_file(dir, "db.sqlite"));
  ASSERT_TRUE(db.execute("CREATE TABLE t(x INTEGER) STRICT;").ok());
  // The table is empty, so the statement is valid and its first step finds nothing. That is an
  // error of row(), not of prepare().
  Result<Statement> query = db.prepare("SELECT x FROM t WHERE x=?", {std::int64_t{1}});
  ASSERT_TRUE(query.ok());
  Status row = query->row();
  ASSERT_FALSE(row.ok());
  EXPECT_EQ(row.error().reason(), "no rows");
  EXPECT_TRUE(row.error().is_storage());

  // The first two do not compile. "SELECT ?" does, but it has one placeholder for two values, so
  // prepare() must also report a failure to bind.
  for (std::string_view sql : {"SELECT x FROM nowhere", "NOT SQL", "SELECT ?"}) {
    Result<Statement> bad = db.prepare(sql, {std::int64_t{1}, std::int64_t{2}});
    ASSERT_FALSE(bad.ok()) << sql;
    EXPECT_TRUE(bad.error().is_storage()) << sql;
  }
  // The text compiles, and the STRICT table refuses the value only when the statement runs; the
  // error therefore comes from run().
  Result<Statement> constraint = db.prepare("INSERT INTO t VALUES('not a number')");
  ASSERT_TRUE(constraint.ok());
  Status refused = constraint->run();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is_storage());
}

// Each error says which database it concerns, above SQLite's own message or the
// layer's word, and stays a storage error.
TEST(SqliteErrors, EachNamesItsDatabaseFile) {
  TempDir dir;
  const std::string path = empty_file(dir, "db.sqlite");
  Database db = open_or_die(path);
  ASSERT_TRUE(db.execute("CREATE TABLE t(x INTEGER) STRICT; CREATE TABLE big(b BLOB);"
                         "CREATE TABLE parent(k INTEGER PRIMARY KEY) STRICT;"
                         "CREATE TABLE child(p INTEGER REFERENCES parent(k) DEFERRABLE INITIALLY DEFERRED);"
                         "PRAGMA foreign_keys=ON;")
                  .ok());
  // Caps the file at its present size and then inserts 65536 bytes. That is SQLite's largest page
  // size, so the row cannot fit into the one page of big and needs new ones. The cap stays on this
  // connection, but the later rows add no pages: the orphan fits into the page child already has.
  const auto full = [&]() -> Status {
    VL_TRY(db.execute("PRAGMA max_page_count=" + std::to_string(single_integer(db, "PRAGMA page_count"))));
    return db.run("INSERT INTO big VALUES(?)", {Blob{std::string(1 << 16, 'x')}});
  };
  const auto commit_orphan = [&]() -> Status {
    VL_ASSIGN(Transaction write, Transaction::begin(db, "BEGIN"));
    VL_TRY(db.execute("INSERT INTO child VALUES(7);"));
    return write.commit();
  };
  // Relies on t staying empty: the only insert into it, in wrong_value, is refused.
  const auto no_rows = [&]() -> Status {
    VL_ASSIGN(Statement query, db.prepare("SELECT x FROM t"));
    return query.row();
  };
  // The row is stepped successfully first, so the failure can only come from reading text as an
  // integer.
  const auto column_type = [&]() -> Status {
    VL_ASSIGN(Statement query, db.prepare("SELECT 'text'"));
    VL_TRY(query.row());
    return failure_of(query.integer(0));
  };
  const auto wrong_value = [&]() -> Status { return db.run("INSERT INTO t VALUES('not a number')"); };
  const struct {
    const char* name;
    std::function<Status()> fails;
    std::string file;
    std::string reason;  // empty: SQLite's own text, whatever its version says
  } rows[] = {
      {"open a missing file", [&] { return failure_of(Database::open(dir.file("missing.sqlite"), "")); },
       dir.file("missing.sqlite"), ""},
      {"settings that do not parse", [&] { return failure_of(Database::open(path, "PRAGMA nonsense(")); }, path, ""},
      {"execute", [&] { return db.execute("NOT SQL"); }, path, ""},
      {"prepare", [&] { return failure_of(db.prepare("SELECT x FROM nowhere")); }, path, ""},
      {"step", wrong_value, path, ""},
      {"disk full", full, path, "database or disk is full"},
      {"commit", commit_orphan, path, "FOREIGN KEY constraint failed"},
      {"no rows", no_rows, path, "no rows"},
      {"column type", column_type, path, "column type"},
  };
  for (const auto& row : rows) {
    const Status failed = row.fails();
    ASSERT_FALSE(failed.ok()) << row.name;
    // For the missing file this must be the path that was asked for, not that of the database
    // already open.
    EXPECT_EQ(failed.error().message(), "database " + row.file) << row.name;
    EXPECT_TRUE(failed.error().is_storage()) << row.name;
    EXPECT_FALSE(failed.error().reason().empty()) << row.name;
    if (!row.reason.empty()) {
      EXPECT_EQ(failed.error().reason(), row.reason) << row.name;
    }
  }
}

// A read that has stepped once holds a shared lock until it is reset; if it were kept,
// the other connection's COMMIT would wait out the 5 s busy time-out and fail.
TEST(SqliteStatement, LeavingScopeReleasesTheReadLock) {
  TempDir dir;
  const std::string path = empty_file(dir, "db.sqlite");
  Database reader = open_or_die(path);
  Database writer = open_or_die(path);
  ASSERT_TRUE(writer.execute("CREATE TABLE t(x INTEGER) STRICT; INSERT INTO t VALUES(1),(2),(3);").ok());
  {
    Result<Statement> scan = reader.prepare("SELECT x FROM t");
    ASSERT_TRUE(scan.ok());
    // Reads one of three rows. After the last row SQLite would end the read by itself, and the
    // test would prove nothing.
    ASSERT_TRUE(scan->row().ok());  // more rows remain: the statement is still active
  }
  // Started after the scan's scope has ended. The limit of 2 s lies well below the 5 s time-out,
  // so a commit that had to wait for the lock is told apart from a slow machine.
  const auto started = std::chrono::steady_clock::now();
  Result<Transaction> write = Transaction::begin(writer, "BEGIN IMMEDIATE");
  ASSERT_TRUE(write.ok());
  ASSERT_TRUE(writer.execute("INSERT INTO t VALUES(4);").ok());
  ASSERT_TRUE(write->commit().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // Three rows plus the new one, seen through the other connection, so the commit really reached
  // the file.
  EXPECT_EQ(single_integer(reader, "SELECT count(*) FROM t"), 4);
}

TEST(SqliteTransaction, RollsBackUnlessCommitted) {
  TempDir dir;
  Database db = open_or_die(empty_file(dir, "db.sqlite"));
  ASSERT_TRUE(db.execute("CREATE TABLE t(x INTEGER) STRICT;").ok());
  {
    Result<Transaction> dropped = Transaction::begin(db, "BEGIN IMMEDIATE");
    ASSERT_TRUE(dropped.ok());
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES(1);").ok());
    // SQLite leaves autocommit mode while a transaction is open, so this flag tells from outside
    // whether the guard has ended it.
    EXPECT_FALSE(db.autocommit());
  }
  EXPECT_TRUE(db.autocommit());
  EXPECT_EQ(single_integer(db, "SELECT count(*) FROM t"), 0);
  {
    Result<Transaction> kept = Transaction::begin(db, "BEGIN DEFERRED");
    ASSERT_TRUE(kept.ok());
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES(2);").ok());
    ASSERT_TRUE(kept->commit().ok());
  }
  EXPECT_EQ(single_integer(db, "SELECT count(*) FROM t"), 1);
  // A transaction guard that was already ended by hand must not disturb the next one.
  {
    Result<Transaction> ended = Transaction::begin(db, "BEGIN");
    ASSERT_TRUE(ended.ok());
    // Ends the transaction behind the guard's back. When the guard then leaves its scope, nothing
    // is open to roll back, and the connection must be able to begin again.
    ASSERT_TRUE(db.execute("ROLLBACK;").ok());
  }
  EXPECT_TRUE(db.autocommit());
  Result<Transaction> twice = Transaction::begin(db, "BEGIN");
  ASSERT_TRUE(twice.ok());
  // SQLite does not nest BEGIN, so the second one fails while the first guard still holds its
  // transaction.
  Result<Transaction> nested = Transaction::begin(db, "BEGIN");
  ASSERT_FALSE(nested.ok());
  EXPECT_TRUE(nested.error().is_storage());
}

// A deferred foreign key that is still violated makes COMMIT fail and leaves the
// transaction open: the guard must roll it back rather than leave it for the next user.
TEST(SqliteTransaction, FailedCommitStillRollsBack) {
  TempDir dir;
  Database db = open_or_die(empty_file(dir, "db.sqlite"), "PRAGMA foreign_keys=ON;");
  ASSERT_TRUE(db.execute("CREATE TABLE parent(id INTEGER PRIMARY KEY) STRICT;"
                         "CREATE TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED) STRICT;")
                  .ok());
  Result<Transaction> write = Transaction::begin(db, "BEGIN IMMEDIATE");
  ASSERT_TRUE(write.ok());
  ASSERT_TRUE(db.execute("INSERT INTO child VALUES(5);").ok());
  Status committed = write->commit();
  ASSERT_FALSE(committed.ok());
  EXPECT_TRUE(committed.error().is_storage());
  // The guard is still alive at this point, so the rollback has to happen within commit() itself
  // and not only when the guard is destroyed. Without it the connection would stay in the
  // transaction and the count below would see the orphan row.
  EXPECT_TRUE(db.autocommit());
  EXPECT_EQ(single_integer(db, "SELECT count(*) FROM child"), 0);
}

}  // namespace
}  // namespace veloran::sqlite
