/*
 * Converts IPv4 addresses between dotted text and a 32-bit number, and turns the lists from
 * getaddrinfo and getifaddrs into plain vectors. Network byte order stops here: addresses and
 * ports pass through ntohl and ntohs, so callers compare and shift host-order values. The
 * functions share no state.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace veloran::platform {

Result<Ipv4> parse_ipv4(std::string_view text) {
  std::uint32_t bits = 0;
  int octets = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    std::uint32_t octet = 0;
    // Stopping after three digits keeps octet at 999 or less, so it cannot overflow; a fourth
    // digit then fails as a missing dot or as trailing text.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      octet = octet * 10 + static_cast<std::uint32_t>(text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || octet > 255 || (digits > 1 && text[start] == '0')) return fail("invalid IPv4 address");
    bits = (bits << 8) | octet;
    if (++octets == 4) break;
    if (i >= text.size() || text[i] != '.') return fail("invalid IPv4 address");
    ++i;
  }
  if (i != text.size()) return fail("invalid IPv4 address");
  return Ipv4{bits};
}

std::string to_text(Ipv4 address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address.bits >> shift) & 0xff);
  }
  return out;
}

std::string to_text(const Ipv4Endpoint& endpoint) {
  return to_text(endpoint.ip) + ":" + std::to_string(endpoint.port);
}

Result<std::vector<SocketAddress>> resolve(std::string_view host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string name(host);
  const std::string service = std::to_string(port);
  const int status = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
  // EAI_SYSTEM means the real reason is in errno; other codes have their own text from
  // gai_strerror.
  if (status != 0) {
    return fail(status == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(status))
        .context("resolve " + name + ":" + service);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  std::vector<SocketAddress> out;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    SocketAddress address;
    // An entry of another family keeps ipv4 false and a zero endpoint, so the result has as many
    // elements as the resolver's list.
    if (entry->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      address.ipv4 = true;
      address.v4 = {Ipv4{ntohl(in->sin_addr.s_addr)}, ntohs(in->sin_port)};
    }
    out.push_back(address);
  }
  return out;
}

Result<std::vector<Interface>> interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail(std::strerror(errno));
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, &::freeifaddrs);
  std::vector<Interface> out;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs may give an entry without an address, so the null test must come before the
    // family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr || entry->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
    out.push_back({Ipv4{ntohl(address->sin_addr.s_addr)}, Ipv4{ntohl(mask->sin_addr.s_addr)}});
  }
  return out;
}

}  // namespace veloran::platform
