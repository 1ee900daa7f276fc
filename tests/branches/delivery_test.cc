/*
 * Drives the branch engine of validator 0 by hand, with a simulated clock for the slot and an
 * outbox in place of the mesh. Blocks and votes enter the tree through accept, which is given no
 * way to send; tick signs votes or blocks and offers messages to the listed peers; receive feeds
 * in what a peer sent, acknowledgements included. The order of clock steps, ticks and takes is
 * part of what each test expects: the outbox collects until take empties it, so a skipped take
 * moves messages into the next check. The first test needs no engine and checks the vote group
 * arithmetic alone.
 */
#include "branches/delivery/delivery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "branches/branches.h"
#include "fixture.h"
#include "lib/crash_point.h"
#include "lib/message.h"
#include "support/outcome.h"

namespace veloran::branches {
namespace {

using namespace veloran::branches::testing;
using namespace std::chrono_literals;
using json::Object;
using json::Value;
using veloran::testing::hex_id;
using veloran::testing::outcome;

// Test slots are written as offsets from this one, so a block at s0 + 1 lies far behind the
// fixture's clock, which starts an hour in.
constexpr std::uint64_t s0 = first_slot;

// The group count is the validator count divided by 32, rounded up and held between 1 and 32: 33
// gives 2, 65 gives 3, 1000 gives 32 (31.25 rounded up), and 5000 stays at 32. Zero validators
// still make one group, so a modulo by the count stays defined.
TEST(VoteGroups, OnePerThirtyTwoValidatorsUpToThirtyTwo) {
  const std::vector<std::pair<std::size_t, std::uint64_t>> groups = {
      {0, 1}, {1, 1}, {32, 1}, {33, 2}, {64, 2}, {65, 3}, {1000, 32}, {1024, 32}, {5000, 32}};
  for (const auto& [validators, expected] : groups) {
    EXPECT_EQ(delivery::vote_groups(validators), expected) << validators << " validators";
  }
  // The leading 16 hex digits of an identifier decide its group. The fillers differ (f here, 0
  // below) so that a group taken from the tail would show up as a wrong row.
  const std::string odd = "0000000000000001" + std::string(112, 'f');
  const std::string group31 = "000000000000001f" + std::string(112, '0');
  const std::string top = "ffffffffffffffff" + std::string(112, '0');  // 2^64 - 1: group 31 of 32, odd
  struct Row {
    std::size_t validators;
    const std::string* own;
    std::uint64_t slot;
    bool expected;
  };
  // A validator has its turn when its leading number and the slot agree modulo the group count.
  // With 33 validators there are 2 groups, so `odd` (1) has slot 1 but not slot 2. With 1000 there
  // are 32, so `group31` has slots 31 and 63 (63 mod 32 = 31) but not 32. Up to 32 validators the
  // single group has every slot.
  const std::vector<Row> table = {
      {1, &odd, 2, true},         {32, &odd, 2, true},      {32, &top, 7, true},      {33, &odd, 1, true},
      {33, &odd, 2, false},       {64, &top, 3, true},      {64, &top, 4, false},     {1000, &group31, 31, true},
      {1000, &group31, 63, true}, {1000, &group31, 32, false}, {1000, &top, 31, true}, {1000, &top, 30, false},
  };
  for (const Row& row : table) {
    EXPECT_EQ(delivery::in_vote_turn(row.validators, *row.own, row.slot), row.expected)
        << row.validators << " validators, " << row.own->substr(0, 16) << ", slot " << row.slot;
  }
}

// What the engine hands to the mesh; it can refuse, as a full queue would.
struct Outbox {
  // The callback keeps a pointer to this outbox, so the outbox has to stay in place for as long as
  // the callback is used. A refused message is not recorded; the false is all the engine learns of
  // it.
  Send send() {
    return [this](const std::string& peer, const Value& message) {
      if (refuse) return false;
      sent.emplace_back(peer, message);
      return true;
    };
  }
  // The messages sent since the last call, described: "block <tip>", "vote <voter>
  // <slot>", "tx <tx>", "ack ...".
  std::vector<std::string> take() {
    std::vector<std::string> described;
    for (const auto& [peer, message] : sent) {
      std::string line = peer.substr(0, 4) + " ";
      // A payment sits under "tx" at the top level, while blocks, votes and acknowledgements are
      // wrapped in "branch", so this has to be tested before "branch" is dereferenced.
      if (const Value* payment = message.find("tx")) {
        line += "tx " + tx_of(*payment);
      } else {
        const Value& inner = *message.find("branch");
        // The "ack" test comes first and a vote is what remains, so a new kind of branch message
        // would be read as a vote here and needs its own case.
        if (inner.find("ack") != nullptr) {
          line += "ack " + canonical_text(inner);
        } else if (inner.find("block") != nullptr) {
          line += "block " + tip_of(inner);
        } else {
          line += "vote " + *inner.find("voter")->as_string() + " " + std::to_string(*inner.find("slot")->as_u64());
        }
      }
      described.push_back(line);
    }
    sent.clear();
    return described;
  }
  static std::string canonical_text(const Value& value);

  std::vector<std::pair<std::string, Value>> sent;
  bool refuse = false;
};

// Renders an acknowledgement as name=value; pairs in the object's own member order, so the
// expected texts have to list the members in that order. Works for members that are strings or
// unsigned integers only.
std::string Outbox::canonical_text(const Value& value) {
  std::string text;
  for (const auto& [name, member] : *value.as_object()) {
    text += name + "=" + (member.as_string() ? *member.as_string() : std::to_string(*member.as_u64())) + ";";
  }
  return text;
}

// Validator 0's node, an hour into the test time, with validator 1 as its peer.
struct Fixture {
  // `time` is declared before `node` because members are initialised in declaration order and the
  // node is given a clock taken from it.
  Fixture() : time(start_time + 3600), node(network(), 0, time.clock()) {}

  Branches& engine() { return *node.engine; }
  const choice::Choice& tree() { return node.engine->choice(); }
  // A failed ASSERT in here returns from this helper only; the calling test records the failure
  // but runs on.
  void accept(const Value& message) {
    ASSERT_EQ(outcome(engine().accept(node.store.ledger, message, node.clock.now())), "ok");
  }
  // Proposing is off by default, so the delivery tests see only the blocks they accepted
  // themselves, even when validator 0 happens to lead the current slot.
  Status tick(const std::vector<std::string>& peers, bool may_propose = false) {
    return engine().tick(node.store.ledger, outbox.send(), peers, node.pool, may_propose);
  }
  Status receive(const std::string& from, const Value& message) {
    return engine().receive(node.store.ledger, outbox.send(), from, message);
  }
  // The four-character prefix has to match the one that Outbox::take puts before each line.
  std::string peer_line(const std::string& what) { return address(1).substr(0, 4) + " " + what; }
  std::uint64_t slot() { return node.clock.now() / slot_seconds; }

  SimulatedClock time;
  Node node;
  Outbox outbox;
};

// The first slot from `after` on whose leader is the validator.
std::uint64_t led_by(const choice::Choice& tree, std::size_t validator, std::uint64_t after) {
  for (std::uint64_t slot = after;; ++slot) {
    if (tree.leader(slot).value() == address(validator)) return slot;
  }
}

TEST(BranchTick, ProposesOnlyWhenAllowedInItsOwnSlot) {
  Fixture f;
  const std::uint64_t own = led_by(f.tree(), 0, f.slot() + 1);
  // Moves to one second into the slot: slot n starts at n * 12 seconds. The slot was searched from
  // the next one on, so the clock only goes forward.
  f.time.advance(std::chrono::seconds((own * 12 + 1) - f.node.clock.now()));
  ASSERT_EQ(f.slot(), own);
  ASSERT_EQ(outcome(f.tick({})), "ok");
  EXPECT_TRUE(f.tree().links().empty()) << "never without the flag";

  ASSERT_EQ(outcome(f.tick({}, true)), "ok");
  ASSERT_EQ(f.tree().links().size(), 1u);
  const std::string block = f.tree().head();
  EXPECT_EQ(f.tree().links().find(block)->slot, own);
  const Value* vote = f.tree().votes(choice::latest).find(address(0));
  ASSERT_NE(vote, nullptr) << "proposed, then voted for its own block";
  EXPECT_EQ(*vote->find("tip"), Value(block));
  // Both names stand at the same slot: the block and the head vote are reserved separately, so
  // signing one does not use up the slot for the other.
  EXPECT_EQ(f.engine().reservations(),
            (std::map<std::string, std::uint64_t, std::less<>>{{"block", own}, {"head", own}}));

  ASSERT_EQ(outcome(f.tick({}, true)), "ok");
  EXPECT_EQ(f.tree().links().size(), 1u) << "one block per slot";
}

TEST(BranchTick, NoProposalOverAHeadInTheSlotOrAReservedSlot) {
  Fixture f;
  const std::uint64_t first = led_by(f.tree(), 0, f.slot() + 1);
  f.time.advance(std::chrono::seconds((first * 12 + 1) - f.node.clock.now()));
  // A block of this slot signed by the same key elsewhere is already the head.
  const Signed elsewhere = block_signed_by(f.tree(), f.node.state, first, 0);
  f.accept(elsewhere.message);
  // Validator 0 leads this slot and may propose, so the block already at the head is what holds it
  // back. The missing "block" reservation shows that it stopped before reserving.
  ASSERT_EQ(outcome(f.tick({}, true)), "ok");
  EXPECT_EQ(f.tree().links().size(), 1u);
  EXPECT_EQ(f.engine().reservations().count("block"), 0u) << "nothing was even built";

  // A failure between reservation and signature loses the slot, also over a restart.
  const std::uint64_t second = led_by(f.tree(), 0, first + 1);
  f.time.advance(std::chrono::seconds((second * 12 + 1) - f.node.clock.now()));
  // The head was already voted for in the tick above, so the next signature is the proposal's. The
  // "block" reservation checked below confirms that the failure struck there.
  crash_points::fail_at("branch.sign");
  EXPECT_EQ(outcome(f.tick({}, true)), "crash point branch.sign");
  crash_points::reset();
  EXPECT_EQ(f.engine().reservations().at("block"), second);
  // The crash point is reset by now and the clock has not moved, so only the reservation read back
  // from the store can keep this tick from proposing in the slot again.
  f.node.restart();
  ASSERT_EQ(outcome(f.tick({}, true)), "ok");
  EXPECT_EQ(f.tree().links().size(), 1u);

  const std::uint64_t third = led_by(f.tree(), 0, second + 1);
  f.time.advance(std::chrono::seconds((third * 12 + 1) - f.node.clock.now()));
  ASSERT_EQ(outcome(f.tick({}, true)), "ok");
  EXPECT_EQ(f.tree().links().size(), 2u) << "a later own slot proposes again";
}

TEST(BranchTick, HeadVotes) {
  Fixture f;
  ASSERT_EQ(outcome(f.tick({})), "ok");
  EXPECT_TRUE(f.tree().votes(choice::latest).empty()) << "no branch, no vote";

  const Signed a = branch_block(f.tree(), f.node.state, s0 + 1);
  f.accept(a.message);
  ASSERT_EQ(outcome(f.tick({})), "ok");
  // A vote carries the slot of the clock at signing, not that of the block it names: the block is
  // from s0 + 1, the vote from the current slot.
  const std::uint64_t first = f.slot();
  EXPECT_EQ(*f.tree().votes(choice::latest).find(address(0))->find("slot"), Value(first)) << "at once";

  f.time.advance(12s);
  ASSERT_EQ(outcome(f.tick({})), "ok");
  EXPECT_EQ(*f.tree().votes(choice::latest).find(address(0))->find("slot"), Value(first)) << "the head did not move";

  const Signed b = branch_block(f.tree(), a.after, s0 + 2);
  f.accept(b.message);
  ASSERT_EQ(outcome(f.tick({})), "ok");
  EXPECT_EQ(*f.tree().votes(choice::latest).find(address(0))->find("tip"), Value(b.tip));
  EXPECT_EQ(*f.tree().votes(choice::latest).find(address(0))->find("slot"), Value(first + 1));

  // A head whose slot lies after the clock's (the clock went back) gets no vote.
  const Signed c = branch_block(f.tree(), b.after, first + 3);
  f.time.advance(24s);
  f.accept(c.message);
  f.time.advance(-std::chrono::seconds(12));
  ASSERT_EQ(f.tree().head(), c.tip);
  ASSERT_EQ(outcome(f.tick({})), "ok");
  EXPECT_EQ(*f.tree().votes(choice::latest).find(address(0))->find("tip"), Value(b.tip));
}

TEST(BranchDelivery, BlocksThenVotesThenPayments) {
  Fixture f;
  const std::string peer = address(1);
  const Signed a = branch_block(f.tree(), f.node.state, s0 + 1);
  const Signed b = branch_block(f.tree(), a.after, s0 + 2);
  f.accept(a.message);
  f.accept(b.message);
  f.accept(head_vote(f.tree(), 1, s0 + 3, b.tip));
  // Taken before the first tick, which signs this vote, so both have to fall in the same slot.
  const std::string own_vote = "vote " + address(0) + " " + std::to_string(f.slot());
  const std::string peer_vote = "vote " + peer + " " + std::to_string(s0 + 3);

  // One outstanding block, resent every 2 s until acknowledged; nothing else meanwhile.
  ASSERT_EQ(outcome(f.tick({peer})), "ok");
  EXPECT_EQ(f.outbox.take(), std::vector<std::string>{f.peer_line("block " + a.tip)});
  f.time.advance(1s);
  ASSERT_EQ(outcome(f.tick({peer})), "ok");
  EXPECT_TRUE(f.outbox.take().empty());
  // The early acknowledgement is accepted without error but changes nothing: the resend below is
  // still the first block, now 2 s after it was first sent.
  ASSERT_EQ(outcome(f.receive(peer, Object{{"ack", b.tip}})), "ok") << "not the outstanding block";
  f.time.advance(1s);
  ASSERT_EQ(outcome(f.tick({peer})), "ok");
  EXPECT_EQ(f.outbox.take(), std::vector<std::string>{f.peer_line("block " + a.tip)});

  ASSERT_EQ(outcome(f.receive(peer, Object{{"ack", a.tip}})), "ok");
  // The next block goes out with no clock step in between; the 2 s wait applies to resending, not
  // to moving on.
  ASSERT_EQ(outcome(f.tick({peer})), "ok");
  EXPECT_EQ(f.outbox.take(), std::vector<std::string>{f.peer_line("block " + b.tip)});
  ASSERT_EQ(outcome(f.receive(peer, Object{{"ack", b.tip}})), "ok");

  // Then one vote per pass from the map, in its order, each resent after 2 s until
  // acknowledged.
  ASSERT_EQ(outcome(f.tick({peer})), "ok");
  // The peer is validator 1 and is sent its own vote as well. Its address comes before validator
  // 0's in the vote map, hence this order.
  EXPECT_EQ(f.outbox.take(), std::vector<std::string>{f.peer_line(peer_vote)});
  ASSERT_EQ(outcome(f.tick({peer})), "ok");
  EXPECT_EQ(f.outbox.take(), std::vector<std::string>{f.peer_line(own_vote)});
  ASSERT_EQ(outcome(f.tick({peer})), "ok");
  EXPECT_TRUE(f.outbox.take().empty()) << "both in flight";
  // A vote is acknowledged by tip, voter and slot together. f.slot() still names the slot the vote
  // was signed in, as long as the 2 s passed so far cross no slot boundary.
  ASSERT_EQ(outcome(f.receive(peer, Object{{"ack", b.tip}, {"voter", address(0)}, {"slot", f.slot()}})), "ok");
  f.time.advance(2s);
  ASSERT_EQ(outcome(f.tick({peer})), "ok");
  EXPECT_EQ(f.outbox.take(), std::vector<std::string>{f.peer_line(peer_vote)}) << "only the unacknowledged one";
  ASSERT_EQ(outcome(f.receive(peer, Object{{"ack", b.tip}, {"voter", peer}, {"slot", s0 + 3}})), "ok");
  f.time.advance(2s);
  ASSERT_EQ(outcome(f.tick({peer})), "ok");
  EXPECT_TRUE(f.outbox.take().empty()) << "all acknowledged";

  // A voter's new vote is news again; so is a queued payment, relayed once per 3 s.
  f.accept(head_vote(f.tree(), 1, s0 + 4, b.tip));
  const Value payment = transfer(f.node.state.chain, 0, 1);
  ASSERT_EQ(outcome(f.engine().defer(f.node.store.ledger, tx_of(payment), payment)), "ok");
  ASSERT_EQ(outcome(f.tick({peer})), "ok");
  EXPECT_EQ(f.outbox.take(), (std::vector<std::string>{f.peer_line("vote " + peer + " " + std::to_string(s0 + 4)),
                                                       f.peer_line("tx " + tx_of(payment))}));
  // The two timers run apart. Counted from the tick that sent both, the vote is due again at 2 s
  // and the payment at 3 s, so each of the next two ticks sends just one of them.
  f.time.advance(2s);
  ASSERT_EQ(outcome(f.tick({peer})), "ok");
  EXPECT_EQ(f.outbox.take(), std::vector<std::string>{f.peer_line("vote " + peer + " " + std::to_string(s0 + 4))});
  f.time.advance(1s);
  ASSERT_EQ(outcome(f.tick({peer})), "ok");
  EXPECT_EQ(f.outbox.take(), std::vector<std::string>{f.peer_line("tx " + tx_of(payment))});

  // A new block sends the peer back to the block phase.
  const Signed c = branch_block(f.tree(), b.after, s0 + 5);
  f.accept(c.message);
  ASSERT_EQ(outcome(f.tick({peer})), "ok");
  EXPECT_EQ(f.outbox.take(), std::vector<std::string>{f.peer_line("block " + c.tip)});
}

TEST(BranchDelivery, PeersComingAndGoing) {
  Fixture f;
  const std::string peer = address(1);
  const Signed a = branch_block(f.tree(), f.node.state, s0 + 1);
  f.accept(a.message);
  ASSERT_EQ(outcome(f.tick({hex_id('d'), peer})), "ok");
  EXPECT_EQ(f.outbox.take(), std::vector<std::string>{f.peer_line("block " + a.tip)}) << "non-validators are skipped";
  EXPECT_FALSE(f.engine().deliveries().contains(hex_id('d')));
  ASSERT_EQ(outcome(f.receive(peer, Object{{"ack", a.tip}})), "ok");

  // A refused send changes nothing: the same message is offered again.
  f.outbox.refuse = true;
  // What is offered here is validator 0's own vote, signed in the first tick. The clock stands
  // still until the retry, so had the refused attempt counted as sent, the 2 s wait would keep the
  // second tick silent.
  ASSERT_EQ(outcome(f.tick({peer})), "ok");
  f.outbox.refuse = false;
  ASSERT_EQ(outcome(f.tick({peer})), "ok");
  EXPECT_EQ(f.outbox.take().size(), 1u);

  f.engine().reconnect(peer);
  ASSERT_EQ(outcome(f.tick({peer})), "ok");
  EXPECT_EQ(f.outbox.take(), std::vector<std::string>{f.peer_line("block " + a.tip)}) << "from the first block again";
  ASSERT_EQ(outcome(f.receive(peer, Object{{"ack", a.tip}})), "ok");
  ASSERT_EQ(outcome(f.tick({})), "ok");
  EXPECT_TRUE(f.engine().deliveries().empty()) << "a peer that is gone is forgotten";
  // Had this late acknowledgement been remembered, the new delivery begun by the next tick would
  // skip the block; instead it starts with it again.
  ASSERT_EQ(outcome(f.receive(peer, Object{{"ack", a.tip}})), "ok") << "no delivery: no effect";
  ASSERT_EQ(outcome(f.tick({peer})), "ok");
  EXPECT_EQ(f.outbox.take(), std::vector<std::string>{f.peer_line("block " + a.tip)});
}

TEST(BranchReceive, AcknowledgesEveryBlockAndVote) {
  Fixture f;
  const std::string peer = address(1);
  const Signed a = branch_block(f.tree(), f.node.state, s0 + 1);
  const Value vote = head_vote(f.tree(), 2, s0 + 2, a.tip);
  // The second round brings a block and a vote the engine already has. They must be acknowledged
  // again, because a peer whose first acknowledgement was lost goes on resending until one
  // arrives.
  for (int twice = 0; twice < 2; ++twice) {
    ASSERT_EQ(outcome(f.receive(peer, a.message)), "ok");
    ASSERT_EQ(outcome(f.receive(peer, vote)), "ok");
  }
  const std::string block_ack = f.peer_line("ack ack=" + a.tip + ";");
  const std::string vote_ack =
      f.peer_line("ack ack=" + a.tip + ";slot=" + std::to_string(s0 + 2) + ";voter=" + address(2) + ";");
  EXPECT_EQ(f.outbox.take(), (std::vector<std::string>{block_ack, vote_ack, block_ack, vote_ack}));

  // Flipping the lowest bit of the leader's key index picks another validator's key (0 becomes 1,
  // 3 becomes 2), so the signature is well formed but not the leader's.
  const Signed refused = block_signed_by(f.tree(), f.node.state, s0 + 3, key_of(f.tree().leader(s0 + 3).value()) ^ 1);
  EXPECT_EQ(outcome(f.receive(peer, refused.message)), "signature");
  EXPECT_TRUE(f.outbox.take().empty()) << "no answer to a refused block";
}

TEST(BranchReceive, RefusesMalformedMessages) {
  Fixture f;
  const std::string peer = address(1);
  const Signed a = branch_block(f.tree(), f.node.state, s0 + 1);
  f.accept(a.message);
  ASSERT_EQ(outcome(f.tick({peer})), "ok");  // the peer has a delivery now
  struct Row {
    const char* name;
    std::string from;
    Value message;
    const char* expected;
  };
  // Each row is meant to have a single defect, so the expected reason points at one check. The
  // first carries a correct acknowledgement and fails on its sender alone; the last two put the
  // slot just outside 1 to 2^31 - 1.
  const std::vector<Row> table = {
      {"from a non-validator", hex_id('d'), Object{{"ack", a.tip}}, "branch role"},
      {"not an object", peer, Value(json::Array{}), "branch role"},
      {"ack not a text", peer, Object{{"ack", 5}}, "text"},
      {"ack malformed", peer, Object{{"ack", "ab"}}, "identifier"},
      {"block ack with more", peer, Object{{"ack", a.tip}, {"extra", 1}}, "fields"},
      {"vote ack with more", peer, Object{{"ack", a.tip}, {"voter", peer}, {"slot", 1}, {"x", 1}}, "fields"},
      {"vote ack voter malformed", peer, Object{{"ack", a.tip}, {"voter", "ab"}, {"slot", 1}}, "identifier"},
      {"vote ack slot zero", peer, Object{{"ack", a.tip}, {"voter", peer}, {"slot", 0}}, "integer"},
      {"vote ack slot 2^31", peer, Object{{"ack", a.tip}, {"voter", peer}, {"slot", 2147483648}}, "integer"},
  };
  for (const Row& row : table) EXPECT_EQ(outcome(f.receive(row.from, row.message)), row.expected) << row.name;
  // The block sent above is still outstanding. Several rows name its tip, so an acknowledgement
  // applied before it was fully checked would have moved this to 1.
  EXPECT_EQ(f.engine().deliveries().find(peer)->next_block, 0u);
}

// Rebased transfers come first, then queued ones, then the pool's; a candidate the head
// state refuses is passed over, one the branch already carries is never offered again,
// and without any the block is empty.
TEST(BranchBuild, ChoosesTheFirstCandidateTheHeadAccepts) {
  Fixture f;
  const std::string& chain = f.node.state.chain;
  const Value rebased = transfer(chain, 0, 1);
  const Value queued = transfer(chain, 1, 1);
  const Value pooled = transfer(chain, 2, 1);
  const Value refused = transfer(chain, 3, 7);
  f.accept(branch_block(f.tree(), f.node.state, s0 + 1, rebased).message);
  // Commits a block with an empty action, timed 20 s after the start of s0 and so within slot s0 +
  // 1. The branch block of that slot falls away, and its transfer, which the commit did not
  // include, is kept for rebasing.
  ASSERT_EQ(outcome(f.node.commit(proposed_block(f.node.state, Object{}, s0 * 12 + 20))), "ok");
  ASSERT_EQ(f.engine().rebase().size(), 1u);

  const Signed a = branch_block(f.tree(), f.node.state, s0 + 3);
  f.accept(a.message);
  ASSERT_EQ(outcome(f.engine().defer(f.node.store.ledger, tx_of(queued), queued)), "ok");
  Pool pool;
  pool.insert(tx_of(refused), refused);
  pool.insert(tx_of(pooled), pooled);

  // Building adds nothing to the tree, so the same slot can be built again and again. EXPECT is
  // used because a fatal ASSERT cannot stand in a function that returns a value; a failed build
  // yields a default Value.
  const auto action_built = [&](std::uint64_t slot) {
    const Result<Built> built = f.engine().build(f.node.store.ledger, slot, pool);
    EXPECT_EQ(outcome(built), "ok");
    return built.ok() ? *built->block.find("action") : Value();
  };
  EXPECT_EQ(action_built(s0 + 10), rebased);
  // Putting the transfer just chosen into the branch removes it from the candidates, so each round
  // uncovers the next source in line.
  const Signed b = branch_block(f.tree(), a.after, s0 + 4, rebased);
  f.accept(b.message);
  EXPECT_EQ(action_built(s0 + 10), queued);
  const Signed c = branch_block(f.tree(), b.after, s0 + 5, queued);
  f.accept(c.message);
  EXPECT_EQ(action_built(s0 + 10), pooled);
  const Signed d = branch_block(f.tree(), c.after, s0 + 6, pooled);
  f.accept(d.message);
  // Only `refused` is left in the pool now, so an empty action shows that it is turned down on its
  // own account and not merely outranked.
  EXPECT_EQ(action_built(s0 + 10), Value(Object{}));
  ASSERT_EQ(f.tree().head(), d.tip);

  const Result<Built> built = f.engine().build(f.node.store.ledger, s0 + 10, pool);
  ASSERT_EQ(outcome(built), "ok");
  EXPECT_EQ(built->tip, digest("block", built->block));
  EXPECT_EQ(*built->block.find("parent"), Value(d.tip));
  // The block's time is the start of the requested slot, whatever the clock says.
  EXPECT_EQ(*built->block.find("time"), Value((s0 + 10) * 12));
  // s0 + 6 is the head's own slot: a new block needs a slot strictly after its parent's.
  EXPECT_EQ(outcome(f.engine().build(f.node.store.ledger, s0 + 6, pool)), "branch slot");
}

}  // namespace
}  // namespace veloran::branches
