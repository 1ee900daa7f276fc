// The profile's ledger database, ledger.sqlite: its schema and how every connection to
// it is opened.
#pragma once

#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/sqlite.h"

namespace veloran::profile {

// The tables a new ledger is created with, byte for byte: `blocks` (height -> stored
// block record) and `pool` (transaction identifier -> operation). The branch engine
// adds its own tables on the node's connection later.
inline constexpr std::string_view ledger_schema =
    "\n        CREATE TABLE blocks(h INTEGER PRIMARY KEY,raw BLOB NOT NULL) STRICT;"
    "\n        CREATE TABLE pool(tx TEXT PRIMARY KEY,raw BLOB NOT NULL) STRICT;";

// Run first on every connection of the ledger (the SQLite layer then adds its durable
// setting).
inline constexpr std::string_view ledger_settings = "PRAGMA trusted_schema=OFF; PRAGMA synchronous=FULL;";

// Opens the ledger read-write without following links. With `create` the file is made
// first and must not exist (the system's error otherwise), and nothing is checked;
// without it "PRAGMA integrity_check" must answer exactly "ok", else "ledger integrity"
// (an SQLite error during the check is kept as its cause). SQLite's errors otherwise.
Result<sqlite::Database> database(const std::string& path, bool create);

// The two halves of database(path, false), for a caller that reads the ledger while it
// is checked: the connection with no check, and the check on a connection of its own
// (which SQLite lets run beside the other's reads).
Result<sqlite::Database> unchecked_database(const std::string& path);
Status check_integrity(const std::string& path);

}  // namespace veloran::profile
