// The LAN receive filter on arbitrary datagrams and sources: whatever it keeps is an
// active validator other than this node, heard from inside one of its subnets.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "peers/lan/lan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veloran;
  using namespace veloran::peers;
  if (size < 6) return 0;
  static const std::string own(128, '0');
  static lan::Lan receiver = [] {
    Result<lan::Lan> made = lan::Lan::create(std::string(128, 'c'), own, 30444, std::chrono::steady_clock::now());
    if (!made.ok()) std::abort();
    made->interfaces = {{platform::ipv4(192, 168, 1, 2), platform::ipv4(255, 255, 255, 0)},
                        {platform::ipv4(10, 0, 0, 1), platform::ipv4(255, 0, 0, 0)}};
    return std::move(made).value();
  }();
  std::uint32_t source = 0;
  std::memcpy(&source, data, 4);
  const platform::SocketAddress from{true, {platform::Ipv4{source}, static_cast<std::uint16_t>(data[4] << 8 | data[5])}};
  const std::string_view datagram(reinterpret_cast<const char*>(data) + 6, std::min<std::size_t>(size - 6, 179));
  const std::set<std::string> active = {own, std::string(128, '5')};
  const std::optional<lan::Heard> heard = lan::filter(receiver, datagram, size - 6, from, 1800000000, active);
  if (heard && (heard->peer == own || active.count(heard->peer) == 0 || size - 6 != lan::beacon_size)) std::abort();
  return 0;
}
