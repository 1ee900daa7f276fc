// The second half of the node step: peers that left, queued consensus messages, the
// head flood, block requests, what the next block carries, votes and the commit of a
// decision.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/message.h"
#include "protocol/values.h"
#include "replica/fixture.h"
#include "support/outcome.h"

namespace veloran::replica {
namespace {

using consensus::Kind;
using json::Array;
using json::Object;
using json::Value;
using protocol::Generation;
using testing::chain_of;
using testing::claim;
using testing::Single;
using testing::transfer;
using testing::upgrade;
using veloran::testing::hex_id;

// The reference points into the node's profile, so it must not outlive the node; the tests compare
// it with hub addresses and use it as a key into the vote index.
const std::string& own(const Node& node) { return node.profile.identity->address(); }

// The messages of one kind ("bft", "get", "head", ...) waiting for the probe.
std::vector<Value> taken(Single& single, const std::string& peer, const std::string& kind) {
  std::vector<Value> out;
  // Taking empties the peer's whole queue, and messages of other kinds are dropped along with it.
  // Two kinds sent in one step therefore cannot be read by two calls, while a bare call serves to
  // discard what has piled up.
  for (Delivery& delivery : single.hub.take(peer)) {
    if (delivery.second.find(kind) != nullptr) out.push_back(std::move(delivery.second));
  }
  return out;
}

TEST(Duties, PeersThatLeftAreForgotten) {
  Single single;
  Node& node = *single.node;
  const std::string peer = single.peer(1);
  const std::string stays = single.peer(2);
  ASSERT_TRUE(node.tick().ok());  // the new sessions
  // Both peers get the same entries by hand, so the checks at the end tell forgetting one peer
  // apart from clearing the whole maps.
  for (const std::string& id : {peer, stays}) {
    node.heads.insert_or_assign(id, Head{0, node.state.tip});
    node.round_proofs.insert_or_assign(id, node.clock.instant());
  }
  node.snapshots.insert_or_assign(peer, Snapshot{0, {std::make_shared<const Value>(Object{{"n", 1}})}});
  single.hub.remove(peer);
  ASSERT_TRUE(node.tick().ok());
  EXPECT_FALSE(node.heads.contains(peer));
  EXPECT_FALSE(node.round_proofs.contains(peer));
  EXPECT_FALSE(node.snapshots.contains(peer));
  EXPECT_TRUE(node.heads.contains(stays));
  EXPECT_TRUE(node.round_proofs.contains(stays));
}

TEST(Duties, QueuedConsensusMessagesGoOutThirtyTwoAStep) {
  Single single;
  Node& node = *single.node;
  const std::string peer = single.peer(1);
  ASSERT_TRUE(node.tick().ok());
  // Discards what the new session was sent, so that later counts start from an empty queue.
  single.hub.take(peer);
  const auto queue_of = [](std::size_t count) {
    std::deque<consensus::Message> queue;
    for (std::size_t i = 0; i < count; ++i) queue.push_back(std::make_shared<const Value>(Object{{"n", i}}));
    return queue;
  };
  // The queue goes out only while the peer's head has this node's tip and the snapshot's round is
  // the engine's current one. Both are set to match here; the last part of the test breaks them
  // one at a time.
  node.heads.insert_or_assign(peer, Head{0, node.state.tip});
  node.snapshots.insert_or_assign(peer, Snapshot{node.consensus.round(), queue_of(40)});
  ASSERT_TRUE(node.tick().ok());
  std::vector<Value> sent = taken(single, peer, "bft");
  // Of the 40 queued messages, 0 to 31 go in this step and 32 to 39 in the next, which is why the
  // second batch has 8 and ends with 39.
  ASSERT_EQ(sent.size(), 32u);
  EXPECT_EQ(sent.front(), Value(Object{{"bft", Object{{"n", 0}}}}));
  ASSERT_TRUE(node.tick().ok());
  sent = taken(single, peer, "bft");
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_EQ(sent.back(), Value(Object{{"bft", Object{{"n", 39}}}}));
  EXPECT_FALSE(node.snapshots.contains(peer)) << "emptied";

  // A queue that refuses the third message: two go, the rest waits.
  node.snapshots.insert_or_assign(peer, Snapshot{node.consensus.round(), queue_of(40)});
  // The peer's queue was emptied by the last take, so exactly two places are free. The refused
  // message must stay queued: 40 - 2 = 38 are left, not 37.
  single.hub.member(peer).capacity = 2;
  ASSERT_TRUE(node.tick().ok());
  EXPECT_EQ(taken(single, peer, "bft").size(), 2u);
  ASSERT_TRUE(node.snapshots.contains(peer));
  EXPECT_EQ(node.snapshots.at(peer).queue.size(), 38u);

  // Another head or another round drops the queue unsent.
  single.hub.member(peer).capacity = 1000;
  // The 38 messages left from the previous part are the queue dropped here. The capacity is raised
  // again first, so an empty result means that nothing was sent, not that the peer refused it.
  node.heads.at(peer).tip = hex_id('e');
  ASSERT_TRUE(node.tick().ok());
  EXPECT_FALSE(node.snapshots.contains(peer));
  EXPECT_TRUE(taken(single, peer, "bft").empty());
  // With the tip matching again, the round, one ahead of the engine's, is the sole reason left to
  // drop the queue.
  node.heads.at(peer).tip = node.state.tip;
  node.snapshots.insert_or_assign(peer, Snapshot{node.consensus.round() + 1, queue_of(3)});
  ASSERT_TRUE(node.tick().ok());
  EXPECT_FALSE(node.snapshots.contains(peer));
  EXPECT_TRUE(taken(single, peer, "bft").empty());
}

TEST(Duties, HeadFloodedEveryThreeSeconds) {
  Single single;
  Node& node = *single.node;
  const std::string peer = single.peer(1);
  // Each call empties the queue, so a count covers just the steps since the call before.
  const auto heads_sent = [&] { return taken(single, peer, "head").size(); };
  ASSERT_TRUE(node.tick().ok());
  EXPECT_EQ(heads_sent(), 2u) << "the greeting of the new session, then the first flood";
  // 2999 ms is still too early and one more makes 3000, so the flood is due when exactly three
  // seconds have passed.
  single.time.advance(std::chrono::milliseconds(2999));
  ASSERT_TRUE(node.tick().ok());
  EXPECT_EQ(heads_sent(), 0u);
  single.time.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(node.tick().ok());
  EXPECT_EQ(heads_sent(), 1u);
}

TEST(Duties, OneBlockRequestAtATime) {
  Single single;
  Node& node = *single.node;
  const std::string first = single.peer(1);
  const std::string second = single.peer(2);
  ASSERT_TRUE(node.tick().ok());
  const auto gets = [&](const std::string& peer) { return taken(single, peer, "get"); };
  // Clears the messages of the first step, so that what is read later was sent by the step under
  // test.
  gets(first);
  gets(second);
  ASSERT_TRUE(node.tick().ok());
  EXPECT_TRUE(gets(first).empty()) << "nobody is ahead";

  // The node is at height 0 and asks for the block after its own, 1, not for the height 5 that the
  // peer announces.
  node.heads.insert_or_assign(first, Head{5, hex_id('e')});
  ASSERT_TRUE(node.tick().ok());
  EXPECT_EQ(gets(first), (std::vector<Value>{Object{{"get", 1}}}));
  ASSERT_TRUE(node.sync);
  single.time.advance(std::chrono::milliseconds(7999));
  ASSERT_TRUE(node.tick().ok());
  EXPECT_TRUE(gets(first).empty()) << "the request is still open";

  // The deadline passes: the silent peer is forgotten and the other one asked at once.
  node.heads.insert_or_assign(second, Head{3, hex_id('d')});
  // 7999 + 1 = 8000 ms, the moment at which the open request counts as unanswered. Forgetting the
  // first peer and asking the second happen in this same step, again for block 1, since nothing
  // was received.
  single.time.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(node.tick().ok());
  EXPECT_FALSE(node.heads.contains(first));
  EXPECT_EQ(gets(second), (std::vector<Value>{Object{{"get", 1}}}));
  EXPECT_EQ(node.sync->peer, second);

  // With two peers ahead each is asked about half of the time.
  node.heads.insert_or_assign(first, Head{5, hex_id('e')});
  std::size_t asked_first = 0;
  constexpr std::size_t trials = 200;
  for (std::size_t i = 0; i < trials; ++i) {
    // Dropping the open request makes the next step choose a peer afresh; otherwise it would stay
    // open, as the clock does not move in this loop.
    node.sync.reset();
    ASSERT_TRUE(node.tick().ok());
    asked_first += node.sync->peer == first;
    gets(first);
    gets(second);
  }
  // With an even, independent choice the mean is 100 of 200 and the standard deviation about 7, so
  // these bounds lie more than five deviations away and chance failures are very rare. The heads
  // at 5 and 3 also show that the higher peer is not preferred.
  EXPECT_GT(asked_first, 60u);
  EXPECT_LT(asked_first, 140u);
}

// A node that leads the next round, on the chain of `actions`, with the operations
// pooled; the action it proposed once it has had the chance.
struct Leader {
  // The chain is built before the node exists, because which founder leads the next round depends
  // on the state the chain ends in. The node is then opened as that founder and commits the same
  // records, and the operations are pooled on top of the finished chain.
  Leader(const std::vector<Value>& actions, Settings settings, const std::vector<Value>& pooled = {})
      : records(chain_of(actions, &state)), single(testing::leading_founder(state), settings) {
    for (const Value& record : records) testing::commit(*single.node, record);
    for (const Value& operation : pooled) EXPECT_TRUE(single.node->enqueue(operation).ok());
  }
  // Each call takes one step of the node, so calling it twice is not the same as reading twice. No
  // value means that the engine holds no block after the step.
  std::optional<Value> proposed() {
    EXPECT_TRUE(single.node->tick().ok());
    const Value* block = single.node->consensus.pending_block();
    if (block == nullptr) return std::nullopt;
    return *block->find("action");
  }
  // The order of these members matters: building the records fills the state, and the node is then
  // opened for the founder chosen from that state. Members are initialised in the order declared,
  // so moving one would read a state not yet filled.
  protocol::State state;
  std::vector<Value> records;
  Single single;
};

// The interval is in seconds since the last block's time. 1 makes an empty block due at the first
// step of these tests, whose clock is far past the chain, while 3600 puts it out of reach.
Settings with(std::uint64_t interval, bool activate = false, bool activate_staking = false) {
  Settings settings = testing::test_settings();
  settings.interval = interval;
  settings.activate = activate;
  settings.activate_staking = activate_staking;
  return settings;
}

TEST(Duties, EmptyBlockExactlyOneIntervalAfterTheLast) {
  // The last block (height 2, time genesis + 2) changed nothing; the clock reads
  // genesis + 100.
  Leader leader({claim(50), Object{}}, with(99));
  EXPECT_FALSE(leader.proposed()) << "98 s after the last block";
  EXPECT_FALSE(leader.single.node->consensus.round_started()) << "no round of its own";
  // The clock now reads genesis + 101, which is 99 s after the block at genesis + 2: the interval
  // is inclusive.
  leader.single.time.advance(std::chrono::seconds(1));
  EXPECT_EQ(leader.proposed(), Value(Object{}));
}

TEST(Duties, WhatTheLeaderProposes) {
  // The closing empty block takes the place of the one proposed right after an upgrade (the first
  // row below), so the next proposal depends on the row's pool and settings alone.
  const std::vector<Value> to_v8 = {claim(50), claim(52), claim(54), upgrade(Generation::v3),
                                    upgrade(Generation::v4), upgrade(Generation::v5), upgrade(Generation::v6),
                                    upgrade(Generation::v7), upgrade(Generation::v8), Object{}};
  std::vector<Value> to_v9 = to_v8;
  to_v9.push_back(upgrade(Generation::v9));
  to_v9.push_back(Object{});
  // Payer 56 has no claim in either chain, so this one can still be admitted.
  const Value pooled = claim(56);
  const std::vector<Value> payments = {transfer(50, 60, 10, 1), transfer(52, 60, 20, 1), transfer(54, 60, 30, 1)};
  // Amounts 30, 10, 20: sorted neither by payer nor by amount, so the last row passes only if the
  // batch keeps the order of admission.
  const std::vector<Value> admitted = {payments[2], payments[0], payments[1]};
  struct Row {
    std::string name;
    std::vector<Value> actions;
    Settings settings;
    std::vector<Value> pooled;
    std::optional<Value> expected;
  };
  const std::vector<Row> rows = {
      {"right after an upgrade", {claim(50), upgrade(Generation::v3)}, with(3600), {}, Value(Object{})},
      {"a pooled operation", {claim(50), Object{}}, with(3600), {pooled}, pooled},
      {"staking activation with an empty pool", to_v9, with(3600, true, true), {},
       upgrade(Generation::v10)},
      {"staking activation with a pooled operation", to_v9, with(3600, true, true), {pooled}, pooled},
      {"pooled transfers once batched", to_v8, with(3600), payments, Value(Object{{"batch", Array(payments)}})},
      {"pooled transfers in the order admitted", to_v8, with(3600), admitted, Value(Object{{"batch", Array(admitted)}})},
  };
  for (const Row& row : rows) {
    Leader leader(row.actions, row.settings, row.pooled);
    EXPECT_EQ(leader.proposed(), row.expected) << row.name;
  }
}

// The leader's block, prepared and committed by the others, decided and committed in
// the step; a decision the node's own state refuses ends the step instead.
TEST(Duties, DecisionCommittedInTheStep) {
  for (const bool diverged : {false, true}) {
    Leader leader({claim(50), Object{}}, with(1));
    Node& node = *leader.single.node;
    // The other founders must be on the hub before votes can be sent under their addresses.
    for (std::size_t founder = 0; founder < testing::founder_count; ++founder) {
      if (testing::address(testing::founder_identity(founder)) != own(node)) leader.single.peer(founder);
    }
    ASSERT_TRUE(leader.proposed());
    // Votes name the block by this digest, which also becomes the state's tip once the block is
    // committed.
    const std::string value = digest("block", *node.consensus.pending_block());
    // Three prepares, but two commits: the node's own is needed too.
    std::size_t others = 0;
    for (std::size_t founder = 0; founder < testing::founder_count; ++founder) {
      const std::size_t key = testing::founder_identity(founder);
      if (testing::address(key) == own(node)) continue;
      for (const Kind kind : {Kind::prepare, Kind::commit}) {
        // The count is of founders already handled: those at 0 and 1 send a prepare and a commit,
        // the one at 2 just its prepare. The node's own commit has to be the third.
        if (kind == Kind::commit && others == 2) continue;
        leader.single.hub.send(testing::address(key), own(node),
                               Object{{"bft", testing::signed_vote(node.consensus, key, kind, 0, value)}});
      }
      ++others;
    }
    // The proposal is held and the votes are queued by now, so the decision is still reached, and
    // it is the node's state that turns the record down.
    if (diverged) node.state.tip = hex_id('e');
    Result<bool> stepped = node.tick();
    // At most 50 further steps of 100 ms, 5 s of simulated time. The loop stops at the first
    // failed step and keeps its result for the checks below.
    for (int i = 0; i < 50 && stepped.ok() && node.state.height == 2; ++i) {
      leader.single.time.advance(std::chrono::milliseconds(100));
      stepped = node.tick();
    }
    if (diverged) {
      EXPECT_FALSE(stepped.ok()) << "a decided record the state refuses";
      EXPECT_EQ(node.state.height, 2u);
    } else {
      ASSERT_TRUE(stepped.ok()) << stepped.error().message();
      EXPECT_EQ(node.state.height, 3u);
      EXPECT_EQ(node.state.tip, value);
      // The node's own commit vote must be part of the record of block 3, not just have been sent.
      EXPECT_EQ(node.index.last_votes.at(own(node)), 3u);
    }
  }
}

// Timed generations re-send the node's own timeouts every 15 s while a round runs.
TEST(Duties, OwnTimeoutsEveryFifteenSeconds) {
  Leader leader({upgrade(Generation::v3), upgrade(Generation::v4), Object{}}, with(1));
  Node& node = *leader.single.node;
  testing::Hub::Member& self = leader.single.hub.member(own(node));
  // Switched on before the first step, so that no flood of the round is missed.
  self.recording = true;
  const auto own_timeouts = [&] {
    std::size_t count = 0;
    for (const auto& [message, payment] : self.floods) {
      // A flood of another kind gives null here and so counts as zero. Clearing the list
      // afterwards makes each call cover one step of the loop below.
      const Value& vote = protocol::member_or_null(message, "bft");
      count += protocol::member_or_null(vote, "kind") == "timeout" && protocol::member_or_null(vote, "voter") == own(node);
    }
    self.floods.clear();
    return count;
  };
  // The round starts at the first step; past its timeout the node signs its timeout,
  // which the outbox floods once; the re-send duty then floods it every 15 s.
  ASSERT_TRUE(node.tick().ok());
  std::vector<int> flooded_at;
  for (int second = 1; second <= 31; ++second) {
    leader.single.time.advance(std::chrono::seconds(1));
    ASSERT_TRUE(node.tick().ok());
    if (own_timeouts() > 0) flooded_at.push_back(second);
  }
  // The timeout is signed and first flooded at second 2, yet the re-sends come at 15 and 30, not
  // 17 and 32: their period runs from the first step, not from the signing.
  EXPECT_EQ(flooded_at, (std::vector<int>{2, 15, 30}));
  // Three floods but one timeout: re-sending repeats the signed message and does not sign another.
  EXPECT_EQ(node.consensus.local_timeouts().size(), 1u);
}

TEST(Duties, ConfigurePushesTheValidatorSet) {
  struct Row {
    std::size_t upgrades;
    bool compact;
    bool tip;
  };
  // Counting from v2, five upgrades reach v7 and eight reach v10. Compact mode comes on with the
  // sixth and the relay tip with the seventh, so the rows cover both sides of each change.
  const std::vector<Row> rows = {{5, false, false}, {6, true, false}, {7, true, true}, {8, true, true}};
  for (const Row& row : rows) {
    Single single;
    for (const Value& record : testing::upgrades(row.upgrades)) testing::commit(*single.node, record);
    const Node& node = *single.node;
    // No step is taken in this test, so these values must reach the hub without waiting for one; a
    // tip left over from an earlier block would fail the comparison below.
    const testing::Hub::Member& pushed = single.hub.member(own(node));
    const std::string name = std::string(rules(node.state.protocol).name);
    EXPECT_EQ(pushed.compact, row.compact) << name;
    EXPECT_EQ(pushed.relay_tip, row.tip ? node.state.tip : "") << name;
    EXPECT_EQ(pushed.minimum_limit, node.state.frame_budget) << name;
    // The hub's list is compared in the iteration order of the state's validators, so a different
    // order fails as well as a different set.
    std::vector<std::string> ids;
    for (const auto& [id, validator] : node.state.validators) ids.push_back(id);
    EXPECT_EQ(pushed.active, ids) << name;
    ASSERT_EQ(pushed.public_keys.size(), ids.size()) << name;
    EXPECT_EQ(pushed.public_keys[0].second, node.state.validators.find(ids[0])->key) << name;
  }
}

}  // namespace
}  // namespace veloran::replica
