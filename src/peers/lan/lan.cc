/*
 * Builds, sends and checks the LAN beacons. Lan::create must come first, because beacon copies its
 * template and filter compares incoming datagrams with the start of it. After that step drives
 * everything: at most once a second it refreshes the interfaces when due, arms or clears the
 * broadcast time, sends when due, clears old senders and reads the socket through filter. The
 * interface list and the socket change together, so an empty list goes with no socket.
 */
#include "peers/lan/lan.h"

#include <algorithm>
#include <cstring>

#include "lib/hex.h"

namespace veloran::peers::lan {

namespace {

constexpr std::string_view magic = "ZTL1";
// The explicit length of 14 keeps the closing zero byte in the tag; a view made from the literal
// alone would stop after 13 characters.
constexpr std::string_view digest_tag("ZT/mesh/1/lan\0", 14);
// The 4 bytes of magic and 64 of network identifier, which are the same in every beacon of one
// network.
constexpr std::size_t fixed_prefix = 68;
constexpr std::size_t signed_size = 146;
// Seconds of clock difference accepted in either direction.
constexpr std::uint64_t time_window = 30;
constexpr std::size_t receive_per_step = 32;
constexpr std::size_t hints_per_step = 4;
constexpr std::chrono::seconds tick_every{1};
constexpr std::chrono::seconds enumerate_every{30};
constexpr std::chrono::seconds beacon_every{10};
constexpr std::chrono::seconds broadcast_after{20};
constexpr std::chrono::seconds broadcast_every{60};
constexpr std::chrono::seconds quiet{10};

// Writes the low byte last and drops bits beyond the given width; 30444 (0x76ec) in two bytes
// gives 0x76, 0xec.
void put_be(char* out, std::uint64_t n, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<char>(n & 0xff);
    n >>= 8;
  }
}

std::uint64_t get_be(const char* in, int bytes) {
  std::uint64_t n = 0;
  // Without the cast, a byte from 0x80 up could be sign-extended where char is signed and would
  // overwrite the bytes read before it.
  for (int i = 0; i < bytes; ++i) n = (n << 8) | static_cast<unsigned char>(in[i]);
  return n;
}

// The prefix length of a contiguous netmask, or -1.
int prefix_length(platform::Ipv4 mask) {
  const std::uint32_t inverted = ~mask.bits;
  if ((inverted & (inverted + 1)) != 0) return -1;
  return __builtin_popcount(mask.bits);
}

platform::Ipv4 network(const platform::Interface& i) { return {i.address.bits & i.netmask.bits}; }
platform::Ipv4 broadcast(const platform::Interface& i) { return {i.address.bits | ~i.netmask.bits}; }

bool strictly_inside(platform::Ipv4 address, const platform::Interface& i) {
  return address > network(i) && address < broadcast(i);
}

bool usable_listener(std::uint64_t port) { return port == 30444 || port == 30446; }

// A fresh socket joined on every listed interface, keeping those that joined.
Result<platform::Socket> open_socket(std::vector<platform::Interface>& interfaces) {
  VL_ASSIGN(platform::Socket socket, platform::Socket::udp());
  VL_TRY(socket.set_reuse_address());
  VL_TRY(socket.set_nonblocking(true));
  VL_TRY(socket.set_multicast_ttl(1));
  VL_TRY(socket.set_multicast_loop(true));
  VL_TRY(socket.bind({platform::Ipv4{0}, lan_port}));
  // Shrinks the caller's list, so enumerate stores just the interfaces that beacons can be
  // received on.
  std::erase_if(interfaces, [&](const platform::Interface& i) { return !socket.join_multicast(group, i.address).ok(); });
  if (interfaces.empty()) return fail("no private interface");
  return socket;
}

void enumerate(Lan& lan) {
  Result<std::vector<platform::Interface>> listed = platform::interfaces();
  std::vector<platform::Interface> chosen = choose(listed.ok() ? *listed : std::vector<platform::Interface>());
  // The stored list holds the interfaces that joined, so one that failed to join makes the lists
  // differ and the socket is opened anew at the next enumeration. A failed listing counts as an
  // empty one and closes the socket.
  if (chosen == lan.interfaces) return;
  lan.socket.reset();
  lan.interfaces.clear();
  // Clearing this makes step start the full broadcast delay again on the new set of interfaces.
  lan.until.reset();
  if (chosen.empty()) return;
  Result<platform::Socket> socket = open_socket(chosen);
  if (!socket.ok()) return;  // no socket until the interfaces change
  lan.socket = std::move(socket).value();
  lan.interfaces = std::move(chosen);
}

void send_beacons(Lan& lan, Instant now, std::uint64_t t) {
  lan.next_beacon = now + beacon_every;
  // Here until is the time of the next broadcast round: step first sets it 20 seconds ahead, and
  // each round moves it on by 60.
  const bool broadcasting = lan.until && now >= *lan.until;
  if (broadcasting) lan.until = now + broadcast_every;
  for (const platform::Interface& i : lan.interfaces) {
    const Beacon bytes = beacon(lan, i.address, t);
    const std::string_view view(bytes.data(), bytes.size());
    // Send errors are ignored: the next round comes in 10 seconds.
    if (lan.socket->set_multicast_interface(i.address).ok()) (void)lan.socket->send_to(view, {group, lan_port});
    // Subnets wider than /24 get the multicast only, which keeps a broadcast to at most 254 hosts.
    if (broadcasting && prefix_length(i.netmask) >= 24 && lan.socket->set_broadcast(true).ok() &&
        lan.socket->set_ttl(1).ok()) {
      (void)lan.socket->send_to(view, {broadcast(i), lan_port});
    }
  }
}

}  // namespace

Digest256 digest(std::string_view first_bytes) { return sha3_256({digest_tag, first_bytes}); }

bool is_private(platform::Ipv4 a) {
  return a.within(platform::ipv4(10, 0, 0, 0), 8) || a.within(platform::ipv4(172, 16, 0, 0), 12) ||
         a.within(platform::ipv4(192, 168, 0, 0), 16);
}

std::vector<platform::Interface> choose(const std::vector<platform::Interface>& listed) {
  std::vector<platform::Interface> out;
  for (const platform::Interface& i : listed) {
    const int prefix = prefix_length(i.netmask);
    if (prefix < 0 || prefix > 30 || !is_private(i.address) || !is_private(network(i)) || !is_private(broadcast(i))) {
      continue;
    }
    if (std::find(out.begin(), out.end(), i) != out.end()) continue;
    out.push_back(i);
    if (out.size() == interface_slots) break;
  }
  return out;
}

Result<Lan> Lan::create(std::string_view chain, std::string own, std::uint16_t port, Instant now) {
  VL_ASSIGN(const std::string network_bytes, from_hex(chain));
  VL_ASSIGN(const std::string own_bytes, from_hex(own));
  if (network_bytes.size() != 64 || own_bytes.size() != 64) return fail("identifier");
  Lan lan;
  lan.own = std::move(own);
  // All three are due at once, so the first step enumerates and, if this node is active and a
  // socket opened, sends.
  lan.next_tick = lan.next_enum = lan.next_beacon = now;
  lan.port = port;
  char* out = lan.beacon_template.data();
  magic.copy(out, magic.size());
  network_bytes.copy(out + 4, 64);
  own_bytes.copy(out + 68, 64);
  // The address, time and digest stay zero here; beacon fills them in for each send.
  put_be(out + 136, port, 2);
  return lan;
}

Beacon beacon(const Lan& lan, platform::Ipv4 address, std::uint64_t t) {
  Beacon out = lan.beacon_template;
  put_be(out.data() + 132, address.bits, 4);
  put_be(out.data() + 138, t, 8);
  // Must follow both writes above, since the digest covers the address and the time.
  const Digest256 d = digest(std::string_view(out.data(), signed_size));
  std::memcpy(out.data() + signed_size, d.data(), d.size());
  return out;
}

std::optional<Heard> filter(const Lan& lan, std::string_view bytes, std::size_t size,
                            const platform::SocketAddress& from, std::uint64_t t,
                            const std::set<std::string>& active) {
  // A full map refuses every beacon until step removes an entry, which bounds the map at 32.
  if (lan.recent.size() >= recent_slots) return std::nullopt;
  if (size != beacon_size || bytes.size() != beacon_size || !from.ipv4 || from.v4.port != lan_port) {
    return std::nullopt;
  }
  if (std::memcmp(bytes.data(), lan.beacon_template.data(), fixed_prefix) != 0) return std::nullopt;
  const std::uint64_t port = get_be(bytes.data() + 136, 2);
  const std::uint64_t time = get_be(bytes.data() + 138, 8);
  const platform::Ipv4 source = from.v4.ip;
  // The smaller time is taken from the larger, as an unsigned difference would wrap: at t = 1000 a
  // beacon of 1030 passes and one of 1031 does not. The address inside must also equal the source
  // address.
  if (!usable_listener(port) || (time > t ? time - t : t - time) > time_window ||
      get_be(bytes.data() + 132, 4) != source.bits) {
    return std::nullopt;
  }
  const auto subnet = std::find_if(lan.interfaces.begin(), lan.interfaces.end(),
                                   [&](const platform::Interface& i) { return strictly_inside(source, i); });
  if (subnet == lan.interfaces.end()) return std::nullopt;
  const bool from_own_address = std::any_of(lan.interfaces.begin(), lan.interfaces.end(),
                                            [&](const platform::Interface& i) { return i.address == source; });
  // The port is compared too, so that a second node on the same machine, say on 30446 beside
  // 30444, is still heard.
  if (port == lan.port && from_own_address) return std::nullopt;  // our own beacon, looped back
  std::string peer = to_hex(bytes.substr(68, 64));
  if (peer == lan.own || active.count(peer) == 0 || lan.recent.count(peer) != 0) return std::nullopt;
  const Digest256 d = digest(bytes.substr(0, signed_size));
  if (std::memcmp(d.data(), bytes.data() + signed_size, d.size()) != 0) return std::nullopt;
  return Heard{std::move(peer), {source, static_cast<std::uint16_t>(port)}};
}

std::vector<Heard> step(Lan& lan, bool wanted, const std::set<std::string>& active, Instant now, std::uint64_t t) {
  std::vector<Heard> heard;
  if (now < lan.next_tick) return heard;
  lan.next_tick = now + tick_every;
  if (now >= lan.next_enum) {
    lan.next_enum = now + enumerate_every;
    enumerate(lan);
  }
  if (!lan.socket) return heard;
  const bool own_active = active.count(lan.own) != 0;
  if (wanted && own_active) {
    // Set once and not moved on later ticks, otherwise the delay would never run out.
    if (!lan.until) lan.until = now + broadcast_after;
  } else {
    lan.until.reset();
  }
  if (own_active && now >= lan.next_beacon) send_beacons(lan, now, t);
  // Runs before receiving, so a sender whose quiet period has just ended can be heard in this same
  // step.
  std::erase_if(lan.recent, [&](const auto& entry) { return entry.second <= now || active.count(entry.first) == 0; });
  char buffer[beacon_size + 1];  // one byte more, so that an oversize datagram shows
  for (std::size_t i = 0; i < receive_per_step; ++i) {
    Result<std::optional<platform::Datagram>> received = lan.socket->receive_from(buffer, sizeof buffer);
    if (!received.ok() || !*received) break;
    const platform::Datagram& datagram = **received;
    // The size may exceed what was read, and the view must not reach past the buffer.
    const std::string_view bytes(buffer, std::min(datagram.size, sizeof buffer));
    std::optional<Heard> beacon_heard = filter(lan, bytes, datagram.size, datagram.from, t, active);
    if (!beacon_heard) continue;
    // Entered before the next datagram is read, so a second copy of the beacon, by broadcast or
    // another interface, is refused by filter.
    lan.recent[beacon_heard->peer] = now + quiet;
    heard.push_back(std::move(*beacon_heard));
    if (heard.size() == hints_per_step) break;
  }
  return heard;
}

}  // namespace veloran::peers::lan
