// The strict reader through which every JSON text from outside is parsed.
#pragma once

#include <cstddef>
#include <string_view>

#include "lib/error.h"
#include "lib/json/value.h"

namespace veloran {

// The expectation named when a number is not a 64-bit integer.
inline constexpr std::string_view Strict = "integer JSON";

// Exactly one JSON value with optional white space around it. Refuses a repeated key
// within one object ("duplicate key"), any number that is not a 64-bit integer (an error
// naming Strict), more than 127 nested arrays or objects, and trailing characters.
// Every error ends with " at line L column C" (both from 1, the column counted in bytes).
struct Unique {
  static Result<json::Value> read(std::string_view text);
};

// Refuses input longer than `limit` with "oversize" before parsing; otherwise Unique::read.
Result<json::Value> loads(std::string_view bytes, std::size_t limit);

}  // namespace veloran
