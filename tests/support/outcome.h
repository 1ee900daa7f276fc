// Small helpers shared by the test tables.
#pragma once

#include <string>

#include "lib/error.h"

namespace veloran::testing {

// "ok", or the reason of the error: the expected-outcome column of a table.
template <class T>
std::string outcome(const Result<T>& result) {
  return result.ok() ? "ok" : result.error().reason();
}

// A well-formed identifier made of one repeated hexadecimal digit, e.g. hex_id('a').
inline std::string hex_id(char digit) { return std::string(128, digit); }

}  // namespace veloran::testing
