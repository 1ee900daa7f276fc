// Branch engines of several validators in one process, joined by simulated links: one
// simulated clock, per-link queues of 96 packets in the mesh's data envelope, each
// packet read back with the strict reader, and a seeded scheduler that loses,
// reorders, duplicates and cuts. Commits are played by the test through the node
// stand-in. Throughout, no honest signer may sign two tips for one (kind, slot), and
// every engine must equal the one its tables rebuild.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "branches/branches.h"
#include "fixture.h"
#include "lib/json/canonical.h"
#include "lib/message.h"
#include "peers/dispatch.h"
#include "peers/transport/budget.h"
#include "peers/transport/frame.h"
#include "support/outcome.h"

namespace veloran::branches {
namespace {

using namespace veloran::branches::testing;
using namespace std::chrono_literals;
using json::Object;
using json::Value;
using veloran::testing::outcome;

// SplitMix64: the same sequence on every platform, unlike the standard distributions.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  bool chance(unsigned percent) { return below(100) < percent; }

 private:
  std::uint64_t state_;
};

constexpr std::size_t link_capacity = 96;
constexpr auto tick_every = 500ms;

class Network {
 public:
  // Engines for validators 0 ... engines - 1 of a network of `validators`; the others
  // run no engine and speak only through inject().
  Network(std::uint64_t seed, std::size_t validators, std::size_t engines)
      : seed(seed), time(start_time), random(seed) {
    for (std::size_t i = 0; i < engines; ++i) {
      nodes.push_back(std::make_unique<Node>(network(validators), i, time.clock()));
    }
  }

  std::string context() const { return "seed " + std::to_string(seed) + " at " + std::to_string(time.clock().now()); }
  const choice::Choice& tree(std::size_t i) const { return nodes[i]->engine->choice(); }

  bool connected(std::size_t a, std::size_t b) const { return !cut.contains({std::min(a, b), std::max(a, b)}); }
  void partition(const std::set<std::size_t>& side) {
    for (std::size_t a = 0; a < nodes.size(); ++a) {
      for (std::size_t b = a + 1; b < nodes.size(); ++b) {
        if (side.contains(a) != side.contains(b)) cut.insert({a, b});
      }
    }
  }
  // Every link back; a healed session starts its delivery afresh on both ends.
  void heal() {
    for (const auto& [a, b] : cut) {
      nodes[a]->engine->reconnect(address(b));
      nodes[b]->engine->reconnect(address(a));
      links[{a, b}].clear();
      links[{b, a}].clear();
    }
    cut.clear();
  }

  std::vector<std::string> peers(std::size_t of) const {
    std::vector<std::string> connected_peers;
    for (std::size_t other = 0; other < nodes.size(); ++other) {
      if (other != of && connected(of, other)) connected_peers.push_back(address(other));
    }
    return connected_peers;
  }

  Send sender(std::size_t from) {
    return [this, from](const std::string& peer, const Value& message) { return offer(from, peer, message); };
  }

  // A message from a validator that runs no engine, straight into one node's link.
  void inject(std::size_t from, std::size_t to, const Value& message) {
    ASSERT_TRUE(offer(from, address(to), message)) << context();
  }

  void tick_all(bool may_propose) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      Node& node = *nodes[i];
      const Status ticked = node.engine->tick(node.store.ledger, sender(i), peers(i), node.pool, may_propose);
      EXPECT_EQ(outcome(ticked), "ok") << "node " << i << ", " << context();
    }
  }

  // Delivers what the links hold, and what the deliveries send back, in a seeded order.
  void deliver_all() {
    for (int delivered = 0; delivered < 20000; ++delivered) {
      std::vector<std::pair<std::size_t, std::size_t>> busy;
      for (const auto& [ends, queue] : links) {
        if (!queue.empty()) busy.push_back(ends);
      }
      if (busy.empty()) return;
      const auto [from, to] = busy[random.below(busy.size())];
      std::deque<std::string>& queue = links[{from, to}];
      const std::size_t at = random.chance(reordering) ? random.below(queue.size()) : 0;
      const std::string packet = std::move(queue[at]);
      queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(at));
      if (random.chance(loss)) continue;
      receive(from, to, packet);
    }
    ADD_FAILURE() << "the links never ran dry, " << context();
  }

  void run(std::chrono::seconds duration, bool may_propose) {
    for (auto left = std::chrono::duration_cast<std::chrono::milliseconds>(duration); left > 0ms;
         left -= tick_every) {
      tick_all(may_propose);
      deliver_all();
      time.advance(tick_every);
    }
  }

  // Commits the block on every node, each previewing it on its own state.
  void commit(const Value& block) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      ASSERT_EQ(outcome(nodes[i]->commit(block)), "ok") << "node " << i << ", " << context();
    }
    links.clear();
  }

  void expect_rebuilt(const std::string& step) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      Node& node = *nodes[i];
      const Branches rebuilt = opened(node.store, node.state, node.key, node.clock);
      expect_same_engine(*node.engine, rebuilt, step + ", node " + std::to_string(i) + ", " + context());
    }
  }

  // Same blocks, votes and preferred branch everywhere.
  void expect_converged() {
    const auto blocks = [&](std::size_t i) {
      std::set<std::string> tips;
      for (const auto& entry : tree(i).links()) tips.insert(entry.first);
      return tips;
    };
    // Which of an equivocator's two votes counts as its first depends on arrival.
    const auto votes = [&](std::size_t i) {
      std::set<std::pair<std::string, std::string>> all;
      for (std::size_t map : {choice::latest, choice::conflicting}) {
        for (const auto& [voter, vote] : tree(i).votes(map)) all.emplace(voter, canonical(vote));
      }
      return all;
    };
    for (std::size_t i = 1; i < nodes.size(); ++i) {
      EXPECT_EQ(blocks(i), blocks(0)) << "node " << i << ", " << context();
      EXPECT_EQ(votes(i), votes(0)) << "node " << i << ", " << context();
      EXPECT_EQ(tree(i).path(), tree(0).path()) << "node " << i << ", " << context();
      EXPECT_EQ(tree(i).preferred(), tree(0).preferred()) << "node " << i << ", " << context();
    }
  }

  // Whether a block or head vote was signed by an honest validator for a (kind, slot)
  // that it already signed with another tip.
  void note_signed(const Value& message) {
    const Value* inner = message.find("branch");
    if (inner == nullptr) return;
    std::string signer;
    std::string kind;
    std::uint64_t slot = 0;
    std::string tip;
    if (const Value* block = inner->find("block")) {
      kind = "block";
      slot = *block->find("time")->as_u64() / slot_seconds;
      signer = tree(0).leader(slot).value();
      tip = digest("block", *block);
    } else if (inner->find("signature") != nullptr) {
      kind = "head";
      slot = *inner->find("slot")->as_u64();
      signer = *inner->find("voter")->as_string();
      tip = *inner->find("tip")->as_string();
    } else {
      return;
    }
    if (byzantine.contains(signer)) return;
    const auto [entry, fresh] = signed_tips.try_emplace({signer, kind, slot}, tip);
    EXPECT_TRUE(fresh || entry->second == tip) << signer.substr(0, 8) << " signed two tips for " << kind << " slot "
                                               << slot << ", " << context();
  }

  std::uint64_t seed;
  SimulatedClock time;
  Random random;
  std::vector<std::unique_ptr<Node>> nodes;
  unsigned loss = 0;
  unsigned duplication = 0;
  unsigned reordering = 0;
  std::set<std::pair<std::size_t, std::size_t>> cut;
  std::map<std::pair<std::size_t, std::size_t>, std::deque<std::string>> links;
  std::set<std::string> byzantine;
  std::map<std::tuple<std::string, std::string, std::uint64_t>, std::string> signed_tips;
  std::size_t refused = 0;  // messages a node refused (a third block of a slot, ...)

 private:
  std::size_t index_of(const std::string& peer) const {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (address(i) == peer) return i;
    }
    return nodes.size();
  }

  // What the mesh's send does: no session, a full queue or a packet it cannot frame
  // refuse; otherwise the packet is queued (and may still be lost on the way).
  bool offer(std::size_t from, const std::string& peer, const Value& message) {
    const std::size_t to = index_of(peer);
    if (to == nodes.size() || !connected(from, to)) return false;
    std::deque<std::string>& queue = links[{from, to}];
    if (queue.size() >= link_capacity) return false;
    Result<peers::transport::Packet> packet = peers::transport::data(message, peers::transport::initial_limit, false);
    if (!packet.ok()) return false;
    note_signed(message);
    std::string body = (*packet)->substr(peers::transport::prefix_size);
    if (random.chance(duplication) && queue.size() + 1 < link_capacity) queue.push_back(body);
    queue.push_back(std::move(body));
    return true;
  }

  void receive(std::size_t from, std::size_t to, const std::string& packet) {
    Result<peers::Parsed> parsed = peers::parse_frame(packet, peers::transport::initial_limit);
    ASSERT_EQ(outcome(parsed), "ok") << context();
    ASSERT_EQ(parsed->kind, peers::Parsed::Kind::data) << context();
    Node& node = *nodes[to];
    if (const Value* payment = parsed->value.find("tx")) {
      (void)node.enqueue(*payment);  // a payment no head accepts is simply not taken
      return;
    }
    const Value* branch = parsed->value.find("branch");
    ASSERT_NE(branch, nullptr) << context();
    const Status handled = node.engine->receive(node.store.ledger, sender(to), address(from), *branch);
    if (!handled.ok()) {
      EXPECT_FALSE(handled.error().is_storage()) << handled.error().message() << ", " << context();
      ++refused;
    }
  }
};

constexpr std::uint64_t seeds[] = {1, 2};

// The node still holds the payment: pooled, queued, rebased or carried by the branch.
bool kept(const Node& node, const Value& payment) {
  return node.pool.contains(tx_of(payment)) || node.engine->waiting(tx_of(payment)) ||
         node.engine->pending(payment_of(payment)).has_value();
}

TEST(BranchSimulation, CleanRunConverges) {
  for (std::uint64_t seed : seeds) {
    Network net(seed, 4, 4);
    net.run(48s, true);
    EXPECT_GE(net.tree(0).links().size(), 3u) << net.context();
    net.run(24s, false);
    net.expect_converged();
    net.expect_rebuilt("clean run");
    EXPECT_EQ(net.refused, 0u) << net.context();
  }
}

TEST(BranchSimulation, LossyLinksThenHealed) {
  Network net(11, 4, 4);
  net.loss = 30;
  net.duplication = 10;
  net.reordering = 20;
  net.run(60s, true);
  net.expect_rebuilt("lossy");
  net.loss = net.duplication = net.reordering = 0;
  net.run(30s, false);
  net.expect_converged();
  net.expect_rebuilt("healed");
}

TEST(BranchSimulation, PartitionThenHealed) {
  Network net(21, 4, 4);
  net.partition({0, 1});
  net.run(60s, true);
  net.expect_rebuilt("partitioned");
  net.heal();
  net.run(30s, false);
  net.expect_converged();
  EXPECT_FALSE(net.tree(0).path().empty()) << net.context();
  net.expect_rebuilt("healed");
}

// Validator 4 runs no engine: it signs two head votes for one slot and tells each half
// of the network another one. Everyone ends up holding both, counting it for nothing.
TEST(BranchSimulation, EquivocatingVoter) {
  Network net(31, 5, 4);
  net.byzantine.insert(address(4));
  // Signatures are randomised, so the tips and the choices they break ties in differ
  // between runs: propose until there are two blocks to vote for.
  const choice::Choice& tree = net.tree(0);
  for (int spell = 0; spell < 8 && tree.links().size() < 2; ++spell) net.run(15s, true);
  ASSERT_GE(tree.links().size(), 2u) << net.context();
  const std::uint64_t slot = net.time.clock().now() / slot_seconds;
  const std::string first = tree.links().at_index(0).first;
  const std::string second = tree.links().at_index(1).first;
  for (std::size_t to = 0; to < 4; ++to) {
    net.inject(4, to, Object{{"branch", head_vote(tree, 4, slot, to < 2 ? first : second)}});
  }
  net.run(24s, false);
  net.expect_converged();
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(net.tree(i).votes(choice::conflicting).contains(address(4))) << "node " << i << ", " << net.context();
  }
  net.expect_rebuilt("equivocation");
}

// Validator 4 signs three blocks in one of its slots. Each node takes two; a peer that
// holds the other two refuses the block it lacks, so delivery to it repeats that block
// and never gets to the votes, until the next commit starts every delivery afresh.
TEST(BranchSimulation, LeaderSigningThreeBlocksInASlot) {
  Network net(41, 5, 4);
  net.byzantine.insert(address(4));
  const choice::Choice& tree = net.tree(0);
  std::uint64_t slot = net.time.clock().now() / slot_seconds + 1;
  while (tree.leader(slot).value() != address(4)) ++slot;
  net.time.advance(std::chrono::seconds(slot * slot_seconds - net.time.clock().now()));
  const protocol::State& base = net.nodes[0]->state;
  const std::string& chain = base.chain;
  const std::vector<Signed> blocks = {block_signed_by(tree, base, slot, 4),
                                      block_signed_by(tree, base, slot, 4, transfer(chain, 0, 1)),
                                      block_signed_by(tree, base, slot, 4, transfer(chain, 1, 1))};
  // Nodes 0 and 1 get the first two, nodes 2 and 3 the last two.
  for (std::size_t to = 0; to < 4; ++to) {
    for (std::size_t b : to < 2 ? std::vector<std::size_t>{0, 1} : std::vector<std::size_t>{1, 2}) {
      net.inject(4, to, Object{{"branch", blocks[b].message}});
    }
  }
  net.run(24s, false);
  EXPECT_GT(net.refused, 0u) << "proposal limit, " << net.context();
  const auto stuck_at = [&](std::size_t from, std::size_t to) {
    const delivery::Delivery* delivery = net.nodes[from]->engine->deliveries().find(address(to));
    return delivery == nullptr ? std::string("none") : net.tree(from).links().at_index(delivery->next_block).first;
  };
  EXPECT_EQ(stuck_at(0, 2), blocks[0].tip) << net.context();
  EXPECT_EQ(stuck_at(2, 0), blocks[2].tip) << net.context();
  EXPECT_EQ(net.tree(0).proposals().at(slot), 2u);

  net.commit(*blocks[1].message.find("block"));
  net.run(24s, true);
  net.run(24s, false);
  net.expect_converged();
  net.expect_rebuilt("after the commit");
}

// Commits of a known branch block and of a block from outside the tree, with payments
// queued on the branch and transfers rebased from an orphaned one. No payment a node
// took is lost.
TEST(BranchSimulation, CommitsReleaseAndRebasePayments) {
  Network net(51, 4, 4);
  const std::string chain = net.nodes[0]->state.chain;
  const Value first = transfer(chain, 0, 1);
  const Value second = transfer(chain, 0, 2);  // needs the first
  const Value third = transfer(chain, 1, 1);
  for (const auto& node : net.nodes) ASSERT_EQ(outcome(node->enqueue(first)), "ok");
  net.run(24s, true);
  net.run(24s, false);
  net.expect_converged();
  ASSERT_TRUE(net.tree(0).included().contains(payment_of(first))) << net.context();
  ASSERT_EQ(outcome(net.nodes[2]->enqueue(second)), "ok");
  ASSERT_TRUE(net.nodes[2]->engine->waiting(tx_of(second))) << "deferred on the branch, " << net.context();
  net.run(24s, false);
  for (const auto& node : net.nodes) {
    EXPECT_TRUE(node->engine->pending(payment_of(second)).has_value()) << "relayed, " << net.context();
  }

  // The branch's first block is committed: what waited on it enters the pools.
  const Value committed = *net.tree(0).preferred();
  net.commit(committed);
  net.expect_rebuilt("known block committed");
  for (const auto& node : net.nodes) {
    EXPECT_TRUE(kept(*node, second)) << net.context();
  }

  // A block from outside the tree orphans the preferred branch: its transfers are
  // rebased and proposed again.
  for (const auto& node : net.nodes) (void)node->enqueue(third);
  net.run(24s, true);
  net.run(24s, false);
  net.expect_converged();
  const protocol::State& state = net.nodes[0]->state;
  net.commit(proposed_block(state, Object{}, net.time.clock().now()));
  net.expect_rebuilt("foreign block committed");
  for (const auto& node : net.nodes) {
    for (const Value* payment : {&second, &third}) {
      EXPECT_TRUE(kept(*node, *payment)) << net.context();
    }
  }
  net.run(36s, true);
  net.run(24s, false);
  net.expect_converged();
  net.expect_rebuilt("after the rebase");
}

}  // namespace
}  // namespace veloran::branches
