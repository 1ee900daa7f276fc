/*
 * Reads and writes the blocks and pool tables one statement at a time. Writes join whatever
 * transaction the caller holds on the connection, so a commit's new block row and its pool
 * deletions become durable together. At start the two scans feed rows to replay, which does the
 * judging of content.
 */
#include "replica/ledger.h"

#include "lib/json/canonical.h"
#include "wire/record.h"

namespace veloran::replica {

bool storage_error(const Error& error) { return error.is_storage(); }

Result<std::string> stored_bytes(const protocol::State& before, const json::Value& stored) {
  // The state before the block decides, so a block whose upgrade turns batches on is itself still
  // stored as canonical JSON; the next one is framed.
  if (before.batch_enabled()) return wire::encode_record(stored);
  return canonical(stored);
}

Status insert_block(sqlite::Database& ledger, std::uint64_t height, std::string_view raw) {
  VL_ASSIGN(sqlite::Statement insert, ledger.prepare("INSERT INTO blocks VALUES(?,?)",
                                                     {static_cast<std::int64_t>(height), sqlite::Blob{raw}}));
  return insert.run();
}

Result<json::Value> read_block(sqlite::Database& ledger, std::uint64_t height, std::uint64_t budget) {
  VL_ASSIGN(sqlite::Statement select,
            ledger.prepare("SELECT raw FROM blocks WHERE h=?", {static_cast<std::int64_t>(height)}));
  VL_TRY(select.row());
  VL_ASSIGN(const std::string raw, select.blob(0));
  return wire::decode_record(raw, budget);
}

Status each_block(sqlite::Database& ledger,
                  const std::function<Status(std::uint64_t height, std::string raw)>& each) {
  // Replay accepts each block on the state the previous one left, so order matters. Holes are not
  // noticed here: heights 1, 2, 4 are handed over as they stand.
  VL_ASSIGN(sqlite::Statement select, ledger.prepare("SELECT h,raw FROM blocks ORDER BY h"));
  for (;;) {
    VL_ASSIGN(const bool has_row, select.step());
    if (!has_row) return {};
    VL_ASSIGN(const std::int64_t height, select.integer(0));
    // Checked before the cast, which would turn -1 into 18446744073709551615.
    if (height < 0) return Error::storage("column type");
    VL_ASSIGN(std::string raw, select.blob(1));
    VL_TRY(each(static_cast<std::uint64_t>(height), std::move(raw)));
  }
}

Status insert_pooled(sqlite::Database& ledger, std::string_view tx, std::string_view canonical_text) {
  VL_ASSIGN(sqlite::Statement insert,
            ledger.prepare("INSERT INTO pool VALUES (?,?)", {tx, sqlite::Blob{canonical_text}}));
  return insert.run();
}

Status delete_pooled(sqlite::Database& ledger, std::string_view tx) {
  VL_ASSIGN(sqlite::Statement remove, ledger.prepare("DELETE FROM pool WHERE tx=?", {tx}));
  return remove.run();
}

Status each_pooled(sqlite::Database& ledger, const std::function<Status(std::string tx, std::string raw)>& each) {
  // SQLite normally gives a new row the largest rowid plus one, so deletions keep the order: with
  // 1 and 3 left, the next is 4.
  VL_ASSIGN(sqlite::Statement select, ledger.prepare("SELECT tx,raw FROM pool ORDER BY rowid"));
  for (;;) {
    VL_ASSIGN(const bool has_row, select.step());
    if (!has_row) return {};
    VL_ASSIGN(std::string tx, select.text(0));
    VL_ASSIGN(std::string raw, select.blob(1));
    VL_TRY(each(std::move(tx), std::move(raw)));
  }
}

}  // namespace veloran::replica
