// Counting, quorums, decisions and round changes. remember is only ever reached with
// verified messages, so most of these tests record messages whose signatures are
// placeholders; the certificate checks use real ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "consensus/consensus.h"
#include "engine_fixture.h"
#include "lib/clock.h"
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

// Records a vote of validator hex_id(voter) with a placeholder signature.
Status cast(Consensus& engine, Kind kind, std::uint64_t round, char voter, std::optional<std::string> value) {
  // The placeholder is built from kind and voter, such as "prepare-a" or "timeout-d". Later tests
  // spell these strings out in certificates and presence, so changing the format breaks them.
  Value message = testing::with_signature(engine.vote(kind, round, hex_id(voter), value),
                                          std::string(kind.name()) + "-" + voter);
  // The key names round, kind and sender. The value is moved here, which is allowed because the
  // message above was already built from it.
  return engine.remember({round, kind, hex_id(voter)}, std::move(message), std::move(value));
}

// The sender is hex_id('l'), which is in none of the staked validator sets here, so the proposal
// itself adds no voting weight. The value is the block identifier that votes are matched against,
// and the caller must pass the one that belongs to the block.
Status propose(Consensus& engine, std::uint64_t round, const Value& block, std::string value) {
  return engine.remember({round, Kind::proposal, hex_id('l')}, testing::proposal(round, block, -1, "proposal"),
                         std::move(value));
}

// Keys come out in the object's own order, so comparing the result with ids checks the order as
// well as the members.
std::vector<std::string> keys_of(const Object& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object) keys.push_back(key);
  return keys;
}

// For example, ids("abc") gives hex_id('a'), hex_id('b') and hex_id('c').
std::vector<std::string> ids(const std::string& digits) {
  std::vector<std::string> out;
  for (char digit : digits) out.push_back(hex_id(digit));
  return out;
}

class TallyTest : public ::testing::Test {
 protected:
  // The clock stands still unless a test moves it, so deadlines can be compared exactly. As a
  // fixture member it also outlives the nodes that use it.
  SimulatedClock time{testing::start_time};
};

TEST_F(TallyTest, VotesBeforeTheProposalCountWhenItArrives) {
  // Four validators of weight 1 have a threshold of 3, so one missing vote is tolerated and two
  // are not.
  Node node(testing::staked_state(Generation::v6, {{'a', 1}, {'b', 1}, {'c', 1}, {'d', 1}}), 0, time.clock());
  Consensus& engine = node.engine;
  const std::string value = testing::block_id(1);
  for (char voter : {'a', 'b', 'c'}) ASSERT_TRUE(cast(engine, Kind::prepare, 0, voter, value).ok());
  ASSERT_TRUE(cast(engine, Kind::prepare, 0, 'd', testing::block_id(2)).ok());  // another block
  for (char voter : {'a', 'b', 'd'}) ASSERT_TRUE(cast(engine, Kind::commit, 0, voter, value).ok());
  // A tally exists once its round has a proposal. Until then votes are just held as messages,
  // since there is no block to count them for.
  EXPECT_TRUE(engine.tallies().empty());

  // Recording the proposal goes back over the held votes, so the order of arrival does not change
  // the count.
  ASSERT_TRUE(propose(engine, 0, testing::block(1), value).ok());
  const Tally& tally = engine.tallies().at(0);
  EXPECT_EQ(keys_of(tally.prepares), ids("abc"));
  EXPECT_EQ(keys_of(tally.commits), ids("ab")) << "d prepared another block";
  // Three commits for this value are held, which would reach the threshold of 3, but d's is left
  // out. That leaves a weight of 2 and no decision.
  EXPECT_EQ(tally.prepare_weight, 3u);
  EXPECT_EQ(tally.commit_weight, 2u);
  EXPECT_EQ(tally.threshold, 3u);
  EXPECT_TRUE(tally.prepared);
  // The valid entry carries the prepares as its proof, so the quorum can be shown to others later.
  EXPECT_EQ(member(engine.checkpoint(), "valid"),
            Value(Object{{"round", 0}, {"block", testing::block(1)}, {"proof", tally.prepares}}));
  EXPECT_FALSE(engine.decided());

  // Voter c has already prepared this block, so its commit counts at once and lifts the weight
  // from 2 to 3.
  ASSERT_TRUE(cast(engine, Kind::commit, 0, 'c', value).ok());
  ASSERT_TRUE(engine.decided());
  EXPECT_EQ(engine.decided()->round, 0u);
  // Comparing pointers, not contents, proves that the block is not held twice.
  EXPECT_EQ(engine.tallies().at(0).proposal.get(), engine.messages().at({0, Kind::proposal, hex_id('l')}).get())
      << "the tally shares the recorded copy";
}

TEST_F(TallyTest, CommitWithoutItsPrepareWaitsForIt) {
  Node node(testing::staked_state(Generation::v6, {{'a', 1}, {'b', 1}, {'c', 1}, {'d', 1}}), 0, time.clock());
  Consensus& engine = node.engine;
  const std::string value = testing::block_id(1);
  ASSERT_TRUE(propose(engine, 0, testing::block(1), value).ok());
  for (char voter : {'a', 'b'}) ASSERT_TRUE(cast(engine, Kind::prepare, 0, voter, value).ok());
  for (char voter : {'a', 'b', 'c'}) ASSERT_TRUE(cast(engine, Kind::commit, 0, voter, value).ok());
  // The commit of c is the third, but c has not prepared, so the weight stays at 2.
  EXPECT_EQ(keys_of(engine.tallies().at(0).commits), ids("ab"));
  EXPECT_TRUE(engine.messages().contains({0, Kind::commit, hex_id('c')})) << "stored, not counted";
  EXPECT_FALSE(engine.decided());

  // This single prepare does two things: it completes the prepare quorum and lets the waiting
  // commit of c count. A decision can therefore come from a prepare, not just from a commit.
  ASSERT_TRUE(cast(engine, Kind::prepare, 0, 'c', value).ok());
  EXPECT_EQ(keys_of(engine.tallies().at(0).commits), ids("abc"));
  ASSERT_TRUE(engine.decided());
  // Committers are looked up by value and round together; a mismatch in either gives an empty
  // list.
  EXPECT_EQ(engine.observed_committers(value, 0), ids("abc"));
  EXPECT_TRUE(engine.observed_committers(value, 1).empty());
  EXPECT_TRUE(engine.observed_committers(testing::block_id(2), 0).empty());

  // After the decision further commits are still counted.
  ASSERT_TRUE(cast(engine, Kind::prepare, 0, 'd', value).ok());
  ASSERT_TRUE(cast(engine, Kind::commit, 0, 'd', value).ok());
  EXPECT_EQ(engine.observed_committers(value, 0), ids("abcd"));
}

TEST_F(TallyTest, ValidFollowsTheHighestPreparedRound) {
  Node node(testing::staked_state(Generation::v6, {{'a', 1}, {'b', 1}, {'c', 1}}), 0, time.clock());
  Consensus& engine = node.engine;
  // An ASSERT in a lambda ends just the lambda. After a failure here the test goes on, so the
  // checks below may fail as a consequence.
  auto prepare_quorum = [&](std::uint64_t round, int n) {
    ASSERT_TRUE(propose(engine, round, testing::block(n), testing::block_id(n)).ok());
    for (char voter : {'a', 'b', 'c'}) ASSERT_TRUE(cast(engine, Kind::prepare, round, voter, testing::block_id(n)).ok());
    ASSERT_TRUE(engine.tallies().at(round).prepared);
  };
  auto valid_round = [&] { return member(member(engine.checkpoint(), "valid"), "round"); };
  prepare_quorum(7, 7);
  EXPECT_EQ(valid_round(), Value(7));
  // Round 5 gets its own full quorum, as the helper asserts, but it comes after round 7. Replacing
  // the valid entry with it would lose the newer block.
  prepare_quorum(5, 5);
  EXPECT_EQ(valid_round(), Value(7));
  prepare_quorum(8, 8);
  EXPECT_EQ(valid_round(), Value(8));
  // The block must change along with the round; a round 8 entry with the block of round 7 would
  // not match its proof.
  EXPECT_EQ(member(member(engine.checkpoint(), "valid"), "block"), testing::block(8));
}

// Five validators: a leak quorum (3 of 5) is smaller than the leak generations' normal
// one (4 of 5); votes of e, missing from the leak object, do not count.
TEST_F(TallyTest, LeakBlockCountsOnlyItsSignersAgainstThreeFifths) {
  Node node(testing::staked_state(Generation::v5, {{'a', 1}, {'b', 1}, {'c', 1}, {'d', 1}, {'e', 1}}), 0,
            time.clock());
  Consensus& engine = node.engine;
  // Windows are 1000000 rounds long, so this is the fourth round of window 1.
  const std::uint64_t round = 1000003;
  // The entries are placeholders: recording a proposal does not verify the leak signatures. What
  // matters is which validators are named, a to d.
  const Object leak{{hex_id('a'), "t"}, {hex_id('b'), "t"}, {hex_id('c'), "t"}, {hex_id('d'), "t"}};
  const std::string value = testing::block_id(3);
  ASSERT_TRUE(propose(engine, round, testing::block(3, Object{{"leak", leak}}), value).ok());
  // The threshold is set from the block when the proposal arrives, before any vote has been
  // recorded.
  EXPECT_EQ(engine.tallies().at(round).threshold, 3u);
  // Three votes come in, which would be enough by number, but e is not in the leak object. The
  // weight is 2, one short of 3.
  for (char voter : {'e', 'a', 'b'}) ASSERT_TRUE(cast(engine, Kind::prepare, round, voter, value).ok());
  EXPECT_EQ(keys_of(engine.tallies().at(round).prepares), ids("ab"));
  EXPECT_FALSE(engine.tallies().at(round).prepared);
  ASSERT_TRUE(cast(engine, Kind::prepare, round, 'c', value).ok());
  EXPECT_TRUE(engine.tallies().at(round).prepared);

  // The same votes on an ordinary block need four.
  ASSERT_TRUE(propose(engine, round + 1, testing::block(4), testing::block_id(4)).ok());
  EXPECT_EQ(engine.tallies().at(round + 1).threshold, 4u);
}

// "ZT-mesh-v4" lowers the threshold in recovery stages, but an upgrade to the leak
// generations must still reach the round-0 threshold.
TEST_F(TallyTest, UpgradeBlockNeedsTheRoundZeroQuorum) {
  // The weights add up to 99, and the round-0 threshold is 67. They are chosen so that a and b
  // together, 66, fall between the two thresholds.
  Node node(testing::staked_state(Generation::v4, {{'a', 33}, {'b', 33}, {'c', 31}, {'d', 2}}), 0, time.clock());
  Consensus& engine = node.engine;
  const std::uint64_t round = 1000000;  // stage 1: 64 of 99 instead of 67
  // Without the lowered threshold both blocks would behave alike and the test would show nothing,
  // so this is checked first.
  ASSERT_EQ(engine.state().threshold_for(round), 64u);
  const std::string upgrade = testing::block_id(5);
  const std::string plain = testing::block_id(6);
  ASSERT_TRUE(propose(engine, round, testing::block(5, Object{{"upgrade", "ZT-mesh-v5"}}), upgrade).ok());
  // The plain block is the control: it gets the same two voters one round later and differs in
  // having no upgrade.
  ASSERT_TRUE(propose(engine, round + 1, testing::block(6), plain).ok());
  for (char voter : {'a', 'b'}) {
    ASSERT_TRUE(cast(engine, Kind::prepare, round, voter, upgrade).ok());
    ASSERT_TRUE(cast(engine, Kind::prepare, round + 1, voter, plain).ok());
  }
  EXPECT_FALSE(engine.tallies().at(round).prepared) << "66 of 99 is below the round-0 threshold";
  EXPECT_TRUE(engine.tallies().at(round + 1).prepared);
  // The weight of d is 2, which brings the upgrade block from 66 to 68, past the 67 it needs.
  ASSERT_TRUE(cast(engine, Kind::prepare, round, 'd', upgrade).ok());
  EXPECT_TRUE(engine.tallies().at(round).prepared);
}

TEST_F(TallyTest, DecisionDelayUnlessABatchUnderThroughputRules) {
  using std::chrono::milliseconds;
  struct Row {
    Generation generation;
    bool batch;
    milliseconds timeout;
    milliseconds delay;  // min(timeout / 6, 1.5 s), or none
  };
  // A timeout of 12000 ms gives 2000 ms after division by 6 and is cut to 1500 ms, while 3000 ms
  // gives 500 ms and stays under the cap. A batch drops the delay under v9 but not under v8.
  const Row rows[] = {{Generation::v9, true, milliseconds(12000), milliseconds(0)},
                      {Generation::v9, false, milliseconds(12000), milliseconds(1500)},
                      {Generation::v8, true, milliseconds(12000), milliseconds(1500)},
                      {Generation::v6, false, milliseconds(3000), milliseconds(500)}};
  for (const Row& row : rows) {
    // A lone validator is its own quorum, so one prepare and one commit decide.
    Node node(testing::staked_state(row.generation, {{'a', 1}}), 0, time.clock(), row.timeout);
    Consensus& engine = node.engine;
    // The batch is empty: it is the presence of the key that counts, not its content.
    const Object action = row.batch ? Object{{"batch", json::Array{}}} : Object{};
    ASSERT_TRUE(propose(engine, 0, testing::block(1, action), testing::block_id(1)).ok());
    ASSERT_TRUE(cast(engine, Kind::prepare, 0, 'a', testing::block_id(1)).ok());
    ASSERT_TRUE(cast(engine, Kind::commit, 0, 'a', testing::block_id(1)).ok());
    ASSERT_TRUE(engine.decided());
    // The simulated clock has not moved since the decision, so the difference is the delay itself
    // with no tolerance needed.
    EXPECT_EQ(engine.decided()->final_at - time.clock().instant(), row.delay) << rules(row.generation).name;
  }
}

TEST_F(TallyTest, ProposalWithoutItsBlockIdentifierStaysRecorded) {
  Node node(testing::staked_state(Generation::v6, {{'a', 1}}), 0, time.clock());
  Consensus& engine = node.engine;
  Status recorded =
      engine.remember({0, Kind::proposal, hex_id('l')}, testing::proposal(0, testing::block(1), -1, "p"), std::nullopt);
  // The error comes after the message has been recorded and queued for relay. A caller must not
  // read it as a sign that nothing was stored.
  EXPECT_EQ(outcome(recorded), "missing tip");
  EXPECT_TRUE(engine.messages().contains({0, Kind::proposal, hex_id('l')}));
  EXPECT_TRUE(engine.tallies().empty());
  ASSERT_EQ(engine.outbox().size(), 1u);
  EXPECT_EQ(engine.outbox().front().get(), engine.messages().begin()->second.get()) << "one shared copy";
  EXPECT_TRUE(engine.round_started()) << "the first recorded message starts the round clock";
}

TEST_F(TallyTest, TimeoutQuorumEntersTheNextRoundExceptAfterTheLast) {
  Node node(testing::staked_state(Generation::v6, {{'a', 1}, {'b', 1}, {'c', 1}, {'d', 1}}), 0, time.clock());
  Consensus& engine = node.engine;
  // This is a full quorum of 3, but there is no round after max_round to enter, so the engine has
  // to stay where it is.
  for (char voter : {'a', 'b', 'c'}) ASSERT_TRUE(cast(engine, Kind::timeout, max_round, voter, std::nullopt).ok());
  EXPECT_EQ(engine.round(), 0u);
  // The timeouts are still collected into a certificate although they cause no round change.
  EXPECT_EQ(engine.timeouts(max_round).as_object()->size(), 3u);

  for (char voter : {'a', 'b'}) ASSERT_TRUE(cast(engine, Kind::timeout, 0, voter, std::nullopt).ok());
  EXPECT_EQ(engine.round(), 0u);
  // The third timeout reaches the threshold, and the engine enters round 1 from within remember,
  // with no separate call to enter.
  ASSERT_TRUE(cast(engine, Kind::timeout, 0, 'c', std::nullopt).ok());
  EXPECT_EQ(engine.round(), 1u);
  const Value certificate = engine.timeouts(0);
  EXPECT_EQ(keys_of(*certificate.as_object()), ids("abc"));
  // The certificate is kept with the new round as the evidence for entering it, and it must reach
  // the disk in the same state as the round.
  EXPECT_EQ(member(engine.checkpoint(), "timeouts"), certificate);
  EXPECT_EQ(member(testing::stored_checkpoint(node), "round"), Value(1)) << "the new round is on disk";
  EXPECT_EQ(member(testing::stored_checkpoint(node), "timeouts"), certificate);

  // A late timeout of the old round is recorded without another round change.
  ASSERT_TRUE(cast(engine, Kind::timeout, 0, 'd', std::nullopt).ok());
  EXPECT_EQ(engine.round(), 1u);
  EXPECT_EQ(engine.timeouts(0).as_object()->size(), 4u);
}

// A sender keeps at most one future timeout of each class, the highest; under the
// recovery rules window-end rounds are a class of their own.
TEST_F(TallyTest, FutureTimeoutsSupersedeWithinTheirClass) {
  Node node(testing::staked_state(Generation::v5, {{'a', 1}, {'b', 1}, {'c', 1}, {'d', 1}}), 0, time.clock());
  Consensus& engine = node.engine;
  // Messages are ordered by round first, so the list comes out ascending whatever order the votes
  // were cast in.
  auto held = [&] {
    std::vector<std::uint64_t> rounds;
    for (const auto& [key, message] : engine.messages()) rounds.push_back(key.round);
    return rounds;
  };
  ASSERT_TRUE(cast(engine, Kind::timeout, 1999999, 'a', std::nullopt).ok());
  // This round is lower than 1999999 but is not a window end. The two belong to different classes,
  // so neither displaces the other.
  ASSERT_TRUE(cast(engine, Kind::timeout, 1500000, 'a', std::nullopt).ok());
  EXPECT_EQ(held(), (std::vector<std::uint64_t>{1500000, 1999999}));
  // Below the 1500000 already held in its class, so it is dropped. The call still returns ok,
  // which means that ok does not prove a message was stored.
  ASSERT_TRUE(cast(engine, Kind::timeout, 1400000, 'a', std::nullopt).ok());
  EXPECT_EQ(held(), (std::vector<std::uint64_t>{1500000, 1999999}));
  EXPECT_EQ(engine.outbox().size(), 2u) << "a dropped timeout is not relayed either";
  // Higher than 1500000, so it takes its place; the window-end timeout is not touched.
  ASSERT_TRUE(cast(engine, Kind::timeout, 1600000, 'a', std::nullopt).ok());
  EXPECT_EQ(held(), (std::vector<std::uint64_t>{1600000, 1999999}));
  ASSERT_TRUE(cast(engine, Kind::timeout, 1400000, 'b', std::nullopt).ok()) << "another sender";
  EXPECT_EQ(held(), (std::vector<std::uint64_t>{1400000, 1600000, 1999999}));

  // Without the recovery rules every round is one class.
  Node untimed(testing::staked_state(Generation::v3, {{'a', 1}, {'b', 1}, {'c', 1}, {'d', 1}}), 0, time.clock());
  ASSERT_TRUE(cast(untimed.engine, Kind::timeout, 1999999, 'a', std::nullopt).ok());
  // Under v3 the two rounds compete, and 1500000 loses to the 1999999 already held.
  ASSERT_TRUE(cast(untimed.engine, Kind::timeout, 1500000, 'a', std::nullopt).ok());
  ASSERT_EQ(untimed.engine.messages().size(), 1u);
  EXPECT_EQ(untimed.engine.messages().begin()->first.round, 1999999u);
}

TEST_F(TallyTest, EnterMovesOnlyForwardAndKeepsThePreviousRound) {
  Node node(testing::staked_state(Generation::v6, {{'a', 1}, {'b', 1}, {'c', 1}, {'d', 1}}), 0, time.clock());
  Consensus& engine = node.engine;
  // One placeholder entry is enough, because enter stores the certificate it is given without
  // judging its quorum or signatures. Callers have to check it beforehand.
  const Value certificate = Object{{hex_id('a'), "t"}};
  ASSERT_TRUE(engine.enter(4, certificate).ok());
  // These rounds run from one below the current round 4 to three above it, so the next change of
  // round has both old and future entries to deal with.
  for (std::uint64_t round = 3; round <= 7; ++round) {
    ASSERT_TRUE(propose(engine, round, testing::block(static_cast<int>(round)), testing::block_id(static_cast<int>(round))).ok());
    ASSERT_TRUE(cast(engine, Kind::prepare, round, 'a', testing::block_id(static_cast<int>(round))).ok());
  }
  // The current round, a lower one and one past max_round are all refused, so entering must raise
  // the round and stay within the limit.
  EXPECT_EQ(outcome(engine.enter(4, certificate)), "round");
  EXPECT_EQ(outcome(engine.enter(3, certificate)), "round");
  EXPECT_EQ(outcome(engine.enter(max_round + 1, certificate)), "round");

  // Going from 4 to 6 keeps round 5 and everything above it. Rounds 3 and 4 are dropped, from the
  // tallies as well as from the messages.
  ASSERT_TRUE(engine.enter(6, certificate).ok());
  EXPECT_EQ(engine.round(), 6u);
  std::vector<std::uint64_t> tallied;
  for (const auto& [round, tally] : engine.tallies()) tallied.push_back(round);
  EXPECT_EQ(tallied, (std::vector<std::uint64_t>{5, 6, 7}));
  EXPECT_EQ(engine.messages().begin()->first.round, 5u);
  // The slots belong to a single round. Anything left in them would block signing in round 6.
  EXPECT_EQ(member(engine.checkpoint(), "signed"), Value(Object{}));
  EXPECT_EQ(member(engine.checkpoint(), "proposal"), Value());
  EXPECT_EQ(member(engine.checkpoint(), "timeouts"), certificate);
}

// Entering a later window records who timed out of the window before it.
TEST_F(TallyTest, EnteringALaterWindowSetsPresence) {
  Node node(testing::staked_state(Generation::v5, {{'a', 1}, {'b', 1}, {'c', 1}, {'d', 1}}), 0, time.clock());
  Consensus& engine = node.engine;
  // Two of four is below the quorum, so these timeouts are recorded without moving the engine.
  for (char voter : {'a', 'b'}) ASSERT_TRUE(cast(engine, Kind::timeout, 999999, voter, std::nullopt).ok());
  // The certificate must be an object, and this is checked before anything changes, in memory or
  // on disk. A check made later could leave the round moved without its presence.
  EXPECT_EQ(outcome(engine.enter(1000000, Value("not a certificate"))), "timeout proof");
  EXPECT_EQ(engine.round(), 0u) << "nothing changed";
  EXPECT_EQ(member(engine.checkpoint(), "presence"), Value(Object{}));
  EXPECT_EQ(member(testing::stored_checkpoint(node), "round"), Value(0));

  // Presence joins the recorded timeouts with the certificate. Voter a comes from its message, c
  // from the certificate, and for b, which is in both, the certificate's "other" wins over
  // "timeout-b".
  ASSERT_TRUE(engine.enter(1000000, Object{{hex_id('b'), "other"}, {hex_id('c'), "t-c"}}).ok());
  EXPECT_EQ(member(engine.checkpoint(), "presence"),
            Value(Object{{hex_id('a'), "timeout-a"}, {hex_id('b'), "other"}, {hex_id('c'), "t-c"}}));

  // In window 1, a window-end timeout of round 999999 still adds presence.
  ASSERT_TRUE(cast(engine, Kind::timeout, 999999, 'd', std::nullopt).ok());
  EXPECT_EQ(member(member(engine.checkpoint(), "presence"), hex_id('d')), Value("timeout-d"));

  // Moving within the window leaves it; the next window starts over from its timeouts.
  ASSERT_TRUE(engine.enter(1000005, Object{}).ok());
  EXPECT_EQ(member(engine.checkpoint(), "presence").as_object()->size(), 4u);
  // This is window 2, whose presence comes from timeouts of round 1999999. None are recorded and
  // the certificate is empty, so the old four entries must not carry over.
  ASSERT_TRUE(engine.enter(2000003, Object{}).ok());
  EXPECT_EQ(member(engine.checkpoint(), "presence"), Value(Object{})) << "nobody timed out of round 1999999";
}

class ProofTest : public ::testing::Test {
 protected:
  SimulatedClock time{testing::start_time};
};

TEST_F(ProofTest, TimeoutCertificateOfRoundZeroVerifies) {
  Node node(testing::keyed_state(Generation::v6), 0, time.clock());
  Consensus& engine = node.engine;
  Object certificate;
  std::vector<std::pair<std::size_t, std::string>> to_sign;
  // Each key signs its own statement, since the signer's address is part of it along with the kind
  // and the round.
  for (std::size_t key : {1, 2, 3}) to_sign.emplace_back(key, *engine.statement(Kind::timeout, 0, veloran::testing::test_key(key)->address(), std::nullopt, std::nullopt));
  const std::vector<std::string> signatures = testing::sign_all(to_sign);
  // Signatures come back in the order of the requests, so index i belongs to key i + 1.
  for (std::size_t i = 0; i < 3; ++i) certificate.set(veloran::testing::test_key(i + 1)->address(), signatures[i]);

  EXPECT_EQ(outcome(engine.check_proof(Kind::timeout, 0, std::nullopt, certificate, nullptr)), "ok");
  // Removing one signer leaves two good signatures, so the missing weight is the reason for
  // refusal.
  Object two = certificate;
  two.erase(veloran::testing::test_key(3)->address());
  EXPECT_EQ(outcome(engine.check_proof(Kind::timeout, 0, std::nullopt, two, nullptr)), "no quorum");
  Object wrong = certificate;
  // Key 3 now carries the signature of key 1. There are still three entries, so the quorum is met
  // and the signature check is what fails.
  wrong.set(veloran::testing::test_key(3)->address(), signatures[0]);
  EXPECT_EQ(outcome(engine.check_proof(Kind::timeout, 0, std::nullopt, wrong, nullptr)), "signature");
  // The round is part of what was signed, so a certificate for round 0 cannot be passed off as one
  // for round 1.
  EXPECT_EQ(outcome(engine.check_proof(Kind::timeout, 1, std::nullopt, certificate, nullptr)), "signature");
  EXPECT_EQ(outcome(engine.check_proof(Kind::timeout, 0, std::nullopt, Value("x"), nullptr)), "proof");
  EXPECT_EQ(outcome(engine.check_proof(Kind::prepare, 0, testing::block_id(1), certificate, nullptr)), "no quorum");
}

// A timeout certificate of round r admits round r + 1, so it is judged there; a vote
// certificate is judged at its own round.
TEST_F(ProofTest, TimeoutCertificatesAreJudgedAtTheNextRound) {
  Node node(testing::staked_state(Generation::v4, {{'a', 1}, {'b', 1}, {'c', 1}, {'d', 1}}), 0, time.clock());
  Consensus& engine = node.engine;
  const Value certificate = Object{{hex_id('a'), "t"}, {hex_id('b'), "t"}, {hex_id('c'), "t"}};
  // Timeouts of 999999 would admit round 1000000, the start of window 1, which is not open yet at
  // the fixture's start time.
  EXPECT_EQ(outcome(engine.check_proof(Kind::timeout, 999999, std::nullopt, certificate, nullptr)),
            "premature recovery or invalid round");
  // The malformed certificate is deliberate. Getting "proof" as the answer shows that the round
  // check was passed, since 999999 itself is allowed.
  EXPECT_EQ(outcome(engine.check_proof(Kind::prepare, 999999, testing::block_id(1), Value(7), nullptr)), "proof");
  // The round after max_round does not exist, so even a well-formed certificate for it is refused.
  EXPECT_EQ(outcome(engine.check_proof(Kind::timeout, max_round, std::nullopt, certificate, nullptr)),
            "premature recovery or invalid round");
}

// A certificate entry identical to a recorded message needs no new signature check.
TEST_F(ProofTest, RecordedMessagesStandForTheirCheck) {
  Node node(testing::staked_state(Generation::v6, {{'a', 1}, {'b', 1}, {'c', 1}, {'d', 1}}), 0, time.clock());
  Consensus& engine = node.engine;
  const std::string value = testing::block_id(1);
  // These are recorded in round 2 while the engine is in round 0; a recorded message can vouch for
  // a certificate of a round not yet entered.
  for (char voter : {'a', 'b', 'c'}) ASSERT_TRUE(cast(engine, Kind::prepare, 2, voter, value).ok());
  const Value block = testing::block(1);
  // The strings match what cast recorded for a, b and c character for character, which is what
  // lets the entries be recognised.
  const Value certificate =
      Object{{hex_id('a'), "prepare-a"}, {hex_id('b'), "prepare-b"}, {hex_id('c'), "prepare-c"}};
  // Placeholders would fail a real signature check, so "ok" can come only from the recorded
  // messages.
  EXPECT_EQ(outcome(engine.check_proof(Kind::prepare, 2, value, certificate, &block)), "ok");
  // Another value, or another signature, sends the entry to the real check, which the
  // placeholder keys cannot pass.
  EXPECT_NE(outcome(engine.check_proof(Kind::prepare, 2, testing::block_id(2), certificate, &block)), "ok");
  // The change is made on a copy, and a and b still match their records. One unrecognised entry is
  // enough to fail the whole certificate.
  Value changed = certificate;
  changed.as_object()->set(hex_id('c'), "prepare-x");
  EXPECT_NE(outcome(engine.check_proof(Kind::prepare, 2, value, changed, &block)), "ok");
}

}  // namespace
}  // namespace veloran::consensus
