// Canonical JSON: the one byte form of a value that is signed, hashed, stored and sent.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "lib/json/value.h"

namespace veloran {

// Compact, object keys in ascending byte order, every character from U+007F up written
// as \uXXXX (surrogate pairs above U+FFFF). Always pure ASCII; equal values give equal bytes.
// Texts must be UTF-8 (the strict reader yields nothing else); a text that is not has no
// canonical form and stops the program with "JSON value".
std::string canonical(const json::Value& value);

// The canonical form when it is at most `limit` bytes, else nothing. A value whose
// length even without escapes is over the limit is refused before anything is written,
// so a huge value costs one walk over its nodes; otherwise at most a few times `limit`
// bytes are written (escapes can lengthen a text sixfold).
std::optional<std::string> canonical_within(const json::Value& value, std::size_t limit);

}  // namespace veloran
