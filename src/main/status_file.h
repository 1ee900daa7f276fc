// The small JSON status files that the wallet application reads while the node runs
// ("wallet-status.json" in the node directory, "status.json" in the data directory).
#pragma once

#include <string>

#include "lib/error.h"
#include "lib/json/value.h"

namespace veloran::app {

// Writes the canonical JSON of `value` to `temporary`, which must not exist yet, and
// renames it over `target`: a reader sees the old file or the new one, never part of
// one. Both are readable by this user only (0600); "wallet-status.json" holds the
// pairing code. Nothing is flushed to disk (the file is rewritten every few seconds).
// On any failure the temporary file is gone again, unless it was not ours (it existed
// already). Errors: the system's (create, write, close, rename).
Status write_status(const std::string& temporary, const std::string& target, const json::Value& value);

}  // namespace veloran::app
