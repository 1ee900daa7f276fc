// The data envelope in which a message object travels between nodes: the body of one
// mesh packet. A pure function, so the mesh's sessions and anything that stands in for
// them (a simulated link) put exactly the same bytes on the wire.
#pragma once

#include <cstdint>
#include <string>

#include "lib/error.h"
#include "lib/json/value.h"

namespace veloran::peers {

// ["data",<canonical JSON of the message>]: 9 bytes more than the canonical form. The
// stream puts the body's length in front of it; that framing is the transport's.
// Errors, in the order they are checked: "payload" (the message is not an object),
// "frame size" (the body would be longer than `limit`).
Result<std::string> envelope(const json::Value& message, std::uint64_t limit);

}  // namespace veloran::peers
