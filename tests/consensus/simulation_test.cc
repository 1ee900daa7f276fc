// Scenarios on a simulated network of four validators: each node's engine has its own
// directory, journal and ledger, and all run on one simulated clock. The network checks
// its laws throughout (no slot signed twice, one block per height); every failure
// message carries the seed that repeats the run (VELORAN_SEED).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "consensus/consensus.h"
#include "simulation/network.h"
#include "support/random.h"

namespace veloran::consensus {
namespace {

using json::Value;
using simulation::Network;
using simulation::Options;
using namespace std::chrono_literals;

Options options(std::uint64_t seed) {
  Options made;
  made.seed = seed;
  return made;
}

// The node that leads round 0 of the next height.
std::size_t round_leader(Network& network, std::uint64_t round = 0) {
  const std::string leader = *network.node(0).state().leader(round);
  for (std::size_t i = 0; i < network.size(); ++i) {
    if (network.node(i).address() == leader) return i;
  }
  return network.size();
}

// Every node committed the same (height, round, value) sequence up to the lowest height.
void expect_agreement(Network& network) {
  const std::uint64_t lowest = network.lowest_height();
  for (std::size_t i = 0; i < network.size(); ++i) {
    const auto& mine = network.node(i).committed();
    const auto& first = network.node(0).committed();
    for (std::uint64_t h = 0; h < lowest && h < mine.size() && h < first.size(); ++h) {
      EXPECT_EQ(mine[h].value, first[h].value) << "node " << i << " height " << h + 1;
    }
  }
  EXPECT_TRUE(network.violations().empty()) << network.report();
}

TEST(Simulation, FourValidatorsAgreeOverTenHeights) {
  Network network(options(veloran::testing::test_seed()));
  ASSERT_TRUE(network.run_to_height(10, 120s)) << network.report();
  expect_agreement(network);
  for (const auto& committed : network.node(0).committed()) {
    EXPECT_EQ(committed.round, 0u) << "height " << committed.height << ": " << network.report();
  }
}

TEST(Simulation, TheRoundLeaderCutOffIsReplacedByTheNextRound) {
  Network network(options(veloran::testing::test_seed()));
  const std::size_t leader = round_leader(network);
  std::vector<std::size_t> others;
  for (std::size_t i = 0; i < network.size(); ++i) {
    if (i != leader) others.push_back(i);
  }
  network.partition({others});
  ASSERT_TRUE(network.run_until([&] { return network.node(others[0]).state().height >= 1; }, 120s))
      << network.report();
  EXPECT_GE(network.node(others[0]).committed().front().round, 1u) << network.report();
  network.heal();
  ASSERT_TRUE(network.run_to_height(3, 120s)) << network.report();
  expect_agreement(network);
}

TEST(Simulation, AnIsolatedNodeCatchesUp) {
  Network network(options(veloran::testing::test_seed()));
  network.partition({{0, 1, 2}});
  ASSERT_TRUE(network.run_until([&] { return network.node(0).state().height >= 5; }, 120s)) << network.report();
  EXPECT_EQ(network.node(3).state().height, 0u);
  network.heal();
  ASSERT_TRUE(network.run_until([&] { return network.node(3).state().height >= network.node(0).state().height + 1; },
                                120s))
      << network.report();
  expect_agreement(network);
}

TEST(Simulation, AValueLockedByOneNodeIsTheOneDecided) {
  Network network(options(veloran::testing::test_seed()));
  // The fourth node is away, so nothing is decided without the locked one; the leader
  // of round 0 is among the three.
  const std::size_t away = (round_leader(network) + 1) % network.size();
  std::vector<std::size_t> present;
  for (std::size_t i = 0; i < network.size(); ++i) {
    if (i != away) present.push_back(i);
  }
  const std::size_t locked = present[0];
  network.partition({present});
  // Round 0's prepares reach only `locked`: it alone sees the quorum, commits and locks.
  network.filter([&](std::size_t, std::size_t to, const Value& message) {
    const Value& vote = member(message, "bft");
    return to == locked || member(vote, "kind") != Value("prepare") || member(vote, "round") != Value(0);
  });
  const auto lock_of = [&](std::size_t i) {
    const Consensus* engine = network.node(i).engine();
    return engine == nullptr ? Value() : member(engine->checkpoint(), "lock");
  };
  ASSERT_TRUE(network.run_until(
      [&] {
        const Consensus* engine = network.node(locked).engine();
        return engine != nullptr && engine->round() >= 1;
      },
      120s))
      << network.report();
  const Value lock = lock_of(locked);
  ASSERT_TRUE(lock.is_object()) << network.report();
  for (std::size_t i : present) {
    if (i != locked) {
      EXPECT_TRUE(lock_of(i).is_null()) << "node " << i;
    }
  }

  network.filter(nullptr);
  ASSERT_TRUE(network.run_until([&] { return network.node(present[1]).state().height >= 1; }, 600s))
      << network.report();
  EXPECT_EQ(Value(network.node(present[1]).committed().front().value), member(lock, "value")) << network.report();
  network.heal();
  ASSERT_TRUE(network.run_to_height(2, 120s)) << network.report();
  expect_agreement(network);
}

TEST(Simulation, ThirtyPercentLossWithReordering) {
  Options lossy = options(veloran::testing::test_seed());
  lossy.faults.loss = 300000;
  lossy.faults.duplicates = 50000;
  lossy.faults.max_delay = 400ms;
  Network network(lossy);
  ASSERT_TRUE(network.run_to_height(10, 1800s)) << network.report();
  expect_agreement(network);
}

TEST(Simulation, TheSameSeedGivesTheSameRun) {
  Options run = options(veloran::testing::test_seed());
  run.faults.loss = 100000;
  run.faults.max_delay = 200ms;
  std::vector<std::vector<simulation::Committed>> sequences;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Network network(run);
    ASSERT_TRUE(network.run_to_height(5, 600s)) << network.report();
    EXPECT_TRUE(network.violations().empty()) << network.report();
    for (std::size_t i = 0; i < network.size(); ++i) sequences.push_back(network.node(i).committed());
  }
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(sequences[i], sequences[i + 4]) << "node " << i << ", seed " << run.seed;
  }
}

}  // namespace
}  // namespace veloran::consensus
