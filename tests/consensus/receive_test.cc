// Reception and catch-up: which rounds and heights are taken, the order of the checks
// (cheap rules first, the conflict check before the block preview, the preview before
// any signature), proposals that carry certificates, presence timeouts, and what a
// node sends so that others can catch up. Messages that must be ignored or refused
// before their signature is looked at carry a placeholder; the others are signed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "consensus/consensus.h"
#include "engine_fixture.h"
#include "lib/clock.h"
#include "lib/crash_point.h"
#include "support/keys.h"
#include "support/outcome.h"

namespace veloran::consensus {
namespace {

using json::Object;
using json::Value;
using protocol::Generation;
using testing::Node;
using veloran::testing::hex_id;
using veloran::testing::outcome;

using testing::address;
using testing::with;

// A well-formed vote whose signature cannot verify. That makes the outcome telling: "ok" means the
// message was dropped before its signature was looked at, a rule's own error means that rule ran
// first, and where a test expects merely something other than "ok", the message got as far as
// being checked.
Value placeholder(const Consensus& engine, Kind kind, std::uint64_t round, std::size_t key,
                  std::optional<std::string> value = std::nullopt) {
  return testing::with_signature(engine.vote(kind, round, address(key), value), "placeholder");
}

// Puts a vote into the engine through the fixture instead of receive(), for tests that need a
// certain state to start from and are not about reception.
Status cast(Consensus& engine, Kind kind, std::uint64_t round, std::size_t key, std::optional<std::string> value) {
  return testing::record_vote(engine, kind, round, key, std::move(value));
}

// The block and the value it is voted under are passed separately, so a test can pair
// testing::block(2) with testing::block_id(2) and need not build a block on the state.
Status propose(Consensus& engine, std::uint64_t round, const Value& block, const std::string& value) {
  return testing::record_proposal(engine, round, block, value);
}

// Signed votes on the keyed state of generation v6 (height 4).
struct Votes {
  // Votes name the height and parent they belong to, so they fit engines that start from this
  // state. It is declared first because the constructor builds its helper node from it.
  protocol::State state = testing::keyed_state(Generation::v6);
  Value prepare4;   // key 1, round 4, block_id(1)
  Value timeout9;   // key 2, round 9
  Value window_end; // key 1, round 1999999
  Votes() {
    SimulatedClock time(testing::start_time);
    // The helper only lends its vote() and statement() to make the messages; it receives nothing
    // and is gone after construction.
    Node helper(state, 0, time.clock());
    const Consensus& engine = helper.engine;
    prepare4 = engine.vote(Kind::prepare, 4, address(1), testing::block_id(1));
    timeout9 = engine.vote(Kind::timeout, 9, address(2));
    window_end = engine.vote(Kind::timeout, 1999999, address(1));
    // Each statement repeats the kind, round, voter and value of the vote made above, since a
    // signature over other arguments would not fit the message. The signatures come back in the
    // order of the jobs.
    const std::vector<std::string> signatures = testing::sign_all({
        {1, *engine.statement(Kind::prepare, 4, address(1), testing::block_id(1), {})},
        {2, *engine.statement(Kind::timeout, 9, address(2), {}, {})},
        {1, *engine.statement(Kind::timeout, 1999999, address(1), {}, {})},
    });
    prepare4 = testing::with_signature(prepare4, signatures[0]);
    timeout9 = testing::with_signature(timeout9, signatures[1]);
    window_end = testing::with_signature(window_end, signatures[2]);
  }
};

const Votes& votes() {
  // Made once, on first use, and shared as a constant. Tests that need a variant change a copy
  // through with().
  static const Votes made;
  return made;
}

// A real block on a genesis state of v6 with the certificates of round 3 and the
// proposals of rounds 0 and 4 (the latter re-proposing it with the prepare proof of
// round 3).
struct Proposals {
  protocol::State state = testing::genesis_state(Generation::v6);
  Value block;
  std::string value;
  Value timeouts3;
  Value prepares3;
  Value round0;
  Value round4;
  Proposals() {
    SimulatedClock time(testing::start_time);
    // The block is really built on the state, so that it survives the preview that reception runs
    // before looking at a proposal's signature.
    Result<protocol::Proposal> built = state.propose(Object{}, testing::start_time, Object{});
    // A constructor cannot use the fatal form of the assertion, which needs to return from the
    // function.
    EXPECT_TRUE(built.ok());
    block = built->block;
    value = built->state.tip;
    Node helper(state, 3, time.clock());
    const Consensus& engine = helper.engine;
    // The order of the jobs fixes the indexes used below: 0 - 2 are the timeouts, 3 - 5 the
    // prepares, 6 the proposal of round 0 and 7 that of round 4. A new job put in between shifts
    // them.
    std::vector<std::pair<std::size_t, std::string>> jobs;
    for (std::size_t key = 0; key < 3; ++key) jobs.emplace_back(key, *engine.statement(Kind::timeout, 3, address(key), {}, {}));
    for (std::size_t key = 0; key < 3; ++key) {
      jobs.emplace_back(key, *engine.statement(Kind::prepare, 3, address(key), value, {}));
    }
    const std::size_t leader0 = testing::leader_key(state, 0);
    const std::size_t leader4 = testing::leader_key(state, 4);
    jobs.emplace_back(leader0, *engine.statement(Kind::proposal, 0, address(leader0), value, -1));
    // A proposal's statement is given the value and the valid round, here 3, but not the
    // certificates. Those consist of signatures of their own.
    jobs.emplace_back(leader4, *engine.statement(Kind::proposal, 4, address(leader4), value, 3));
    const std::vector<std::string> signatures = testing::sign_all(jobs);
    Object timeouts;
    Object prepares;
    for (std::size_t key = 0; key < 3; ++key) {
      timeouts.set(address(key), signatures[key]);
      prepares.set(address(key), signatures[3 + key]);
    }
    timeouts3 = timeouts;
    prepares3 = prepares;
    round0 = testing::proposal(0, block, -1, signatures[6]);
    // The two certificates do different work: the timeouts of round 3 justify being in round 4,
    // the prepares of round 3 justify proposing this block again.
    round4 = testing::proposal(4, block, 3, signatures[7], prepares3, timeouts3);
  }
};

const Proposals& proposals() {
  static const Proposals made;
  return made;
}

class ReceiveTest : public ::testing::Test {
 protected:
  // An armed crash point would otherwise outlast the test that set it and make a later one fail;
  // the teardown runs even when an assertion has ended the test early.
  void TearDown() override { crash_points::reset(); }
  SimulatedClock time{testing::start_time};
};

TEST_F(ReceiveTest, OnlyRoundsNearTheCurrentOneAreTaken) {
  Node node(votes().state, 3, time.clock());
  Consensus& engine = node.engine;
  // In round 5, prepares are taken from rounds 4 to 6. Rounds 3 and 7 lie just outside and are
  // dropped with "ok", because a late or early vote is no fault of its sender.
  ASSERT_EQ(outcome(engine.enter(5, Object{})), "ok");
  EXPECT_EQ(outcome(engine.receive(placeholder(engine, Kind::prepare, 3, 1, testing::block_id(1)))), "ok");
  EXPECT_EQ(outcome(engine.receive(placeholder(engine, Kind::prepare, 7, 1, testing::block_id(1)))), "ok");
  EXPECT_TRUE(engine.messages().empty()) << "a stale and a far-ahead prepare are dropped unread";
  EXPECT_NE(outcome(engine.receive(placeholder(engine, Kind::prepare, 6, 1, testing::block_id(1)))), "ok")
      << "the next round's prepare is checked";

  // Signed votes, since these two are to be recorded. Each recorded message also enters the outbox
  // to be passed on, which explains the count of two below.
  ASSERT_EQ(outcome(engine.receive(votes().prepare4)), "ok");
  ASSERT_EQ(outcome(engine.receive(votes().timeout9)), "ok");
  EXPECT_TRUE(engine.messages().contains({4, Kind::prepare, address(1)}));
  EXPECT_TRUE(engine.messages().contains({9, Kind::timeout, address(2)})) << "timeouts of any later round";
  EXPECT_EQ(engine.outbox().size(), 2u);

  EXPECT_EQ(outcome(engine.receive(votes().prepare4)), "ok");
  EXPECT_EQ(engine.outbox().size(), 2u) << "an exact duplicate is ignored";
  // The changed copy still carries the signature made for block_id(1). If signatures were checked
  // first, the answer would be a signature error and not the conflict.
  EXPECT_EQ(outcome(engine.receive(with(votes().prepare4, "value", testing::block_id(2)))), "conflicting message")
      << "before its signature is looked at";
}

TEST_F(ReceiveTest, VotesOfOtherHeightsAndParents) {
  Node node(votes().state, 3, time.clock());
  Consensus& engine = node.engine;
  const Value vote = placeholder(engine, Kind::prepare, 0, 1, testing::block_id(1));
  // The height already decided, 4 here; votes belong to the one after it. 6 is refused, 4 and 3
  // are ignored as old, and the text "5" is refused for its type although it spells the right
  // number.
  const std::uint64_t height = engine.state().height;
  EXPECT_EQ(outcome(engine.receive(with(vote, "height", height + 2))), "parent");
  EXPECT_EQ(outcome(engine.receive(with(vote, "parent", hex_id('b')))), "parent");
  EXPECT_EQ(outcome(engine.receive(with(vote, "height", "5"))), "height");
  EXPECT_EQ(outcome(engine.receive(with(vote, "height", height))), "ok");
  EXPECT_EQ(outcome(engine.receive(with(vote, "height", height - 1))), "ok");
  EXPECT_TRUE(engine.messages().empty()) << "old heights are ignored";
}

TEST_F(ReceiveTest, MalformedMessagesFailBeforeAnythingCostly) {
  Node node(testing::keyed_state(Generation::v6), 3, time.clock());
  Consensus& engine = node.engine;
  // Each row below changes one thing in one of these three messages, so the error can be traced to
  // that change. None has a usable signature, and no row may end in a signature error.
  const Value prepare = placeholder(engine, Kind::prepare, 0, 1, testing::block_id(1));
  // A timeout of round r leads into round r + 1, so its limits lie one lower than a prepare's:
  // max_round is already refused, and 999999 is as premature as a prepare of 1000000, the first
  // recovery round.
  const Value timeout = placeholder(engine, Kind::timeout, 0, 1);
  // The proposal is of round 4, so its valid round may be -1 or 0 to 3. The rows try the nearest
  // values outside, 4 and -2, and the text "-1".
  const Value proposal = testing::proposal(4, testing::block(1), -1, "placeholder");
  Value no_parent = prepare;
  // Erased from a copy, because with() sets a field and a missing one has to be tested as well.
  no_parent.as_object()->erase("parent");
  Value no_proof = proposal;
  no_proof.as_object()->erase("proof");
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value(5), "unknown ballot kind"},
      {with(prepare, "kind", "vote"), "unknown ballot kind"},
      {with(prepare, "round", "0"), "round"},
      {with(prepare, "round", max_round + 1), "round"},
      {with(timeout, "round", max_round), "round"},
      {with(prepare, "round", 1000000), "premature recovery or invalid round"},
      {with(timeout, "round", 999999), "premature recovery or invalid round"},
      {no_parent, "unexpected fields"},
      {with(timeout, "value", testing::block_id(1)), "unexpected fields"},
      {no_proof, "unexpected fields"},
      {with(prepare, "voter", "x"), "identifier"},
      {with(prepare, "value", "x"), "identifier"},
      {with(prepare, "voter", hex_id('a')), "not an active voter"},
      {with(proposal, "valid", "-1"), "valid round"},
      {with(proposal, "valid", 4), "proposal proof round"},
      {with(proposal, "valid", -2), "proposal proof round"},
      {with(proposal, "block", Object{}), "integer"},  // the preview, before the signature
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(outcome(engine.receive(cases[i].first)), cases[i].second) << "row " << i;
  }
  EXPECT_TRUE(engine.messages().empty());

  // Once a journal write has failed, the engine refuses further work. That check precedes the
  // others: the empty object given to catch_up would otherwise be answered with "unexpected
  // fields".
  crash_points::fail_at("enter.write");
  EXPECT_FALSE(engine.enter(1, Object{}).ok());
  EXPECT_EQ(outcome(engine.receive(prepare)), "journal failed");
  EXPECT_EQ(outcome(engine.catch_up(Object{})), "journal failed");
}

TEST_F(ReceiveTest, AProposalWithCertificatesMovesTheRoundAndTheValidProof) {
  const Proposals& p = proposals();
  // Valid proof of round 2, current round 2: the proposal of round 4 moves the engine
  // to round 4 with its timeouts and replaces the proof with its newer one.
  Node behind(p.state, 3, time.clock());
  Consensus& engine = behind.engine;
  ASSERT_EQ(outcome(engine.enter(2, Object{})), "ok");
  // The three prepares that follow turn this proposal into a valid proof of round 2, older than
  // the proof of round 3 that the received proposal brings.
  ASSERT_TRUE(propose(engine, 2, testing::block(2), testing::block_id(2)).ok());
  for (std::size_t key = 0; key < 3; ++key) ASSERT_TRUE(cast(engine, Kind::prepare, 2, key, testing::block_id(2)).ok());
  ASSERT_EQ(member(member(engine.checkpoint(), "valid"), "round"), Value(2));
  ASSERT_EQ(outcome(engine.receive(p.round4)), "ok");
  EXPECT_EQ(engine.round(), 4u);
  EXPECT_EQ(member(engine.checkpoint(), "timeouts"), p.timeouts3);
  // The round stored is 3, where the prepares were given, not 4, where the proposal was made.
  EXPECT_EQ(member(engine.checkpoint(), "valid"), Value(Object{{"round", 3}, {"block", p.block}, {"proof", p.prepares3}}));
  EXPECT_EQ(engine.tallies().at(4).value, p.value);
  EXPECT_EQ(member(testing::stored_checkpoint(behind), "round"), Value(4)) << "the round was entered first";

  // A valid proof of round 5 stays; the proposal of round 4 is still recorded.
  Node ahead(p.state, 3, time.clock());
  Consensus& later = ahead.engine;
  // Round 4 is the round before the current one and so still near enough to be taken. Its timeouts
  // must not move the engine back, and its proof of round 3 must not replace the newer one of
  // round 5.
  ASSERT_EQ(outcome(later.enter(5, Object{})), "ok");
  ASSERT_TRUE(propose(later, 5, testing::block(5), testing::block_id(5)).ok());
  for (std::size_t key = 0; key < 3; ++key) ASSERT_TRUE(cast(later, Kind::prepare, 5, key, testing::block_id(5)).ok());
  ASSERT_EQ(outcome(later.receive(p.round4)), "ok");
  EXPECT_EQ(later.round(), 5u);
  EXPECT_EQ(member(member(later.checkpoint(), "valid"), "round"), Value(5));
  EXPECT_TRUE(later.tallies().contains(4));
}

TEST_F(ReceiveTest, TheFirstRoundsProposalCarriesNoCertificates) {
  const Proposals& p = proposals();
  Node node(p.state, 3, time.clock());
  Consensus& engine = node.engine;
  // Both certificates must be empty in round 0, which has no round before it. The error names the
  // fields, so neither the quorum nor the signature came into play.
  EXPECT_EQ(outcome(engine.receive(with(p.round0, "timeouts", Object{{"a", "b"}}))), "unexpected fields");
  EXPECT_EQ(outcome(engine.receive(with(p.round0, "proof", Object{{"a", "b"}}))), "unexpected fields");
  // A genuine signature by a proposer, but made for round 4 and valid round 3.
  EXPECT_EQ(outcome(engine.receive(with(p.round0, "signature", member(p.round4, "signature")))), "signature")
      << "signed over other bytes";
  ASSERT_EQ(outcome(engine.receive(p.round0)), "ok");
  EXPECT_EQ(engine.tallies().at(0).value, p.value);
  ASSERT_NE(engine.pending_block(), nullptr);
  EXPECT_EQ(*engine.pending_block(), p.block);
}

TEST_F(ReceiveTest, AfterTheDecisionOnlyItsRoundsVotesAreTaken) {
  // Seven validators leave votes to spare: five of seven is above two thirds, where four would not
  // be. Key 5 has not voted yet, and key 6 is the node's own.
  const protocol::State state = testing::keyed_state(Generation::v6, 7);
  Node node(state, 6, time.clock());
  Consensus& engine = node.engine;
  const std::string value = testing::block_id(1);
  ASSERT_TRUE(propose(engine, 0, testing::block(1), value).ok());
  for (std::size_t key = 0; key < 5; ++key) ASSERT_TRUE(cast(engine, Kind::prepare, 0, key, value).ok());
  for (std::size_t key = 0; key < 5; ++key) ASSERT_TRUE(cast(engine, Kind::commit, 0, key, value).ok());
  ASSERT_TRUE(engine.decided());
  const std::size_t recorded = engine.messages().size();
  // The three messages carry unusable signatures, so "ok" with an unchanged count shows they were
  // dropped unread. The first is of the decided round itself: there, too, a timeout no longer
  // matters.
  EXPECT_EQ(outcome(engine.receive(placeholder(engine, Kind::timeout, 0, 5))), "ok");
  EXPECT_EQ(outcome(engine.receive(placeholder(engine, Kind::prepare, 1, 5, value))), "ok");
  EXPECT_EQ(outcome(engine.receive(testing::proposal(1, testing::block(1), -1, "x"))), "ok");
  EXPECT_EQ(engine.messages().size(), recorded) << "ignored after the decision";
  EXPECT_NE(outcome(engine.receive(placeholder(engine, Kind::commit, 0, 5, value))), "ok")
      << "the decided round's commits are still checked";
  // The same vote as just refused, now with a real signature. A commit that arrives late is still
  // added to those that decided the block.
  ASSERT_EQ(outcome(engine.receive(testing::signed_vote(engine, 5, Kind::commit, 0, value))), "ok");
  EXPECT_TRUE(engine.messages().contains({0, Kind::commit, address(5)}));
}

TEST_F(ReceiveTest, WindowEndTimeoutsCountAsPresenceInTheirWindow) {
  time.advance(std::chrono::seconds(2304));  // stage 2 is open
  Node node(votes().state, 0, time.clock());
  Consensus& engine = node.engine;
  ASSERT_EQ(outcome(engine.enter(2000004, Object{})), "ok");
  // The signature belongs to round 1999999, so it does not fit the changed round. The answer "ok"
  // shows that the message was dropped before that could matter.
  ASSERT_EQ(outcome(engine.receive(with(votes().window_end, "round", 1999998))), "ok");
  EXPECT_TRUE(engine.messages().empty()) << "an older round is stale";
  // Five rounds behind the current 2000004 and still taken, because 1999999 is the round just
  // before the window. The signature is kept under the voter's address.
  ASSERT_EQ(outcome(engine.receive(votes().window_end)), "ok");
  EXPECT_EQ(member(member(engine.checkpoint(), "presence"), address(1)), member(votes().window_end, "signature"));

  // Entering a later round drops the recorded message but not the presence entry. A repeat
  // therefore has to be recognised from the presence; otherwise it would be recorded and relayed
  // again.
  ASSERT_EQ(outcome(engine.enter(2000006, Object{})), "ok");
  ASSERT_FALSE(engine.messages().contains({1999999, Kind::timeout, address(1)})) << "pruned with its round";
  const std::size_t relayed = engine.outbox().size();
  ASSERT_EQ(outcome(engine.receive(votes().window_end)), "ok");
  EXPECT_EQ(engine.outbox().size(), relayed) << "already counted present";
  EXPECT_NE(outcome(engine.receive(placeholder(engine, Kind::timeout, 1999999, 2))), "ok") << "a new one is checked";
}

TEST_F(ReceiveTest, CatchingUpOnARoundProof) {
  const Proposals& p = proposals();
  Node node(p.state, 3, time.clock());
  Consensus& engine = node.engine;
  // Timeouts of round 3 prove round 4. The height is 1 because the state is a genesis, and the
  // parent is its tip.
  const Value proof = Object{{"round", 4}, {"height", 1}, {"parent", p.state.tip}, {"timeouts", p.timeouts3}};
  Value no_timeouts = proof;
  no_timeouts.as_object()->erase("timeouts");
  // Rows that differ from the good proof in one place, apart from the one that is no object at
  // all. Round 0 has an error of its own, as no timeouts lead into it.
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value("proof"), "message must be an object"},
      {no_timeouts, "unexpected fields"},
      {with(proof, "height", 2), "parent"},
      {with(proof, "parent", hex_id('b')), "parent"},
      {with(proof, "round", "4"), "round"},
      {with(proof, "round", max_round + 1), "round"},
      {with(proof, "round", 0), "proof round"},
      {with(proof, "timeouts", Object{}), "no quorum"},
  };
  for (const auto& [message, expected] : cases) EXPECT_EQ(outcome(engine.catch_up(message)), expected);
  ASSERT_EQ(outcome(engine.catch_up(proof)), "ok");
  EXPECT_EQ(engine.round(), 4u);
  EXPECT_EQ(member(engine.checkpoint(), "timeouts"), p.timeouts3);
  // The same message was "no quorum" in the table, when the engine was still in round 0. Now it is
  // in round 4 and the proof has nothing to offer, so the certificate is not even counted.
  EXPECT_EQ(outcome(engine.catch_up(with(proof, "timeouts", Object{}))), "ok") << "not beyond the current round";

  // A copy, because the state in proposals() is shared. With the older generation the proof that
  // has just worked is refused.
  protocol::State untimed = p.state;
  untimed.protocol = Generation::v3;
  Node old(untimed, 3, time.clock());
  EXPECT_EQ(outcome(old.engine.catch_up(proof)), "parent");
}

TEST_F(ReceiveTest, RoundProofsOnlyFromRoundOneInTimedGenerations) {
  Node timed_node(testing::keyed_state(Generation::v6), 0, time.clock());
  EXPECT_FALSE(timed_node.engine.round_proof());
  const Value certificate = Object{{address(1), "s"}};
  // The certificate holds a made-up signature, and enter() takes it as given. Callers have to
  // check a certificate beforehand; round_proof() hands it on unchanged.
  ASSERT_EQ(outcome(timed_node.engine.enter(4, certificate)), "ok");
  const std::optional<Value> proof = timed_node.engine.round_proof();
  ASSERT_TRUE(proof);
  EXPECT_EQ(*proof, Value(Object{{"round", 4},
                                 {"height", timed_node.engine.state().height + 1},
                                 {"parent", timed_node.engine.state().tip},
                                 {"timeouts", certificate}}));

  // Same round and same certificate as above, so the missing proof is due to the generation alone.
  Node untimed(testing::keyed_state(Generation::v2), 0, time.clock());
  ASSERT_EQ(outcome(untimed.engine.enter(4, certificate)), "ok");
  EXPECT_FALSE(untimed.engine.round_proof());
}

TEST_F(ReceiveTest, ASnapshotRebuildsTheCertificateThenTheRecordedRounds) {
  Node node(testing::keyed_state(Generation::v6), 3, time.clock());
  Consensus& engine = node.engine;
  // This timeout of key 2 is not part of the certificate that the next line enters round 3 with,
  // and the snapshot does not list it.
  ASSERT_TRUE(cast(engine, Kind::timeout, 2, 2, std::nullopt).ok());
  ASSERT_EQ(outcome(engine.enter(3, Object{{address(0), "s0"}, {address(1), "s1"}})), "ok");
  // Recorded out of order on purpose: timeout 4, prepare 3, proposal 3. The snapshot sorts by
  // round and puts the proposal ahead of the prepare, so a receiver gets the block before votes on
  // it.
  ASSERT_TRUE(cast(engine, Kind::timeout, 4, 2, std::nullopt).ok());
  ASSERT_TRUE(cast(engine, Kind::prepare, 3, 1, testing::block_id(1)).ok());
  ASSERT_TRUE(propose(engine, 3, testing::block(1), testing::block_id(1)).ok());

  std::vector<std::string> listed;
  for (const Message& message : engine.snapshot()) {
    listed.push_back(*member(*message, "kind").as_string() + " " + std::to_string(*member(*message, "round").as_u64()));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"timeout 2", "timeout 2", "proposal 3", "prepare 3", "timeout 4"}));
  const std::vector<Message> snapshot = engine.snapshot();
  std::size_t i = 0;
  // The first two messages are rebuilt from voter and signature. The certificate of round 3
  // consists of timeouts of round 2, hence the 2 in the vote.
  for (const auto& [voter, signature] : *member(engine.checkpoint(), "timeouts").as_object()) {
    EXPECT_EQ(*snapshot[i++], testing::with_signature(engine.vote(Kind::timeout, 2, voter), signature));
  }
}

TEST_F(ReceiveTest, LocalTimeoutsListEachOwnTimeoutOnce) {
  // A sole validator moves on by its own timeouts alone; stage 1 is open.
  time.advance(std::chrono::seconds(1920));
  Node node(testing::keyed_state(Generation::v6, 1), 0, time.clock());
  Consensus& engine = node.engine;
  EXPECT_TRUE(engine.local_timeouts().empty());
  // Signs the timeout of round 999999, the last one before the first recovery window. With one
  // validator it is a quorum at once, and the engine moves to round 1000000.
  ASSERT_EQ(outcome(engine.recovery_timeout()), "ok");
  ASSERT_EQ(engine.round(), 1000000u) << "its window-end timeout was a quorum";
  // Copied before the next timeout is signed, so that the later comparison is with the value from
  // this moment.
  const Value recovery = member(engine.checkpoint(), "recovery");
  // The timeout exists twice, as the certificate of the current round and in the recovery slot,
  // and must be listed once.
  EXPECT_EQ(engine.local_timeouts(), std::vector<Value>{recovery}) << "rebuilt from the certificate, equal to the slot";

  ASSERT_EQ(outcome(engine.sign(engine.vote(Kind::timeout, 1000000, engine.own()), std::nullopt, false)), "ok");
  ASSERT_EQ(engine.round(), 1000001u);
  // The certificate now holds the timeout of round 1000000, and that of 999999 remains in the
  // recovery slot. Hence two entries, the one from the certificate first.
  const std::vector<Value> listed = engine.local_timeouts();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(member(listed[0], "round"), Value(1000000));
  EXPECT_EQ(listed[1], recovery);
}

}  // namespace
}  // namespace veloran::consensus
