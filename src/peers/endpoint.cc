/*
 * Turns peer address text into a host and a port, refusing what must not be dialed or, for a
 * listener, bound. The port is split off at the first colon and checked first, then the shape of
 * the host, and only then is the host taken as an IPv4 address or as a name, each with its own
 * refusals.
 */
#include "peers/endpoint.h"

#include <algorithm>

#include "platform/net.h"

namespace veloran::peers {

namespace {

bool label_character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

Status check_labels(std::string_view host) {
  if (host.empty() || host.size() > 253) return fail("IPv4 endpoint");
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? host.size() - start : dot - start);
    if (label.empty() || label.size() > 63 || !std::all_of(label.begin(), label.end(), label_character)) {
      return fail("IPv4 endpoint");
    }
    // A trailing dot does not end the loop here: "a." gives one more round with an empty label,
    // which is refused.
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

}  // namespace

Result<Endpoint> endpoint(std::string_view text, bool listening) {
  std::string_view host = text;
  std::uint32_t port = default_port;
  if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    const std::string_view digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return fail("port");
    }
    port = 0;
    // At most five digits got this far, so the value stays at or below 99999 and cannot wrap
    // before the range check; "00080" reads as 80.
    for (const char c : digits) port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return fail("number too large");
    if (port == 0 && !listening) return fail("IPv4 endpoint");
  }
  VL_TRY(check_labels(host));
  // A parse failure is no error yet; the host is then judged as a name.
  if (Result<platform::Ipv4> address = platform::parse_ipv4(host); address.ok()) {
    const platform::Ipv4 ip = *address;
    if (ip.first_octet() == 127 || (ip.bits == 0 && !listening) || ip.bits == 0xffffffff ||
        ip.within(platform::ipv4(224, 0, 0, 0), 4)) {
      return fail("address");
    }
  } else {
    std::string lowered(host);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower);
    if (lowered == "localhost" ||
        std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); })) {
      return fail("host");
    }
  }
  Endpoint out{std::string(host), static_cast<std::uint16_t>(port)};
  std::transform(out.host.begin(), out.host.end(), out.host.begin(), lower);
  return out;
}

}  // namespace veloran::peers
