// What a received JSON frame of a session is: a keepalive, a data message's body or a
// contact record. Compact binary frames are decoded by wire::decode_frame instead.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/error.h"
#include "lib/json/value.h"

namespace veloran::peers {

inline constexpr std::uint64_t contact_frame_limit = 98304;
inline constexpr std::uint64_t bond_frame_limit = 300000;

struct Parsed {
  enum class Kind { ping, data, contact } kind = Kind::ping;
  json::Value value;  // the data body or the contact record
};

// Errors, in this order: "oversize" (longer than `limit`), the strict reader's errors,
// "frame" (not an array of two), "payload" (a kind other than "ping" with null, "data"
// with an object, or "contact" within 98304 bytes).
Result<Parsed> parse_frame(std::string_view payload, std::uint64_t limit);

}  // namespace veloran::peers
