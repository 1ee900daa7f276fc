// Endpoints of peers: a host (dotted IPv4 address or host name, lower case) and a port.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/error.h"

namespace veloran::peers {

inline constexpr std::uint16_t default_port = 30444;

struct Endpoint {
  std::string host;
  std::uint16_t port = default_port;
  std::string text() const { return host + ":" + std::to_string(port); }
  friend auto operator<=>(const Endpoint&, const Endpoint&) = default;
};

// Reads "host" or "host:port" (port 30444 when absent). Errors, checked in this order:
// "port" (port text empty, over 5 characters or not all digits), "number too large" (above
// 65535), "IPv4 endpoint" (port 0 unless listening; host empty or over 253 characters; a
// label empty, over 63 characters or with a character outside 0-9 A-Z a-z _ -),
// "address" (an IPv4 address in 127.0.0.0/8 or 224.0.0.0/4, 255.255.255.255, or 0.0.0.0
// unless listening), "host" (localhost in any case, or digits and dots that are not an
// address). The host comes back in lower case.
Result<Endpoint> endpoint(std::string_view text, bool listening);

}  // namespace veloran::peers
