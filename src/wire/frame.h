// Binary frames: a JSON object with its signature texts emptied, followed by the raw
// signatures. The objects are those of shape.h, checked there before they are framed. Record certificates ("ZT8R"), votes ("ZT8V") and wallet attestations
// ("ZT9A") travel and are stored this way because base64 makes each 54483-byte
// signature a third larger.
//
//   offset 0      4 bytes   magic
//   offset 4      4 bytes   header length H, big-endian
//   offset 8      H bytes   canonical JSON of the object, every signature text ""
//   offset 8 + H  n slots   raw 54483-byte signatures, in the order the magic defines
//
// Every function here is free of state and safe to call from any thread; pack and unpack
// spread the base64 work of frames with several slots over WorkerPool::shared(). The readers
// (layout, frame_layout, shape, unpack) take untrusted bytes: they never read outside
// the given bytes and allocate only in proportion to them. The codecs that choose between
// frames and JSON text are in record.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/key.h"
#include "lib/error.h"
#include "lib/json/value.h"
#include "wire/shape.h"

namespace veloran::wire {

inline constexpr std::string_view record_magic = "ZT8R";       // record certificate
inline constexpr std::string_view vote_magic = "ZT8V";         // one prepare or commit vote
inline constexpr std::string_view attestation_magic = "ZT9A";  // wallet attestation, never unpacked

inline constexpr std::size_t prefix_size = 8;  // magic and header length
inline constexpr std::size_t slot_size = crypto::signature_size;                  // 54483
inline constexpr std::uint64_t slot_text_size = crypto::signature_text_size;      // 72644
inline constexpr std::size_t vote_header_limit = 1024;
// What the mesh message and the transport's ["data", message] envelope add around a
// framed payload: {"record": ...} and {"bft": ...}.
inline constexpr std::uint64_t record_envelope = 20;
inline constexpr std::uint64_t vote_envelope = 17;
// Limit used for stored record certificates: anything whose header fits 32 bits.
inline constexpr std::uint64_t record_frame_limit = 4294967295;

// The result of checking a frame's outline, before anything is decoded.
struct Layout {
  std::size_t header_end = 0;  // 8 + H: where the first slot starts
  // Length of the JSON text the frame stands for (plus the envelope when wrapped);
  // the transport charges its byte budgets by this.
  std::uint64_t expanded = 0;
  bool vote = false;  // "ZT8V"
  friend bool operator==(const Layout&, const Layout&) = default;
};

// Checks a "ZT8R" frame, or also a "ZT8V" frame when `wrapped` (it travels on the peer
// transport, so its expanded length includes the envelope). Both the frame's length and
// its expanded length must be at most `limit`. Reads only the first 8 bytes; the rest is
// judged by its length. Errors, first failing check wins: "frame size", "wire format"
// (any other magic, "ZT9A" included, or a vote when not wrapped), "header length",
// "signature length" (no slot or a partial one), "vote length" (vote header over 1024
// bytes or not exactly one slot), "signature count" / "expanded length" (the expanded
// length does not fit 64 bits), "expanded frame" (expanded length over `limit`).
Result<Layout> layout(std::string_view frame, std::uint64_t limit, bool wrapped);

// For the peer transport: nothing when the bytes are not a binary frame (shorter than 4
// bytes, or not starting with "ZT8R" or "ZT8V"); otherwise layout(frame, limit, true).
Result<std::optional<Layout>> frame_layout(std::string_view frame, std::uint64_t limit);

// The frame of `value` under `magic` ("ZT8R", "ZT8V" or "ZT9A", else "frame type"),
// written into one buffer of its final size. Shape errors come from check_record,
// check_vote, voters and detach ("signature"); for "ZT9A" also "expected object",
// "unexpected fields", "root", "identifier", "reserve". Then "frame size" when
// H + 72644 per signature exceeds `limit`, "vote header" for a vote header over 1024
// bytes, "header length" when H does not fit 32 bits, and the base64 decoder's errors
// ("encoding", ...) for a signature text that is not exactly 54483 bytes.
Result<std::string> pack(std::string_view magic, const json::Value& value, std::uint64_t limit);

// The inverse of pack for "ZT8R" (`vote` false) and "ZT8V" (`vote` true) frames, normally
// called with the header end and vote flag that layout returned. Errors in order:
// "header length" (header end below 8 or beyond the frame), "header" (empty, not
// starting with "{", or a byte of 0x80 or more), "frame shape", the strict reader's
// errors, "noncanonical header", then check_vote / check_record errors, "signature slot"
// (a signature in the header that is not ""), "missing signature", "extra signatures".
// The value returned equals the one that was packed.
Result<json::Value> unpack(std::string_view frame, std::size_t header_end, bool vote);

// Checks `votes` with voters() and returns a copy whose signature texts are all empty,
// appending views of the original texts to `signatures` in ascending voter order.
// The views point into `votes`, which must outlive them unchanged. "signature" for a
// value that is not a text; on any error `signatures` is left as it was.
Result<json::Object> detach(const json::Value& votes, std::vector<std::string_view>& signatures);

// pack("ZT9A", attestation, limit): the light certificate served to wallets.
Result<std::string> wallet_attestation(const json::Value& attestation, std::uint64_t limit);

}  // namespace veloran::wire
