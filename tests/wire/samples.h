// Votes, record certificates and frames for the wire tests. Signatures are
// pseudo-random 54483-byte blobs: framing never verifies them, and real signing would
// cost 60 ms apiece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/json/value.h"
#include "support/outcome.h"

namespace veloran::wire::samples {

using veloran::testing::hex_id;
using veloran::testing::outcome;


// One row of a table: a named input and the expected outcome ("ok" or a reason).
struct Case {
  std::string name;
  json::Value value;
  std::string expected;
};

// The same 54483 bytes for the same seed.
std::string blob(std::uint32_t seed);
// Base64 text of blob(seed).
std::string signature(std::uint32_t seed);

// A valid prepare vote by `voter` whose signature is signature(seed).
json::Value vote(std::string_view voter = hex_id('a'), std::uint32_t seed = 1);

// A valid record certificate; the voter with hex_id(d) signs with signature(d) in "prepare"
// and signature(d + 100) in "commit".
json::Value record(std::initializer_list<char> prepare, std::initializer_list<char> commit);

// Frame bytes from their parts: magic, the header-length field, the header, `slots`
// slots filled from blob(seed), blob(seed + 1), ...
std::string frame(std::string_view magic, std::uint32_t header_length, std::string_view header,
                  std::size_t slots, std::uint32_t seed = 1);
// As above with the header-length field equal to the header's length.
std::string frame(std::string_view magic, std::string_view header, std::size_t slots,
                  std::uint32_t seed = 1);

// A copy of `value` with the member at `path` (object keys from the top) replaced.
json::Value with(json::Value value, std::initializer_list<std::string_view> path, json::Value member);
// A copy of `value` with the member at `path` removed.
json::Value without(json::Value value, std::initializer_list<std::string_view> path);

}  // namespace veloran::wire::samples
