/*
 * Tests database(), which opens a SQLite file in one of two exclusive ways. With true it makes a
 * new file and refuses an existing one; with false it needs an existing file that is no link and
 * passes an integrity check. The inner blocks matter: they close the connection before a test
 * opens the file again or overwrites part of it.
 */
#include "profile/database.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace veloran::profile {
namespace {

using veloran::testing::TempDir;

// The statement has to step to its first row before column 0 can be read.
Result<std::string> first_text(sqlite::Database& db, std::string_view sql) {
  VL_ASSIGN(sqlite::Statement query, db.prepare(sql));
  VL_TRY(query.row());
  return query.text(0);
}

Result<std::int64_t> first_integer(sqlite::Database& db, std::string_view sql) {
  VL_ASSIGN(sqlite::Statement query, db.prepare(sql));
  VL_TRY(query.row());
  return query.integer(0);
}

TEST(Database, CreatesAFreshFileWithTheLedgerTables) {
  TempDir dir;
  const std::string path = dir.file("ledger.sqlite");
  {
    Result<sqlite::Database> db = database(path, true);
    ASSERT_TRUE(db.ok()) << db.error().render();
    ASSERT_TRUE(db->execute(ledger_schema).ok());
  }
  // SQLite keeps the text of CREATE statements in the file, so this pins the schema to its exact
  // length.
  EXPECT_EQ(ledger_schema.size(), 150u);
  EXPECT_EQ(platform::file_status(path)->mode, 0600u);
  EXPECT_FALSE(database(path, true).ok()) << "an existing file is never taken for a new one";

  Result<sqlite::Database> reopened = database(path, false);
  ASSERT_TRUE(reopened.ok()) << reopened.error().render();
  // SQLite does not store these two settings in the file. Reading them after a reopen shows that
  // database() applies them to the new connection.
  EXPECT_EQ(*first_integer(*reopened, "PRAGMA trusted_schema"), 0);
  EXPECT_EQ(*first_integer(*reopened, "PRAGMA synchronous"), 3) << "EXTRA";
  EXPECT_EQ(*first_text(*reopened, "SELECT group_concat(name, ',') FROM sqlite_schema WHERE type = 'table' ORDER BY name"),
            "blocks,pool");
}

TEST(Database, RefusesADamagedPage) {
  TempDir dir;
  const std::string path = dir.file("ledger.sqlite");
  {
    sqlite::Database db = std::move(database(path, true)).value();
    ASSERT_TRUE(db.execute(ledger_schema).ok());
    // 200 rows of 300 bytes are about 60000 bytes, or some 15 pages of 4096, so the page
    // overwritten below surely exists.
    for (int h = 1; h <= 200; ++h) {
      const std::string raw(300, static_cast<char>('a' + h % 26));
      ASSERT_TRUE(db.prepare("INSERT INTO blocks VALUES(?,?)", {std::int64_t{h}, sqlite::Blob{raw}})->run().ok());
    }
  }  // closed before the file is touched by anything but SQLite
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(3 * 4096);  // a whole page of the blocks table, its header included
    file << std::string(4096, '\xff');
  }
  const Result<sqlite::Database> damaged = database(path, false);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().message(), "ledger integrity");
  EXPECT_TRUE(damaged.error().causes().front().starts_with("database " + path)) << damaged.error().render();
  // With true the damage plays no part: the file exists, and that alone is a storage error.
  EXPECT_TRUE(database(path, true).error().is_storage());
}

TEST(Database, NeitherALinkNorAMissingFile) {
  TempDir dir;
  ASSERT_TRUE(database(dir.file("real"), true).ok());
  // The link leads to a good database, so it can only be refused for being a link.
  ASSERT_EQ(::symlink(dir.file("real").c_str(), dir.file("link").c_str()), 0);
  for (const std::string& path : {dir.file("link"), dir.file("missing")}) {
    const Result<sqlite::Database> db = database(path, false);
    ASSERT_FALSE(db.ok()) << path;
    EXPECT_TRUE(db.error().is_storage()) << path;
  }
  EXPECT_FALSE(*platform::exists(dir.file("missing"))) << "opening never creates";
}

}  // namespace
}  // namespace veloran::profile
