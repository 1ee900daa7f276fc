// The node's two kinds of rows in ledger.sqlite, and the one test that tells storage
// failures from the others.
//
//   blocks(h, raw)  one row per committed height from 1: the record in its stored form
//                   (protocol::State::compact), as a "ZT8R" frame when the state before
//                   the block was at "ZT-mesh-v8" to "ZT-mesh-v10", else its canonical
//                   JSON; a reader tells them apart by the first bytes, so both stand in
//                   one ledger.
//   pool(tx, raw)   one row per pooled operation, in admission order: the transaction
//                   identifier and the canonical JSON of the operation.
//
// Every function works on the connection it is given and opens no transaction of its
// own. Errors are the database's (storage kind) unless named.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/json/value.h"
#include "lib/sqlite.h"
#include "protocol/state.h"

namespace veloran::replica {

// Largest canonical text of a pooled operation, in bytes.
inline constexpr std::size_t operation_limit = 300000;

// True when the error is, or carries beneath added context, an SQLite or operating
// system I/O error: the failures that stop the node wherever they arise.
bool storage_error(const Error& error);

// The `raw` bytes of a record committed on `before`, already in its stored form.
// Framing errors of wire::encode_record.
Result<std::string> stored_bytes(const protocol::State& before, const json::Value& stored);

// "INSERT INTO blocks VALUES(?,?)".
Status insert_block(sqlite::Database& ledger, std::uint64_t height, std::string_view raw);

// The record stored at `height`, decoded and checked by wire::decode_record within
// `budget`: "no rows" when there is none, then the decoder's errors.
Result<json::Value> read_block(sqlite::Database& ledger, std::uint64_t height, std::uint64_t budget);

// Calls `each` with every stored block (height, raw bytes) in ascending height, until
// it fails. "column type" for a height that is negative or not an integer, or a `raw`
// that is not a blob.
Status each_block(sqlite::Database& ledger,
                  const std::function<Status(std::uint64_t height, std::string raw)>& each);

// "INSERT INTO pool VALUES (?,?)" with the operation's canonical text as a blob.
Status insert_pooled(sqlite::Database& ledger, std::string_view tx, std::string_view canonical_text);

// "DELETE FROM pool WHERE tx=?".
Status delete_pooled(sqlite::Database& ledger, std::string_view tx);

// Calls `each` with every pool row (tx, raw bytes) in rowid order, until it fails.
// "column type" for a `tx` that is not text or a `raw` that is not a blob.
Status each_pooled(sqlite::Database& ledger, const std::function<Status(std::string tx, std::string raw)>& each);

}  // namespace veloran::replica
