// The JSON shapes of prepare/commit votes and record certificates, and the bound on the
// structure of JSON texts from outside. Frames and codecs build on these checks: every
// vote and record passes them before it is framed, unframed or stored.
//
// Vote:   {"kind": "prepare" | "commit", "height": 1..10^15, "round": 0..2^31-1,
//          "voter", "parent", "value": identifiers, "signature": base64 text}
// Record: {"block": object, "round": 0..2^31-1, "prepare": vote list, "commit": vote list}
// Vote list: a non-empty object from voter identifier to signature text.
//
// The checks are structural only: who may vote and what a signature covers belong to
// the consensus engine. Every function is free of state and safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "lib/error.h"
#include "lib/json/value.h"
#include "lib/limits.h"

namespace veloran::wire {

// Bound on the bytes ",", "[" and "{" together, which bounds a JSON parser's work.
inline constexpr std::size_t structure_limit = 99999;

// Succeeds when `value` is an object whose member names are exactly `names` (distinct,
// any order). "expected object" for a non-object, "unexpected fields" for any other key set.
Status fields(const json::Value& value, std::initializer_list<std::string_view> names);

// The vote list's object, pointing into `value` (never null on success). "missing votes"
// when it is not an object, "empty votes" when it has no members, "identifier" for a key
// that is not an identifier. The values are not examined.
Result<const json::Object*> voters(const json::Value& value);

// Whether `value` has a member "kind" that is the text "prepare" or "commit".
bool has_vote_kind(const json::Value& value);

// Checks in order: fields ("expected object", "unexpected fields"), "round" (not an
// unsigned number) / "round limit", "invalid vote" (kind), "vote height" (not an unsigned
// number) / "invalid vote" (0 or above 10^15), then "voter", "parent", "value": each
// "vote identifier" when not a text, "identifier" when not an identifier.
Status check_vote(const json::Value& value);

// Checks in order: fields, "round" / "round limit", "invalid block" ("block" not an
// object), voters of "prepare" then of "commit", "missing prepare" (a commit voter
// absent from "prepare").
Status check_record(const json::Value& value);

// "frame shape" when the bytes hold more than 99999 of ",", "[" and "{" anywhere
// (inside strings too). Applied to JSON texts before they are parsed.
Status shape(std::string_view bytes);

}  // namespace veloran::wire
