// IPv4 addresses, name resolution and the host's interface addresses.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"

namespace veloran::platform {

// An IPv4 address; `bits` in host order, so 10.0.0.1 is 0x0a000001.
struct Ipv4 {
  std::uint32_t bits = 0;
  constexpr std::uint8_t first_octet() const { return static_cast<std::uint8_t>(bits >> 24); }
  // Inside `base`/`prefix` (prefix 0 to 32).
  constexpr bool within(Ipv4 base, int prefix) const {
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (bits & mask) == (base.bits & mask);
  }
  friend constexpr auto operator<=>(Ipv4, Ipv4) = default;
};

constexpr Ipv4 ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return Ipv4{(std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d};
}

// An IPv4 address and a port.
struct Ipv4Endpoint {
  Ipv4 ip;
  std::uint16_t port = 0;
  friend constexpr auto operator<=>(const Ipv4Endpoint&, const Ipv4Endpoint&) = default;
};

// What the system reports for a socket: IPv4 with its endpoint, or another family
// (IPv6), whose contents nothing here needs.
struct SocketAddress {
  bool ipv4 = false;
  Ipv4Endpoint v4;
};

// Four decimal octets 0-255 separated by dots, without signs, spaces or leading zeros;
// otherwise "invalid IPv4 address".
Result<Ipv4> parse_ipv4(std::string_view text);

// Dotted form, e.g. "10.0.0.1"; with the port, "10.0.0.1:30444".
std::string to_text(Ipv4 address);
std::string to_text(const Ipv4Endpoint& endpoint);

// Addresses of a host name or literal for a TCP port, in the resolver's order, IPv6
// ones included; the resolver's own message on failure, under "resolve <host>:<port>".
Result<std::vector<SocketAddress>> resolve(std::string_view host, std::uint16_t port);

// One IPv4 address of a network interface, with its netmask.
struct Interface {
  Ipv4 address;
  Ipv4 netmask;
  friend bool operator==(const Interface&, const Interface&) = default;
};

// Every IPv4 interface address of the host, in the system's order; the system's error
// when they cannot be listed.
Result<std::vector<Interface>> interfaces();

}  // namespace veloran::platform
