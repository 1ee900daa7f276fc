// Record certificates and votes on the wire: which form, JSON text or binary frame
// (frame.h), each takes on the peer transport and on disk. The shapes are checked by
// shape.h. Every function is free of state and safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/json/value.h"
#include "wire/frame.h"

namespace veloran::wire {

// The binary frame of an outgoing mesh message, or nothing when it goes out as JSON.
// {"record": certificate} becomes "ZT8R" packed within `limit` - 20, {"bft": vote} with a
// "prepare" or "commit" kind becomes "ZT8V" within `limit` - 17 (0 when `limit` is
// smaller), so the pack limit matches the transport's limit on the expanded length.
// "payload" for a non-object; packing errors are returned, never downgraded to JSON.
Result<std::optional<std::string>> encode_frame(const json::Value& message, std::uint64_t limit);

// The mesh message a received frame stands for, given the layout that frame_layout
// returned for it: {"bft": vote} or {"record": certificate}. Unpacking errors pass through.
Result<json::Value> decode_frame(std::string_view frame, const Layout& layout);

// pack("ZT8R", record, 4294967295): the frame form of a stored record.
Result<std::string> encode_record(const json::Value& record);

// A record certificate stored or received either as a frame or as JSON text. Bytes that
// start with a known magic ("ZT8R", "ZT8V", "ZT9A") are a frame: layout without the
// wrapped flag within `limit` (so anything but "ZT8R" is "wire format"), then unpack.
// Anything else is JSON: "record size" when longer than `limit`, "frame shape", the strict
// reader's errors, then check_record.
Result<json::Value> decode_record(std::string_view bytes, std::uint64_t limit);

}  // namespace veloran::wire
