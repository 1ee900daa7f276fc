// The node's pool of pending operations: transaction identifier (digest "tx" of the
// operation) -> operation, in admission order, mirroring the ledger's `pool` table row
// for row. The node owns it; the branch engine reads it to build blocks and relay
// payments, and appends to it (after writing the rows) what it releases on a commit.
#pragma once

#include <string>

#include "lib/json/value.h"
#include "lib/ordered_map.h"

namespace veloran::branches {

using Pool = OrderedMap<std::string, json::Value>;

}  // namespace veloran::branches
