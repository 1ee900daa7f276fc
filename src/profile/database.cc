#include "profile/database.h"

#include "platform/files.h"

namespace veloran::profile {

namespace {

// The first column of the first row of the check.
Result<std::string> integrity(sqlite::Database& db) {
  VL_ASSIGN(sqlite::Statement check, db.prepare("PRAGMA integrity_check"));
  VL_TRY(check.row());
  return check.text(0);
}

// The check must answer exactly "ok"; an SQLite error during it is kept as the cause.
Status check(sqlite::Database& db, const std::string& path) {
  Result<std::string> answer = integrity(db);
  if (!answer.ok()) return std::move(answer).error().context("ledger integrity");
  if (*answer != "ok") {
    // The check's first finding says what is damaged.
    return fail("ledger integrity").about("database " + path + ": " + answer->substr(0, answer->find('\n')));
  }
  return {};
}

}  // namespace

Result<sqlite::Database> database(const std::string& path, bool create) {
  // The SQLite layer never creates: a file made here first can never be an old one.
  if (create) VL_TRY(platform::create_new(path));
  VL_ASSIGN(sqlite::Database db, sqlite::Database::open(path, ledger_settings));
  if (!create) VL_TRY(check(db, path));
  return db;
}

Result<sqlite::Database> unchecked_database(const std::string& path) {
  return sqlite::Database::open(path, ledger_settings);
}

Status check_integrity(const std::string& path) {
  VL_ASSIGN(sqlite::Database db, sqlite::Database::open(path, ledger_settings));
  return check(db, path);
}

}  // namespace veloran::profile
