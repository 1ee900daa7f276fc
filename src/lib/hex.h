// Hexadecimal text of byte strings.
#pragma once

#include <string>
#include <string_view>

#include "lib/error.h"

namespace veloran {

// Lowercase digits, most significant nibble of each byte first.
std::string to_hex(std::string_view bytes);

// Accepts digits 0-9 and letters a-f in either case; "odd hex length" or "invalid hex digit".
Result<std::string> from_hex(std::string_view text);

}  // namespace veloran
