// Length-prefixed frames: a 4-byte big-endian payload length N (at least 1) and the
// payload. Every exchange between nodes, the handshake included, is made of them.
//
// Readers take an abstract byte stream, so that they run the same over sockets and over
// test sources. Their errors, in the order they are checked: "frame size" (N of 0 or
// over the maximum or limit), "inbox full" / "expanded inbox" (the inbound budget),
// "peer read deadline" (end of stream, or the frame's deadline passed after a read), the
// stream's own errors, then the frame checks ("frame shape", the frame layout's errors
// for compact frames, the strict reader's errors for handshake frames).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/json/value.h"
#include "lib/clock.h"
#include "peers/transport/budget.h"
#include "wire/frame.h"

namespace veloran::peers::transport {

// One complete outgoing frame (prefix and payload), built once and shared by every
// session and relay offer that sends it.
using Packet = std::shared_ptr<const std::string>;

inline constexpr std::size_t prefix_size = 4;
inline constexpr std::uint64_t no_maximum = 4294967295;

// The 4-byte prefix and the payload; checks no limit.
Packet packet(std::string_view payload);

// The data packet of a message: its compact binary frame when `compact` and the message
// has one (wire::encode_frame), else ["data",<canonical message>]. "payload" unless the
// message is an object; "frame size" when the JSON payload exceeds `limit`; the frame
// encoder's errors pass through.
Result<Packet> data(const json::Value& message, std::uint64_t limit, bool compact);

// A byte stream to read frames from and write packets to.
class Stream {
 public:
  virtual ~Stream() = default;
  // Up to `size` bytes; 0 at the end of the stream.
  virtual Result<std::size_t> read_some(char* buffer, std::size_t size) = 0;
  virtual Status write_all(std::string_view bytes) = 0;
};

// Fills the buffer. "peer read deadline" at the end of the stream, and after any read
// that returned bytes once the clock is not before the deadline (also when that read
// completed the buffer).
Status read_exact(Stream& stream, char* buffer, std::size_t size, Instant deadline, const Clock& clock);

// The length prefix; "frame size" for 0 or above `max`.
Result<std::uint64_t> read_size(Stream& stream, std::uint64_t max, Instant deadline, const Clock& clock);

// One session's part of the outsiders' share.
struct Share {
  Standing outsider;  // true while the peer is not an active validator
  Counter held;       // bytes of the session's outsider frames, held or being read
  std::shared_ptr<const std::atomic<bool>> closing;  // raised when the session stops
};

// How long a reader waiting for the outsiders' share sleeps between tries.
inline constexpr std::chrono::milliseconds share_retry{2};

// One received frame, holding its bytes against the inbound budget until dropped.
struct Incoming {
  std::string peer;
  std::string frame;                   // the payload, without the prefix
  std::optional<wire::Layout> layout;    // for "ZT8R" and "ZT8V" payloads
  Permit permit;                         // N, raised to the expanded length of a compact frame
  std::uint64_t serial = 0;              // of the session that read it
  std::optional<Permit> session_permit;  // an outsider's frame: the same bytes on its session's counter
};

// Reads one session frame within `window` of the call: the length (at most the current
// limit), a permit on `inbound` with maximum 2 × limit taken before the buffer is
// allocated, the payload, then the layout of a compact frame (its permit raised to the
// expanded length) or the shape check of any other payload.
//
// Given a session's share while its standing says outsider (read once the length has
// arrived), the frame is an outsider's: its permits on `outsiders` (maximum limit / 4)
// and on the session's counter (maximum limit / 16) start at 64 KiB and double as bytes
// arrive, each growth reserved before the buffer grows; "inbox full" once limit / 32
// bytes have arrived of a longer frame. While a growth does not fit because other frames
// hold the share, the reader waits, reading nothing, for their bytes to be released:
// "inbox full" when the frame's deadline passes or the session closes meanwhile. The
// expanded length of a compact frame waits the same way ("expanded inbox").
Result<Incoming> read_frame(Stream& stream, std::uint64_t serial, const std::string& peer, const Budgets& budgets,
                            const Clock& clock, std::chrono::milliseconds window, const Share* share = nullptr);

// Reads one handshake frame of at most `max` bytes within `window` and parses it strictly.
Result<json::Value> receive(Stream& stream, std::uint64_t max, const Clock& clock, std::chrono::milliseconds window);

}  // namespace veloran::peers::transport
