// Which pooled operation the next block is offered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/values.h"
#include "replica/pool.h"
#include "support/ledger.h"

namespace veloran::replica {
namespace {

using json::Object;
using json::Value;
using protocol::Generation;

// These two are the smallest shapes that is_transfer tells apart; n makes the values differ, so
// that each gets its own transaction id.
Value transfer(int n) { return Object{{"payment", std::to_string(n)}}; }
Value staking(int n) { return Object{{"data", Object{{"kind", "exit"}, {"nonce", n}}}, {"signature", "s"}}; }

// Operations go in as listed, and the rows expect the first listed of the chosen kind to be
// picked.
Pool pool_of(const std::vector<Value>& operations) {
  Pool pool;
  for (const Value& operation : operations) pool.insert(transaction_id(operation), operation);
  return pool;
}

// The height in a row is that of the last block, so 7 means that block 8, a multiple of 4, comes
// next and takes a non-transfer, while 8 leads to block 9 and a transfer. When the preferred kind
// is not pooled the other is taken, so a block is not left empty. Under v6 the turn does not apply
// and the first operation wins.
TEST(NextOperation, EveryFourthHeightTakesANonTransfer) {
  struct Row {
    std::string name;
    Generation generation;
    std::uint64_t height;
    std::vector<Value> pool;
    Value expected;  // null: none
  };
  const std::vector<Row> rows = {
      {"empty pool", Generation::v10, 7, {}, nullptr},
      {"next height a multiple of 4", Generation::v10, 7, {transfer(1), staking(1), staking(2)}, staking(1)},
      {"other heights", Generation::v10, 8, {staking(1), transfer(1), transfer(2)}, transfer(1)},
      {"only transfers", Generation::v10, 7, {transfer(1), transfer(2)}, transfer(1)},
      {"only non-transfers", Generation::v7, 8, {staking(1), staking(2)}, staking(1)},
      {"before readiness proofs: the first", Generation::v6, 7, {transfer(1), staking(1)}, transfer(1)},
  };
  // The rows mean nothing unless the two sample shapes fall on different sides of is_transfer, so
  // this is checked first.
  ASSERT_TRUE(protocol::is_transfer(transfer(0)) && !protocol::is_transfer(staking(0)));
  for (const Row& row : rows) {
    protocol::State state = testing::staked_state(row.generation, {{'a', 1}});
    state.height = row.height;
    const Pool pool = pool_of(row.pool);
    const Value* chosen = next_operation(state, pool);
    if (row.expected.is_null()) {
      EXPECT_EQ(chosen, nullptr) << row.name;
    } else {
      ASSERT_NE(chosen, nullptr) << row.name;
      EXPECT_EQ(*chosen, row.expected) << row.name;
    }
  }
}

// A withdrawal is checked at the later of ledger time and wall clock: with the ledger at 1000, a
// clock of 1500 gives 1500 and a clock of 900 gives 1000. Time never falls behind the ledger, and
// the other operations stay at 1000 whatever the clock says.
TEST(CheckTime, OnlyAWithdrawalFollowsTheWallClock) {
  protocol::State state = testing::staked_state(Generation::v10, {{'a', 1}});
  state.time = 1000;
  const Value withdraw = Object{{"data", Object{{"kind", "withdraw"}}}, {"signature", "s"}};
  EXPECT_EQ(check_time(state, withdraw, 1500), 1500u);
  EXPECT_EQ(check_time(state, withdraw, 900), 1000u);
  EXPECT_EQ(check_time(state, staking(1), 1500), 1000u);
  EXPECT_EQ(check_time(state, transfer(1), 1500), 1000u);
}

// From v2 to v8, activate alone votes for the next generation. The step from v9 to v10 needs
// activate_staking instead, with or without activate. At v6 a waiting candidate holds the ballot
// back, and v1 and v10 give none.
TEST(UpgradeBallot, Table) {
  struct Row {
    Generation generation;
    bool activate;
    bool activate_staking;
    bool candidate_waiting;
    std::string target;  // empty: no ballot
  };
  const std::vector<Row> rows = {
      {Generation::v1, true, true, false, ""},
      {Generation::v2, true, false, false, "ZT-mesh-v3"},
      {Generation::v2, false, false, false, ""},
      {Generation::v3, true, false, false, "ZT-mesh-v4"},
      {Generation::v4, true, false, false, "ZT-mesh-v5"},
      {Generation::v5, true, false, false, "ZT-mesh-v6"},
      {Generation::v6, true, false, false, "ZT-mesh-v7"},
      {Generation::v6, true, false, true, ""},
      {Generation::v7, true, false, false, "ZT-mesh-v8"},
      {Generation::v8, true, false, false, "ZT-mesh-v9"},
      {Generation::v8, false, true, false, ""},
      {Generation::v9, true, false, false, ""},
      {Generation::v9, true, true, false, "ZT-mesh-v10"},
      {Generation::v9, false, true, false, "ZT-mesh-v10"},
      {Generation::v10, true, true, false, ""},
  };
  for (const Row& row : rows) {
    protocol::State state = testing::staked_state(row.generation, {{'a', 1}});
    // A default candidate is enough, as it is its presence in the set that blocks the ballot.
    if (row.candidate_waiting) state.candidates.insert(testing::hex_id('d'), protocol::admission::Candidate{});
    Settings settings;
    settings.activate = row.activate;
    settings.activate_staking = row.activate_staking;
    const std::optional<Value> ballot = upgrade_ballot(state, settings);
    const std::string name = std::string(rules(row.generation).name) + (row.activate ? " activate" : "") +
                             (row.activate_staking ? " staking" : "") + (row.candidate_waiting ? " waiting" : "");
    if (row.target.empty()) {
      EXPECT_FALSE(ballot) << name;
    } else {
      EXPECT_EQ(ballot, Value(Object{{"upgrade", row.target}})) << name;
    }
  }
}

}  // namespace
}  // namespace veloran::replica
