// The round tick and its timers: who takes part, when the clock starts, when a round
// expires, which proposals a node prepares, when it commits and times out, the
// window-end timeouts of recovery windows, and the read-outs. Messages of other
// validators are recorded through remember with placeholder signatures (remember only
// ever sees verified messages); the engine under test signs its own for real.
#include <gtest/gtest.h>

#include <chrono>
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
using veloran::testing::outcome;

// Lives at namespace scope because tick takes the action by pointer. A null pointer there means
// "no action", which is a different case from this empty one.
const Value empty_action = Object{};

using testing::address;

// A prepare or commit names a block id as its value. A timeout passes std::nullopt, since it votes
// for no block.
Status cast(Consensus& engine, Kind kind, std::uint64_t round, std::size_t key, std::optional<std::string> value) {
  return testing::record_vote(engine, kind, round, key, std::move(value));
}

// Records the round's proposal of block n.
Status propose(Consensus& engine, std::uint64_t round, int n, std::int64_t valid = -1) {
  // Block and id come from the same n, so votes cast for block_id(n) count towards this proposal.
  // A valid of -1 means that no earlier round's proof comes with it.
  return testing::record_proposal(engine, round, testing::block(n), testing::block_id(n), valid);
}

// Hands over an action, so the first call can start the round clock. Tests of idle behaviour call
// engine.tick with a null action instead.
Result<std::optional<Value>> tick(Consensus& engine) { return engine.tick(&empty_action, empty_action, nullptr); }

// False both when the slot is absent and when it exists without a signature, because member yields
// a null value for what is missing.
bool signed_slot(const Consensus& engine, std::string_view kind) {
  return member(member(member(engine.checkpoint(), "signed"), kind), "signature").is_string();
}

class TickTest : public ::testing::Test {
 protected:
  // Each test begins again at start_time. Nodes built on time.clock() share this clock, so one
  // advance ages their rounds and their blocks together.
  SimulatedClock time{testing::start_time};
};

// The other tests take keys 0 to 3 as the validators, so key 7 belongs to none of them.
TEST_F(TickTest, ANodeOutsideTheValidatorsNeverActs) {
  Node node(testing::keyed_state(Generation::v6), 7, time.clock());
  // Five steps of 30 s make 150 s, far beyond the 12 s after which a validator's round 0 times out
  // in the next test.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(outcome(tick(node.engine)), "ok");
    EXPECT_FALSE(tick(node.engine)->has_value());
    time.advance(std::chrono::seconds(30));
  }
  EXPECT_EQ(node.engine.phase(), "");
  EXPECT_TRUE(node.engine.outbox().empty());
  EXPECT_EQ(testing::stored_revision(node), 1);
}

TEST_F(TickTest, TheFirstActionStartsTheClockAndIdleTicksWriteNothing) {
  const protocol::State state = testing::keyed_state(Generation::v6);
  Node node(state, testing::follower_key(state), time.clock());
  Consensus& engine = node.engine;
  // With a null action the tick succeeds but leaves the clock alone. An idle network therefore
  // never runs into a timeout.
  ASSERT_EQ(outcome(engine.tick(nullptr, empty_action, nullptr)), "ok");
  EXPECT_FALSE(engine.round_started());
  const Value text = "action";
  // A text in either position gives the same refusal, and it must come before the clock starts, or
  // a bad call would begin a round.
  EXPECT_EQ(outcome(engine.tick(&text, empty_action, nullptr)), "action or activity");
  EXPECT_EQ(outcome(engine.tick(&empty_action, text, nullptr)), "action or activity");
  EXPECT_FALSE(engine.round_started()) << "a refused action changes nothing";

  ASSERT_EQ(outcome(tick(engine)), "ok");
  ASSERT_TRUE(engine.round_started());
  EXPECT_EQ(engine.phase(), "proposal");
  // Eleven steps of 1 s stop one second short of the 12 s round timeout, so none of these ticks
  // has anything to sign.
  for (int i = 0; i < 11; ++i) {
    time.advance(std::chrono::seconds(1));
    ASSERT_EQ(outcome(engine.tick(nullptr, empty_action, nullptr)), "ok");
  }
  EXPECT_EQ(testing::stored_revision(node), 1) << "idle ticks write nothing";
  EXPECT_TRUE(engine.outbox().empty());

  time.advance(std::chrono::seconds(1));
  ASSERT_EQ(outcome(engine.tick(nullptr, empty_action, nullptr)), "ok");
  EXPECT_TRUE(signed_slot(engine, "timeout")) << "the running clock times the round out without an action";
  EXPECT_EQ(engine.phase(), "timeout");
  // One timeout takes two writes: the revision goes from 1 to 3, not to 2.
  EXPECT_EQ(testing::stored_revision(node), 3);
}

TEST_F(TickTest, RoundsExpireLaterTheLaterTheyCome) {
  struct Case {
    Generation generation;
    std::uint64_t round;
    // Every row fits 10 s plus 2.5 s for each round since its window began. Untimed round 40 gives
    // 10 + 100 = 110 s. Round 1000002 is the second after its window's start and gives 15 s. Round
    // 1000030 would give 85 s and is cut to 70 s, while round 24 reaches 70 s exactly.
    std::chrono::seconds after;
  };
  // Base timeout 10 s; untimed rounds grow without bound, timed ones per window up to 7x.
  const std::vector<Case> cases = {
      {Generation::v3, 0, std::chrono::seconds(10)},         {Generation::v3, 4, std::chrono::seconds(20)},
      {Generation::v3, 40, std::chrono::seconds(110)},       {Generation::v6, 1000030, std::chrono::seconds(70)},
      {Generation::v6, 1000002, std::chrono::seconds(15)},   {Generation::v6, 24, std::chrono::seconds(70)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(rules(c.generation).name) + " round " + std::to_string(c.round));
    const protocol::State state = testing::keyed_state(c.generation);
    // The base timeout is passed in, since the table is worked out for 10 s and not for the
    // fixture's default. The clock runs on from case to case, so only time since the node's own
    // round start may count.
    Node node(state, testing::follower_key(state), time.clock(), std::chrono::seconds(10));
    Consensus& engine = node.engine;
    EXPECT_FALSE(engine.expired()) << "no round clock yet";
    // Entering a later round starts its clock by itself; round 0 is where a node begins, so there
    // a tick with an action has to do it.
    if (c.round > 0) {
      ASSERT_EQ(outcome(engine.enter(c.round, Object{})), "ok");
    } else {
      ASSERT_EQ(outcome(tick(engine)), "ok");
    }
    // Checks the limit from both sides: one millisecond early the round still runs, and at exactly
    // the listed time it has expired.
    time.advance(c.after - std::chrono::milliseconds(1));
    EXPECT_FALSE(engine.expired());
    time.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(engine.expired());
  }
}

TEST_F(TickTest, TheLastRoundIsNeverTimedOut) {
  // Generation v4 with the time for stage 3 open, so that the highest rounds may run.
  protocol::State state = testing::keyed_state(Generation::v4);
  time.advance(std::chrono::seconds(2400));
  for (const std::uint64_t round : {max_round - 1, max_round}) {
    // The leader changes with the round, so the follower is picked for this round. A leader would
    // try to propose, and a keyed state cannot build blocks.
    const std::size_t key = testing::follower_key(state, round);
    Node node(state, key, time.clock());
    Consensus& engine = node.engine;
    ASSERT_EQ(outcome(engine.enter(round, Object{})), "ok");
    ASSERT_EQ(outcome(tick(engine)), "ok");
    // Seven times the base is the longest that a windowed round lasts, so the round has surely
    // expired whatever its place in the window.
    time.advance(7 * testing::round_timeout);
    ASSERT_EQ(outcome(tick(engine)), "ok");
    // The round just below the limit does sign, which shows that the silence at max_round comes
    // from the round number and not from the set-up. The tick still succeeds there.
    EXPECT_EQ(signed_slot(engine, "timeout"), round != max_round) << "round " << round;
  }
}

TEST_F(TickTest, PrepareCommitAndDecideInOneRound) {
  const protocol::State state = testing::keyed_state(Generation::v6);
  const std::size_t own = testing::follower_key(state);
  Node node(state, own, time.clock());
  Consensus& engine = node.engine;
  ASSERT_EQ(outcome(tick(engine)), "ok");
  // Recording the proposal alone moves the phase to "prepare"; the node's own vote follows only
  // with the next tick.
  ASSERT_TRUE(propose(engine, 0, 1).ok());
  EXPECT_EQ(engine.phase(), "prepare");
  ASSERT_NE(engine.pending_block(), nullptr);
  EXPECT_EQ(*engine.pending_block(), testing::block(1));

  ASSERT_EQ(outcome(tick(engine)), "ok");
  EXPECT_TRUE(signed_slot(engine, "prepare"));
  EXPECT_FALSE(signed_slot(engine, "commit")) << "no prepare quorum yet";
  EXPECT_EQ(member(engine.checkpoint(), "proposal"), *engine.tallies().at(0).proposal)
      << "a follower keeps the proposal it prepared for";

  // Two more prepares complete the quorum; the next tick commits and locks.
  std::vector<std::size_t> others;
  // Three of the four votes make a quorum. The node's own vote counts as one, so two of these
  // three keys are enough in each phase.
  for (std::size_t key = 0; key < 4; ++key) {
    if (key != own) others.push_back(key);
  }
  ASSERT_TRUE(cast(engine, Kind::prepare, 0, others[0], testing::block_id(1)).ok());
  ASSERT_TRUE(cast(engine, Kind::prepare, 0, others[1], testing::block_id(1)).ok());
  EXPECT_EQ(engine.phase(), "commit");
  ASSERT_EQ(outcome(tick(engine)), "ok");
  EXPECT_TRUE(signed_slot(engine, "commit"));
  EXPECT_EQ(member(engine.checkpoint(), "lock"), Value(Object{{"round", 0}, {"value", testing::block_id(1)}}));
  // The lock must be in the stored checkpoint as well as in memory, or a restarted node could vote
  // against its own commit.
  EXPECT_EQ(member(testing::stored_checkpoint(node), "lock"), member(engine.checkpoint(), "lock"));

  // The node's own commit was signed in the tick above, so these two bring the count to three and
  // decide the round at once.
  ASSERT_TRUE(cast(engine, Kind::commit, 0, others[0], testing::block_id(1)).ok());
  ASSERT_TRUE(cast(engine, Kind::commit, 0, others[1], testing::block_id(1)).ok());
  EXPECT_EQ(engine.phase(), "decided");
  EXPECT_FALSE(tick(engine)->has_value()) << "the commit delay runs";
  time.advance(std::chrono::seconds(2));
  // Once the delay is over, the tick hands back the record to commit, with the decided block
  // inside.
  Result<std::optional<Value>> record = tick(engine);
  ASSERT_TRUE(record.ok() && record->has_value());
  EXPECT_EQ(member(**record, "block"), testing::block(1));
}

TEST_F(TickTest, APreparedTallyWithoutTheOwnPrepareGivesNoCommit) {
  const protocol::State state = testing::keyed_state(Generation::v6);
  const std::size_t own = testing::follower_key(state);
  Node node(state, own, time.clock());
  Consensus& engine = node.engine;
  // Moving the clock before the first tick ages the block but not the round, whose clock starts
  // only at that tick. The round has therefore not expired, and no timeout can explain the missing
  // votes.
  time.advance(std::chrono::seconds(20));  // the block is too old to prepare
  ASSERT_EQ(outcome(tick(engine)), "ok");
  ASSERT_TRUE(propose(engine, 0, 1).ok());
  // All three other validators prepare, so the quorum stands without this node.
  for (std::size_t key = 0; key < 4; ++key) {
    if (key != own) {
      ASSERT_TRUE(cast(engine, Kind::prepare, 0, key, testing::block_id(1)).ok());
    }
  }
  ASSERT_TRUE(engine.tallies().at(0).prepared);
  ASSERT_EQ(outcome(tick(engine)), "ok");
  EXPECT_FALSE(signed_slot(engine, "prepare"));
  EXPECT_FALSE(signed_slot(engine, "commit"));
}

TEST_F(TickTest, ALeaderWithItsProposalRecordedDoesNotProposeAgain) {
  // A keyed state cannot build blocks, so a proposal attempt would fail the tick.
  const protocol::State state = testing::keyed_state(Generation::v6);
  Node node(state, testing::leader_key(state), time.clock());
  Consensus& engine = node.engine;
  ASSERT_TRUE(propose(engine, 0, 1).ok());
  // That this tick succeeds is itself the check: an attempt to build a second proposal would have
  // failed it.
  ASSERT_EQ(outcome(tick(engine)), "ok");
  EXPECT_FALSE(signed_slot(engine, "proposal"));
  EXPECT_TRUE(signed_slot(engine, "prepare"));
  EXPECT_EQ(member(engine.checkpoint(), "proposal"), Value()) << "the leader keeps no copy of its own round's proposal";
}

TEST_F(TickTest, ALockedNodePreparesOnlyANewerProof) {
  const protocol::State state = testing::keyed_state(Generation::v6);
  const std::size_t own = testing::follower_key(state, 3);
  Node node(state, own, time.clock());
  Consensus& engine = node.engine;
  ASSERT_EQ(outcome(engine.enter(3, Object{})), "ok");
  ASSERT_TRUE(propose(engine, 3, 1).ok());
  // The other prepares are already in place, so the single tick below signs the prepare, finds the
  // quorum, commits and sets the lock at round 3.
  for (std::size_t key = 0; key < 4; ++key) {
    if (key != own) {
      ASSERT_TRUE(cast(engine, Kind::prepare, 3, key, testing::block_id(1)).ok());
    }
  }
  ASSERT_EQ(outcome(tick(engine)), "ok");
  ASSERT_EQ(member(engine.checkpoint(), "lock"), Value(Object{{"round", 3}, {"value", testing::block_id(1)}}));
  ASSERT_EQ(outcome(engine.enter(5, Object{})), "ok");

  struct Case {
    int block;
    std::int64_t valid;
    bool eligible;
  };
  // The lock is on block 1 at round 3. Block 2 with a proof from round 3 is refused because the
  // proof is no newer, one from round 4 releases the lock, and no proof at all does not. Block 1
  // is the locked value itself and needs none.
  for (const Case c : {Case{2, 3, false}, Case{2, 4, true}, Case{2, -1, false}, Case{1, -1, true}}) {
    // Built by hand and never recorded, so four differing proposals for round 5 can be tried on
    // one engine.
    Tally tally;
    tally.value = testing::block_id(c.block);
    tally.proposal = std::make_shared<const Value>(testing::proposal(5, testing::block(c.block), c.valid, "s"));
    EXPECT_EQ(engine.eligible(tally, nullptr), c.eligible) << "block " << c.block << " valid " << c.valid;
  }
}

TEST_F(TickTest, LeakGenerationsPrepareFreshOrPreferredBlocksOnly) {
  Node node(testing::keyed_state(Generation::v6), 0, time.clock());
  const Consensus& engine = node.engine;
  const Value transfer = Object{{"payment", "p"}};
  const Value upgrade = Object{{"upgrade", "ZT-mesh-v7"}};
  auto tally_of = [](const Value& block, std::int64_t valid) {
    Tally tally;
    // Each tally carries the same id, so the answers below can differ only through the block's
    // contents, its valid round and the preferred batch.
    tally.value = testing::block_id(1);
    tally.proposal = std::make_shared<const Value>(testing::proposal(0, block, valid, "s"));
    return tally;
  };
  // The limit lies between these two ages: 11 s still counts as fresh and 12 s no longer does. It
  // applies to empty actions and to transfers.
  const Value fresh = Object{{"action", Object{}}, {"time", testing::start_time - 11}};
  const Value stale = Object{{"action", Object{}}, {"time", testing::start_time - 12}};
  const Value paid = Object{{"action", transfer}, {"time", testing::start_time - 12}};
  const Value upgraded = Object{{"action", upgrade}, {"time", testing::start_time - 12}};
  EXPECT_TRUE(engine.eligible(tally_of(fresh, -1), nullptr)) << "11 s old";
  EXPECT_FALSE(engine.eligible(tally_of(stale, -1), nullptr)) << "12 s old";
  EXPECT_FALSE(engine.eligible(tally_of(paid, -1), nullptr)) << "a transfer 12 s old";
  EXPECT_TRUE(engine.eligible(tally_of(upgraded, -1), nullptr)) << "other actions need no freshness";
  EXPECT_TRUE(engine.eligible(tally_of(stale, 0), nullptr)) << "a proof vouches for it";
  // A preferred batch works both ways: it lets the stale block through and shuts out a fresh one
  // that differs from it.
  EXPECT_TRUE(engine.eligible(tally_of(stale, -1), &stale)) << "the preferred batch";
  EXPECT_FALSE(engine.eligible(tally_of(fresh, -1), &stale)) << "another batch is preferred";

  Node untimed(testing::keyed_state(Generation::v3), 0, time.clock());
  EXPECT_TRUE(untimed.engine.eligible(tally_of(stale, -1), nullptr)) << "outside the leak generations";
}

TEST_F(TickTest, LeakBlocksArePreparedByTheirListedVoters) {
  const protocol::State state = testing::keyed_state(Generation::v6);
  // Key 0 makes address(0) this node's own, which the lists below include or leave out on purpose.
  Node node(state, 0, time.clock());
  Consensus& engine = node.engine;
  ASSERT_EQ(outcome(engine.enter(1000001, Object{})), "ok");
  // Presence: the timeouts of round 999999 seen in window 1.
  ASSERT_TRUE(cast(engine, Kind::timeout, 999999, 0, std::nullopt).ok());
  ASSERT_TRUE(cast(engine, Kind::timeout, 999999, 1, std::nullopt).ok());
  // Windows are 1000000 rounds long, so 999999 is the last round before window 1, and its two
  // timeouts mark keys 0 and 1 as present.
  ASSERT_EQ(member(engine.checkpoint(), "presence").as_object()->size(), 2u);

  auto tally_of = [](Object leak, std::int64_t valid, json::Object extra = {}) {
    Object action{{"leak", std::move(leak)}};
    // Extra fields join the action beside the leak list, which lets the last case add a leakRound.
    for (const auto& [key, value] : extra) action.set(key, value);
    Tally tally;
    tally.value = testing::block_id(1);
    tally.proposal = std::make_shared<const Value>(
        testing::proposal(1000001, Object{{"action", std::move(action)}, {"time", testing::start_time}}, valid, "s"));
    return tally;
  };
  const Object both{{address(0), "a"}, {address(1), "b"}};
  const Object three{{address(0), "a"}, {address(1), "b"}, {address(2), "c"}};
  const Object others{{address(1), "b"}, {address(2), "c"}};
  const Object alone{{address(0), "a"}};
  EXPECT_TRUE(engine.eligible(tally_of(both, -1), nullptr)) << "lists everyone present";
  EXPECT_TRUE(engine.eligible(tally_of(three, -1), nullptr));
  EXPECT_FALSE(engine.eligible(tally_of(alone, -1), nullptr)) << "leaves out a present voter";
  // A proof replaces the check against those present, but not the rule that a node prepares only a
  // leak that lists it, as the next case shows.
  EXPECT_TRUE(engine.eligible(tally_of(alone, 0), nullptr)) << "a proof vouches for it";
  EXPECT_FALSE(engine.eligible(tally_of(others, 0), nullptr)) << "this node is not listed";
  // Round 2000000 starts window 2, while the node stands in window 1, so even a complete list is
  // refused.
  EXPECT_FALSE(engine.eligible(tally_of(both, -1, {{"leakRound", 2000000}}), nullptr)) << "another window's leak";
}

TEST_F(TickTest, RecoveryTimeoutsLeadIntoTheOpenWindow) {
  // Stage 2 opens 1920 + 384 s after the last block.
  time.advance(std::chrono::seconds(2304));
  const protocol::State state = testing::keyed_state(Generation::v6);
  Node behind(state, 0, time.clock());
  ASSERT_EQ(outcome(behind.engine.enter(1000005, Object{})), "ok");
  // The open window begins at round 2000000, so the timeout is for 1999999, the round just before
  // it, and not for the node's current round 1000005.
  ASSERT_EQ(outcome(behind.engine.recovery_timeout()), "ok");
  const Value& recovery = member(behind.engine.checkpoint(), "recovery");
  EXPECT_EQ(member(recovery, "round"), Value(1999999));
  EXPECT_TRUE(member(recovery, "signature").is_string());
  // The second call must leave this revision as it is; otherwise each repeated call would write to
  // the store again.
  const std::int64_t written = testing::stored_revision(behind);
  ASSERT_EQ(outcome(behind.engine.recovery_timeout()), "ok");
  EXPECT_EQ(testing::stored_revision(behind), written) << "signed once";

  // Inside window 2 the window-end timeout is still published until it is counted.
  Node inside(state, 1, time.clock());
  ASSERT_EQ(outcome(inside.engine.enter(2000003, Object{})), "ok");
  ASSERT_EQ(outcome(inside.engine.recovery_timeout()), "ok");
  EXPECT_EQ(member(member(inside.engine.checkpoint(), "recovery"), "round"), Value(1999999));
  // Signing the window-end timeout also marks the node itself as present, under its own address.
  EXPECT_TRUE(member(inside.engine.checkpoint(), "presence").find(address(1)) != nullptr);

  // Nothing to do while the window is not open yet, or in an untimed generation.
  Node early(testing::keyed_state(Generation::v6), 2, SimulatedClock(testing::start_time).clock());
  // Success here only means that nothing was due; the empty recovery slot below is what shows that
  // no timeout was signed.
  ASSERT_EQ(outcome(early.engine.recovery_timeout()), "ok");
  EXPECT_EQ(member(early.engine.checkpoint(), "recovery"), Value());
}

TEST_F(TickTest, PhasesAndTheOutbox) {
  const protocol::State state = testing::keyed_state(Generation::v6);
  const std::size_t own = testing::follower_key(state);
  Node node(state, own, time.clock());
  Consensus& engine = node.engine;
  EXPECT_EQ(engine.phase(), "");
  EXPECT_EQ(engine.pending_block(), nullptr);
  ASSERT_TRUE(propose(engine, 0, 1).ok());
  EXPECT_EQ(engine.phase(), "prepare") << "recording starts the clock";
  // Takes whichever of keys 0 and 1 is not the node's own, so that the timeout comes from another
  // validator.
  ASSERT_TRUE(cast(engine, Kind::timeout, 0, own == 0 ? 1 : 0, std::nullopt).ok());
  // Recorded messages of others are queued for sending too, in the order of recording, although
  // this node has signed nothing yet.
  ASSERT_EQ(engine.outbox().size(), 2u);
  const std::vector<Message> drained = engine.drain();
  ASSERT_EQ(drained.size(), 2u);
  EXPECT_EQ(member(*drained[0], "kind"), Value("proposal"));
  EXPECT_EQ(member(*drained[1], "kind"), Value("timeout"));
  // Compares pointers, not contents: the outbox and the message table, keyed by round, kind and
  // sender, hold the same object.
  EXPECT_EQ(drained[0].get(), engine.messages().at({0, Kind::proposal, *state.leader(0)}).get()) << "shared, not copied";
  EXPECT_TRUE(engine.drain().empty());

  ASSERT_EQ(outcome(engine.enter(1, Object{})), "ok");
  EXPECT_EQ(engine.phase(), "proposal") << "right after a round change";
  EXPECT_EQ(engine.pending_block(), nullptr);
}

}  // namespace
}  // namespace veloran::consensus
