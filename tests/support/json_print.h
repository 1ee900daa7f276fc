// Lets GoogleTest print JSON values in failure messages as their canonical text.
#pragma once

#include <ostream>

#include "lib/json/canonical.h"
#include "lib/json/value.h"

namespace veloran::json {

inline void PrintTo(const Value& value, std::ostream* out) { *out << canonical(value); }

}  // namespace veloran::json
