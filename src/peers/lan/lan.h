// LAN discovery: every 10 seconds an active validator sends an unsigned 178-byte
// beacon by UDP multicast (239.255.90.84:30447) on each private interface, and as a
// subnet broadcast once discovery has been wanted for a while; a node that hears a
// fresh beacon of an active validator on one of its subnets records a dial hint. The
// handshake authenticates whoever answers, so a beacon needs no signature.
//
//   offset 0    4   "ZTL1"
//   offset 4    64  network identifier, raw bytes
//   offset 68   64  sender identifier, raw bytes
//   offset 132  4   address of the interface sent on, big-endian
//   offset 136  2   sender's listening port, big-endian
//   offset 138  8   time of sending in Unix seconds, big-endian
//   offset 146  32  SHA3-256 of "ZT/mesh/1/lan", 0x00 and bytes 0-145
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/hash.h"
#include "lib/clock.h"
#include "platform/net.h"
#include "platform/socket.h"

namespace veloran::peers::lan {

inline constexpr std::size_t beacon_size = 178;
inline constexpr std::uint16_t lan_port = 30447;
inline constexpr platform::Ipv4 group = platform::ipv4(239, 255, 90, 84);
inline constexpr std::size_t interface_slots = 8;
inline constexpr std::size_t recent_slots = 32;

using Beacon = std::array<char, beacon_size>;

// SHA3-256 over "ZT/mesh/1/lan", one zero byte and the first 146 bytes of a beacon.
Digest256 digest(std::string_view first_bytes);

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16.
bool is_private(platform::Ipv4 address);

// The interfaces LAN discovery serves, in the listed order: contiguous netmask with a
// prefix of at most 30, address, network and broadcast address all private; repeated
// pairs dropped; at most 8.
std::vector<platform::Interface> choose(const std::vector<platform::Interface>& listed);

struct Lan {
  std::string own;
  std::vector<platform::Interface> interfaces;
  Instant next_tick;
  Instant next_enum;
  Instant next_beacon;
  std::optional<Instant> until;         // from then on beacons also go as subnet broadcasts
  std::map<std::string, Instant> recent;  // accepted senders and the end of their quiet period
  std::optional<platform::Socket> socket;
  std::uint16_t port = 0;  // own listening port
  Beacon beacon_template{};

  // A LAN state with the beacon template filled in; the hex decoder's error for an
  // identifier that is not hexadecimal.
  static Result<Lan> create(std::string_view chain, std::string own, std::uint16_t port, Instant now);
};

// The beacon for one interface at Unix time t.
Beacon beacon(const Lan& lan, platform::Ipv4 address, std::uint64_t t);

// A beacon the receive filter accepted.
struct Heard {
  std::string peer;
  platform::Ipv4Endpoint address;  // source address and the beacon's listening port
};

// Whether a received datagram (`size` its full length, `bytes` what was read of it) is
// a fresh beacon of another active validator on one of the LAN's subnets; the cheap
// checks come before the digest.
std::optional<Heard> filter(const Lan& lan, std::string_view bytes, std::size_t size,
                            const platform::SocketAddress& from, std::uint64_t t,
                            const std::set<std::string>& active);

// One LAN step at `now` (t: Unix seconds); `wanted` when some active validator has stayed
// unconnected. Re-enumerates, sends and receives as due and returns the hints to record.
std::vector<Heard> step(Lan& lan, bool wanted, const std::set<std::string>& active, Instant now, std::uint64_t t);

}  // namespace veloran::peers::lan
