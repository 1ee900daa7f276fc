/*
 * Wraps SQLite handles so that destructors release them and failures come back as Error values.
 * Database configures a connection and prepares statements, Statement steps one and reads its
 * columns, and Transaction sends its BEGIN, COMMIT and ROLLBACK through Database::execute.
 * Database owns the connection; the other two only borrow it. SQLite keeps the error text of the
 * latest call per connection, so the text must be fetched before another call is made on it.
 */
#include "lib/sqlite.h"

#include <sqlite3.h>

namespace veloran::sqlite {

namespace {

// The file an error concerns goes on top of SQLite's own message, so "database or disk
// is full" says which database. A connection without a file (in memory) adds nothing.
Error about_file(Error error, sqlite3* db) {
  const char* file = db != nullptr ? sqlite3_db_filename(db, "main") : nullptr;
  if (file == nullptr || *file == '\0') return error;
  return std::move(error).context(std::string("database ") + file);
}

Error storage_error(sqlite3* db) {
  return about_file(Error::storage(db != nullptr ? sqlite3_errmsg(db) : "out of memory"), db);
}

}  // namespace

// Statement

Statement::~Statement() { sqlite3_finalize(statement_); }

Error Statement::failure() const { return storage_error(db_); }

Result<bool> Statement::step() {
  switch (sqlite3_step(statement_)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      return failure();
  }
}

// On success the statement stays on that row, so the column readers can follow directly.
Status Statement::row() {
  VL_ASSIGN(const bool has_row, step());
  if (!has_row) return about_file(Error::storage("no rows"), db_);
  return {};
}

Status Statement::run() {
  for (;;) {
    VL_ASSIGN(const bool has_row, step());
    if (!has_row) return {};
  }
}

Error Statement::wrong_type() const { return about_file(Error::storage("column type"), db_); }

Result<std::int64_t> Statement::integer(int column) const {
  // The type is tested first because SQLite's column readers convert silently: the text "12" would
  // otherwise read as the integer 12.
  if (sqlite3_column_type(statement_, column) != SQLITE_INTEGER) return wrong_type();
  return static_cast<std::int64_t>(sqlite3_column_int64(statement_, column));
}

Result<std::string> Statement::text(int column) const {
  if (sqlite3_column_type(statement_, column) != SQLITE_TEXT) return wrong_type();
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  // Asked for after the text pointer, so that it counts the bytes of the UTF-8 form just produced.
  // Using this size also keeps any zero bytes inside the text.
  const int size = sqlite3_column_bytes(statement_, column);
  if (bytes == nullptr) return failure();  // out of memory while converting
  return std::string(bytes, static_cast<std::size_t>(size));
}

Result<std::string> Statement::blob(int column) const {
  if (sqlite3_column_type(statement_, column) != SQLITE_BLOB) return wrong_type();
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement_, column));
  const int size = sqlite3_column_bytes(statement_, column);
  if (size == 0) return std::string();  // an empty blob has no pointer
  if (bytes == nullptr) return failure();
  return std::string(bytes, static_cast<std::size_t>(size));
}

// Database

Result<Database> Database::open(const std::string& path, std::string_view settings) {
  sqlite3* handle = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &handle, open_flags, nullptr);
  Database db(handle);  // closes the handle on every path, also when opening failed
  // Named as given: a file that could not be opened may have no name in the handle.
  if (code != SQLITE_OK) {
    return Error::storage(handle != nullptr ? sqlite3_errmsg(handle) : "out of memory").context("database " + path);
  }
  sqlite3_extended_result_codes(handle, 1);
  // Set before any SQL runs, so the settings below already wait up to 5000 ms for a lock held by
  // another connection.
  if (sqlite3_busy_timeout(handle, busy_timeout_ms) != SQLITE_OK) return db.failure();
  VL_TRY(db.execute(settings));
  // Runs last, so it overrides any synchronous or secure_delete value in the caller's settings.
  VL_TRY(db.execute(durable_setting));
  return db;
}

Database& Database::operator=(Database&& other) noexcept {
  // Without this test, self-assignment would close the connection and then keep the dead handle.
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() { sqlite3_close_v2(db_); }

Error Database::failure() const { return storage_error(db_); }

Status Database::execute(std::string_view sql) {
  // sqlite3_exec needs a terminated text.
  const std::string terminated(sql);
  char* message = nullptr;
  if (sqlite3_exec(db_, terminated.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return {};
  Error error = message != nullptr ? about_file(Error::storage(message), db_) : failure();
  // SQLite allocated the message, so SQLite must free it; null is accepted.
  sqlite3_free(message);
  return error;
}

Status Database::run(std::string_view sql, std::initializer_list<Param> params) {
  VL_ASSIGN(Statement statement, prepare(sql, params));
  return statement.run();
}

Result<Statement> Database::prepare(std::string_view sql, std::initializer_list<Param> params) {
  sqlite3_stmt* handle = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &handle, nullptr) != SQLITE_OK) {
    return failure();
  }
  // Takes ownership before the checks below, so every early return finalizes the handle.
  Statement statement(db_, handle);
  // SQLite reports success with a null handle when the text holds only blanks or comments.
  if (handle == nullptr) return about_file(Error::storage("empty statement"), db_);
  int index = 0;
  for (const Param& param : params) {
    ++index;
    int code = SQLITE_OK;
    if (const auto* text = std::get_if<std::string_view>(&param)) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, since the caller's views may
      // be gone by the time the statement is stepped.
      code = sqlite3_bind_text64(handle, index, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (const auto* blob = std::get_if<Blob>(&param)) {
      code = sqlite3_bind_blob64(handle, index, blob->bytes.data(), blob->bytes.size(), SQLITE_TRANSIENT);
    } else {
      code = sqlite3_bind_int64(handle, index, std::get<std::int64_t>(param));
    }
    // One parameter too many ends here: with two placeholders, binding index 3 fails as out of
    // range. Too few go unnoticed, and the unbound placeholders read as NULL.
    if (code != SQLITE_OK) return failure();
  }
  return statement;
}

bool Database::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

// Transaction

Result<Transaction> Transaction::begin(Database& db, std::string_view begin_sql) {
  // When BEGIN fails no guard is made, so no rollback is attempted.
  VL_TRY(db.execute(begin_sql));
  return Transaction(&db);
}

Transaction::~Transaction() { roll_back(); }

void Transaction::roll_back() {
  if (db_ == nullptr) return;
  // SQLite ends the transaction itself on some errors, such as a full disk; autocommit is then
  // back on and a ROLLBACK would only fail.
  if (!db_->autocommit()) (void)db_->execute("ROLLBACK");
  db_ = nullptr;
}

Status Transaction::commit() {
  // Cleared first, so that after a successful COMMIT the destructor finds nothing to undo.
  // Requires a guard that is not yet spent, as the pointer is used unchecked.
  Database* db = std::exchange(db_, nullptr);
  Status committed = db->execute("COMMIT");
  if (!committed.ok()) {
    // Put back only so that roll_back can reach the connection; it clears the pointer again.
    db_ = db;
    roll_back();
  }
  return committed;
}

}  // namespace veloran::sqlite
