// Restore from the journal: a stored checkpoint of round 1 that holds everything a
// restore checks (a timeout certificate, a lock, a valid proof with its block, signed
// prepare and commit, the proposal prepared for), then the same checkpoint damaged
// through SQLite in every way restore refuses, one row per error.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "consensus/consensus.h"
#include "consensus/journal/journal.h"
#include "engine_fixture.h"
#include "lib/clock.h"
#include "lib/crash_point.h"
#include "lib/hash.h"
#include "lib/json/canonical.h"
#include "lib/sqlite.h"
#include "support/keys.h"
#include "support/outcome.h"
#include "support/temp_dir.h"

namespace veloran::consensus {
namespace {

using json::Object;
using json::Value;
using protocol::Generation;
using veloran::testing::hex_id;
using veloran::testing::outcome;
using veloran::testing::TempDir;
using veloran::testing::test_key;

// The stored checkpoints are made at this time; the block was built 100 s after the
// genesis, and restores run at the same moment unless a row says otherwise.
constexpr std::uint64_t block_time = testing::start_time + 100;

using testing::address;
using testing::with;

// Everything the stored checkpoints are made of, signed once for the whole file.
struct Stored {
  protocol::State state = testing::genesis_state(Generation::v6);
  // Key index of a validator that does not lead round 1. The row "own proposal, not the leader"
  // depends on that, because a stored proposal slot of this validator must be refused.
  std::size_t own = 0;
  Value block;
  std::string value;
  Value base;          // the checkpoint of round 1
  Value window_start;  // a checkpoint of round 1000000 (the first recovery window)

  Stored() {
    // The clock stands at the block's own time, so the engine below sees the block as neither late
    // nor future.
    SimulatedClock time(block_time);
    own = testing::follower_key(state, 1);
    Result<protocol::Proposal> built = state.propose(Object{}, block_time, Object{});
    EXPECT_TRUE(built.ok());
    block = built->block;
    // Votes name the block by this identifier, the tip of the state that results from applying it.
    value = built->state.tip;

    // An engine of the height only to build statements and votes.
    TempDir dir;
    // The engine's directory lives only as long as this constructor. Nothing from it is kept
    // except the statements and votes built below.
    Consensus engine = *Consensus::create(dir.path(), state, test_key(own), testing::round_timeout, time.clock());
    std::vector<std::size_t> others;
    for (std::size_t key = 0; key < 4; ++key) {
      if (key != own) others.push_back(key);
    }
    const std::size_t leader = testing::leader_key(state, 1);
    // The order of the jobs is a contract with the indices into `signatures` further down: 0 to 2
    // are the timeouts of round 0, 3 to 5 the prepares, 6 the own commit, 7 the proposal and 8 to
    // 10 the timeouts of round 999999. A job inserted in the middle shifts everything after it,
    // and signatures would then land on the wrong messages.
    std::vector<std::pair<std::size_t, std::string>> jobs;
    // Three of the four validators, without the own one, time out of round 0. Such a certificate
    // is what lets a checkpoint stand in round 1.
    for (std::size_t key : others) jobs.emplace_back(key, *engine.statement(Kind::timeout, 0, address(key), {}, {}));
    // The own key comes first, so signature 3 serves twice: in the proof of the valid block and in
    // the own signed prepare slot.
    for (std::size_t key : {own, others[0], others[1]}) {
      jobs.emplace_back(key, *engine.statement(Kind::prepare, 1, address(key), value, {}));
    }
    jobs.emplace_back(own, *engine.statement(Kind::commit, 1, address(own), value, {}));
    // The last argument has to agree with the -1 given to the proposal message below, since the
    // signature covers this statement.
    jobs.emplace_back(leader, *engine.statement(Kind::proposal, 1, address(leader), value, -1));
    // A checkpoint of round r carries the timeouts of round r - 1, so round 1000000 needs
    // signatures for 999999.
    for (std::size_t key : others) {
      jobs.emplace_back(key, *engine.statement(Kind::timeout, 999999, address(key), {}, {}));
    }
    const std::vector<std::string> signatures = testing::sign_all(jobs);

    Object round_zero;
    for (std::size_t i = 0; i < 3; ++i) round_zero.set(address(others[i]), signatures[i]);
    Object proof;
    // Signer and signature come from the same job index, so i = 0 pairs the own address with
    // signature 3 and i = 2 pairs others[1] with signature 5.
    for (std::size_t i = 0; i < 3; ++i) proof.set(address(jobs[3 + i].first), signatures[3 + i]);
    // These two messages belong to the validator that owns the journal. Their signatures are the
    // real ones, so the undamaged checkpoint passes the restore.
    const Value prepare = testing::with_signature(engine.vote(Kind::prepare, 1, address(own), value), signatures[3]);
    const Value commit = testing::with_signature(engine.vote(Kind::commit, 1, address(own), value), signatures[6]);
    const Value proposal = testing::proposal(1, block, -1, signatures[7], Object{}, round_zero);
    Object window_end;
    for (std::size_t i = 0; i < 3; ++i) window_end.set(address(others[i]), signatures[8 + i]);

    // Starts from the fresh checkpoint of the height and overwrites member by member. Whatever is
    // not set here keeps its initial value, among it the chain, owner, height and parent.
    base = checkpoint(state, address(own));
    base = with(base, "round", 1);
    base = with(base, "timeouts", round_zero);
    // Lock, valid block and commit all speak of round 1 and the same value. The damaged rows break
    // this agreement one relation at a time.
    base = with(base, "lock", Object{{"round", 1}, {"value", value}});
    base = with(base, "valid", Object{{"round", 1}, {"block", block}, {"proof", proof}});
    base = with(base, "signed", Object{{"commit", commit}, {"prepare", prepare}});
    base = with(base, "proposal", proposal);
    // Built from a fresh checkpoint and not from `base`, so it has no lock, valid block or signed
    // slots that would have to fit round 1000000.
    window_start = with(checkpoint(state, address(own)), "round", 1000000);
    window_start = with(window_start, "timeouts", window_end);
  }
};

const Stored& stored() {
  // Made on the first call and shared by the tests after that, so it must stay unchanged; the
  // tests edit copies. The constructor of Stored must not call stored(), directly or through
  // Journal, because that would enter the initialization of this static again.
  static const Stored made;
  return made;
}

// A journal file holding `checkpoint` as its row, written through SQLite.
struct Journal {
  // Owns the directory the engine's file lies in, so a Journal has to outlive the engines opened
  // from it.
  TempDir dir;
  explicit Journal(const Value& checkpoint) {
    SimulatedClock time(block_time);
    // Lets the engine create the file with its own schema and a first row. The engine is a
    // temporary, gone at the end of this statement, before SQLite opens the same file.
    EXPECT_TRUE(Consensus::create(dir.path(), stored().state, test_key(stored().own), testing::round_timeout,
                                  time.clock())
                    .ok());
    Result<sqlite::Database> db = sqlite::Database::open(dir.file("rounds.sqlite"), "");
    EXPECT_TRUE(db.ok());
    const std::string body = canonical(checkpoint);
    // The digest is computed over the edited body, so body and digest agree in the row. The damage
    // is therefore in the meaning of the checkpoint, and the rows below can expect the error of
    // the particular check.
    const Sha3Digest digest = sha3_512(body);
    Result<sqlite::Statement> update =
        db->prepare("UPDATE checkpoint SET body=?,digest=?",
                    {sqlite::Blob{body}, sqlite::Blob{std::string(digest.begin(), digest.end())}});
    EXPECT_TRUE(update.ok() && update->run().ok());
  }
  // The key is always the one the checkpoint was made for, while the state and the time can differ
  // from those at writing. This is how the tests present a rollback, another generation or a clock
  // set back.
  Result<Consensus> open(const protocol::State& state, std::uint64_t now = block_time) const {
    SimulatedClock time(now);
    return Consensus::open(dir.path(), state, test_key(stored().own), testing::round_timeout, time.clock());
  }
};

TEST(Restore, ContinuesTheRoundAndAnnouncesItsMessagesAgain) {
  const Journal journal(stored().base);
  Result<Consensus> restored = journal.open(stored().state);
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  EXPECT_EQ(restored->round(), 1u);
  // Replaying the messages leaves the checkpoint as it was: nothing is lost, and no slot is added.
  EXPECT_EQ(restored->checkpoint(), stored().base);
  ASSERT_TRUE(restored->round_started());
  EXPECT_EQ(restored->phase(), "commit");
  // The proposal, the own commit and prepare, and the other prepares behind the valid
  // proof, in the order they were replayed.
  std::vector<std::string> kinds;
  for (const Message& message : restored->outbox()) kinds.push_back(*member(*message, "kind").as_string());
  EXPECT_EQ(kinds, (std::vector<std::string>{"proposal", "commit", "prepare", "prepare", "prepare"}));
  const Tally& tally = restored->tallies().at(1);
  EXPECT_EQ(tally.value, stored().value);
  // The own prepare is stored twice, in its slot and in the proof, but counts once: own, others[0]
  // and others[1] make three.
  EXPECT_EQ(tally.prepares.size(), 3u) << "the proof's prepares are counted again";
  EXPECT_TRUE(tally.commits.contains(address(stored().own)));
  Consensus& engine = *restored;
  // Even the same vote for the same value is refused, since the commit slot of round 1 is already
  // taken by the restored one.
  EXPECT_EQ(outcome(engine.sign(engine.vote(Kind::commit, 1, engine.own(), stored().value), stored().value, false)),
            "occupied");
}

TEST(Restore, ASlotWrittenButNeverSignedStaysOccupied) {
  // A copy, so erasing the signature does not touch the shared checkpoint.
  Value unsigned_prepare = member(member(stored().base, "signed"), "prepare");
  unsigned_prepare.as_object()->erase("signature");
  // Lock and valid block go together with the commit. A lock of round 1 without its commit would
  // be refused, and the proof of the valid block holds the own signed prepare, whose replay would
  // spoil the check that no such message exists.
  Value checkpoint = with(stored().base, "lock", nullptr);
  checkpoint = with(checkpoint, "valid", nullptr);
  checkpoint = with(checkpoint, "signed", Object{{"prepare", unsigned_prepare}});
  const Journal journal(checkpoint);
  Result<Consensus> restored = journal.open(stored().state);
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  EXPECT_FALSE(restored->messages().contains({1, Kind::prepare, address(stored().own)})) << "nothing to replay";
  Consensus& engine = *restored;
  // A different value than the stored one. The slot was written, so a second prepare in round 1
  // could contradict the first, and the missing signature does not free it.
  EXPECT_EQ(outcome(engine.sign(engine.vote(Kind::prepare, 1, engine.own(), hex_id('e')), hex_id('e'), false)),
            "occupied");
}

TEST(Restore, AJournalOneHeightBehindStartsTheHeightAfresh) {
  // The round is made unreadable on purpose. If the restore looked at the round of the finished
  // height, it would fail here instead of starting anew.
  Value checkpoint = with(stored().base, "round", "not even a round");
  const Journal journal(checkpoint);
  // The successor's parent is the block the stored checkpoint was about, which makes the journal
  // exactly one height behind.
  protocol::State next = testing::next_height(stored().state, stored().value);
  Result<Consensus> restored = journal.open(next);
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  // Qualified because the local variable `checkpoint` hides the function of that name.
  const Value fresh = consensus::checkpoint(next, address(stored().own));
  EXPECT_EQ(restored->checkpoint(), fresh);
  EXPECT_FALSE(restored->round_started());
  Result<journal::Journal> file = journal::Journal::open(journal.dir.file("rounds.sqlite"), false);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(*file->read(false), fresh) << "the fresh checkpoint is written";
}

// A wall clock set back by more than the allowed drift makes the stored valid block lie
// in the future: the node refuses to start rather than sign on a block it cannot check.
TEST(Restore, AClockSetBackMakesTheValidBlockFuture) {
  const Journal journal(stored().base);
  // The limit is 60 s and inclusive. With the clock 60 s behind the block's time the restore
  // succeeds, and one second more makes the block future.
  EXPECT_EQ(outcome(journal.open(stored().state, block_time - 61)), "future");
  EXPECT_EQ(outcome(journal.open(stored().state, block_time - 60)), "ok");
}

// Replaying the own timeout of a sole validator completes a timeout quorum, which enters
// the next round and empties the signed slots while they are replayed.
TEST(Restore, ReplayingTheOwnTimeoutMayEnterTheNextRound) {
  SimulatedClock time(testing::start_time);
  const protocol::State state = testing::keyed_state(Generation::v6, 1);
  testing::Node node(state, 0, time.clock());
  Consensus& engine = node.engine;
  // Fills a slot of round 0 first, so that the empty slots at the end show that they were cleared
  // and not that they were never used.
  ASSERT_TRUE(engine.sign(engine.vote(Kind::prepare, 0, engine.own(), hex_id('e')), hex_id('e'), false).ok());
  // Stops sign between storing the signed timeout and counting it. The disk then holds a timeout
  // that the engine has not acted on.
  crash_points::fail_at("sign.remember");
  EXPECT_EQ(outcome(engine.sign(engine.vote(Kind::timeout, 0, engine.own()), std::nullopt, false)),
            "crash point sign.remember");
  crash_points::reset();
  ASSERT_EQ(member(testing::stored_checkpoint(node), "round"), Value(0)) << "signed, on disk, not yet counted";

  // The first engine still exists, but the new one shares no memory with it and can learn of the
  // timeout only from the directory.
  Result<Consensus> restored =
      Consensus::open(node.dir->path(), state, test_key(0), testing::round_timeout, time.clock());
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  EXPECT_EQ(restored->round(), 1u);
  // Slots belong to a round. Both the prepare and the timeout of round 0 are gone once round 1 is
  // entered, although the replay was going through them at the time.
  EXPECT_EQ(member(restored->checkpoint(), "signed"), Value(Object{}));
  EXPECT_EQ(member(testing::stored_checkpoint(node), "round"), Value(1));
}

struct Case {
  std::string name;
  std::function<Value(const Value&)> edit;  // of the checkpoint of round 1
  std::string expected;
  // A function and not a value, so a row builds its state when it runs, and rows that say nothing
  // get the state the checkpoint was made for.
  std::function<protocol::State()> state = [] { return stored().state; };
  std::uint64_t now = block_time;
};

// Replaces or adds one member of a nested object and returns a changed copy. For example, outer
// "lock", inner "round" and value 2 give the same checkpoint with a lock on round 2; an inner name
// that is not there yet, like "x", becomes an extra key.
Value edit_member(const Value& checkpoint, std::string_view outer, std::string_view inner, Value value) {
  return with(checkpoint, outer, with(member(checkpoint, outer), inner, std::move(value)));
}

// The checkpoint with its lock and commit replaced: round 1 locked on `value` at `round`.
Value locked(const Value& checkpoint, Value round, const std::string& value) {
  // The commit gets the same value as the lock, so the two do not disagree about the block. Its
  // round stays 1 and its signature is still the one for the original value.
  Value commit = with(member(member(checkpoint, "signed"), "commit"), "value", value);
  Value changed = with(checkpoint, "lock", Object{{"round", std::move(round)}, {"value", value}});
  return edit_member(changed, "signed", "commit", std::move(commit));
}

// Works on a copy of the slots and drops one of them, leaving the rest of the checkpoint as it
// was.
Value without_slot(const Value& checkpoint, std::string_view slot) {
  Value slots = member(checkpoint, "signed");
  slots.as_object()->erase(slot);
  return with(checkpoint, "signed", std::move(slots));
}

TEST(Restore, RefusesEveryDamagedCheckpoint) {
  const Value& base = stored().base;
  const Value own_prepare = member(member(base, "signed"), "prepare");
  // Without lock, valid block and commit, with the prepare left. Rows that damage the valid block
  // or the slots start from here when a lock or commit would otherwise bring in a different error.
  // The three go together, because a commit needs the lock of its round.
  const Value unlocked = without_slot(with(with(base, "lock", nullptr), "valid", nullptr), "commit");
  // A row expects the first error the restore meets, so the order of its checks matters here too.
  // Rows marked "ok" fix the limits of the refusals: a lock of round 0 without a commit is
  // accepted in round 1, but the same lock beside a commit of round 1 is "journal missing lock".
  // Edits capture by value what they use from above, and some ignore their argument to start from
  // another checkpoint.
  const std::vector<Case> cases = {
      {"as stored", [](const Value& c) { return c; }, "ok"},
      {"another chain", [](const Value& c) { return with(c, "chain", hex_id('c')); }, "journal identity"},
      {"another owner", [](const Value& c) { return with(c, "owner", address(9)); }, "journal identity"},
      {"negative height", [](const Value& c) { return with(c, "height", -1); }, "journal height"},
      {"two heights behind", [](const Value& c) { return c; }, "journal rollback",
       [] { return testing::next_height(testing::next_height(stored().state, hex_id('1')), hex_id('2')); }},
      {"one height ahead", [](const Value& c) { return with(c, "height", 1); }, "journal rollback"},
      {"another parent", [](const Value& c) { return with(c, "parent", hex_id('b')); }, "journal rollback"},
      {"a key missing", [](const Value& c) { Value d = c; d.as_object()->erase("presence"); return d; },
       "journal fields"},
      {"a key too many", [](const Value& c) { return with(c, "extra", 1); }, "journal fields"},
      {"presence under v4", [](const Value& c) { return c; }, "journal fields",
       [] { protocol::State s = stored().state; s.protocol = Generation::v4; return s; }},
      {"round out of range", [](const Value& c) { return with(c, "round", max_round + 1); }, "round"},
      {"round 0 with timeouts", [](const Value& c) { return with(c, "round", 0); }, "unexpected fields"},
      {"short certificate",
       [](const Value& c) { Value t = member(c, "timeouts"); t.as_object()->erase(t.as_object()->at_index(0).first);
                            // One of the three signers is removed, and two of four validators are
                            // no quorum.
                            return with(c, "timeouts", t); },
       "no quorum"},
      {"presence no object", [](const Value& c) { return with(c, "presence", "x"); }, "presence"},
      {"presence before the first window", [](const Value& c) { return with(c, "presence", Object{{hex_id('a'), "x"}}); },
       "leak window"},
      {"presence of a stranger",
       [](const Value&) { return with(stored().window_start, "presence", Object{{hex_id('a'), "x"}}); },
       "not an active voter", [] { return stored().state; }, testing::start_time + 1920},
      {"lock no object", [](const Value& c) { return with(c, "lock", "x"); }, "message must be an object"},
      {"lock key too many", [](const Value& c) { return edit_member(c, "lock", "x", 1); }, "unexpected fields"},
      {"lock value", [](const Value& c) { return edit_member(c, "lock", "value", "x"); }, "identifier"},
      {"lock round", [](const Value& c) { return edit_member(c, "lock", "round", "x"); }, "round"},
      {"lock ahead of the round", [](const Value& c) { return edit_member(c, "lock", "round", 2); }, "journal lock"},
      {"lock without valid", [](const Value& c) { return with(c, "valid", nullptr); }, "round"},
      {"lock newer than valid", [](const Value& c) { return edit_member(c, "valid", "round", 0); }, "journal lock"},
      {"lock without its commit", [](const Value& c) { return without_slot(c, "commit"); }, "missing locked vote"},
      {"earlier lock, no commit", [](const Value& c) { return without_slot(locked(c, 0, stored().value), "commit"); },
       "ok"},
      {"valid no object", [=](const Value&) { return with(unlocked, "valid", 5); }, "message must be an object"},
      {"valid key missing",
       [=](const Value&) { Value v = member(stored().base, "valid"); v.as_object()->erase("proof");
                           // Put on the unlocked checkpoint, so no lock depends on the valid block
                           // whose fields are being checked.
                           return with(unlocked, "valid", v); },
       "unexpected fields"},
      {"valid ahead of the round", [=](const Value&) { return edit_member(with(unlocked, "valid", member(stored().base, "valid")), "valid", "round", 2); },
       "journal proof round"},
      {"valid block changed",
       [](const Value& c) { return edit_member(c, "valid", "block", with(stored().block, "state", hex_id('0'))); },
       "invalid block"},
      {"valid proof no object", [](const Value& c) { return edit_member(c, "valid", "proof", "x"); }, "proof"},
      {"lock on another block", [](const Value& c) { return locked(c, 1, hex_id('f')); }, "journal lock value"},
      {"signed no object", [=](const Value&) { return with(unlocked, "signed", "x"); }, "journal signed"},
      {"stored proposal of a prepare", [=](const Value& c) { return with(c, "proposal", own_prepare); },
       "stored proposal"},
      {"stored proposal of round 0", [](const Value& c) { return edit_member(c, "proposal", "round", 0); },
       "stored proposal"},
      {"slot under another name", [=](const Value& c) { return edit_member(without_slot(c, "prepare"), "signed", "timeout", own_prepare); },
       "journal slot"},
      {"slot of another round", [=](const Value& c) { return edit_member(c, "signed", "prepare", with(own_prepare, "round", 0)); },
       "journal slot"},
      {"slot of no kind", [=](const Value& c) { return edit_member(c, "signed", "vote", with(own_prepare, "kind", "vote")); },
       "unknown ballot kind"},
      {"own proposal, not the leader",
       [](const Value& c) { return edit_member(c, "signed", "proposal", member(stored().base, "proposal")); },
       "journal leader"},
      {"slot of another voter", [=](const Value& c) { return edit_member(c, "signed", "prepare", with(own_prepare, "voter", address(9))); },
       "journal voter"},
      {"commit without the lock of its round", [](const Value& c) { return locked(c, 0, stored().value); },
       "journal missing lock"},
      {"recovery of a prepare", [=](const Value& c) { return with(c, "recovery", own_prepare); }, "recovery timeout"},
      {"recovery of another voter",
       [=](const Value& c) { return with(c, "recovery", with(with(own_prepare, "kind", "timeout"), "voter", address(9))); },
       "recovery timeout"},
      {"recovery of an inner round",
       [=](const Value& c) { return with(c, "recovery", with(with(own_prepare, "kind", "timeout"), "round", 5)); },
       "recovery window"},
  };
  for (const Case& c : cases) {
    // A new directory and file for the row, so no damage carries over to the next one.
    const Journal journal(c.edit(base));
    // EXPECT and not ASSERT, so one wrong row does not hide the others; the name tells which one
    // it was.
    EXPECT_EQ(outcome(journal.open(c.state(), c.now)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace veloran::consensus
