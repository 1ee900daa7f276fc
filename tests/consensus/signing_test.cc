// The guarded signing path and the journal writes of enter and advance: what the journal
// holds after each step fails, and which slots stay closed.
#include <gtest/gtest.h>

#include <string>

#include "consensus/consensus.h"
#include "consensus/journal/journal.h"
#include "engine_fixture.h"
#include "lib/clock.h"
#include "lib/crash_point.h"
#include "lib/json/canonical.h"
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

// The helper fills in a signature field, so it is erased here. Otherwise the check that a stored
// slot has no signature key would see the placeholder instead of what sign wrote.
Value unsigned_proposal(std::uint64_t round, int block) {
  Value message = testing::proposal(round, testing::block(block), -1, "");
  message.as_object()->erase("signature");
  return message;
}

class SigningTest : public ::testing::Test {
 protected:
  // Crash points are process-wide, and a failed ASSERT leaves a test before its own reset. Without
  // this an armed point would go off in the next test.
  void TearDown() override { crash_points::reset(); }
  SimulatedClock time{testing::start_time};
};

TEST_F(SigningTest, OneMessagePerSlotAndRound) {
  Node node(testing::keyed_state(Generation::v6), 0, time.clock());
  Consensus& engine = node.engine;
  const std::string value = testing::block_id(1);
  // Passing false picks the ordinary slots; true picks the recovery slot. This is an ASSERT
  // because the reads below need the filled slot.
  ASSERT_EQ(outcome(engine.sign(engine.vote(Kind::prepare, 0, engine.own(), value), value, false)), "ok");
  const Value& slot = member(member(engine.checkpoint(), "signed"), "prepare");
  EXPECT_TRUE(member(slot, "signature").is_string());
  EXPECT_EQ(member(member(testing::stored_checkpoint(node), "signed"), "prepare"), slot);
  ASSERT_TRUE(engine.messages().contains({0, Kind::prepare, engine.own()}));
  // Signing also records the message and queues it for relay, so the caller has no separate
  // remember to make.
  EXPECT_EQ(*engine.messages().at({0, Kind::prepare, engine.own()}), slot);
  EXPECT_EQ(engine.outbox().size(), 1u);
  // The two writes are the slot without its signature and then the slot with it, which takes the
  // revision from 1 to 3.
  EXPECT_EQ(testing::stored_revision(node), 3) << "created, then two writes";

  struct Row {
    Value message;
    std::optional<std::string> value;
    const char* expected;
  };
  // The engine is still in round 0. The second prepare meets a filled slot, while the timeout and
  // commit for round 1 are refused as occupied although their slots are empty, because the round
  // is not the current one. The last row has a free slot and the right round, so its missing value
  // alone stops it.
  const Row rows[] = {
      {engine.vote(Kind::prepare, 0, engine.own(), testing::block_id(2)), testing::block_id(2), "occupied"},
      {engine.vote(Kind::timeout, 1, engine.own()), std::nullopt, "occupied"},
      {engine.vote(Kind::commit, 1, engine.own(), value), value, "occupied"},
      {Object{{"kind", "vote"}, {"round", 0}}, std::nullopt, "unknown ballot kind"},
      {Object{{"kind", "timeout"}, {"round", -1}}, std::nullopt, "round"},
      {engine.vote(Kind::commit, 0, engine.own()), std::nullopt, "vote value"},
  };
  for (const Row& row : rows) EXPECT_EQ(outcome(engine.sign(row.message, row.value, false)), row.expected) << canonical(row.message);
  EXPECT_EQ(testing::stored_revision(node), 3) << "refusals write nothing";
  // A refused commit must leave no trace in its slot, or a later valid commit of this round would
  // find it occupied.
  EXPECT_FALSE(member(member(engine.checkpoint(), "signed"), "commit").is_object());
  // A refusal is an ordinary answer. Poisoning is kept for a signing step or write that failed
  // midway, after which memory and journal may differ.
  EXPECT_FALSE(engine.poisoned());
}

TEST_F(SigningTest, RecoverySlotTakesOnlyNewerWindowEndTimeouts) {
  Node node(testing::keyed_state(Generation::v5), 0, time.clock());
  Consensus& engine = node.engine;
  // A timeout carries no value while the other kinds need one, so the value is chosen by kind and
  // goes both into the message and to sign.
  auto recover = [&](Kind kind, std::uint64_t round) {
    const std::optional<std::string> value =
        kind == Kind::timeout ? std::nullopt : std::optional<std::string>(testing::block_id(1));
    return outcome(engine.sign(engine.vote(kind, round, engine.own(), value), value, true));
  };
  // Each of these two breaks one condition: the first has a window-end round but the wrong kind,
  // the second is a timeout but 1000000 is the first round of the next window.
  EXPECT_EQ(recover(Kind::prepare, 999999), "recovery slot");
  EXPECT_EQ(recover(Kind::timeout, 1000000), "recovery slot");
  EXPECT_EQ(recover(Kind::timeout, 999999), "ok");
  EXPECT_EQ(recover(Kind::timeout, 1999999), "ok") << "the slot held 999999";
  // The new round must be strictly higher than the one held: 1999999 replaced 999999, but a repeat
  // of 1999999 is refused just like a step back.
  EXPECT_EQ(recover(Kind::timeout, 1999999), "occupied recovery");
  EXPECT_EQ(recover(Kind::timeout, 999999), "occupied recovery");
  const Value stored = testing::stored_checkpoint(node);
  EXPECT_EQ(member(member(stored, "recovery"), "round"), Value(1999999));
  EXPECT_TRUE(member(member(stored, "recovery"), "signature").is_string());
  EXPECT_EQ(member(stored, "signed"), Value(Object{})) << "the ordinary slots stay free";
  EXPECT_EQ(outcome(engine.sign(engine.vote(Kind::timeout, 0, engine.own()), std::nullopt, false)), "ok");
}

// Outside the leak generations entering a later round forgets an older recovery
// timeout; the leak generations keep it.
TEST_F(SigningTest, EnterClearsAnOlderRecoveryOnlyOutsideTheLeakGenerations) {
  for (Generation generation : {Generation::v4, Generation::v5}) {
    Node node(testing::keyed_state(generation), 0, time.clock());
    Consensus& engine = node.engine;
    ASSERT_TRUE(engine.sign(engine.vote(Kind::timeout, 999999, engine.own()), std::nullopt, true).ok());
    // Round 5 is still below 999999, so the recovery timeout is not yet old and both generations
    // keep it.
    ASSERT_TRUE(engine.enter(5, Object{}).ok());
    EXPECT_TRUE(member(engine.checkpoint(), "recovery").is_object()) << rules(generation).name;
    // Now 999999 lies behind the current round. v4 drops the recovery entry and v5 keeps it, which
    // is what the comparison with v5 expresses.
    ASSERT_TRUE(engine.enter(1000000, Object{}).ok());
    EXPECT_EQ(member(engine.checkpoint(), "recovery").is_object(), generation == Generation::v5)
        << rules(generation).name;
    // Memory and disk must agree on the cleared or kept slot, or a restart would bring back a
    // different one.
    EXPECT_EQ(member(testing::stored_checkpoint(node), "recovery"), member(engine.checkpoint(), "recovery"));
  }
}

TEST_F(SigningTest, AfterAFailedWriteNothingWritesAgain) {
  Node node(testing::keyed_state(Generation::v6), 0, time.clock());
  Consensus& engine = node.engine;
  const std::int64_t before = testing::stored_revision(node);
  crash_points::fail_at("journal.row");
  EXPECT_EQ(outcome(engine.sign(engine.vote(Kind::timeout, 0, engine.own()), std::nullopt, false)),
            "crash point journal.row");
  // The point is disarmed first, so the refusals that follow come from the engine's own poisoned
  // state and not from a second injected failure.
  crash_points::reset();
  EXPECT_TRUE(engine.poisoned());
  EXPECT_EQ(outcome(engine.save()), "journal failed");
  const std::string value = testing::block_id(1);
  EXPECT_EQ(outcome(engine.sign(engine.vote(Kind::prepare, 0, engine.own(), value), value, false)), "journal failed");
  // The timeout slot was filled in memory before its write failed, and the slot is checked before
  // the journal. The prepare above had a free slot and so got as far as the journal error.
  EXPECT_EQ(outcome(engine.sign(engine.vote(Kind::timeout, 0, engine.own()), std::nullopt, false)), "occupied");
  EXPECT_EQ(outcome(engine.enter(1, Object{})), "journal failed");
  EXPECT_EQ(outcome(engine.advance(testing::next_height(engine.state(), value))), "journal failed");
  EXPECT_EQ(testing::stored_revision(node), before);
  EXPECT_TRUE(engine.messages().empty());
  // The read-outs still answer.
  EXPECT_EQ(engine.state().height, 5u);
  EXPECT_EQ(engine.round(), 0u);
}

// Every step of sign, failed in process: the journal holds what the write-before-sign
// order promises and the slot stays closed for another message.
TEST_F(SigningTest, FailureAtEachSigningStep) {
  // The enumerators follow the order in which signing changes the disk: no slot, the slot without
  // a signature, the slot with it.
  enum Stored { nothing, unsigned_slot, signed_slot };
  struct Row {
    const char* point;
    // One signing passes each journal point twice, so hit 2 makes the second write fail, the one
    // that adds the signature.
    std::uint64_t hit;
    Stored stored;
  };
  // The rows follow the order of execution. A failure inside a write leaves the result of the
  // write before it, so journal.commit at hit 2 still shows the unsigned slot. At sign.remember
  // both writes are done and just the record in memory is missing.
  const Row rows[] = {
      {"journal.row", 1, nothing},         {"journal.payloads", 1, nothing},  {"journal.commit", 1, nothing},
      {"sign.key", 1, unsigned_slot},      {"sign.check", 1, unsigned_slot},  {"sign.save", 1, unsigned_slot},
      {"journal.row", 2, unsigned_slot},   {"journal.payloads", 2, unsigned_slot},
      {"journal.commit", 2, unsigned_slot}, {"sign.remember", 1, signed_slot},
  };
  const protocol::State state = testing::keyed_state(Generation::v10);  // payload mode: blocks in their table
  const std::size_t leader = testing::leader_key(state);
  for (const Row& row : rows) {
    const std::string name = std::string(row.point) + "#" + std::to_string(row.hit);
    // Each row needs a fresh node, because a failure poisons the engine for good. It gets the
    // leader's key since the message is a proposal.
    Node node(testing::keyed_state(Generation::v10), leader, time.clock());
    Consensus& engine = node.engine;
    // Armed after the node is built, so the write that creates the journal does not count as a
    // hit.
    crash_points::fail_at(row.point, row.hit);
    Status signed_ = engine.sign(unsigned_proposal(0, 1), testing::block_id(1), false);
    crash_points::reset();
    EXPECT_EQ(outcome(signed_), "crash point " + std::string(row.point)) << name;
    EXPECT_TRUE(engine.poisoned()) << name;
    EXPECT_TRUE(engine.messages().empty()) << name << ": nothing recorded, nothing relayed";
    EXPECT_TRUE(engine.outbox().empty()) << name;

    // The slot is read from the journal and not from the engine, because the journal is what a
    // restart would have to go by.
    const Value slot = member(member(testing::stored_checkpoint(node), "signed"), "proposal");
    switch (row.stored) {
      case nothing:
        EXPECT_TRUE(slot.is_null()) << name;
        break;
      case unsigned_slot:
        EXPECT_TRUE(slot.is_object()) << name;
        EXPECT_EQ(slot.find("signature"), nullptr) << name;
        // The block must come back whole even though this generation keeps blocks apart from the
        // checkpoint row.
        EXPECT_EQ(member(slot, "block"), testing::block(1)) << name;
        break;
      case signed_slot:
        EXPECT_TRUE(member(slot, "signature").is_string()) << name;
        break;
    }
    // This holds for the rows with nothing on disk too: memory took the slot before the first
    // write, so a second block for round 0 is turned away.
    EXPECT_EQ(outcome(engine.sign(unsigned_proposal(0, 2), testing::block_id(2), false)), "occupied") << name;
  }
}

TEST_F(SigningTest, FailureAtEachStepOfEnterAndAdvance) {
  struct Row {
    const char* point;
    bool entering;        // else advancing
    std::uint64_t stored;  // round (entering) or height (advancing) on disk afterwards
  };
  // A point before or inside the write leaves the old state on disk, and a point after it the new
  // one. Entering round 3 from 0 reads back 0 for enter.write, journal.row and journal.commit, and
  // 3 for enter.written.
  const Row rows[] = {
      {"enter.write", true, 0},     {"journal.row", true, 0},      {"journal.commit", true, 0},
      {"enter.written", true, 3},   {"advance.write", false, 4},   {"journal.row", false, 4},
      {"advance.written", false, 5},
  };
  for (const Row& row : rows) {
    Node node(testing::keyed_state(Generation::v6), 0, time.clock());
    Consensus& engine = node.engine;
    crash_points::fail_at(row.point);
    const Status failed = row.entering ? engine.enter(3, Object{})
                                       : engine.advance(testing::next_height(engine.state(), testing::block_id(1)));
    crash_points::reset();
    EXPECT_EQ(outcome(failed), "crash point " + std::string(row.point)) << row.point;
    // The engine is poisoned even at the points after the write, where the disk already holds the
    // new state but the call did not finish.
    EXPECT_TRUE(engine.poisoned()) << row.point;
    EXPECT_EQ(member(testing::stored_checkpoint(node), row.entering ? "round" : "height"), Value(row.stored))
        << row.point;
    EXPECT_EQ(outcome(engine.save()), "journal failed") << row.point;
  }
}

}  // namespace
}  // namespace veloran::consensus
