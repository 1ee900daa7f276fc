// Admission into the pool, and the pool after a commit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/crash_point.h"
#include "lib/json/canonical.h"
#include "replica/fixture.h"
#include "replica/ledger.h"
#include "support/outcome.h"
#include "support/random.h"

namespace veloran::replica {
namespace {

using json::Array;
using json::Object;
using json::Value;
using protocol::Generation;
using testing::chain_of;
using testing::claim;
using testing::Single;
using testing::transfer;
using testing::upgrade;
using veloran::testing::outcome;

constexpr std::size_t payer = 50;   // granted in the first block of claimed()
constexpr std::size_t payer2 = 52;  // in the second
constexpr std::size_t payer3 = 54;  // in the third
constexpr std::size_t payee = 60;

// Three grants, then the given upgrades.
std::vector<Value> claimed(const std::vector<Generation>& generations = {}) {
  std::vector<Value> actions = {claim(payer), claim(payer2), claim(payer3)};
  for (Generation generation : generations) actions.push_back(upgrade(generation));
  return chain_of(actions);
}

void expect_pool_is_table(Node& node) {
  EXPECT_EQ(testing::pool_entries(node), testing::pool_rows(node.ledger));
}

TEST(Enqueue, RefusedShapesAndSizes) {
  Single single;
  Node& node = *single.node;
  testing::Hub::Member& self = single.hub.member(node.profile.identity->address());
  self.recording = true;
  const std::string fits(operation_limit - 14, 'A');  // {"payment":"..."} of exactly the limit
  struct Row {
    std::string name;
    Value operation;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"a text", "payment", "operation"},
      {"an array", Array{Object{{"payment", "x"}}}, "operation"},
      {"an empty object", Object{}, "operation"},
      {"a leak member, even null", Object{{"leak", nullptr}, {"payment", "x"}}, "operation"},
      {"upgrade", Object{{"upgrade", "ZT-mesh-v3"}}, "operation"},
      {"batch", Object{{"batch", Array{}}}, "operation"},
      {"inactive", Object{{"inactive", "x"}}, "operation"},
      {"challenge", Object{{"challenge", 1}}, "operation"},
      {"registry", Object{{"registry", 1}}, "operation"},
      {"one byte over the limit", Object{{"payment", fits + "A"}}, "operation size"},
      // At the limit the size passes; the payment itself then fails.
      {"exactly the limit", Object{{"payment", fits}}, "size"},
  };
  ASSERT_EQ(canonical(rows.back().operation).size(), operation_limit);
  for (const Row& row : rows) EXPECT_EQ(outcome(node.enqueue(row.operation)), row.expected) << row.name;
  EXPECT_TRUE(node.pool.empty());
  EXPECT_TRUE(testing::pool_rows(node.ledger).empty());
  EXPECT_TRUE(self.floods.empty());
}

TEST(Enqueue, ReceiptStoreAndFlood) {
  Single single;
  Node& node = *single.node;
  for (const Value& record : claimed()) testing::commit(node, record);
  testing::Hub::Member& self = single.hub.member(node.profile.identity->address());
  self.recording = true;

  const Value payment = transfer(payer, payee, 1000, 1);
  const Value expected_receipt = Object{{"height", 4}, {"value", transaction_id(payment)}};
  EXPECT_EQ(node.enqueue(payment).value(), expected_receipt);
  EXPECT_TRUE(node.in_pool(payment));
  ASSERT_EQ(self.floods.size(), 1u);
  EXPECT_EQ(self.floods[0].first, Value(Object{{"tx", payment}}));
  EXPECT_FALSE(self.floods[0].second) << "no batches before ZT-mesh-v8";

  EXPECT_EQ(node.enqueue(payment).value(), expected_receipt) << "already pooled";
  EXPECT_EQ(self.floods.size(), 1u) << "not flooded again";
  EXPECT_EQ(node.pool.size(), 1u);
  expect_pool_is_table(node);

  // A transfer the state refuses is not admitted.
  EXPECT_EQ(outcome(node.enqueue(transfer(payee, payer, 1, 1))), "insufficient");
  expect_pool_is_table(node);
}

TEST(Enqueue, TransfersFloodedAsPaymentsOnceBatched) {
  Single single;
  Node& node = *single.node;
  for (const Value& record : claimed({Generation::v3, Generation::v4, Generation::v5, Generation::v6, Generation::v7,
                                      Generation::v8})) {
    testing::commit(node, record);
  }
  testing::Hub::Member& self = single.hub.member(node.profile.identity->address());
  self.recording = true;
  ASSERT_TRUE(node.enqueue(transfer(payer, payee, 1000, 1)).ok());
  ASSERT_TRUE(node.enqueue(claim(56)).ok());
  ASSERT_EQ(self.floods.size(), 2u);
  EXPECT_TRUE(self.floods[0].second) << "a transfer";
  EXPECT_FALSE(self.floods[1].second) << "a grant is no transfer";
  expect_pool_is_table(node);
}

// Made-up entries that fill the pool in memory only: the caps are counted before
// anything else is looked at.
void fill(Node& node, std::size_t count, bool transfers) {
  for (std::size_t i = 0; i < count; ++i) {
    const Value filler = transfers ? Value(Object{{"payment", "filler " + std::to_string(i)}})
                                   : Value(Object{{"data", Object{{"kind", "exit"}, {"n", i}}}, {"signature", "x"}});
    node.pool.insert(transaction_id(filler), filler);
  }
}

TEST(Enqueue, PoolCapsPerGeneration) {
  struct Row {
    std::string name;
    std::vector<Generation> upgrades;
    std::size_t transfers;
    std::size_t non_transfers;
    bool transfer;  // whether the new operation is a transfer (else a grant)
    std::string expected;
  };
  const std::vector<Generation> to_v6 = {Generation::v3, Generation::v4, Generation::v5, Generation::v6};
  std::vector<Generation> to_v7 = to_v6;
  to_v7.push_back(Generation::v7);
  std::vector<Generation> to_v8 = to_v7;
  to_v8.push_back(Generation::v8);
  const std::vector<Row> rows = {
      {"v6, 31 pooled", to_v6, 31, 0, true, "ok"},
      {"v6, 32 pooled", to_v6, 32, 0, true, "busy"},
      {"v6, 24 non-transfers pooled", to_v6, 0, 24, false, "ok"},
      {"v7, 23 non-transfers pooled", to_v7, 0, 23, false, "ok"},
      {"v7, 24 non-transfers pooled", to_v7, 0, 24, false, "busy"},
      {"v7, 24 non-transfers pooled, a transfer", to_v7, 0, 24, true, "ok"},
      {"v8, 191 pooled", to_v8, 191, 0, true, "ok"},
      {"v8, 192 pooled", to_v8, 192, 0, true, "busy"},
  };
  for (const Row& row : rows) {
    Single single;
    Node& node = *single.node;
    for (const Value& record : claimed(row.upgrades)) testing::commit(node, record);
    fill(node, row.transfers, true);
    fill(node, row.non_transfers, false);
    const Value operation = row.transfer ? transfer(payer, payee, 1000, 1) : claim(56);
    EXPECT_EQ(outcome(node.enqueue(operation)), row.expected) << row.name;
  }
}

TEST(Enqueue, ATrackingFailureLeavesTheOperationPooledAndUnflooded) {
  Single single;
  Node& node = *single.node;
  for (const Value& record : claimed()) testing::commit(node, record);
  testing::Hub::Member& self = single.hub.member(node.profile.identity->address());
  self.recording = true;
  const Value payment = transfer(payer, payee, 1000, 1);
  crash_points::fail_at("enqueue.pooled");
  const Result<Value> failed = node.enqueue(payment);
  crash_points::reset();
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(node.in_pool(payment));
  expect_pool_is_table(node);
  EXPECT_TRUE(self.floods.empty());
  // Sent again, it is already pooled: a receipt, and still no flood.
  const Result<Value> again = node.enqueue(payment);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again->find("value"), Value(transaction_id(payment)));
  EXPECT_TRUE(self.floods.empty());
}

// The peers' operations of one step are stored in one transaction, in the order they
// came, and each is flooded only once every row of the step is durable: a failure at
// the first one's crash point leaves all of them stored and none flooded. A duplicate
// and a refused operation among them change nothing.
TEST(Enqueue, PeersOperationsOfAStepStoredTogetherThenFlooded) {
  const Value first = transfer(payer, payee, 1000, 1);
  const Value second = transfer(payer2, payee, 1000, 1);
  const Value grant = claim(56);
  const std::vector<Value> sent = {first, first, transfer(payer3, payee, 1000, 7), second, grant};
  for (const bool failing : {false, true}) {
    Single single;
    Node& node = *single.node;
    for (const Value& record : claimed({Generation::v3, Generation::v4, Generation::v5, Generation::v6,
                                        Generation::v7, Generation::v8})) {
      testing::commit(node, record);
    }
    testing::Hub::Member& self = single.hub.member(node.profile.identity->address());
    self.recording = true;
    const std::string peer = single.peer(1);
    (void)node.tick();  // the probe's session
    self.floods.clear();
    for (const Value& operation : sent) {
      ASSERT_TRUE(single.hub.send(peer, node.profile.identity->address(), Object{{"tx", operation}}));
    }
    if (failing) crash_points::fail_at("enqueue.pooled");
    const Result<bool> stepped = node.tick();
    crash_points::reset();
    EXPECT_EQ(stepped.ok(), !failing) << failing;
    std::vector<std::string> pooled;
    for (const auto& [tx, operation] : node.pool) pooled.push_back(tx);
    EXPECT_EQ(pooled, (std::vector<std::string>{transaction_id(first), transaction_id(second), transaction_id(grant)}))
        << failing;
    expect_pool_is_table(node);
    if (failing) {
      EXPECT_TRUE(self.floods.empty());
      continue;
    }
    ASSERT_GE(self.floods.size(), 3u);
    EXPECT_EQ(self.floods[0], std::make_pair(Value(Object{{"tx", first}}), true));
    EXPECT_EQ(self.floods[1], std::make_pair(Value(Object{{"tx", second}}), true));
    EXPECT_EQ(self.floods[2], std::make_pair(Value(Object{{"tx", grant}}), false));
  }
}

// A transfer the committed state refuses but the preferred branch accepts waits in the
// branch engine's queue, not in the pool; it is flooded as an ordinary message.
TEST(Enqueue, DeferredToThePreferredBranch) {
  Single single;
  Node& node = *single.node;
  for (const Value& record : claimed({Generation::v3, Generation::v4, Generation::v5})) testing::commit(node, record);
  const Value funding = transfer(payer, 62, 1000, 1);
  const Value onward = transfer(62, payee, 10, 1);  // 62 holds nothing before `funding`
  EXPECT_EQ(outcome(node.enqueue(onward)), "insufficient") << "no preferred branch yet";
  ASSERT_TRUE(node.enqueue(funding).ok());
  // The node's own slot comes round: its branch block carries the pooled transfer.
  for (int slot = 0; slot < 60 && !node.branches->preferred(); ++slot) {
    single.time.advance(std::chrono::seconds(12));
    ASSERT_TRUE(node.branches->tick(node.ledger, node.mesh.send, {}, node.pool, true).ok());
  }
  ASSERT_TRUE(node.branches->preferred());
  testing::Hub::Member& self = single.hub.member(node.profile.identity->address());
  self.recording = true;
  const Value expected_receipt = Object{{"height", node.state.height + 1}, {"value", transaction_id(onward)}};
  EXPECT_EQ(node.enqueue(onward).value(), expected_receipt);
  EXPECT_FALSE(node.in_pool(onward));
  EXPECT_TRUE(node.branches->waiting(transaction_id(onward)));
  ASSERT_EQ(self.floods.size(), 1u);
  EXPECT_EQ(self.floods[0], std::make_pair(Value(Object{{"tx", onward}}), false));
  // Queued already: handed to the branch engine again, still a receipt.
  EXPECT_EQ(node.enqueue(onward).value(), expected_receipt);
  expect_pool_is_table(node);
}

// After a commit the operations the block made invalid are gone from both the table
// and the map; the others keep their order.
TEST(Enqueue, CommitPrunesWhatTheBlockSpent) {
  Single single;
  Node& node = *single.node;
  for (const Value& record : claimed()) testing::commit(node, record);
  const Value first = transfer(payer, payee, 1000, 1);
  const Value second = transfer(payer2, payee, 1000, 1);
  const Value rival = transfer(payer, 62, 1000, 1);  // the same nonce as `first`
  const Value third = transfer(payer3, payee, 1000, 1);
  for (const Value& operation : {first, second, rival, third}) ASSERT_TRUE(node.enqueue(operation).ok());
  testing::commit(node, testing::certified(node.state, first, node.state.time + 1));
  std::vector<std::string> left;
  for (const auto& [tx, operation] : node.pool) left.push_back(tx);
  EXPECT_EQ(left, (std::vector<std::string>{transaction_id(second), transaction_id(third)}));
  expect_pool_is_table(node);

  // A restart rebuilds the same pool.
  const auto before = testing::pool_entries(node);
  single.restart();
  EXPECT_EQ(testing::pool_entries(*single.node), before);
}

// Whatever a run does to the node (admissions that pass or fail, commits that prune,
// a COMMIT that fails after the map was pruned, restarts), the pool map equals the
// pool table in rowid order whenever the node may go on, and once it has restarted.
TEST(PoolProperty, TheMapIsTheTableAfterAnyRun) {
  veloran::testing::Random random(veloran::testing::test_seed());
  SCOPED_TRACE("seed " + std::to_string(random.seed()));
  Single single;
  for (const Value& record : claimed()) testing::commit(*single.node, record);
  // Transfers that compete for the same nonces, and later nonces that wait for earlier
  // ones: a commit prunes some, and admission refuses others.
  std::vector<Value> operations;
  for (const std::size_t sender : {payer, payer2, payer3}) {
    for (const std::uint64_t nonce : {1, 2}) {
      for (const std::size_t recipient : {payee, std::size_t{62}}) {
        operations.push_back(transfer(sender, recipient, 1000, nonce));
      }
    }
  }
  const auto next_record = [&](const Node& node) {
    const Value* pooled = node.operation();
    return testing::certified(node.state, pooled != nullptr ? *pooled : Value(Object{}), node.state.time + 1);
  };
  for (int action = 0; action < 16; ++action) {
    Node& node = *single.node;
    const std::string name = "action " + std::to_string(action);
    switch (random.below(6)) {
      case 0:
      case 1:
      case 2:
        (void)node.enqueue(operations[random.below(operations.size())]);
        break;
      case 3:
        testing::commit(node, next_record(node));
        break;
      case 4: {
        // Another connection's read makes the COMMIT fail, after pruning the map.
        const std::uint64_t height = node.state.height;
        const Value record = next_record(node);
        protocol::State next = *node.state.accept(record, node.clock.now());
        ASSERT_TRUE(node.ledger.execute("PRAGMA busy_timeout=1").ok());
        sqlite::Database reader = *sqlite::Database::open(single.dir + "/ledger.sqlite", "");
        ASSERT_TRUE(reader.execute("BEGIN; SELECT count(*) FROM pool;").ok());
        ASSERT_FALSE(node.commit(std::move(next), record).ok()) << name;
        ASSERT_TRUE(reader.execute("ROLLBACK").ok());
        single.restart();
        EXPECT_EQ(single.node->state.height, height) << name;
        break;
      }
      default:
        single.restart();
        break;
    }
    expect_pool_is_table(*single.node);
    for (const auto& [tx, operation] : single.node->pool) {
      EXPECT_EQ(outcome(pending(single.node->state, operation, single.node->state.time)), "ok") << name;
    }
  }
}

}  // namespace
}  // namespace veloran::replica
