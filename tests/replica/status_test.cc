// The node's full and local status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block_fixture.h"
#include "replica/fixture.h"
#include "replica/status.h"
#include "support/ledger.h"

namespace veloran::replica {
namespace {

using json::Object;
using json::Value;
using protocol::Generation;
using testing::Single;
using veloran::testing::hex_id;

// Commits a few blocks on a single node and compares the JSON objects it then returns from
// `status()` and `local_status()` with expected values, some written out and some read from the
// node's own state. Two tests leave the node out and hand prepared states straight to
// `recovery_status` and `leak_status`, so they can pick heights and rounds freely. In the node
// tests a peer is added and the node ticked before the peer counts are read.
const std::string& own(const Node& node) { return node.profile.identity->address(); }

// Returns the names in the object's iteration order, so a comparison with a literal list checks
// the order as well as the names.
std::vector<std::string> keys_of(const Value& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : *object.as_object()) keys.push_back(key);
  return keys;
}

// A record of `action` on `state` committed by the given founders only.
Value signed_by(const protocol::State& state, const Value& action, const std::vector<std::size_t>& founders) {
  std::vector<std::size_t> keys;
  for (const std::size_t founder : founders) keys.push_back(testing::founder_identity(founder));
  // The block is built on the state passed in, one time unit later, so callers must pass the
  // node's current state for the record to follow its last block.
  const protocol::Proposal proposal = protocol::block_fixture::proposed(state, action, state.time + 1);
  return protocol::block_fixture::record(state, proposal.block, keys);
}

// Height 1 moves the node to v3, and height 2 is an empty block with the votes of founders 0, 1
// and 2. The smaller set of signers lets the test tell the signers of the latest block from each
// validator's own latest vote.
TEST(Status, FullStatusOfAnEarlyGeneration) {
  Single single;
  Node& node = *single.node;
  testing::commit(node, testing::upgrades(1)[0]);  // "ZT-mesh-v3"
  // Founder 3 never signs; founder 0 (this node) signs the second block.
  testing::commit(node, signed_by(node.state, Object{}, {0, 1, 2}));
  single.peer(1);
  ASSERT_TRUE(node.tick().ok());
  const Value status = node.status().value();
  // The list is exact: a field added, dropped or moved fails here. The lookups below rely on these
  // names, as `find` gives a null pointer for an absent one.
  EXPECT_EQ(keys_of(status),
            (std::vector<std::string>{"activity", "chain", "connected", "epoch", "height", "implementation", "last_signers",
                                      "leader", "node", "phase", "protocol", "public_grants", "queued", "reserve",
                                      "round", "threshold", "timestamp", "tip", "transport", "validators", "wallet_codes",
                                      "weight"}))
      << "no recovery, leak or admission before ZT-mesh-v4";
  EXPECT_EQ(*status.find("protocol"), Value("ZT-mesh-v3"));
  EXPECT_EQ(*status.find("height"), Value(2));
  EXPECT_EQ(*status.find("leader"), Value(*node.consensus.state().leader(0)));
  EXPECT_EQ(*status.find("phase"), Value());
  EXPECT_EQ(*status.find("public_grants"), Value(false));
  EXPECT_EQ(*status.find("implementation"), Value("ostrel"));
  EXPECT_EQ(*status.find("transport"), Value("tcp"));
  EXPECT_EQ(*status.find("connected"), Value(1));
  EXPECT_EQ(*status.find("weight"), Value(node.state.weight()));
  EXPECT_EQ(*status.find("threshold"), Value(node.state.threshold()));
  // Sorted because the status lists signers by address, and founder numbers need not follow that
  // order.
  std::vector<std::string> signers;
  for (const std::size_t founder : {0, 1, 2}) signers.push_back(testing::address(testing::founder_identity(founder)));
  std::sort(signers.begin(), signers.end());
  EXPECT_EQ(*status.find("last_signers"), Value(json::Array(signers.begin(), signers.end())));

  const json::Array& rows = *status.find("validators")->as_array();
  // The size is asserted first, since the loops below would pass on an empty list without checking
  // a row.
  ASSERT_EQ(rows.size(), testing::founder_count);
  for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
    EXPECT_LT(*rows[i].find("id")->as_string(), *rows[i + 1].find("id")->as_string()) << "ascending";
  }
  for (const Value& row : rows) {
    const std::string& id = *row.find("id")->as_string();
    EXPECT_EQ(row.find("score"), nullptr) << "no scores before ZT-mesh-v5";
    EXPECT_EQ(*row.find("bootstrap"), Value(true));
    // Founder 3 has a vote at height 1 but none at height 2, so its number stays at 1 while the
    // others show 2.
    const bool silent = id == testing::address(testing::founder_identity(3));
    EXPECT_EQ(*row.find("last"), Value(silent ? 1 : 2)) << "the height of its latest commit vote";
    EXPECT_NE(row.find("streak"), nullptr) << "the tracker's numbers from ZT-mesh-v3";
  }
  const Value local = node.local_status();
  EXPECT_EQ(*local.find("last_vote"), Value(2));
  EXPECT_EQ(*local.find("active"), Value(true));
  EXPECT_EQ(*local.find("stake"), Value(node.state.validators.find(own(node))->stake));
  EXPECT_EQ(*local.find("peers"), Value(1));
  EXPECT_EQ(*local.find("direct"), Value(0)) << "every validator is a founder";
  EXPECT_EQ(*local.find("synced"), Value(0)) << "no head announced yet";
  EXPECT_EQ(*local.find("timestamp"), Value(node.clock.now()));
}

// Committing a block is not voting for it: the node is founder 0, the block carries the votes of
// founders 1 to 3, and both views keep 0 for the node.
TEST(Status, OwnVoteUnseenUntilACommittedBlockCarriesIt) {
  Single single;
  Node& node = *single.node;
  testing::commit(node, signed_by(node.state, Object{}, {1, 2, 3}));
  const Value local = node.local_status();
  EXPECT_EQ(*local.find("last_vote"), Value(0));
  const Value status = node.status().value();
  for (const Value& row : *status.find("validators")->as_array()) {
    if (*row.find("id") == Value(own(node))) {
      EXPECT_EQ(*row.find("last"), Value(0));
    }
  }
  // A synced validator peer counts.
  const std::string peer = single.peer(1);
  ASSERT_TRUE(node.tick().ok());
  // Height 1 and the node's own tip describe the block just committed, so the peer counts as
  // synced. The first test connects a peer without this message and expects 0.
  ASSERT_TRUE(node.receive(peer, Object{{"head", 1}, {"tip", node.state.tip}}).ok());
  EXPECT_EQ(*node.local_status().find("synced"), Value(1));
}

TEST(Status, RecoveryStageIsCapped) {
  // The rows fit one stage per 1,000,000 rounds, cut off at the number shown as `available`. Under
  // v4, round 2500000 gives 2 and round 4000000 gives 3 rather than 4; under v5 and v10 the limit
  // is 1, so 2500000 gives 1. Round 999999 still gives 0.
  struct Row {
    Generation generation;
    std::uint64_t round;
    std::uint64_t stage;
  };
  const std::vector<Row> rows = {{Generation::v4, 2500000, 2}, {Generation::v4, 4000000, 3},
                                 {Generation::v5, 2500000, 1}, {Generation::v10, 2500000, 1},
                                 {Generation::v4, 999999, 0},  {Generation::v5, 999999, 0}};
  for (const Row& row : rows) {
    protocol::State state = veloran::testing::staked_state(row.generation, {{'a', 1}});
    state.time = 1000;
    const Value recovery = recovery_status(state, row.round, nullptr, 1000 + 100000);
    EXPECT_EQ(*recovery.find("stage"), Value(row.stage)) << rules(row.generation).name << " " << row.round;
    EXPECT_EQ(*recovery.find("available"), Value(row.generation == Generation::v4 ? 3 : 1))
        << rules(row.generation).name;
    EXPECT_EQ(*recovery.find("proposed"), Value(false));
  }
  protocol::State state = veloran::testing::staked_state(Generation::v5, {{'a', 1}});
  // The presence of the member decides: "p" stands in the payment and the batch is empty, yet both
  // count as proposed, while an action without members does not.
  const Value payment_block = Object{{"action", Object{{"payment", "p"}}}};
  const Value batch_block = Object{{"action", Object{{"batch", json::Array{}}}}};
  const Value empty_block = Object{{"action", Object{}}};
  EXPECT_EQ(*recovery_status(state, 0, &payment_block, 0).find("proposed"), Value(true));
  EXPECT_EQ(*recovery_status(state, 0, &batch_block, 0).find("proposed"), Value(true));
  EXPECT_EQ(*recovery_status(state, 0, &empty_block, 0).find("proposed"), Value(false));
  EXPECT_EQ(*recovery_status(state, 0, nullptr, 0).find("last"), Value(1)) << "height 0 is the leak height 0";
}

TEST(Status, LeakDelayAndThreshold) {
  // Equal heights mean a fresh leak block except at 0, where they are the starting values: 0 and 0
  // give the long delay 1920, 8 and 8 give 384, and height 9 after a leak at 8 gives 1920 again.
  protocol::State state = veloran::testing::staked_state(Generation::v5, {{'a', 6}, {'b', 4}});
  EXPECT_EQ(*leak_status(state).find("delay"), Value(1920)) << "height 0, leak height 0";
  // The threshold fits three fifths of the stake, rounded up: stake 10 gives exactly 6, and stake
  // 7 further down gives 5.
  EXPECT_EQ(*leak_status(state).find("threshold"), Value(6)) << "stake 10";
  state.height = 8;
  state.last_leak_height = 8;
  EXPECT_EQ(*leak_status(state).find("delay"), Value(384)) << "right after a leak block";
  state.height = 9;
  EXPECT_EQ(*leak_status(state).find("delay"), Value(1920));
  state = veloran::testing::staked_state(Generation::v5, {{'a', 4}, {'b', 3}});
  EXPECT_EQ(*leak_status(state).find("threshold"), Value(5)) << "stake 7: 4.2 rounded up";
}

TEST(Status, WalletCodesOnlyOnAStakingTestNetworkWithTheFundingKey) {
  Settings settings = testing::test_settings();
  settings.staking_gateway = true;
  settings.wallet_codes = true;
  Single funded(0, settings, true);
  Single unfunded(0, settings, false);
  for (const Value& record : testing::upgrades(8)) {
    testing::commit(*funded.node, record);
    testing::commit(*unfunded.node, record);
  }
  Node& node = *funded.node;
  EXPECT_TRUE(node.wallet_codes());
  EXPECT_EQ(*node.status().value().find("wallet_codes"), Value(true));
  EXPECT_FALSE(unfunded.node->wallet_codes()) << "no funding key";
  // From here on each step breaks one condition and repairs it before the next, so each refusal
  // has a single cause. No restart is needed, because `wallet_codes()` follows the node's current
  // settings and state.
  node.settings.staking_gateway = false;
  EXPECT_FALSE(node.wallet_codes()) << "no staking gateway";
  node.settings.staking_gateway = true;
  node.settings.wallet_codes = false;
  EXPECT_FALSE(node.wallet_codes()) << "no wallet codes";
  node.settings.wallet_codes = true;
  node.state.testnet = false;
  EXPECT_FALSE(node.wallet_codes()) << "not a test network";
  node.state.testnet = true;
  node.state.protocol = Generation::v9;
  EXPECT_FALSE(node.wallet_codes()) << "before staking";
}

TEST(Status, LaterGenerationsShowRecoveryLeakAndAdmission) {
  Single single;
  Node& node = *single.node;
  for (const Value& record : testing::upgrades(4)) testing::commit(node, record);  // "ZT-mesh-v6"
  const Value status = node.status().value();
  for (const char* key : {"recovery", "leak", "admission", "optimistic", "activity"}) {
    EXPECT_NE(status.find(key), nullptr) << key;
  }
  EXPECT_EQ(*status.find("admission"), node.state.admission_status());
  EXPECT_EQ(*status.find("optimistic"), node.branches->status());
  // The member exists now and starts as the number 0, where the first test expects no `score` at
  // all.
  for (const Value& row : *status.find("validators")->as_array()) EXPECT_EQ(*row.find("score"), Value(0));
}

}  // namespace
}  // namespace veloran::replica
