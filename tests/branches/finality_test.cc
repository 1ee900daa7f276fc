#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "branches/branches.h"
#include "fixture.h"
#include "lib/json/canonical.h"
#include "support/outcome.h"

namespace veloran::branches {
namespace {

using namespace veloran::branches::testing;
using json::Object;
using json::Value;
using veloran::testing::hex_id;
using veloran::testing::outcome;

constexpr std::uint64_t s0 = first_slot;

// A node of validator 0 whose clock stands an hour after the first slot.
struct Fixture {
  Fixture() : node(network(), 0, SimulatedClock(start_time + 3600).clock()) {}

  Branches& engine() { return *node.engine; }
  const choice::Choice& tree() { return node.engine->choice(); }
  const std::string& chain() { return node.state.chain; }
  void accept(const Value& message) {
    ASSERT_EQ(outcome(engine().accept(node.store.ledger, message, node.clock.now())), "ok");
  }
  // Validators 1 to 3 vote for the tip, which then leads.
  void vote_for(const std::string& tip, std::uint64_t slot) {
    for (std::size_t voter = 1; voter < 4; ++voter) accept(head_vote(tree(), voter, slot, tip));
    ASSERT_EQ(tree().head(), tip);
  }
  Status defer(const Value& transfer) { return engine().defer(node.store.ledger, tx_of(transfer), transfer); }
  std::vector<std::string> queued() {
    std::vector<std::string> order;
    for (const auto& entry : engine().queue()) order.push_back(entry.first);
    return order;
  }
  std::vector<std::string> rebased() {
    std::vector<std::string> order;
    for (const auto& entry : engine().rebase()) order.push_back(entry.first);
    return order;
  }
  std::vector<std::string> table(const std::string& sql) {
    sqlite::Statement rows = node.store.ledger.prepare(sql).value();
    std::vector<std::string> found;
    while (rows.step().value()) found.push_back(rows.text(0).value());
    return found;
  }
  // A later start rebuilds exactly the engine that runs now.
  void expect_rebuilt(const std::string& context) {
    const Branches rebuilt = opened(node.store, node.state, 0, node.clock);
    expect_same_engine(engine(), rebuilt, context);
  }

  Node node;
};

TEST(BranchDefer, RefusalsAndRequeueing) {
  Fixture f;
  const Value first = transfer(f.chain(), 0, 1);
  const Value second = transfer(f.chain(), 1, 1);
  EXPECT_EQ(outcome(f.defer(first)), "branch required") << "no preferred branch";

  const Signed a = branch_block(f.tree(), f.node.state, s0 + 1);
  f.accept(a.message);
  const Value upgrade = Object{{"upgrade", "ZT-mesh-v6"}};
  EXPECT_EQ(outcome(f.defer(upgrade)), "branch required");
  EXPECT_EQ(outcome(f.engine().defer(f.node.store.ledger, hex_id('a'), first)), "branch required");
  const Value huge = Object{{"payment", std::string(196600, 'A')}};
  EXPECT_EQ(outcome(f.defer(huge)), "branch size");
  EXPECT_EQ(outcome(f.defer(transfer(f.chain(), 0, 5))), "nonce") << "the head state refuses it";
  EXPECT_TRUE(f.engine().queue().empty());
  EXPECT_TRUE(f.table("SELECT tx FROM branch_queue").empty());

  ASSERT_EQ(outcome(f.defer(first)), "ok");
  const Signed b = branch_block(f.tree(), a.after, s0 + 2);
  f.accept(b.message);
  ASSERT_EQ(f.tree().head(), b.tip);
  ASSERT_EQ(outcome(f.defer(second)), "ok");
  ASSERT_EQ(outcome(f.defer(first)), "ok");
  EXPECT_EQ(f.engine().queue().find(tx_of(first))->parent, a.tip) << "still on the preferred branch: unchanged";
  EXPECT_TRUE(f.engine().waiting(tx_of(first)));

  // Once its block leaves the preferred branch, the payment moves to the new head and
  // keeps its place, in memory and in the table.
  const Signed c = branch_block(f.tree(), f.node.state, s0 + 3);
  f.accept(c.message);
  f.vote_for(c.tip, s0 + 4);
  ASSERT_EQ(outcome(f.defer(first)), "ok");
  EXPECT_EQ(f.engine().queue().find(tx_of(first))->parent, c.tip);
  EXPECT_EQ(f.engine().queue().find(tx_of(second))->parent, b.tip);
  EXPECT_EQ(f.queued(), (std::vector<std::string>{tx_of(first), tx_of(second)}));
  EXPECT_EQ(f.table("SELECT tx FROM branch_queue ORDER BY rowid"), f.queued());
  f.expect_rebuilt("requeued");
}

// A commit of a known branch block collects nothing: what was queued on exactly that
// block goes to the end of the pool, what waits on its descendants stays, and the rest
// is dropped.
TEST(BranchAdvance, KnownBlockReleasesItsQueue) {
  Fixture f;
  const Value pooled = transfer(f.chain(), 3, 1);
  ASSERT_EQ(outcome(f.node.enqueue(pooled)), "ok");
  const Value on_a = transfer(f.chain(), 1, 1);
  const Value on_b = transfer(f.chain(), 2, 1);
  const Value on_c = transfer(f.chain(), 0, 1);

  const Signed a = branch_block(f.tree(), f.node.state, s0 + 1);
  f.accept(a.message);
  ASSERT_EQ(outcome(f.defer(on_a)), "ok");
  const Signed b = branch_block(f.tree(), a.after, s0 + 2);
  f.accept(b.message);
  ASSERT_EQ(outcome(f.defer(on_b)), "ok");
  const Signed c = branch_block(f.tree(), f.node.state, s0 + 3);
  f.accept(c.message);
  f.vote_for(c.tip, s0 + 4);
  ASSERT_EQ(outcome(f.defer(on_c)), "ok");
  f.expect_rebuilt("before the commit");

  ASSERT_EQ(outcome(f.node.commit(*a.message.find("block"))), "ok");
  EXPECT_TRUE(f.engine().rebase().empty());
  EXPECT_EQ(f.tree().links().size(), 1u);
  EXPECT_TRUE(f.tree().contains(b.tip));
  EXPECT_EQ(f.queued(), std::vector<std::string>{tx_of(on_b)});
  std::vector<std::string> pool;
  for (const auto& entry : f.node.pool) pool.push_back(entry.first);
  EXPECT_EQ(pool, (std::vector<std::string>{tx_of(pooled), tx_of(on_a)}));
  EXPECT_EQ(f.table("SELECT tx FROM pool ORDER BY rowid"), pool);
  EXPECT_EQ(f.engine().tracked().size(), 2u);
  EXPECT_EQ(*f.engine().tracked().find(tx_of(on_a)), payment_of(on_a));
  EXPECT_TRUE(f.tree().votes(choice::latest).empty()) << "the votes were for the pruned block";
  f.expect_rebuilt("after the commit");
}

// A commit from outside the tree orphans the preferred branch: its transfers and the
// payments queued on it are kept for re-proposal, checked one after the other on the
// committed state, unless the commit carries a transfer of its own that is not the
// branch's first.
TEST(BranchAdvance, ForeignBlockRebasesTheOrphanedBranch) {
  struct Row {
    const char* name;
    int committed;  // index into the transfers below, or -1 for the empty action
    std::vector<int> rebased;
  };
  const std::vector<Row> table = {
      {"empty block", -1, {0, 1, 2}},
      {"block carrying the first block's transfer", 0, {1, 2}},
      {"block carrying another transfer", 3, {}},
  };
  for (const Row& row : table) {
    Fixture f;
    // 0 and 1 ride on the branch, 2 (which needs 0 first) is queued on its head.
    const std::vector<Value> transfers = {transfer(f.chain(), 0, 1), transfer(f.chain(), 1, 1),
                                          transfer(f.chain(), 0, 2), transfer(f.chain(), 2, 1)};
    const Signed a = branch_block(f.tree(), f.node.state, s0 + 1, transfers[0]);
    const Signed b = branch_block(f.tree(), a.after, s0 + 2, transfers[1]);
    f.accept(a.message);
    f.accept(b.message);
    ASSERT_EQ(outcome(f.node.enqueue(transfers[2])), "ok") << row.name;
    ASSERT_TRUE(f.engine().waiting(tx_of(transfers[2]))) << row.name;

    const Value action = row.committed < 0 ? Value(Object{}) : transfers[static_cast<std::size_t>(row.committed)];
    ASSERT_EQ(outcome(f.node.commit(proposed_block(f.node.state, action, (s0 + 2) * 12 + 6))), "ok") << row.name;
    std::vector<std::string> expected;
    for (int i : row.rebased) expected.push_back(payment_of(transfers[static_cast<std::size_t>(i)]));
    EXPECT_EQ(f.rebased(), expected) << row.name;
    EXPECT_EQ(f.table("SELECT tx FROM branch_rebase ORDER BY rowid"), expected) << row.name;
    EXPECT_TRUE(f.engine().queue().empty()) << row.name;
    EXPECT_TRUE(f.tree().links().empty()) << row.name;
    f.expect_rebuilt(row.name);
  }
}

TEST(BranchAdvance, RebaseSetOverLaterCommits) {
  Fixture f;
  const std::vector<Value> transfers = {transfer(f.chain(), 0, 1), transfer(f.chain(), 1, 1),
                                        transfer(f.chain(), 0, 2)};
  const Signed a = branch_block(f.tree(), f.node.state, s0 + 1, transfers[0]);
  const Signed b = branch_block(f.tree(), a.after, s0 + 2, transfers[1]);
  f.accept(a.message);
  f.accept(b.message);
  ASSERT_EQ(outcome(f.node.enqueue(transfers[2])), "ok");
  std::uint64_t time = (s0 + 2) * 12 + 6;
  ASSERT_EQ(outcome(f.node.commit(proposed_block(f.node.state, Object{}, time))), "ok");
  const std::vector<std::string> all = {payment_of(transfers[0]), payment_of(transfers[1]), payment_of(transfers[2])};
  ASSERT_EQ(f.rebased(), all);

  ASSERT_EQ(outcome(f.node.commit(proposed_block(f.node.state, Object{}, time += 12))), "ok");
  EXPECT_EQ(f.rebased(), all) << "an empty block leaves the set alone";

  // Another transfer from the first payer with the same nonce: the set is re-checked on
  // top of it, the first rebased transfer no longer applies, the one after it still does.
  const Value rival = transfer(f.chain(), 0, 1, 2000);
  ASSERT_EQ(outcome(f.node.commit(proposed_block(f.node.state, rival, time += 12))), "ok");
  EXPECT_EQ(f.rebased(), (std::vector<std::string>{all[1], all[2]}));
  f.expect_rebuilt("re-checked");

  // A block carrying the first rebased payment only takes it out.
  ASSERT_EQ(outcome(f.node.commit(proposed_block(f.node.state, transfers[1], time += 12))), "ok");
  EXPECT_EQ(f.rebased(), std::vector<std::string>{all[2]});
  EXPECT_EQ(f.table("SELECT tx FROM branch_rebase ORDER BY rowid"), std::vector<std::string>{all[2]});
  f.expect_rebuilt("first one carried");

  // When only the committed action decides, it must be an object; a leak block leaves
  // the set alone.
  const protocol::State next = f.node.state.propose(Object{}, time += 12, Object{}).value().state;
  {
    sqlite::Transaction commit = sqlite::Transaction::begin(f.node.store.ledger, "BEGIN").value();
    EXPECT_EQ(outcome(f.engine().advance(f.node.store.ledger, next, Value(5), f.node.pool)), "object");
  }
  EXPECT_EQ(f.tree().base(), f.node.state) << "refused before the tree moved";
  {
    sqlite::Transaction commit = sqlite::Transaction::begin(f.node.store.ledger, "BEGIN").value();
    ASSERT_EQ(outcome(f.engine().advance(f.node.store.ledger, next, Object{{"leak", Object{}}}, f.node.pool)),
              "ok");
    ASSERT_EQ(outcome(commit.commit()), "ok");
  }
  f.node.state = next;
  EXPECT_EQ(f.rebased(), std::vector<std::string>{all[2]});
  f.expect_rebuilt("after a leak");
}

TEST(BranchQueries, StatusPendingAndClosingPeriod) {
  Fixture f;
  const Value pooled = transfer(f.chain(), 3, 1);
  ASSERT_EQ(outcome(f.node.enqueue(pooled)), "ok");
  const std::string paid = payment_of(pooled);
  EXPECT_EQ(f.engine().pending(paid), Value(Object{{"height", 0}, {"queued", true}}));
  EXPECT_EQ(f.engine().pending(hex_id('f')), std::nullopt);

  const Signed a = branch_block(f.tree(), f.node.state, s0 + 1, pooled);
  f.accept(a.message);
  const Value included = Object{{"height", f.node.state.height + 1}, {"slot", s0 + 1}, {"tip", a.tip}};
  EXPECT_EQ(f.engine().pending(paid), Value(Object{{"height", 0}, {"proposed", true}, {"included", included}}));
  const Value deferred = transfer(f.chain(), 0, 1);
  ASSERT_EQ(outcome(f.defer(deferred)), "ok");
  EXPECT_EQ(f.engine().pending(payment_of(deferred)), Value(Object{{"height", 0}, {"queued", true}}));
  EXPECT_EQ(f.engine().status(), Value(Object{{"height", f.node.state.height + 1},
                                              {"slot", s0 + 1},
                                              {"tip", a.tip},
                                              {"weight", 0},
                                              {"queued", 2}}))
      << "the pooled payment also carried by the branch counts once";
  EXPECT_EQ(f.engine().preferred(), *a.message.find("block"));

  // The genesis state has no activity window; the first block opens one.
  EXPECT_FALSE(f.engine().closing_period(Object{{"height", 100}, {"time", start_time * 2}}));
  const std::uint64_t opened_at = (s0 + 1) * 12 + 6;
  ASSERT_EQ(outcome(f.node.commit(proposed_block(f.node.state, Object{}, opened_at))), "ok");
  const std::uint64_t start = f.node.state.height;
  struct Row {
    const char* name;
    Value block;
    bool expected;
  };
  const std::vector<Row> table = {
      {"at both bounds", Object{{"height", start + 12}, {"time", opened_at + 3600}}, true},
      {"one height short", Object{{"height", start + 11}, {"time", opened_at + 3600}}, false},
      {"one second short", Object{{"height", start + 12}, {"time", opened_at + 3599}}, false},
      {"height a text", Object{{"height", std::to_string(start + 12)}, {"time", opened_at + 3600}}, false},
      {"height negative", Object{{"height", -1}, {"time", opened_at + 3600}}, false},
      {"no time", Object{{"height", start + 12}}, false},
  };
  for (const Row& row : table) EXPECT_EQ(f.engine().closing_period(row.block), row.expected) << row.name;
}

}  // namespace
}  // namespace veloran::branches
