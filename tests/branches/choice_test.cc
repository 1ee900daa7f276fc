/*
 * Exercises the fork-choice tree of branch blocks and head votes with gtest, against a real SQLite
 * ledger. Tests sign blocks and votes with the fixture's helpers, feed them in through add and
 * vote, run select to recompute the preferred chain, then read head, path and weight. They compare
 * these in-memory views with the rows of branch_blocks and branch_votes, since both must change
 * together. Order matters: a parent has to be in the tree before its child, a block before a vote
 * for it, and select has to run before the choice is read. The advance tests move the base to an
 * agreed state and check what is pruned, and a last property test shuffles arrival order through
 * the whole engine.
 */
#include "branches/choice/choice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <tuple>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"
#include "lib/hash.h"
#include "lib/json/canonical.h"
#include "lib/message.h"
#include "support/outcome.h"

namespace veloran::branches::choice {
namespace {

using namespace veloran::branches::testing;
using json::Array;
using json::Object;
using json::Value;
using veloran::testing::hex_id;
using veloran::testing::outcome;

// A fixed clock reading handed to add and vote, so that the range checks on times and slots do not
// depend on when the tests run. Block times are the slot number times 12, so the 3600 seconds
// cover 300 slots.
constexpr std::uint64_t now = start_time + 3600;
// Slots in the tests are offsets from this one, which keeps the tree shapes readable: s0 + 1 comes
// before s0 + 2.
constexpr std::uint64_t s0 = first_slot;

// Reads a single integer, so the query has to give a row with a number in its first column. The
// call to row() inside the expectation is what steps the statement, and it must come before the
// column is read.
std::int64_t rows(sqlite::Database& db, const std::string& sql) {
  sqlite::Statement query = db.prepare(sql).value();
  EXPECT_TRUE(query.row().ok()) << sql;
  return query.integer(0).value();
}

// A tree on a fresh network, with the branch tables made by an engine opened once.
struct Tree {
  // The opened engine is dropped at once. `tree` is a separate Choice over the same base, so the
  // tests act on the choice directly and share only the database with that engine.
  Tree() : base(network()), tree(Choice::create(base).value()) { (void)opened(store, base, 0, Clock::system()); }

  // The last argument holds the raw bytes for the stored row; passing nothing there takes the
  // block in without a row. The bool is true for a new block and false for one already known.
  Result<bool> add(const Value& message) { return tree.add(store.ledger, message, now, canonical(message)); }
  Result<bool> vote(const Value& message) { return tree.vote(store.ledger, message, now, canonical(message)); }
  // add, then the fork choice; both must succeed.
  void take(const Signed& block) {
    // A failing ASSERT returns from this helper only, not from the test that called it, so the
    // test goes on and later expectations may fail as a consequence.
    ASSERT_EQ(outcome(add(block.message)), "ok");
    ASSERT_EQ(outcome(tree.select(store.ledger)), "ok");
  }
  // Casting a vote and choosing again are separate steps: the tests read head and weight right
  // after this call, so select has to follow the vote.
  void take_vote(const Value& message) {
    ASSERT_EQ(outcome(vote(message)), "ok");
    ASSERT_EQ(outcome(tree.select(store.ledger)), "ok");
  }
  std::int64_t block_rows() { return rows(store.ledger, "SELECT count(*) FROM branch_blocks"); }
  // With conflict=0 this counts the latest votes, with conflict=1 the second votes that made a
  // voter an equivocator. One equivocating voter therefore has one row of each kind.
  std::int64_t vote_rows(int conflict) {
    return rows(store.ledger, "SELECT count(*) FROM branch_votes WHERE conflict=" + std::to_string(conflict));
  }

  // Members are initialised in this order whatever the constructor's list says. `tree` is created
  // from `base`, so `base` must stay declared before it.
  Store store;
  protocol::State base;
  Choice tree;
};

// Takes the object by value because the rows of a table all start from the same good message and
// change one member each. An empty path_first sets the member at the top level; otherwise it is
// set one level down, for example "time" inside "block".
Value with_member(Value object, const std::string& path_first, const std::string& name, Value value) {
  if (path_first.empty()) {
    object.as_object()->set(name, std::move(value));
  } else {
    // The member named by path_first must exist and be an object, as the result of find is used
    // unchecked.
    object.as_object()->find(path_first)->as_object()->set(name, std::move(value));
  }
  return object;
}

TEST(ChoiceStatements, SeedAndStatementBytes) {
  Tree t;
  const std::string chain = t.base.chain;
  // The zero byte is appended as a char. Written inside the literal it would end the C string
  // there, and the separator between tag and JSON would be lost.
  EXPECT_EQ(seed(t.base), sha3_512_hex(std::string("ZT/mesh/1/branch-leader-v1") + '\0' + "[\"" + chain + "\",0]"));
  // The signed bytes are a tag naming the role, a zero byte and a compact JSON array with the slot
  // as a number and both ids as texts. Any change of spacing or order would give other bytes and
  // break signatures already made.
  EXPECT_EQ(t.tree.statement("block", 5, hex_id('a'), hex_id('b')).value(),
            std::string("ZT/mesh/1/branch-block-v1") + '\0' + "[\"" + chain + "\",0,5,\"" + hex_id('a') + "\",\"" +
                hex_id('b') + "\"]");
  // The tag has 24 characters and the zero byte makes 25, so this compares the whole prefix and
  // shows that heads and blocks are signed under different tags.
  EXPECT_EQ(t.tree.statement("head", 5, hex_id('a'), hex_id('b')).value().substr(0, 25),
            std::string("ZT/mesh/1/branch-head-v1") + '\0');
  EXPECT_EQ(outcome(t.tree.statement("vote", 5, hex_id('a'), hex_id('b'))), "branch role");
}

TEST(ChoiceLeader, DrawsValidatorsOverValidSlots) {
  Tree t;
  // Slots run from 1 to 2147483647, which is 2^31 - 1. Zero and 2^31 are the nearest values
  // outside, and the loop below draws a leader at both ends of the range.
  EXPECT_EQ(outcome(t.tree.leader(0)), "branch slot");
  EXPECT_EQ(outcome(t.tree.leader(2147483648)), "branch slot");
  std::set<std::string> leaders;
  for (std::uint64_t slot : {std::uint64_t{1}, std::uint64_t{2147483647}}) leaders.insert(t.tree.leader(slot).value());
  // With four equal stakes, a fair draw misses a given validator in all 64 slots with a chance of
  // 0.75^64, about one in a hundred million, so finding everyone here is a fair demand.
  for (std::uint64_t slot = s0; slot < s0 + 64; ++slot) leaders.insert(t.tree.leader(slot).value());
  for (const std::string& leader : leaders) EXPECT_TRUE(t.base.validators.contains(leader));
  EXPECT_EQ(leaders.size(), t.base.validators.size()) << "equal stakes: everyone leads some slot";

  protocol::State old = network();
  old.protocol = protocol::Generation::v4;
  EXPECT_EQ(outcome(Choice::create(old)), "branch version");
}

// Refusals decided before the signature is looked at: none of these blocks needs to be
// signed by anyone.
TEST(ChoiceAdd, RefusesMalformedBlocks) {
  Tree t;
  // Taken into the tree so that `good` has a known parent at s0 + 1. Without it the rows would
  // stop at the parent check, and the stale slot row could not be reached.
  const Signed first = branch_block(t.tree, t.base, s0 + 1);
  t.take(first);
  const Value good = branch_block(t.tree, first.after, s0 + 2).message;
  struct Row {
    const char* name;
    Value message;
    const char* expected;
  };
  // Each row spoils one thing, so the word returned shows which check answered. For the times, (s0
  // + 2) * 12 + 1 is one second past a boundary, now + 12 lies beyond the clock, and (s0 + 1) * 12
  // is the parent's own slot, which a child must be later than.
  const std::vector<Row> table = {
      {"not an object", Value(5), "object"},
      {"no signature", Object{{"block", *good.find("block")}}, "fields"},
      {"extra member", with_member(good, "", "extra", 1), "fields"},
      {"action not an object", with_member(good, "block", "action", 5), "object"},
      {"action not a transfer", with_member(good, "block", "action", Object{{"upgrade", "ZT-mesh-v6"}}),
       "branch action"},
      {"activity not an object", with_member(good, "block", "activity", Array{}), "object"},
      {"activity not empty", with_member(good, "block", "activity", Object{{"a", 1}}), "fields"},
      {"time zero", with_member(good, "block", "time", 0), "integer"},
      {"time after now", with_member(good, "block", "time", now + 12), "integer"},
      {"time a text", with_member(good, "block", "time", "1"), "integer"},
      {"time not a slot boundary", with_member(good, "block", "time", (s0 + 2) * 12 + 1), "branch slot"},
      {"time of the base", with_member(good, "block", "time", genesis_time), "branch slot"},
      {"parent not a text", with_member(good, "block", "parent", 7), "text"},
      {"parent malformed", with_member(good, "block", "parent", "abc"), "identifier"},
      {"parent unknown", with_member(good, "block", "parent", hex_id('a')), "missing parent"},
      {"parent in the same slot", with_member(good, "block", "time", (s0 + 1) * 12), "stale slot"},
      {"signature not a text", with_member(good, "", "signature", 5), "text"},
  };
  for (const Row& row : table) {
    EXPECT_EQ(outcome(t.add(row.message)), row.expected) << row.name;
  }
  // Only `first` is there: no refused block left a row or a link behind.
  EXPECT_EQ(t.block_rows(), 1);
  EXPECT_EQ(t.tree.links().size(), 1u);
}

TEST(ChoiceAdd, RefusesWhatTheLeaderDidNotSignOrTheParentDoesNotBuild) {
  Tree t;
  const std::uint64_t slot = s0 + 1;
  const std::size_t leader = key_of(t.tree.leader(slot).value());
  // The next of the four test keys signs, so the block is right in everything but its signer.
  const Signed by_other = block_signed_by(t.tree, t.base, slot, (leader + 1) % 4);
  EXPECT_EQ(outcome(t.add(by_other.message)), "signature");

  // The leader's valid signature over a block the base does not build.
  Value block = *branch_block(t.tree, t.base, slot).message.find("block");
  // Changing the state changes the block's digest. The tip is computed again and signed with the
  // real leader's key, so that the signature check passes and the refusal comes from comparing the
  // block with what its parent builds.
  block.as_object()->set("state", hex_id('5'));
  const std::string tip = digest("block", block);
  const Value forged = Object{
      {"block", block},
      {"signature", signature(leader, t.tree.statement("block", slot, tip, address(leader)).value())}};
  EXPECT_EQ(outcome(t.add(forged)), "invalid block");
  EXPECT_EQ(t.block_rows(), 0);
  EXPECT_TRUE(t.tree.links().empty());
  EXPECT_TRUE(t.tree.proposals().empty());
}

TEST(ChoiceAdd, KnownBlocksAndTheLimitPerSlot) {
  Tree t;
  const Value payment = transfer(t.base.chain, 0, 1);
  const Signed empty = branch_block(t.tree, t.base, s0 + 1);
  const Signed paying = branch_block(t.tree, t.base, s0 + 1, payment);
  ASSERT_EQ(outcome(t.add(empty.message)), "ok");
  // A repeated block is not an error: add answers false, writes no second row and, as the count of
  // 2 below shows, does not use up the slot's limit.
  EXPECT_FALSE(t.add(empty.message).value()) << "known already";
  EXPECT_EQ(t.block_rows(), 1);
  EXPECT_TRUE(t.add(paying.message).value()) << "a second block of the slot enters";

  // However well signed, a third block of the slot is refused before its signature is
  // even looked at.
  Value third = *paying.message.find("block");
  third.as_object()->set("action", transfer(t.base.chain, 1, 1));
  EXPECT_EQ(outcome(t.add(Object{{"block", third}, {"signature", "x"}})), "proposal limit");

  EXPECT_EQ(t.tree.proposals(), (std::map<std::uint64_t, std::uint64_t>{{s0 + 1, 2}}));
  // A link keeps the id of the payment its block carries, or nothing for an empty block.
  EXPECT_EQ(t.tree.links().find(paying.tip)->payment, payment_of(payment));
  EXPECT_EQ(t.tree.links().find(empty.tip)->payment, std::nullopt);
  EXPECT_EQ(t.tree.links().find(empty.tip)->height, t.base.height + 1);
  EXPECT_EQ(t.block_rows(), 2);
}

// The row is written before the tree changes: a failed write leaves no link, and a block
// taken in without raw bytes (a replay) writes nothing.
TEST(ChoiceAdd, StoresTheRowFirst) {
  Tree t;
  const Signed block = branch_block(t.tree, t.base, s0 + 1);
  sqlite::Database other = t.store.connect(t.store.ledger_path());
  // A second connection puts a row with the same tip in place first, so the tree's own insert
  // fails and add returns a storage error.
  ASSERT_TRUE(other.execute("INSERT INTO branch_blocks VALUES('" + block.tip + "', x'00')").ok());
  const Result<bool> refused = t.add(block.message);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is_storage());
  EXPECT_FALSE(t.tree.contains(block.tip));
  EXPECT_TRUE(t.tree.proposals().empty());

  ASSERT_TRUE(other.execute("DELETE FROM branch_blocks").ok());
  // The same block now enters as new, which shows that the failed attempt left nothing that would
  // make it count as known.
  EXPECT_TRUE(t.tree.add(t.store.ledger, block.message, now, std::nullopt).value());
  EXPECT_TRUE(t.tree.contains(block.tip));
  EXPECT_EQ(t.block_rows(), 0);
}

TEST(ChoiceVote, RefusesBadVotes) {
  Tree t;
  const Signed a = branch_block(t.tree, t.base, s0 + 1);
  // The gap between s0 + 1 and s0 + 3 is needed by the table: a vote at s0 + 2 for this block
  // would be older than the block itself.
  const Signed b = branch_block(t.tree, a.after, s0 + 3);
  t.take(a);
  t.take(b);
  const Value good = head_vote(t.tree, 1, s0 + 3, b.tip);
  struct Row {
    const char* name;
    Value message;
    const char* expected;
  };
  // The rows again change one member each. The base tip is refused because votes are for blocks in
  // the tree, not for its root. Slot now / 12 + 1 is the first that has not begun. Slot s0 + 4 is
  // acceptable for b, so that row gets as far as the signature, which was made over s0 + 3.
  const std::vector<Row> table = {
      {"not an object", Array{}, "object"},
      {"extra member", with_member(good, "", "extra", 1), "fields"},
      {"voter not a text", with_member(good, "", "voter", 1), "text"},
      {"voter malformed", with_member(good, "", "voter", "ab"), "identifier"},
      {"tip malformed", with_member(good, "", "tip", "ab"), "identifier"},
      {"slot zero", with_member(good, "", "slot", 0), "integer"},
      {"slot not begun", with_member(good, "", "slot", now / 12 + 1), "integer"},
      {"not a validator", with_member(good, "", "voter", hex_id('d')), "branch voter"},
      {"for the base tip", with_member(good, "", "tip", t.base.tip), "head vote"},
      {"for an unknown tip", with_member(good, "", "tip", hex_id('d')), "head vote"},
      {"for a block of a later slot", with_member(good, "", "slot", s0 + 2), "head vote"},
      {"signature not a text", with_member(good, "", "signature", 1), "text"},
      {"signed for another slot", with_member(good, "", "slot", s0 + 4), "signature"},
  };
  for (const Row& row : table) EXPECT_EQ(outcome(t.vote(row.message)), row.expected) << row.name;
  EXPECT_TRUE(t.tree.votes(latest).empty());
  EXPECT_EQ(t.vote_rows(0), 0);
}

// Only a voter's latest vote counts; a second tip in the same slot is an equivocation
// that takes the voter's stake away until it votes for a later slot.
TEST(ChoiceVote, LatestVotesAndEquivocations) {
  Tree t;
  const Signed a = branch_block(t.tree, t.base, s0 + 1);
  const Signed b = branch_block(t.tree, t.base, s0 + 2);
  const Signed c = branch_block(t.tree, t.base, s0 + 3);
  // Three siblings on the base at different slots, so each vote moves the choice between
  // single-block branches.
  for (const Signed* block : {&a, &b, &c}) t.take(*block);
  const std::string& voter = address(0);

  t.take_vote(head_vote(t.tree, 0, s0 + 4, a.tip));
  EXPECT_EQ(t.tree.head(), a.tip);
  EXPECT_EQ(t.tree.weight(), founder_stake);
  // Votes that change nothing give false rather than an error, so a peer that repeats itself or
  // arrives late is not treated as faulty.
  EXPECT_FALSE(t.vote(head_vote(t.tree, 0, s0 + 3, b.tip)).value()) << "an older slot";
  EXPECT_FALSE(t.vote(head_vote(t.tree, 0, s0 + 4, a.tip)).value()) << "the same vote";

  // Same voter, same slot, other tip: the first vote stays as the latest with conflict=0 and this
  // one is kept beside it with conflict=1.
  t.take_vote(head_vote(t.tree, 0, s0 + 4, b.tip));
  EXPECT_TRUE(t.tree.votes(conflicting).contains(voter));
  EXPECT_EQ(*t.tree.votes(latest).find(voter)->find("tip"), Value(a.tip)) << "the first vote stays";
  EXPECT_EQ(t.vote_rows(0), 1);
  EXPECT_EQ(t.vote_rows(1), 1);
  EXPECT_EQ(t.tree.weight(), 0u) << "the equivocating voter counts for nothing";
  EXPECT_EQ(t.tree.head(), std::max({a.tip, b.tip, c.tip})) << "without weight the greatest tip leads";

  // Two different tips already prove the equivocation, so a third adds no row.
  EXPECT_FALSE(t.vote(head_vote(t.tree, 0, s0 + 4, c.tip)).value()) << "a third vote in the slot";
  EXPECT_EQ(t.vote_rows(1), 1);

  // A vote for a later slot replaces the latest one and removes the conflicting one, so the rows
  // go from 1 and 1 to 1 and 0 and the stake counts again.
  t.take_vote(head_vote(t.tree, 0, s0 + 5, c.tip));
  EXPECT_FALSE(t.tree.votes(conflicting).contains(voter));
  EXPECT_EQ(t.vote_rows(0), 1);
  EXPECT_EQ(t.vote_rows(1), 0);
  EXPECT_EQ(t.tree.head(), c.tip);
  EXPECT_EQ(t.tree.weight(), founder_stake);
}

TEST(ChoiceSelect, HeaviestSubtreeThenGreatestTip) {
  Tree t;
  const Value payment = transfer(t.base.chain, 0, 1);
  const Signed a = branch_block(t.tree, t.base, s0 + 1, payment);
  const Signed b = branch_block(t.tree, a.after, s0 + 2);
  const Signed c = branch_block(t.tree, a.after, s0 + 2, transfer(t.base.chain, 1, 1));
  const Signed d = branch_block(t.tree, t.base, s0 + 3);
  // The shape is base to a, a to b and c, and base to d. Both forks matter below: a against d, and
  // b against c.
  for (const Signed* block : {&a, &b, &c, &d}) t.take(*block);

  // No votes: the chain still runs to a leaf, the greater tip winning each fork.
  const std::string top = std::max(a.tip, d.tip);
  // Tips are hashes, so the winner cannot be written down in advance. If d has the greater tip the
  // path is d alone; otherwise it is a followed by the greater of b and c.
  const std::vector<std::string> unvoted =
      top == d.tip ? std::vector<std::string>{d.tip} : std::vector<std::string>{a.tip, std::max(b.tip, c.tip)};
  EXPECT_EQ(t.tree.path(), unvoted);
  EXPECT_EQ(t.tree.weight(), 0u);

  // Two votes under a, one on d: a's subtree is heavier, and its two children tie.
  t.take_vote(head_vote(t.tree, 0, s0 + 4, b.tip));
  t.take_vote(head_vote(t.tree, 1, s0 + 4, c.tip));
  t.take_vote(head_vote(t.tree, 2, s0 + 4, d.tip));
  // The subtree of a holds two stakes against one for d, so a wins whatever its tip. Below it b
  // and c have one each, and the greater tip decides.
  const std::string leaf = std::max(b.tip, c.tip);
  EXPECT_EQ(t.tree.path(), (std::vector<std::string>{a.tip, leaf}));
  EXPECT_EQ(t.tree.head(), leaf);
  // The weight is that of the path's first block with all its descendants, here voters 0 and 1,
  // although the leaf itself has only one vote.
  EXPECT_EQ(t.tree.weight(), 2 * founder_stake);
  EXPECT_EQ(t.tree.tips(), (std::set<std::string, std::less<>>{t.base.tip, a.tip, leaf}));
  // The preferred block is the one directly on the base, not the head, as that is the candidate
  // for the next height.
  EXPECT_EQ(t.tree.preferred(), *a.message.find("block"));
  EXPECT_EQ(t.tree.head_position(), std::make_pair(t.base.height + 2, s0 + 2));
  Value included = Object{{"height", t.base.height + 1}, {"slot", s0 + 1}, {"tip", a.tip}};
  EXPECT_EQ(*t.tree.included().find(payment_of(payment)), included);
  // Only payments on the chosen path are listed. The one in a always is; the one in c only when c
  // is the leaf.
  EXPECT_EQ(t.tree.included().size(), leaf == c.tip ? 2u : 1u);

  // A fourth voter settles the tie.
  const std::string loser = leaf == b.tip ? c.tip : b.tip;
  // Voter 3 makes it two to one among the children of a, which overrides the tie rule, and three
  // stakes under a in all.
  t.take_vote(head_vote(t.tree, 3, s0 + 4, loser));
  EXPECT_EQ(t.tree.head(), loser);
  EXPECT_EQ(t.tree.weight(), 3 * founder_stake);

  OrderedMap<std::string, Value> carried;
  ASSERT_EQ(outcome(t.tree.transfers(t.store.ledger, carried)), "ok");
  ASSERT_EQ(carried.size(), loser == c.tip ? 2u : 1u);
  // Transfers come out in chain order from the base upward, so the payment of a is first.
  EXPECT_EQ(carried.at_index(0), std::make_pair(payment_of(payment), payment));
}

TEST(ChoiceStateAt, RebuildsAChainWhoseStatesWereEvicted) {
  Tree t;
  const std::vector<Signed> deep = chain(t.tree, t.base, s0 + 1, 9);
  for (const Signed& block : deep) t.take(block);
  // Eight blocks elsewhere push every state of the chain out of the cache.
  std::vector<Signed> others;
  // Slots s0 + 10 to s0 + 17 make eight siblings on the base, which need no state of the chain and
  // so push its states out.
  for (std::uint64_t slot = s0 + 10; slot < s0 + 18; ++slot) others.push_back(branch_block(t.tree, t.base, slot));
  for (const Signed& block : others) t.take(block);
  const std::vector<std::string> cached = t.tree.cached();
  for (const Signed& block : deep) EXPECT_EQ(std::count(cached.begin(), cached.end(), block.tip), 0);

  const Result<const protocol::State*> state = t.tree.state_at(t.store.ledger, deep.back().tip);
  ASSERT_EQ(outcome(state), "ok");
  EXPECT_EQ(**state, deep.back().after);
  std::vector<std::string> deepest;
  // Starts at 1 because rebuilding goes through all nine blocks while the cache keeps eight
  // states: that of deep[0] is pushed out when the ninth is added.
  for (std::size_t i = 1; i < deep.size(); ++i) deepest.push_back(deep[i].tip);
  EXPECT_EQ(t.tree.cached(), deepest);
  // For the root the tree hands out its own base state, so no rebuilding is needed.
  EXPECT_EQ(t.tree.state_at(t.store.ledger, t.base.tip).value(), &t.tree.base());
  EXPECT_EQ(outcome(t.tree.state_at(t.store.ledger, hex_id('a'))), "branch parent");
}

TEST(ChoiceAdvance, RefusesAnythingButTheNextHeightOfTheChain) {
  Tree t;
  const Signed a = branch_block(t.tree, t.base, s0 + 1);
  t.take(a);
  protocol::State two_up = a.after;
  two_up.height += 1;
  protocol::State other_chain = a.after;
  other_chain.chain = hex_id('9');
  // The three states are at the base's own height, two above it, and one above it but on another
  // chain. Only one above on the same chain may become the new base.
  for (const protocol::State* agreed : {&t.base, &two_up, &other_chain}) {
    EXPECT_EQ(outcome(t.tree.advance(t.store.ledger, *agreed)), "branch finality");
  }
  EXPECT_EQ(t.tree.base(), t.base);
  EXPECT_TRUE(t.tree.contains(a.tip));
  EXPECT_EQ(t.block_rows(), 1);
}

TEST(ChoiceAdvance, ToABlockOutsideTheTreeEmptiesIt) {
  Tree t;
  const Signed a = branch_block(t.tree, t.base, s0 + 1);
  t.take(a);
  t.take_vote(head_vote(t.tree, 0, s0 + 2, a.tip));
  // The time is five seconds past the slot boundary, which no branch block may have, so this state
  // has another tip than a although both build on the same base.
  const protocol::State agreed = t.base.propose(Object{}, (s0 + 1) * 12 + 5, Object{}).value().state;
  ASSERT_EQ(outcome(t.tree.advance(t.store.ledger, agreed)), "ok");
  // Since a is a sibling of the agreed block, nothing in the tree descends from the new base. The
  // blocks, the counts, the votes and their rows all have to go.
  EXPECT_TRUE(t.tree.links().empty());
  EXPECT_TRUE(t.tree.proposals().empty());
  EXPECT_TRUE(t.tree.votes(latest).empty());
  EXPECT_TRUE(t.tree.path().empty());
  EXPECT_EQ(t.tree.head(), agreed.tip);
  EXPECT_EQ(t.tree.preferred(), std::nullopt);
  // The seed follows the base, so leaders for coming slots are drawn anew after each advance.
  EXPECT_EQ(t.tree.leader_seed(), seed(agreed));
  EXPECT_EQ(t.block_rows(), 0);
  EXPECT_EQ(t.vote_rows(0), 0);
}

TEST(ChoiceAdvance, ToABranchBlockKeepsItsDescendantsAndUndisputedVotes) {
  Tree t;
  const Signed a = branch_block(t.tree, t.base, s0 + 1);
  const Signed b = branch_block(t.tree, a.after, s0 + 2);
  const Signed c = branch_block(t.tree, a.after, s0 + 2, transfer(t.base.chain, 0, 1));
  const Signed d = branch_block(t.tree, t.base, s0 + 3);
  for (const Signed* block : {&a, &b, &c, &d}) t.take(*block);
  t.take_vote(head_vote(t.tree, 0, s0 + 4, b.tip));
  t.take_vote(head_vote(t.tree, 1, s0 + 4, d.tip));
  t.take_vote(head_vote(t.tree, 2, s0 + 4, c.tip));
  // Both tips, c and b, survive the advance, so it is the equivocation and not a lost block that
  // drops this voter.
  t.take_vote(head_vote(t.tree, 2, s0 + 4, b.tip));  // equivocates

  ASSERT_EQ(outcome(t.tree.advance(t.store.ledger, a.after)), "ok");
  std::vector<std::string> kept;
  for (const auto& entry : t.tree.links()) kept.push_back(entry.first);
  // a has become the base and is no longer a link, and d goes because it does not descend from a.
  EXPECT_EQ(kept, (std::vector<std::string>{b.tip, c.tip}));
  EXPECT_EQ(t.tree.proposals(), (std::map<std::uint64_t, std::uint64_t>{{s0 + 2, 2}}));
  // Voter 0 alone remains: voter 1 voted for the pruned d, and voter 2 equivocated.
  EXPECT_EQ(t.tree.votes(latest).size(), 1u);
  EXPECT_TRUE(t.tree.votes(latest).contains(address(0)));
  EXPECT_TRUE(t.tree.votes(conflicting).empty());
  EXPECT_EQ(t.tree.head(), b.tip);
  EXPECT_EQ(t.tree.head_position(), std::make_pair(a.after.height + 1, s0 + 2));
  EXPECT_EQ(t.block_rows(), 2);
  EXPECT_EQ(t.vote_rows(0), 1);
  EXPECT_EQ(t.vote_rows(1), 0);
  sqlite::Statement stored = t.store.ledger.prepare("SELECT voter FROM branch_votes").value();
  ASSERT_TRUE(stored.row().ok());
  EXPECT_EQ(stored.text(0).value(), address(0));
}

// A deletion that fails part-way leaves the counts per slot as they were, so the tree
// never holds counts that match neither the old links nor the new ones.
TEST(ChoiceAdvance, FailedPruningLeavesTheCountsAsTheyWere) {
  Tree t;
  const Signed a = branch_block(t.tree, t.base, s0 + 1);
  const Signed b = branch_block(t.tree, a.after, s0 + 2);
  const Signed d = branch_block(t.tree, t.base, s0 + 3);
  for (const Signed* block : {&a, &b, &d}) t.take(*block);
  // A copy, since auto drops any reference; it must not change along with the tree.
  const auto counts = t.tree.proposals();
  sqlite::Database other = t.store.connect(t.store.ledger_path());
  // A trigger belongs to the database and not to the connection that made it, so it also fires for
  // deletions by the tree. It stops only the row of d, which advancing to a has to prune.
  ASSERT_TRUE(other
                  .execute("CREATE TRIGGER keep BEFORE DELETE ON branch_blocks WHEN old.tip='" + d.tip +
                           "' BEGIN SELECT RAISE(ABORT, 'kept'); END;")
                  .ok());

  const Status failed = t.tree.advance(t.store.ledger, a.after);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().is_storage());
  EXPECT_EQ(t.tree.proposals(), counts);
  // The links and the base are unchanged too, so the advance can be tried again from the same
  // state.
  EXPECT_EQ(t.tree.links().size(), 3u);
  EXPECT_EQ(t.tree.base(), t.base);
}

// A voter kept over a re-rooting that left the validator set weighs nothing.
TEST(ChoiceAdvance, VoterThatLeftTheSetWeighsNothing) {
  Tree t;
  const Signed a = branch_block(t.tree, t.base, s0 + 1);
  const Signed b = branch_block(t.tree, a.after, s0 + 2);
  const Signed c = branch_block(t.tree, a.after, s0 + 3);
  for (const Signed* block : {&a, &b, &c}) t.take(*block);
  // The block with two votes has the smaller tip, so that the tie rule alone cannot
  // explain the outcome.
  const Signed& twice = std::min(b.tip, c.tip) == b.tip ? b : c;
  const Signed& once = twice.tip == b.tip ? c : b;
  t.take_vote(head_vote(t.tree, 0, s0 + 4, twice.tip));
  t.take_vote(head_vote(t.tree, 1, s0 + 4, twice.tip));
  t.take_vote(head_vote(t.tree, 2, s0 + 4, once.tip));
  ASSERT_EQ(t.tree.head(), twice.tip);

  // Keeps the tip and height of a, so b and c survive as descendants and only the validator set
  // differs.
  protocol::State agreed = a.after;
  agreed.validators.erase(address(0));
  agreed.validators.erase(address(1));
  ASSERT_EQ(outcome(t.tree.advance(t.store.ledger, agreed)), "ok");
  EXPECT_EQ(t.tree.votes(latest).size(), 3u) << "the votes stay";
  EXPECT_EQ(t.tree.head(), once.tip);
  // With no votes counted at all, `once` would lead too, having the greater tip. The weight of one
  // stake shows that the vote of voter 2 still counts.
  EXPECT_EQ(t.tree.weight(), founder_stake);
}


// The same blocks and votes, arriving in any order (a block or vote that comes before
// what it builds on is offered again later, as a peer would resend it), give the same
// preferred chain.
TEST(ChoiceProperty, AnyArrivalOrderGivesTheSameChoice) {
  // Serves only to make and sign the messages. No block is added to it, so each engine below
  // starts from the same base with an empty tree.
  Tree made;
  const choice::Choice& tree = made.tree;
  const protocol::State& base = made.base;
  const Signed a = branch_block(tree, base, s0 + 1);
  const Signed b = branch_block(tree, a.after, s0 + 2);
  const Signed c = branch_block(tree, a.after, s0 + 2, transfer(base.chain, 0, 1));
  const Signed d = branch_block(tree, base, s0 + 3);
  const Signed e = branch_block(tree, d.after, s0 + 4, transfer(base.chain, 1, 1));
  const Signed f = branch_block(tree, b.after, s0 + 5);
  // Two branches compete: a with children b and c and with f on b, against d with e. Voters 0 and
  // 1 give two stakes under a, voter 2 ends with one under d, and voter 3 counts for nothing.
  // Between b, which holds f, and c it is one to one, so the tip decides there.
  const std::vector<Value> messages = {
      a.message, b.message, c.message, d.message, e.message, f.message,
      head_vote(tree, 0, s0 + 6, f.tip),
      head_vote(tree, 1, s0 + 6, c.tip),
      head_vote(tree, 2, s0 + 5, d.tip),  // replaced by the next, whichever comes first
      head_vote(tree, 2, s0 + 6, e.tip),
      head_vote(tree, 3, s0 + 6, b.tip),  // an equivocation, in either order
      head_vote(tree, 3, s0 + 6, e.tip),
  };

  std::optional<std::tuple<std::vector<std::string>, std::optional<Value>, std::uint64_t>> first;
  const unsigned seed = 5;
  std::mt19937_64 random(seed);
  for (int order = 0; order < 10; ++order) {
    std::vector<Value> pending = messages;
    // A Fisher-Yates shuffle written out by hand: the standard fixes the numbers of mt19937_64 but
    // not how std::shuffle uses them, so a reported seed and order can be repeated with any
    // library.
    for (std::size_t i = pending.size() - 1; i > 0; --i) std::swap(pending[i], pending[random() % (i + 1)]);
    Store store;
    Branches engine = opened(store, base, 0, SimulatedClock(now).clock());
    while (!pending.empty()) {
      std::vector<Value> later;
      for (const Value& message : pending) {
        const Status taken = engine.accept(store.ledger, message, now);
        if (taken.ok()) continue;
        // These two refusals mean that a block or tip has not arrived yet. Any other would be a
        // real failure and must not be hidden by trying again.
        ASSERT_TRUE(taken.error().reason() == "missing parent" || taken.error().reason() == "head vote")
            << taken.error().message() << ", order " << order;
        later.push_back(message);
      }
      // Each round must take at least one message, or the loop would never end. In the worst case
      // the vote for f, f, b and a arrive in that order, and each round takes only the last of
      // them, four rounds in all.
      ASSERT_LT(later.size(), pending.size()) << "order " << order;
      pending = std::move(later);
    }
    auto outcome_of = std::make_tuple(engine.choice().path(), engine.choice().preferred(), engine.choice().weight());
    // The first order sets the result that the other nine are compared with.
    if (!first) first = outcome_of;
    EXPECT_EQ(outcome_of, *first) << "seed " << seed << ", order " << order;
    EXPECT_EQ(engine.choice().head(), engine.choice().path().back());
    EXPECT_TRUE(engine.choice().votes(conflicting).contains(address(3)));
  }
  EXPECT_EQ(std::get<2>(*first), 2 * founder_stake) << "voters 0 and 1 under a; 2 under d; 3 counts nothing";
}

}  // namespace
}  // namespace veloran::branches::choice
