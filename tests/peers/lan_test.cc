/*
 * Checks the beacon a node announces on its local network and the rules for accepting one.
 * lan_on() builds a Lan, beacon() turns it into 178 bytes for a given source address and time, and
 * filter() either refuses those bytes or yields the sender's identifier and endpoint. The filter
 * test starts from one accepted beacon and varies its bytes, source, sender or time, measured
 * against the fixed time t. choose(), which picks the usable interfaces, is tested on plain lists.
 */
#include "peers/lan/lan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/outcome.h"

namespace veloran::peers::lan {
namespace {

using platform::ipv4;
using veloran::testing::hex_id;
using namespace std::chrono_literals;

const std::string chain(128, 'c');
const std::string own = hex_id('0');
const std::string sender = hex_id('5');
constexpr std::uint64_t t = 1'800'000'000;

Lan lan_on(std::vector<platform::Interface> interfaces, std::string id = own, std::uint16_t port = 30444) {
  Result<Lan> lan = Lan::create(chain, std::move(id), port, std::chrono::steady_clock::now());
  EXPECT_TRUE(lan.ok());
  // Replacing the interfaces after create() makes the results depend on the test's list and not on
  // the network of the machine that runs it.
  lan->interfaces = std::move(interfaces);
  return std::move(lan).value();
}

std::string bytes_of(const Beacon& beacon) { return std::string(beacon.data(), beacon.size()); }

TEST(Beacon, LayoutAndDigest) {
  const Lan lan = lan_on({});
  const Beacon b = beacon(lan, ipv4(192, 168, 1, 7), t);
  EXPECT_EQ(std::string(b.data(), 4), "ZTL1");
  // The source address fills bytes 132 to 135 and the port follows with its high byte first: 118 *
  // 256 + 236 = 30444. The digest fills bytes 146 to 177 and covers the 146 bytes before it.
  EXPECT_EQ(static_cast<unsigned char>(b[132]), 192);
  EXPECT_EQ(static_cast<unsigned char>(b[135]), 7);
  EXPECT_EQ((static_cast<unsigned char>(b[136]) << 8) | static_cast<unsigned char>(b[137]), 30444);
  const Digest256 d = digest(std::string_view(b.data(), 146));
  EXPECT_EQ(std::memcmp(d.data(), b.data() + 146, 32), 0);
  // The explicit length 14 keeps the zero byte at the end of the prefix; a string_view made from
  // the bare literal would stop after 13.
  const Digest256 other = sha3_256({std::string_view("ZT/mesh/1/lan\0", 14), std::string_view(b.data(), 146)});
  EXPECT_EQ(d, other);
}

TEST(Beacon, FilterKeepsOnlyFreshBeaconsOfActivePeersOnOurSubnets) {
  const std::vector<platform::Interface> here = {{ipv4(192, 168, 1, 2), ipv4(255, 255, 255, 0)}};
  const Lan receiver = lan_on(here);
  const Lan remote = lan_on({}, sender, 30446);
  const std::set<std::string> active = {own, sender};
  const platform::SocketAddress from{true, {ipv4(192, 168, 1, 7), lan_port}};
  const std::string good = bytes_of(beacon(remote, ipv4(192, 168, 1, 7), t));
  // Changes a single bit and keeps the length, so a refused row can't be explained by its size.
  const auto flip = [&](std::size_t at) {
    std::string out = good;
    out[at] ^= 1;
    return out;
  };
  struct Row {
    std::string name;
    std::string bytes;
    std::size_t size;
    platform::SocketAddress from;
    std::uint64_t now;
    bool kept;
  };
  const std::vector<Row> rows = {
      {"good", good, 178, from, t, true},
      {"177 bytes", good.substr(0, 177), 177, from, t, false},
      {"179 bytes", good + "x", 179, from, t, false},
      {"source port 30448", good, 178, {true, {from.v4.ip, 30448}}, t, false},
      {"another network", flip(10), 178, from, t, false},
      {"port field 30445", bytes_of(beacon(lan_on({}, sender, 30445), ipv4(192, 168, 1, 7), t)), 178, from, t, false},
      {"30 s old", good, 178, from, t + 30, true},
      {"31 s old", good, 178, from, t + 31, false},
      {"31 s ahead", good, 178, from, t - 31, false},
      {"address field differs from the source", good, 178, {true, {ipv4(192, 168, 1, 8), lan_port}}, t, false},
      {"broadcast address as source", bytes_of(beacon(remote, ipv4(192, 168, 1, 255), t)), 178,
       {true, {ipv4(192, 168, 1, 255), lan_port}}, t, false},
      {"network address as source", bytes_of(beacon(remote, ipv4(192, 168, 1, 0), t)), 178,
       {true, {ipv4(192, 168, 1, 0), lan_port}}, t, false},
      {"another subnet", bytes_of(beacon(remote, ipv4(192, 168, 2, 7), t)), 178,
       {true, {ipv4(192, 168, 2, 7), lan_port}}, t, false},
      {"forged digest", flip(170), 178, from, t, false},
      {"inactive sender", bytes_of(beacon(lan_on({}, hex_id('6'), 30446), ipv4(192, 168, 1, 7), t)), 178, from, t,
       false},
      {"own beacon looped back", bytes_of(beacon(receiver, ipv4(192, 168, 1, 2), t)), 178,
       {true, {ipv4(192, 168, 1, 2), lan_port}}, t, false},
  };
  for (const Row& row : rows) {
    // The text is cut to 178 bytes, or to 179 for the oversize row, while the received size is
    // passed separately. The 177-byte row stays short, as substr() never pads.
    const std::optional<Heard> heard = filter(receiver, row.bytes.substr(0, 178 + (row.size > 178)), row.size,
                                              row.from, row.now, active);
    EXPECT_EQ(heard.has_value(), row.kept) << row.name;
    if (heard) {
      EXPECT_EQ(heard->peer, sender);
      // The expected port is the 30446 that remote was created with and announces in its beacon.
      EXPECT_EQ(heard->address, (platform::Ipv4Endpoint{ipv4(192, 168, 1, 7), 30446}));
    }
  }
  Lan heard_lately = lan_on(here);
  // An entry in recent that lies 10 seconds ahead silences this sender until then, so the beacon
  // that passed in the table is refused here.
  heard_lately.recent[sender] = std::chrono::steady_clock::now() + 10s;
  EXPECT_FALSE(filter(heard_lately, good, 178, from, t, active).has_value()) << "quiet period";
}

TEST(Interfaces, OnlyPrivateSubnetsUpToSlash30) {
  const std::vector<platform::Interface> listed = {
      {ipv4(10, 1, 0, 1), ipv4(255, 255, 0, 0)},
      {ipv4(10, 0, 0, 1), ipv4(255, 255, 255, 254)},   // /31
      {ipv4(8, 8, 8, 8), ipv4(255, 255, 255, 0)},      // public
      {ipv4(192, 168, 5, 1), ipv4(255, 255, 255, 0)},
      {ipv4(192, 168, 5, 1), ipv4(255, 255, 255, 0)},  // repeated
      {ipv4(10, 2, 0, 1), ipv4(255, 0, 255, 0)},       // not contiguous
      {ipv4(172, 16, 0, 1), ipv4(255, 0, 0, 0)},       // network 172.0.0.0 is not private
      {ipv4(10, 3, 0, 1), ipv4(255, 255, 255, 252)},   // /30
  };
  // The survivors keep their listed order, and a repeated interface counts once.
  const std::vector<platform::Interface> expected = {listed[0], listed[3], listed[7]};
  EXPECT_EQ(choose(listed), expected);
  std::vector<platform::Interface> many;
  for (int i = 0; i < 10; ++i) many.push_back({ipv4(10, 9, static_cast<std::uint8_t>(i), 1), ipv4(255, 255, 255, 0)});
  // Ten valid /24 networks go in and the cap leaves eight.
  EXPECT_EQ(choose(many).size(), 8u);
}

}  // namespace
}  // namespace veloran::peers::lan
