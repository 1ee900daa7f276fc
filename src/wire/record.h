// Prepare/commit votes and record certificates: their JSON shapes, the structural checks
// every such object passes before it is framed, unframed or stored, and the codecs that
// choose between JSON and binary frames (frame.h) on the peer transport and on disk.
//
// Vote:   {"kind": "prepare" | "commit", "height": 1..10^15, "round": 0..2^31-1,
//          "voter", "parent", "value": identifiers, "signature": base64 text}
// Record: {"block": object, "round": 0..2^31-1, "prepare": vote list, "commit": vote list}
// Vote list: a non-empty object from voter identifier to signature text.
//
// The checks are structural only: who may vote and what a signature covers belong to
// the consensus engine. Every function is free of state and safe on any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/json/value.h"
#include "wire/frame.h"

namespace veloran::wire {

// Largest round a vote or a record certificate may name.
inline constexpr std::uint64_t round_limit = 2147483647;
// Largest height a vote may name.
inline constexpr std::uint64_t height_limit = 1000000000000000;

// Succeeds when `value` is an object whose member names are exactly `names` (distinct,
// any order). "expected object" for a non-object, "unexpected fields" for any other key set.
Status fields(const json::Value& value, std::initializer_list<std::string_view> names);

// The vote list's object, pointing into `value` (never null on success). "missing votes"
// when it is not an object, "empty votes" when it has no members, "identifier" for a key
// that is not an identifier. The values are not examined.
Result<const json::Object*> voters(const json::Value& value);

// Checks in order: fields ("expected object", "unexpected fields"), "round" (not an
// unsigned number) / "round limit", "invalid vote" (kind), "vote height" (not an unsigned
// number) / "invalid vote" (0 or above 10^15), then "voter", "parent", "value": each
// "vote identifier" when not a text, "identifier" when not an identifier.
Status check_vote(const json::Value& value);

// Checks in order: fields, "round" / "round limit", "invalid block" ("block" not an
// object), voters of "prepare" then of "commit", "missing prepare" (a commit voter
// absent from "prepare").
Status check_record(const json::Value& value);

// The binary frame of an outgoing mesh message, or nothing when it goes out as JSON.
// {"record": certificate} becomes "ZT8R" packed within `limit` - 20, {"bft": vote} with a
// "prepare" or "commit" kind becomes "ZT8V" within `limit` - 17 (0 when `limit` is
// smaller), so the pack limit matches the transport's limit on the expanded length.
// "payload" for a non-object; packing errors are returned, never downgraded to JSON.
Result<std::optional<std::string>> encode_frame(const json::Value& message, std::uint64_t limit);

// The mesh message a received frame stands for, given the layout that frame_layout
// returned for it: {"bft": vote} or {"record": certificate}. Unpacking errors pass through.
Result<json::Value> decode_frame(std::string_view frame, const Layout& layout);

// A record certificate stored or received either as a frame or as JSON text. Bytes that
// start with a known magic ("ZT8R", "ZT8V", "ZT9A") are a frame: layout without the
// wrapped flag within `limit` (so anything but "ZT8R" is "wire format"), then unpack.
// Anything else is JSON: "record size" when longer than `limit`, "frame shape", the strict
// reader's errors, then check_record.
Result<json::Value> decode_record(std::string_view bytes, std::uint64_t limit);

}  // namespace veloran::wire
