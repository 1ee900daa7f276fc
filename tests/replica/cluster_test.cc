// Validators' nodes in one process on the hub and one simulated clock, each with its
// own profile, ledger and journal: they agree on blocks, carry a batch of pooled
// transfers, and a node that comes late or was cut off catches up.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocol/values.h"
#include "replica/fixture.h"

namespace veloran::replica {
namespace {

using json::Value;
using protocol::Generation;
using testing::claim;
using testing::transfer;
using veloran::testing::TempDir;

constexpr auto pass_length = std::chrono::milliseconds(50);

class Cluster {
 public:
  explicit Cluster(const Settings& settings) : settings_(settings) {
    for (std::size_t i = 0; i < testing::founder_count; ++i) {
      add(testing::founder_owner(i), testing::founder_identity(i));
    }
  }

  // A member with its own profile (a founder's keys, or another's); returns its index.
  std::size_t add(std::size_t owner, std::size_t identity) {
    const std::string dir = root_.file("node" + std::to_string(nodes_.size()));
    testing::make_profile(dir, owner, identity);
    Result<Node> node = testing::open_node(dir, settings_, time_.clock(), hub_);
    EXPECT_TRUE(node.ok()) << node.error().render();
    nodes_.emplace_back(*std::move(node));
    return nodes_.size() - 1;
  }

  // Steps every node once, then lets `pass_length` go by; a node whose step fails
  // fails the test.
  void pass() {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const Result<bool> stepped = nodes_[i]->tick();
      ASSERT_TRUE(stepped.ok()) << "node " << i << ": " << stepped.error().render();
      if (after_step_) after_step_(i, *nodes_[i]);
    }
    time_.advance(pass_length);
  }

  // Passes until `done` holds, for at most `limit` of simulated time.
  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    for (auto spent = std::chrono::milliseconds(0); spent < limit; spent += pass_length) {
      if (done()) return true;
      pass();
      if (::testing::Test::HasFatalFailure()) return false;
    }
    return done();
  }

  std::uint64_t lowest(std::size_t count) const {
    std::uint64_t height = UINT64_MAX;
    for (std::size_t i = 0; i < count; ++i) height = std::min(height, nodes_[i]->state.height);
    return height;
  }
  std::uint64_t lowest() const { return lowest(nodes_.size()); }

  // Every node holds the same block at every height they all have, and its pool equals
  // its pool table.
  void expect_agreement() {
    const std::uint64_t common = lowest();
    for (std::uint64_t height = 1; height <= common; ++height) {
      const Value block = *nodes_[0]->record(height)->find("block");
      for (std::size_t i = 1; i < nodes_.size(); ++i) {
        EXPECT_EQ(*nodes_[i]->record(height)->find("block"), block) << "node " << i << " at " << height;
      }
    }
    for (std::optional<Node>& node : nodes_) {
      EXPECT_EQ(testing::pool_entries(*node), testing::pool_rows(node->ledger));
    }
  }

  Node& node(std::size_t i) { return *nodes_[i]; }
  testing::Hub& hub() { return hub_; }
  void after_step(std::function<void(std::size_t, Node&)> hook) { after_step_ = std::move(hook); }

 private:
  Settings settings_;
  TempDir root_;
  SimulatedClock time_{testing::genesis_time + 10};
  testing::Hub hub_;  // outlives the nodes
  std::vector<std::optional<Node>> nodes_;
  std::function<void(std::size_t, Node&)> after_step_;
};

Settings cluster_settings(bool activate) {
  Settings settings = testing::test_settings();
  settings.interval = 1;
  settings.activate = activate;
  return settings;
}

// Grants, then the upgrades one after another; on entering "ZT-mesh-v8" every node
// pools three transfers, which the next block carries as one batch. Then a node
// that starts late catches up by asking for the blocks.
TEST(Cluster, FourValidatorsAgreeAndALateNodeCatchesUp) {
  Cluster cluster(cluster_settings(true));
  const std::vector<Value> payments = {transfer(50, 60, 10, 1), transfer(52, 60, 20, 1), transfer(54, 60, 30, 1)};
  for (const std::size_t payer : {50, 52, 54}) ASSERT_TRUE(cluster.node(0).enqueue(claim(payer)).ok());
  std::vector<bool> fed(testing::founder_count, false);
  cluster.after_step([&](std::size_t i, Node& node) {
    if (i < fed.size() && !fed[i] && node.state.protocol == Generation::v8) {
      fed[i] = true;
      for (const Value& payment : payments) EXPECT_TRUE(node.enqueue(payment).ok());
    }
  });
  std::optional<std::uint64_t> batch_height;
  const auto batch_committed = [&] {
    Node& node = cluster.node(0);
    for (std::uint64_t h = 1; h <= node.state.height && !batch_height; ++h) {
      const Value record = *node.record(h);
      if (protocol::member_or_null(protocol::member_or_null(*record.find("block"), "action"), "batch").is_array()) {
        batch_height = h;
      }
    }
    return batch_height.has_value();
  };
  ASSERT_TRUE(cluster.run_until([&] { return batch_committed() && cluster.lowest() >= 10; }, std::chrono::seconds(300)))
      << "heights reached: " << cluster.lowest();
  const Value batch = protocol::member_or_null(*cluster.node(0).record(*batch_height)->find("block"), "action");
  EXPECT_EQ(batch, Value(json::Object{{"batch", json::Array(payments.begin(), payments.end())}}));
  cluster.expect_agreement();

  const std::size_t late = cluster.add(testing::other_owner(0), testing::other_identity(0));
  ASSERT_TRUE(cluster.run_until([&] { return cluster.node(late).state.height >= cluster.lowest(late) &&
                                             cluster.node(late).state.height > *batch_height; },
                                std::chrono::seconds(120)))
      << "the late node reached " << cluster.node(late).state.height;
  cluster.expect_agreement();
}

// A validator cut off from the others falls behind while the three go on; back in
// touch, it catches up and takes part again.
TEST(Cluster, PartitionedValidatorRejoins) {
  Cluster cluster(cluster_settings(false));
  ASSERT_TRUE(cluster.run_until([&] { return cluster.lowest() >= 2; }, std::chrono::seconds(60)));
  const std::string cut = cluster.node(3).profile.identity->address();
  cluster.hub().isolate(cut);
  const std::uint64_t stuck = cluster.node(3).state.height;
  ASSERT_TRUE(cluster.run_until([&] { return cluster.lowest(3) >= stuck + 3; }, std::chrono::seconds(120)));
  EXPECT_LE(cluster.node(3).state.height, stuck + 1) << "cut off, it cannot commit past its last decision";

  cluster.hub().rejoin(cut);
  const std::uint64_t target = cluster.lowest(3) + 2;
  ASSERT_TRUE(cluster.run_until([&] { return cluster.lowest() >= target; }, std::chrono::seconds(120)))
      << "heights: " << cluster.node(3).state.height << " of " << cluster.lowest(3);
  cluster.expect_agreement();
  // Back in the set: its commit votes are in the latest blocks again.
  ASSERT_TRUE(cluster.run_until(
      [&] {
        const auto& last_votes = cluster.node(0).index.last_votes;
        const auto vote = last_votes.find(cut);
        return vote != last_votes.end() && vote->second > target;
      },
      std::chrono::seconds(60)));
}

}  // namespace
}  // namespace veloran::replica
