// The mesh over real sockets, each test in a network namespace of its own with
// 198.18.0.1 on the loopback.
#include "peers/mesh.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "lib/json/canonical.h"
#include "lib/message.h"
#include "peers/transport/handshake.h"
#include "lib/clock.h"
#include "support.h"
#include "support/keys.h"
#include "support/outcome.h"
#include "support/temp_dir.h"

namespace veloran::peers {
namespace {

using veloran::testing::hex_id;
using veloran::testing::outcome;
using veloran::testing::test_key;
using namespace std::chrono_literals;

const std::string chain = testing::test_chain();

// One mesh with its own key and folder; keeps what the mesh drops and delivers.
struct Node {
  explicit Node(std::size_t key_index, std::vector<std::string> seeds = {}, transport::Runtime runtime = {})
      : key(test_key(key_index)), dir(folder.path()), runtime(std::move(runtime)) {
    // Port 0 lets the system pick a free port, which endpoint() reads back for other nodes to use
    // as a seed.
    start(std::string(testing::test_host) + ":0", seeds);
  }
  // Whatever the test did, every byte budget is back to zero once the mesh is gone.
  ~Node() {
    // The mesh is null when create() failed in start(), and then there are no budgets to check.
    if (!mesh) return;
    // This copy keeps the counters reachable after the reset below, so they can be read once the
    // mesh has let go of everything.
    const transport::Budgets budgets = mesh->budgets();
    mesh.reset();
    EXPECT_EQ(budgets.inbound->load(), 0u);
    EXPECT_EQ(budgets.outsiders->load(), 0u);
    EXPECT_EQ(budgets.outbound->load(), 0u);
  }
  void start(const std::string& listen, const std::vector<std::string>& seeds) {
    // The old mesh must go first: a restart may ask for the very port that it still listens on.
    mesh.reset();
    Options options;
    options.runtime = runtime;
    // The callback holds this Node's address, so a Node must stay where it was built for as long
    // as its mesh lives.
    options.dropped = [this](const Dropped& d) { dropped.push_back(d); };
    auto created = Mesh::create(dir, chain, key, listen, seeds, std::nullopt, std::move(options));
    // A failed assertion returns from start() only, not from the test, and leaves mesh null.
    ASSERT_EQ(outcome(created), "ok");
    mesh = std::move(created).value();
  }
  std::string endpoint() const { return std::string(testing::test_host) + ":" + std::to_string(mesh->listen_port()); }
  const std::string& id() const { return key->address(); }
  void poll(std::size_t max = 64) {
    // Deliveries pile up over many polls, so a test can wait for one body and afterwards look for
    // others that came before it.
    for (Delivery& d : mesh->poll(max)) delivered.push_back(std::move(d));
  }
  bool has_dropped(const std::string& reason) const {
    return std::any_of(dropped.begin(), dropped.end(), [&](const Dropped& d) { return d.reason == reason; });
  }
  // A null body is what the mesh delivers when a session with the peer begins, so received(peer,
  // nullptr) asks whether one has ever started, not whether it still lasts.
  bool received(const std::string& peer, const json::Value& body) const {
    return std::find(delivered.begin(), delivered.end(), Delivery{peer, body}) != delivered.end();
  }

  // Members are built in this order: folder has to precede dir, which takes its path. They are
  // destroyed in reverse, so the folder outlives the mesh that uses it.
  veloran::testing::TempDir folder;
  crypto::SharedKey key;
  std::filesystem::path dir;
  transport::Runtime runtime;
  std::unique_ptr<Mesh> mesh;
  std::vector<Dropped> dropped;
  std::vector<Delivery> delivered;
};

// Every node gets the same set, its own identifier included.
void activate(const std::vector<Node*>& nodes) {
  std::vector<std::string> ids;
  for (const Node* node : nodes) ids.push_back(node->id());
  for (Node* node : nodes) node->mesh->set_active(ids, 0, false, "");
}

TEST(MeshCreate, RefusesBadSettingsInOrder) {
  const crypto::SharedKey& key = test_key(0);
  const veloran::testing::TempDir folder;
  const std::filesystem::path dir = folder.path();
  // The seeds are counted before duplicates could be merged, so 33 copies of one valid host are
  // still refused for their number.
  std::vector<std::string> many(33, "node.example");
  struct Row {
    std::string name;
    std::string chain;
    std::string listen;
    std::vector<std::string> seeds;
    std::optional<std::string> advertise;
    std::string expected;
  };
  // Each row spoils one setting and leaves the others acceptable, so the expected word can only
  // come from that setting.
  const std::vector<Row> rows = {
      {"chain", "abc", "0.0.0.0:0", {}, std::nullopt, "identifier"},
      {"33 seeds, all duplicates", chain, "0.0.0.0:0", many, std::nullopt, "seed count"},
      {"seed", chain, "0.0.0.0:0", {"node.example", "localhost"}, std::nullopt, "host"},
      {"private advertised", chain, "0.0.0.0:0", {}, "10.0.0.1:30444", "public IPv4 address"},
      {"advertised host name", chain, "0.0.0.0:0", {}, "node.example", "invalid IPv4 address"},
      {"loopback listener", chain, "127.0.0.1:0", {}, std::nullopt, "address"},
      {"listener port", chain, "0.0.0.0:", {}, std::nullopt, "port"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(Mesh::create(dir, row.chain, key, row.listen, row.seeds, row.advertise)), row.expected)
        << row.name;
  }
}

TEST(Mesh, TwoNodesConnectAndExchange) {
  VL_FRESH_NETWORK();
  // b has to exist first, because a needs its port as a seed. Only a has a seed, which is why the
  // session is outbound for a and inbound for b below.
  Node b(1);
  Node a(0, {b.endpoint()});
  activate({&a, &b});
  ASSERT_TRUE(testing::eventually([&] {
    a.poll();
    b.poll();
    return a.received(b.id(), nullptr) && b.received(a.id(), nullptr);
  }));
  EXPECT_EQ(a.mesh->peers(), std::vector<std::string>{b.id()});
  EXPECT_TRUE(a.mesh->session(b.id())->info().outbound);
  EXPECT_FALSE(b.mesh->session(a.id())->info().outbound);
  EXPECT_FALSE(a.mesh->send(hex_id('e'), json::Object{{"x", 1}})) << "no session";
  const json::Value body = json::Object{{"tip", hex_id('9')}, {"headchanges", 3}};
  ASSERT_TRUE(a.mesh->send(b.id(), body));
  a.mesh->broadcast(json::Object{{"y", 2}});
  // Both messages travel over one connection in the order sent. Once the broadcast has arrived,
  // the earlier body must be there too, and it can be checked without another wait.
  ASSERT_TRUE(testing::eventually([&] {
    b.poll();
    return b.received(a.id(), json::Object{{"y", 2}});
  }));
  EXPECT_TRUE(b.received(a.id(), body));
  // The tip is taken from the body sent above, which carries both "tip" and "headchanges".
  EXPECT_EQ(b.mesh->session(a.id())->tip, hex_id('9'));
  EXPECT_EQ(b.mesh->budgets().inbound->load(), 0u) << "permits go when poll returns";
}

TEST(Mesh, EveryPairKeepsTheConnectionTheSmallerIdentifierDialed) {
  VL_FRESH_NETWORK();
  Node first(0);
  Node second(1);
  Node third(2);
  Node* nodes[] = {&first, &second, &third};
  // Every node seeds the other two, so every pair dials both ways.
  std::vector<std::string> endpoints;
  for (Node* node : nodes) endpoints.push_back(node->endpoint());
  for (std::size_t i = 0; i < 3; ++i) {
    std::vector<std::string> others;
    for (std::size_t j = 0; j < 3; ++j) {
      if (j != i) others.push_back(endpoints[j]);
    }
    // The nodes were first started without seeds only to learn their ports. Each is now restarted
    // on its own endpoint with the other two as seeds.
    nodes[i]->start(endpoints[i], others);
  }
  activate({&first, &second, &third});
  const auto settled = [&] {
    for (Node* node : nodes) {
      if (node->mesh->peers().size() != 2) return false;
      for (const std::string& peer : node->mesh->peers()) {
        // A node must have dialed exactly those peers whose identifiers are larger than its own.
        // If A < B, A shows the session as outbound and B as inbound, so both ends agree on which
        // of the two connections to keep.
        if (node->mesh->session(peer)->info().outbound != (node->id() < peer)) return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(testing::eventually([&] {
    for (Node* node : nodes) node->poll();
    // The lambda after the assertion builds its text only on failure: for each node the first four
    // characters of every peer, ">" for dialed and "<" for accepted, then the drops.
    return settled();
  }, std::chrono::seconds(20))) << [&] {
    std::string state;
    for (Node* node : nodes) {
      state += node->id().substr(0, 4) + ":";
      for (const std::string& peer : node->mesh->peers()) {
        state += " " + peer.substr(0, 4) + (node->mesh->session(peer)->info().outbound ? ">" : "<");
      }
      for (const Dropped& d : node->dropped) state += " [" + d.step + " " + d.reason + "]";
      state += "\n";
    }
    return state;
  }();
  // Polls for another 200 ms, so that a late duplicate connection gets the chance to displace a
  // kept one before settled() is asked again.
  for (int i = 0; i < 20; ++i) {
    for (Node* node : nodes) node->poll();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(settled()) << "the kept connections stay";
}

// A raw client that authenticates as test_key(k) and then writes what the test says;
// the target is polled meanwhile, since its handshake runs only once it accepts.
struct Hostile {
  Hostile(Node& target, std::size_t k, std::size_t max = 64) {
    auto made = platform::Socket::tcp();
    EXPECT_TRUE(made.ok());
    socket = std::move(made).value();
    Result<platform::Ipv4> host = platform::parse_ipv4(testing::test_host);
    EXPECT_TRUE(socket.connect({*host, target.mesh->listen_port()}, 5000ms, nullptr).ok());
    EXPECT_TRUE(socket.set_timeouts(5000ms, 5000ms).ok());
    // authenticate() blocks until the target answers, and the target answers only while it is
    // polled, so the two need separate threads. The wait below ends before the constructor does,
    // which keeps the captured references valid.
    auto handshake = std::async(std::launch::async, [&] {
      transport::SocketStream stream(socket);
      return transport::authenticate(stream, chain, *test_key(k), true, target.id(), false, Clock::system(), 10s);
    });
    EXPECT_TRUE(testing::eventually([&] {
      // With max 0 the handshake can finish without the target taking the session in;
      // ZeroMaxJoinsNothingAndTakesNoFrames relies on this.
      target.poll(max);
      return handshake.wait_for(0ms) == std::future_status::ready;
    }));
    result = handshake.get();
  }
  // Adds the frame's length prefix. Tests that need a false or unfinished frame write to the
  // socket directly instead.
  void send(std::string_view payload) { ASSERT_TRUE(socket.write_all(*transport::packet(payload)).ok()); }
  platform::Socket socket;
  // Starts out as a failure, so a handshake that never ran can't pass for a successful one.
  Result<std::string> result = fail("not run");
};

TEST(Mesh, ProtocolBreachesRemoveThePeerWithTheirWord) {
  VL_FRESH_NETWORK();
  Node node(0);
  const std::string client = test_key(3)->address();
  node.mesh->set_active({node.id(), client}, 0, false, "");
  struct Row {
    std::string name;
    std::string payload;
    std::string reason;  // empty: the session stays
  };
  // 300000 letters plus the JSON around them come to 300020 bytes, so the body is over the bond
  // limit although the text alone is not.
  const std::string big_bond = "[\"data\",{\"bond\":\"" + std::string(300000, 'b') + "\"}]";
  const std::string big_contact = "[\"contact\",\"" + std::string(98304, 'c') + "\"]";
  const std::vector<Row> rows = {
      {"keepalive", "[\"ping\",null]", ""},
      {"ping with a value", "[\"ping\",1]", "payload"},
      {"three elements", "[\"data\",{},1]", "frame"},
      {"not an array", "{}", "frame"},
      {"data not an object", "[\"data\",5]", "payload"},
      {"unknown kind", "[\"other\",{}]", "payload"},
      {"not JSON", "[\"data\",", ""},  // the reader's own message
      {"oversize contact", big_contact, "payload"},
      {"bond over 300000 bytes", big_bond, "bond size"},
      {"discover with another key", "[\"data\",{\"discover\":{},\"x\":1}]", "unexpected fields"},
      {"control frame before the capability", "ZT9I" + std::string(32, 'f'), "relay control"},
  };
  for (const Row& row : rows) {
    // Without this, a word left over from an earlier row could satisfy the check of the present
    // one.
    node.dropped.clear();
    Hostile hostile(node, 3);
    ASSERT_TRUE(testing::eventually([&] {
      node.poll();
      return node.mesh->session(client) != nullptr;
    })) << row.name;
    hostile.send(row.payload);
    // A probe behind the tested payload: it is delivered only if the session outlived that payload
    // and still reads in order.
    hostile.send("[\"data\",{\"after\":1}]");
    // The "not JSON" row also has an empty reason, but only because its wording is not checked;
    // its session must end like the others. So keepalive is the one row that stays.
    const bool stays = row.reason.empty() && row.name != "not JSON";
    ASSERT_TRUE(testing::eventually([&] {
      node.poll();
      return stays ? node.received(client, json::Object{{"after", 1}}) : node.mesh->session(client) == nullptr;
    })) << row.name;
    if (!row.reason.empty()) {
      EXPECT_TRUE(node.has_dropped(row.reason)) << row.name;
    }
    // Every row connects with the same key, so a surviving session has to go before the next row.
    // The deliveries are cleared as well, or an old {"after":1} would answer for a new one.
    node.mesh->remove(client);
    node.delivered.clear();
  }
}

TEST(Mesh, DiscoverAndHeadBodies) {
  VL_FRESH_NETWORK();
  Node node(0);
  const std::string client = test_key(3)->address();
  node.mesh->set_active({node.id(), client}, 0, false, "");
  Hostile hostile(node, 3);
  ASSERT_TRUE(testing::eventually([&] {
    node.poll();
    return node.received(client, nullptr);
  }));
  hostile.send("[\"data\",{\"discover\":{\"observed\":\"1.2.3.4\"}}]");
  hostile.send("[\"data\",{\"headchanges\":-1,\"tip\":\"" + hex_id('8') + "\"}]");
  hostile.send("[\"data\",{\"tip\":\"" + hex_id('9') + "\"}]");
  ASSERT_TRUE(testing::eventually([&] {
    node.poll();
    // Three deliveries are the null body at the session's start and the two bodies with a tip. A
    // delivered discover would make a fourth.
    return node.delivered.size() == 3;
  }));
  EXPECT_TRUE(node.has_dropped("inactive")) << "discover handled, never delivered";
  // Both bodies were delivered, yet neither set the tip: one has a negative "headchanges" and the
  // other has none.
  EXPECT_FALSE(node.mesh->session(client)->tip.has_value());
}

TEST(Mesh, ZeroMaxJoinsNothingAndTakesNoFrames) {
  VL_FRESH_NETWORK();
  Node node(0);
  Hostile hostile(node, 3, 0);
  ASSERT_EQ(outcome(hostile.result), "ok");
  // The client has already authenticated, so these 100 ms of polling would show a session if max 0
  // admitted one.
  for (int i = 0; i < 20; ++i) {
    node.poll(0);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(node.delivered.empty());
  EXPECT_EQ(node.mesh->peers().size(), 0u);
  node.poll(1);
  // The client sent nothing after its handshake, so the single delivery is the session's start,
  // held back until poll() had room for it.
  EXPECT_EQ(node.delivered.size(), 1u);
}

TEST(Mesh, HandshakeFailuresAreDroppedWithTheirWord) {
  VL_FRESH_NETWORK();
  Node node(0);
  {
    Hostile self(node, 0);  // presents the node's own key
    EXPECT_FALSE(self.result.ok());
  }
  ASSERT_TRUE(testing::eventually([&] {
    node.poll();
    return node.has_dropped("wrong peer");
  }));
  // A connection closed before its hello, a zero prefix and an oversize hello.
  for (const std::string& bytes : {std::string(), std::string("\0\0\0\0", 4), std::string("\0\0\x20\x01", 4)}) {
    auto socket = platform::Socket::tcp();
    ASSERT_TRUE(socket->connect({*platform::parse_ipv4(testing::test_host), node.mesh->listen_port()}, 5000ms, nullptr).ok());
    if (bytes.empty()) {
      socket->shutdown();
    } else {
      ASSERT_TRUE(socket->write_all(bytes).ok());
    }
    ASSERT_TRUE(testing::eventually([&] {
      node.poll();
      return node.has_dropped(bytes.empty() ? "peer read deadline" : "frame size");
    })) << bytes.size();
    // The last two cases share the word "frame size", so the second must not find the drop of the
    // first.
    node.dropped.clear();
  }
}

TEST(Mesh, ActiveSetRaisesTheLimitAndKeepsIt) {
  VL_FRESH_NETWORK();
  Node node(0);
  std::vector<std::string> ids;
  // The limit depends on how many identifiers there are, so plain numbers serve here.
  for (int i = 0; i < 200; ++i) ids.push_back(std::to_string(i));
  node.mesh->set_active({ids.begin(), ids.begin() + 140}, 0, false, "");
  EXPECT_EQ(node.mesh->budgets().current_limit(), transport::initial_limit);
  node.mesh->set_active(ids, 0, false, "");
  // 235520 * 200 + 524288 = 47,628,288. The same sum for the 140 identifiers above is 33,497,088,
  // and there the limit was still initial_limit.
  EXPECT_EQ(node.mesh->budgets().current_limit(), 235520u * 200 + 524288);
  node.mesh->set_active({ids.begin(), ids.begin() + 10}, 0, false, "");
  // A smaller set doesn't lower the limit again.
  EXPECT_EQ(node.mesh->budgets().current_limit(), 235520u * 200 + 524288);
  node.mesh->set_active({}, UINT64_MAX, true, std::string(128, 'A'));
  // The result is capped at 2^32 - 1, the largest length that a four-byte frame prefix can state.
  EXPECT_EQ(node.mesh->budgets().current_limit(), 4294967295u);
  EXPECT_TRUE(node.mesh->compact());
  node.mesh->inspect_relay([](const relay::Relay& relay) {
    EXPECT_TRUE(relay.enabled());
    EXPECT_TRUE(relay.tip().empty()) << "an uppercase tip is no tip";
  });
}

TEST(Mesh, HintsOnlyForActivePeers) {
  VL_FRESH_NETWORK();
  Node node(0);
  ASSERT_TRUE(node.mesh->configure(false, {"10.9.9.9"}).ok());
  EXPECT_EQ(outcome(node.mesh->configure(false, {"10.9.9"})), "invalid IPv4 address");
  std::vector<std::string> ids = {node.id()};
  // The number at the end makes the 40 identifiers distinct although only 16 digits are used. It
  // also keeps the bare hex_id('e') out of the set.
  for (int i = 0; i < 40; ++i) ids.push_back(hex_id("0123456789abcdef"[i % 16]) + std::to_string(i));
  node.mesh->set_active(ids, 0, false, "");
  const Instant now = std::chrono::steady_clock::now();
  const platform::Ipv4Endpoint somewhere{platform::ipv4(10, 1, 1, 1), 30444};
  // A node takes no hint about itself, even though it is in the active set.
  node.mesh->hint(node.id(), somewhere, now);
  node.mesh->hint(hex_id('e'), somewhere, now);  // not active
  node.mesh->hint(ids[1], {platform::ipv4(10, 9, 9, 9), 30444}, now);  // ignored address
  EXPECT_TRUE(node.mesh->hints().empty());
  // Places 1 to 33 are valid peers, one more than the table holds. The last one is turned away,
  // and no earlier hint is pushed out for it.
  for (int i = 1; i <= 33; ++i) node.mesh->hint(ids[i], somewhere, now);
  EXPECT_EQ(node.mesh->hints().size(), 32u);
  EXPECT_EQ(node.mesh->hints().count(ids[33]), 0u);
  // A known peer's hint is replaced even while the table is full. It lasts 120 seconds from its
  // own time, so one given at now + 1s expires at now + 121s.
  node.mesh->hint(ids[1], {platform::ipv4(10, 1, 1, 2), 30446}, now + 1s);
  EXPECT_EQ(node.mesh->hints().at(ids[1]).endpoint.text(), "10.1.1.2:30446");
  EXPECT_EQ(node.mesh->hints().at(ids[1]).expires, now + 121s);
}

TEST(Mesh, BootstrapChecksItsEndpoints) {
  VL_FRESH_NETWORK();
  Node node(0, {"gateway.example", "10.2.2.2:30444"});
  EXPECT_EQ(outcome(node.mesh->bootstrap("x", "gateway.example", "10.2.2.2")), "identifier");
  // The first endpoint may be a host name, but the second has to be a numeric address.
  EXPECT_EQ(outcome(node.mesh->bootstrap(hex_id('a'), "gateway.example", "other.example")), "invalid IPv4 address");
  EXPECT_EQ(outcome(node.mesh->bootstrap(hex_id('a'), "gateway.example:", "10.2.2.2")), "port");
  // Upper case in the host name is accepted.
  EXPECT_TRUE(node.mesh->bootstrap(hex_id('a'), "Gateway.Example", "10.2.2.2").ok());
}

std::string be32(std::uint64_t n) {
  // The high byte goes first and each cast keeps the low eight bits: 8193 becomes 00 00 20 01.
  // Values above 2^32 - 1 would lose their upper part.
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// Before the active set is known every session draws on the validators' share.
TEST(Mesh, HoardedInboundBudgetEndsTheNextSessionThatReads) {
  VL_FRESH_NETWORK();
  Node node(0);
  Hostile first(node, 3);
  Hostile second(node, 4);
  Hostile honest(node, 5);
  // A client's handshake can end before the node's poll admits its session.
  ASSERT_TRUE(testing::eventually([&] {
    node.poll();
    return node.mesh->peers().size() == 3u;
  }));
  const std::uint64_t limit = node.mesh->budgets().current_limit();
  // Two frames of the whole limit announced and never finished hold all of the budget.
  ASSERT_TRUE(first.socket.write_all(be32(limit) + "x").ok());
  ASSERT_TRUE(second.socket.write_all(be32(limit) + "x").ok());
  // The condition doesn't call poll(): the budget is taken as the sessions read, before any frame
  // reaches the mesh's caller.
  ASSERT_TRUE(testing::eventually([&] { return node.mesh->budgets().inbound->load() == 2 * limit; }));
  // Only 11 bytes, but both limits are taken and nothing is left for them, so the session that
  // asks is ended and the two that hold the budget stay.
  honest.send("[\"data\",{}]");
  ASSERT_TRUE(testing::eventually([&] {
    node.poll();
    return node.mesh->session(test_key(5)->address()) == nullptr;
  }));
  EXPECT_TRUE(node.has_dropped("inbox full"));
  // Closing the connections ends the unfinished frames, and their share of the budget has to come
  // back.
  first.socket.shutdown();
  second.socket.shutdown();
  ASSERT_TRUE(testing::eventually([&] {
    node.poll();
    return node.mesh->peers().empty();
  }));
  EXPECT_EQ(node.mesh->budgets().inbound->load(), 0u);
}

bool delivered_from(const Node& node, const std::string& peer, std::string_view key) {
  // Looks for a key and not for the whole body, since the bodies in question can be as long as the
  // limit.
  return std::any_of(node.delivered.begin(), node.delivered.end(),
                     [&](const Delivery& d) { return d.first == peer && d.second.find(key) != nullptr; });
}

// ["data",{"<key>":"aaa…"}] of exactly `size` bytes.
std::string data_of_size(std::string_view key, std::uint64_t size) {
  const std::string open = "[\"data\",{\"" + std::string(key) + "\":\"";
  // The 3 stands for the closing characters. For key "big" the opening takes 16 bytes, so a size
  // of 100 leaves 81 letters. The size must be at least that of the opening plus 3, or the
  // unsigned subtraction wraps around.
  return open + std::string(size - open.size() - 3, 'a') + "\"}]";
}

TEST(Mesh, OutsidersHoldOnlyTheirShareWhateverTheyAnnounce) {
  VL_FRESH_NETWORK();
  Node node(0);
  const std::string validator = test_key(5)->address();
  const std::string changing = test_key(4)->address();
  node.mesh->set_active({node.id(), validator}, 0, false, "");
  const std::uint64_t limit = node.mesh->budgets().current_limit();
  const std::uint64_t outsider_frame = limit / transport::outsider_frame_divisor;
  Hostile hoarder(node, 3);
  Hostile trickler(node, 4);
  Hostile honest(node, 5);
  // A client's handshake can end before the node's poll admits its session.
  ASSERT_TRUE(testing::eventually([&] {
    node.poll();
    return node.mesh->peers().size() == 3u;
  }));
  // Only test_key(5) is in the active set, so the sessions of keys 3 and 4 count as outsiders.
  ASSERT_TRUE(node.mesh->session(changing)->outsider());
  ASSERT_FALSE(node.mesh->session(validator)->outsider());
  // Outsiders' frames announced and begun, a whole limit or the largest they may send,
  // hold only the first step of their permits.
  ASSERT_TRUE(hoarder.socket.write_all(be32(limit) + "x").ok());
  const std::string slow = data_of_size("slow", outsider_frame);
  // The prefix promises the whole frame but just ten bytes follow. The rest is sent later, after
  // this peer's standing has changed.
  ASSERT_TRUE(trickler.socket.write_all(be32(outsider_frame) + slow.substr(0, 10)).ok());
  ASSERT_TRUE(testing::eventually([&] {
    node.poll();
    return node.mesh->budgets().outsiders->load() == 2 * transport::outsider_first_step;
  }));
  // A validator's frame of the whole limit passes meanwhile.
  honest.send(data_of_size("big", limit));
  ASSERT_TRUE(testing::eventually([&] {
    node.poll();
    return delivered_from(node, validator, "big");
  }));
  // The hoarder's session ends once more bytes come than an outsider's frame may have.
  std::thread more([&] { (void)hoarder.socket.write_all(std::string(outsider_frame, 'x')); });
  ASSERT_TRUE(testing::eventually([&] {
    node.poll();
    return node.mesh->session(test_key(3)->address()) == nullptr;
  }));
  more.join();
  EXPECT_TRUE(node.has_dropped("inbox full"));
  // Becoming active: the frame under way finishes on the outsiders' share, the next
  // may be as large as a validator's.
  node.mesh->set_active({node.id(), validator, changing}, 0, false, "");
  EXPECT_FALSE(node.mesh->session(changing)->outsider());
  ASSERT_TRUE(trickler.socket.write_all(slow.substr(10)).ok());
  // Twice the outsiders' size, so it gets through only if the session is now measured as a
  // validator's.
  trickler.send(data_of_size("large", 2 * outsider_frame));
  ASSERT_TRUE(testing::eventually([&] {
    node.poll();
    return delivered_from(node, changing, "slow") && delivered_from(node, changing, "large");
  }));
  // No longer active: the next frame above the outsiders' size ends the session.
  node.mesh->set_active({node.id(), validator}, 0, false, "");
  EXPECT_TRUE(node.mesh->session(changing)->outsider());
  const transport::Packet again = transport::packet(data_of_size("again", 2 * outsider_frame));
  // On a thread of its own for the same reason as above: the node ends the session while the bytes
  // may still be on their way.
  std::thread oversize([&] { (void)trickler.socket.write_all(*again); });
  ASSERT_TRUE(testing::eventually([&] {
    node.poll();
    return node.mesh->session(changing) == nullptr;
  }));
  oversize.join();
  EXPECT_NE(node.mesh->session(validator), nullptr) << "the validator's session stays";
  // Both counters are back at zero although the validator's session is still open, so ended
  // sessions and delivered frames have returned all they held.
  EXPECT_EQ(node.mesh->budgets().outsiders->load(), 0u);
  EXPECT_EQ(node.mesh->budgets().inbound->load(), 0u);
}

TEST(Mesh, IdleHandshakeGivesItsSlotBackAtTheTimeout) {
  VL_FRESH_NETWORK();
  transport::Runtime runtime;
  // Short limits let the test see the real timeout. The client connects and never writes, so the
  // slot is first seen taken and then, well within the 5 seconds allowed, free again.
  runtime.timings.handshake_io = 200ms;
  runtime.timings.handshake_frame = 200ms;
  Node node(0, {}, runtime);
  auto silent = platform::Socket::tcp();
  ASSERT_TRUE(silent->connect({*platform::parse_ipv4(testing::test_host), node.mesh->listen_port()}, 5000ms, nullptr).ok());
  ASSERT_TRUE(testing::eventually([&] {
    node.poll();
    return node.mesh->pending_count() == 1;
  }));
  ASSERT_TRUE(testing::eventually([&] {
    node.poll();
    return node.mesh->pending_count() == 0;
  }, 5s));
  EXPECT_TRUE(node.has_dropped("read timed out"));
}

TEST(Mesh, GatewayEndpointsAlternateEveryTwoSeconds) {
  VL_FRESH_NETWORK();
  SimulatedClock time(1'800'000'000);
  transport::Runtime runtime;
  runtime.clock = time.clock();
  Node node(0, {}, runtime);
  const platform::Ipv4 host = *platform::parse_ipv4(testing::test_host);
  platform::Socket listeners[2];
  std::string endpoints[2];
  for (int i = 0; i < 2; ++i) {
    listeners[i] = std::move(*platform::Socket::tcp());
    // Non-blocking listeners let one loop ask both in turn; a blocking accept() on the first would
    // hide a dial to the second.
    ASSERT_TRUE(listeners[i].bind({host, 0}).ok() && listeners[i].listen(4).ok() && listeners[i].set_nonblocking(true).ok());
    endpoints[i] = platform::to_text(listeners[i].local_address()->v4);
  }
  ASSERT_TRUE(node.mesh->bootstrap(hex_id('a'), endpoints[0], endpoints[1]).ok());
  const auto dialed = [&](int which) {
    EXPECT_TRUE(testing::eventually([&] {
      node.poll();
      for (int i = 0; i < 2; ++i) {
        // The accepted connection isn't kept beyond this block, so the node's attempt can't become
        // a session.
        if (std::optional<platform::Accepted> one = std::move(*listeners[i].accept())) {
          EXPECT_EQ(i, which) << "dialed the other endpoint";
          return true;
        }
      }
      return false;
    }));
    // The attempt must be over before the clock moves on: a slot whose endpoint is still being
    // dialed is skipped, and the simulated clock would never bring the next one.
    EXPECT_TRUE(testing::eventually([&] {
      node.poll();
      return node.mesh->pending_count() == 0;
    }));
  };
  // The simulated time moves only through advance(), so the dials fall at 0, 2 and 4 seconds and
  // go to the first, second and first endpoint.
  dialed(0);
  time.advance(2s);
  dialed(1);
  time.advance(2s);
  dialed(0);
}

TEST(Mesh, SeedIsDialedAgainOnceItsPeersSessionIsGone) {
  VL_FRESH_NETWORK();
  Node b(1);
  Node a(0, {b.endpoint()});
  // Every session delivers one null body at its start, so counting them counts how often a session
  // with b has begun.
  const auto sessions_with_b = [&] { return std::count(a.delivered.begin(), a.delivered.end(), Delivery{b.id(), nullptr}); };
  ASSERT_TRUE(testing::eventually([&] {
    a.poll();
    b.poll();
    return sessions_with_b() == 1 && b.mesh->session(a.id()) != nullptr;
  }));
  // 30 rounds of 100 ms make about 3 seconds.
  for (int i = 0; i < 30; ++i) {  // longer than the 2-second backoff would allow
    a.poll();
    b.poll();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(sessions_with_b(), 1) << "not dialed again while its session lasts";
  EXPECT_FALSE(b.has_dropped("duplicate peer"));
  // b ends the session, but it is a that has the seed and must dial again.
  b.mesh->remove(a.id());
  ASSERT_TRUE(testing::eventually([&] {
    a.poll();
    b.poll();
    return sessions_with_b() == 2;
  }));
}

// "contacts.json" in every broken form still lets the mesh start.
TEST(Mesh, DamagedContactsFileLoadsTheValidPart) {
  VL_FRESH_NETWORK();
  const auto signed_record = [](const crypto::Key& key) {
    json::Value out = json::Object{{"chain", chain},
                                   {"public", crypto::b64(key.public_key())},
                                   {"address", "203.0.114.9:30444"},
                                   {"time", veloran::now()}};
    // The signature covers the record as it is before the "signature" field is added, so this
    // field has to be set last.
    out.as_object()->set("signature", *key.sign64(message("peer-contact", out)));
    return out;
  };
  const json::Value one = signed_record(*test_key(1));
  const json::Value two = signed_record(*test_key(2));
  // The canonical form makes the file saved at the end comparable byte for byte.
  const std::string good = canonical(json::Array{one, two});
  std::string flipped = good;
  flipped[good.size() / 2] ^= 0x20;
  std::string sixty_five = "[";
  // All 65 copies are valid by themselves; the file is refused as a whole for their number, not
  // cut down to the records that fit.
  for (int i = 0; i < 65; ++i) sixty_five += (i ? "," : "") + canonical(one);
  sixty_five += "]";
  struct Row {
    std::string name;
    std::string text;
    std::size_t least, most;  // records loaded
  };
  const std::vector<Row> rows = {
      {"both", good, 2, 2},
      {"one broken element", canonical(json::Array{one, json::Object{{"chain", 1}}}), 1, 1},
      {"truncated", good.substr(0, good.size() - 5), 0, 0},
      {"flipped byte", flipped, 0, 1},  // a broken text loads nothing, a broken record loses only itself
      {"65 records", sixty_five, 0, 0},
      {"over the size bound", std::string(discovery::file_limit + 1, ' '), 0, 0},
  };
  const veloran::testing::TempDir folder;
  const std::filesystem::path dir = folder.path();
  for (const Row& row : rows) {
    {
      // The inner block closes the file, so its text is written out before the mesh reads it.
      std::ofstream file(dir / "contacts.json", std::ios::binary | std::ios::trunc);
      file << row.text;
    }
    auto mesh = Mesh::create(dir, chain, test_key(0), std::string(testing::test_host) + ":0", {}, std::nullopt);
    ASSERT_TRUE(mesh.ok()) << row.name;
    EXPECT_GE((*mesh)->contacts().records.size(), row.least) << row.name;
    EXPECT_LE((*mesh)->contacts().records.size(), row.most) << row.name;
  }
  // A link in the file's place is not followed; a stale temporary file is overwritten.
  std::filesystem::remove(dir / "contacts.json");
  {
    std::ofstream file(dir / "elsewhere.json");
    file << good;
  }
  std::filesystem::create_symlink(dir / "elsewhere.json", dir / "contacts.json");
  {
    auto mesh = Mesh::create(dir, chain, test_key(0), std::string(testing::test_host) + ":0", {}, std::nullopt);
    ASSERT_TRUE(mesh.ok());
    // The target of the link holds two valid records, so an empty list shows that it was not read.
    EXPECT_TRUE((*mesh)->contacts().records.empty());
  }
  std::filesystem::remove(dir / "contacts.json");
  {
    std::ofstream stale(dir / "contacts.tmp");
    stale << "stale";
    std::ofstream file(dir / "contacts.json");
    file << good;
  }
  {
    auto mesh = Mesh::create(dir, chain, test_key(0), std::string(testing::test_host) + ":0", {}, std::nullopt);
    ASSERT_TRUE(mesh.ok());
    // Both records load, whatever the temporary file contains.
    EXPECT_EQ((*mesh)->contacts().records.size(), 2u);
    (*mesh)->set_active({test_key(1)->address()}, 0, false, "");  // marks the file for rewriting
    EXPECT_TRUE((*mesh)->contacts_dirty());
    (*mesh)->save_contacts();
    EXPECT_FALSE((*mesh)->contacts_dirty());
  }
  std::ifstream saved(dir / "contacts.json");
  const std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  // The record of test_key(2) is gone, since only test_key(1) was in the active set when the file
  // was saved.
  EXPECT_EQ(text, canonical(json::Array{one}));
  EXPECT_FALSE(std::filesystem::exists(dir / "contacts.tmp"));
}

}  // namespace
}  // namespace veloran::peers
