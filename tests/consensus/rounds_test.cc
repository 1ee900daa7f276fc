// Four validators, each with its own engine, directory and independently built state,
// deciding a block and timing out of a round. Each engine signs its own votes; the test
// signs the leader's proposal and carries every message to the other engines through
// remember, as reception would after verifying it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "consensus/consensus.h"
#include "consensus/journal/journal.h"
#include "engine_fixture.h"
#include "lib/clock.h"
#include "support/keys.h"
#include "support/outcome.h"
#include "support/temp_dir.h"

namespace veloran::consensus {
namespace {

using json::Object;
using json::Value;
using protocol::Generation;
using testing::Node;
using veloran::testing::outcome;
using veloran::testing::test_key;

class FourValidators : public ::testing::Test {
 protected:
  // Node i holds key i, so an index into `nodes` is also an index into the test keys. The state is
  // built anew for each node, and agreement between the engines cannot come from a shared object.
  void SetUp() override {
    for (std::size_t key = 0; key < 4; ++key) {
      nodes.push_back(std::make_unique<Node>(testing::keyed_state(Generation::v6), key, time.clock()));
    }
  }

  // Engine i signs its own vote; every other engine then records that message.
  void vote_everywhere(std::size_t i, Kind kind, std::uint64_t round, std::optional<std::string> value) {
    Consensus& engine = nodes[i]->engine;
    // A failed ASSERT leaves only this helper, not the test that called it. The value is given
    // twice, inside the vote and beside it; a timeout has none and passes nullopt.
    ASSERT_EQ(outcome(engine.sign(engine.vote(kind, round, engine.own(), value), value, false)), "ok");
    // sign puts the new message at the end of the outbox, so this has to be read before the engine
    // sends anything else.
    const Message own = engine.outbox().back();
    deliver(i, {round, kind, engine.own()}, *own, value);
  }

  // Skips the sender, whose sign has already recorded the message. An index past the end, such as
  // nodes.size(), skips nobody.
  void deliver(std::size_t from, const MessageKey& key, const Value& message, std::optional<std::string> value) {
    for (std::size_t j = 0; j < nodes.size(); ++j) {
      if (j == from) continue;
      ASSERT_EQ(outcome(nodes[j]->engine.remember(key, message, value)), "ok") << "engine " << j;
    }
  }

  // Declared before the nodes, so it is destroyed after the engines that run on its clock.
  SimulatedClock time{testing::start_time};
  std::vector<std::unique_ptr<Node>> nodes;
};

TEST_F(FourValidators, DecideFinishAdvance) {
  const Consensus& first = nodes[0]->engine;
  // Asked of one engine only; the states are built alike, so the others expect the same leader.
  const std::string leader = *first.leader();
  const Value block = testing::block(1);
  const std::string value = testing::block_id(1);
  const std::string bytes = *first.statement(Kind::proposal, 0, leader, value, -1);
  // Turns the leader's address back into a key index. The search has no bound and ends because the
  // leader is one of the test keys.
  std::size_t leader_key = 0;
  while (test_key(leader_key)->address() != leader) ++leader_key;
  const Value proposal = testing::proposal(0, block, -1, testing::sign_all({{leader_key, bytes}}).front());
  ASSERT_EQ(outcome(first.verify(Kind::proposal, 0, leader, value, member(proposal, "signature"), -1)), "ok");
  // No engine signed this proposal itself, so the leader's engine has to receive it as well.
  deliver(nodes.size(), {0, Kind::proposal, leader}, proposal, value);

  for (std::size_t i = 0; i < 4; ++i) vote_everywhere(i, Kind::prepare, 0, value);
  for (const auto& node : nodes) {
    // The own prepare and the three delivered ones make four in each engine, and the prepared
    // block is kept as the valid one of round 0.
    const Tally& tally = node->engine.tallies().at(0);
    EXPECT_TRUE(tally.prepared);
    EXPECT_EQ(tally.prepares.size(), 4u);
    EXPECT_EQ(member(member(node->engine.checkpoint(), "valid"), "round"), Value(0));
  }

  // Three commits decide; the record waits for the fourth or for the delay.
  for (std::size_t i = 0; i < 3; ++i) vote_everywhere(i, Kind::commit, 0, value);
  // The fourth engine decides too, although it has not committed itself: the three commits it
  // received are enough.
  for (const auto& node : nodes) {
    ASSERT_TRUE(node->engine.decided());
    EXPECT_FALSE(node->engine.finished()->has_value()) << "the commit delay runs";
  }
  // Signed directly and not through vote_everywhere, because the message must reach engine 0
  // alone. Engines 1 and 2 stay at three commits and show the other way to finish, by waiting.
  ASSERT_EQ(outcome(nodes[3]->engine.sign(nodes[3]->engine.vote(Kind::commit, 0, nodes[3]->engine.own(), value), value,
                                          false)),
            "ok");
  const Message last_commit = nodes[3]->engine.outbox().back();
  ASSERT_EQ(outcome(nodes[0]->engine.remember({0, Kind::commit, nodes[3]->engine.own()}, *last_commit, value)), "ok");

  Result<std::optional<Value>> all_committed = nodes[0]->engine.finished();
  ASSERT_TRUE(all_committed.ok() && all_committed->has_value()) << "every validator committed: no waiting";
  const Value& record = **all_committed;
  EXPECT_EQ(member(record, "block"), block);
  EXPECT_EQ(member(record, "round"), Value(0));
  EXPECT_EQ(member(record, "commit").as_object()->size(), 4u);
  const protocol::State& state = nodes[0]->engine.state();
  // The record must stand on its own: its commit and prepare certificates are checked against the
  // state, without the engine's tallies.
  EXPECT_EQ(outcome(state.certificate("commit", value, member(record, "commit"), 0, time.clock().now(), Object{})), "ok");
  EXPECT_EQ(outcome(state.certificate("prepare", value, member(record, "prepare"), 0, time.clock().now(), Object{})),
            "ok");
  EXPECT_EQ(nodes[0]->engine.observed_committers(value, 0).size(), 4u);

  EXPECT_FALSE(nodes[1]->engine.finished()->has_value()) << "three commits, delay not over";
  // Only the clock moves, no message arrives. The same call that gave nothing before now gives a
  // record with the three commits at hand.
  time.advance(std::chrono::milliseconds(1500));
  Result<std::optional<Value>> after_delay = nodes[1]->engine.finished();
  ASSERT_TRUE(after_delay.ok() && after_delay->has_value());
  EXPECT_EQ(member(**after_delay, "commit").as_object()->size(), 3u);

  // Advance: only the decided block's successor of the same chain is taken.
  Consensus& engine = nodes[1]->engine;
  // Right height and parent but a foreign chain, so the chain is the single reason for the
  // refusal.
  protocol::State other_chain = testing::next_height(engine.state(), value);
  other_chain.chain = testing::block_id(9);
  EXPECT_EQ(outcome(engine.advance(other_chain)), "height");
  // Two heights ahead. A refused advance leaves the engine where it was, which is why the correct
  // successor still works below.
  EXPECT_EQ(outcome(engine.advance(testing::next_height(testing::next_height(engine.state(), value), value))), "height");
  EXPECT_EQ(outcome(engine.advance(testing::next_height(engine.state(), testing::block_id(2)))), "conflicting decision");
  ASSERT_EQ(outcome(engine.advance(testing::next_height(engine.state(), value))), "ok");
  EXPECT_EQ(engine.state().height, 5u);
  // Nothing of the decided height survives: the checkpoint equals a fresh one for the new state,
  // on disk as in memory, and the messages, tallies and outbox start empty.
  EXPECT_EQ(engine.checkpoint(), checkpoint(engine.state(), engine.own()));
  EXPECT_EQ(testing::stored_checkpoint(*nodes[1]), engine.checkpoint());
  EXPECT_TRUE(engine.messages().empty());
  EXPECT_TRUE(engine.tallies().empty());
  EXPECT_TRUE(engine.outbox().empty());
  EXPECT_FALSE(engine.decided());
  EXPECT_FALSE(engine.round_started());
  EXPECT_FALSE(engine.finished()->has_value());
}

TEST(Construction, NeedsATimeoutAndANewJournal) {
  SimulatedClock time(testing::start_time);
  veloran::testing::TempDir dir;
  const protocol::State state = testing::keyed_state(Generation::v6);
  EXPECT_EQ(outcome(Consensus::create(dir.path(), state, test_key(0), std::chrono::milliseconds(0), time.clock())),
            "timeout");
  // The same directory as in the refused call, which shows that a zero timeout is rejected before
  // a journal file is left behind.
  Result<Consensus> made = Consensus::create(dir.path(), state, test_key(0), testing::round_timeout, time.clock());
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->checkpoint(), checkpoint(state, test_key(0)->address()));
  Result<journal::Journal> journal = journal::Journal::open(dir.file("rounds.sqlite"), false);
  ASSERT_TRUE(journal.ok());
  EXPECT_EQ(*journal->read(false), made->checkpoint());
  EXPECT_EQ(journal->revision(), 1);

  // Another key changes nothing: an existing file is never taken over by create, whoever owns it.
  Result<Consensus> again = Consensus::create(dir.path(), state, test_key(1), testing::round_timeout, time.clock());
  ASSERT_FALSE(again.ok()) << "the journal file exists";
  EXPECT_TRUE(again.error().is_storage());
}

TEST_F(FourValidators, AdvanceWithoutADecisionFollowsAnySuccessor) {
  Consensus& engine = nodes[2]->engine;
  // The decided case refuses a successor with a foreign tip as "conflicting decision". Here
  // nothing was decided, so there is nothing to contradict.
  ASSERT_EQ(outcome(engine.advance(testing::next_height(engine.state(), testing::block_id(7)))), "ok");
  EXPECT_EQ(engine.state().tip, testing::block_id(7));
  EXPECT_EQ(member(testing::stored_checkpoint(*nodes[2]), "parent"), Value(testing::block_id(7)));
}

TEST_F(FourValidators, TimeoutQuorumEntersTheNextRound) {
  // Three of four form the quorum. Engines 0, 1 and 3 reach it by a delivered message, engine 2 by
  // its own signature, so both ways into the next round are covered.
  for (std::size_t i = 0; i < 3; ++i) vote_everywhere(i, Kind::timeout, 0, std::nullopt);
  for (std::size_t i = 0; i < 4; ++i) {
    const Consensus& engine = nodes[i]->engine;
    EXPECT_EQ(engine.round(), 1u) << "engine " << i;
    const Value& certificate = member(engine.checkpoint(), "timeouts");
    EXPECT_EQ(certificate.as_object()->size(), 3u);
    EXPECT_EQ(member(testing::stored_checkpoint(*nodes[i]), "round"), Value(1)) << "engine " << i;
    EXPECT_EQ(member(engine.checkpoint(), "signed"), Value(Object{}));
    // The certificate kept in the checkpoint proves the round that was left, so it is checked for
    // round 0 and not for round 1.
    EXPECT_EQ(outcome(engine.check_proof(Kind::timeout, 0, std::nullopt, certificate, nullptr)), "ok");
  }
  // The fourth engine never signed its timeout of round 0, and now it cannot.
  Consensus& late = nodes[3]->engine;
  // The slots are empty after the round change, so the refusal comes from the round being over and
  // not from an earlier vote. The timeout of round 1 is free.
  EXPECT_EQ(outcome(late.sign(late.vote(Kind::timeout, 0, late.own()), std::nullopt, false)), "occupied");
  EXPECT_EQ(outcome(late.sign(late.vote(Kind::timeout, 1, late.own()), std::nullopt, false)), "ok");
}

}  // namespace
}  // namespace veloran::consensus
