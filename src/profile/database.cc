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

}  // namespace

Result<sqlite::Database> database(const std::string& path, bool create) {
  // The SQLite layer never creates: a file made here first can never be an old one.
  if (create) VL_TRY(platform::create_new(path));
  VL_ASSIGN(sqlite::Database db, sqlite::Database::open(path, ledger_settings));
  if (!create) {
    Result<std::string> answer = integrity(db);
    if (!answer.ok()) return std::move(answer).error().context("ledger integrity");
    if (*answer != "ok") return fail("ledger integrity");
  }
  return db;
}

}  // namespace veloran::profile
