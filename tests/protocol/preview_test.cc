/*
 * Runs State::preview, State::accept and State::check_queued on a v7 network and compares each
 * answer with "ok" or the reason of the error. tracked() gives the state one block in, and
 * signed_block() adds a proposal on top of it with a record of votes; both are built once and
 * shared by const reference, so a test that needs other balances or scores works on a copy. The
 * refusal tables change one thing in an otherwise good block or record, so the expected reason
 * also shows which check comes first.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "block_fixture.h"
#include "lib/json/canonical.h"
#include "lib/json/reader.h"
#include "lib/message.h"
#include "protocol/state.h"
#include "protocol/values.h"
#include "support/outcome.h"

namespace veloran::protocol {
namespace {

using namespace ledger_fixture;
using namespace block_fixture;
using json::Array;
using json::Object;
using json::Value;
using veloran::testing::hex_id;
using veloran::testing::outcome;

// The block is copied into with(), so the caller's block stays as it was and can serve for the
// next change.
Value with_member(const Value& block, const std::string& member, Value value) {
  return with(block, member, std::move(value));
}

// A v7 network one block in, so that its blocks carry every member but the v10 ones.
const State& tracked() {
  // Built on the first call and kept for the whole process. The empty block at genesis.time + 5
  // takes the state to height 1 and starts the activity tracker, so the blocks proposed in these
  // tests have height 2.
  static const State state = [] {
    const State genesis = network(Generation::v7);
    return proposed(genesis, Object{}, genesis.time + 5).state;
  }();
  return state;
}

// A previewer gets only the block and the clock, so the rebuild works only if state, action,
// report and time settle the block completely. Proposing twice with the same inputs must therefore
// give the same canonical text and the same tip.
TEST(Preview, RebuildsTheProposersStateAndRefusesAnyChangedMember) {
  const State& state = tracked();
  const std::uint64_t t = state.time + 30;
  const Proposal first = proposed(state, Object{}, t);
  const Proposal second = proposed(state, Object{}, t);
  EXPECT_EQ(canonical(first.block), canonical(second.block));
  EXPECT_EQ(first.state.tip, second.state.tip);

  Result<State> previewed = state.preview(first.block, t);
  ASSERT_TRUE(previewed.ok()) << previewed.error().message();
  // The fingerprint reads each ledger value, so this comparison does not lean on the equality
  // operator that the next line uses.
  EXPECT_EQ(fingerprint(*previewed), fingerprint(first.state));
  EXPECT_EQ(*previewed, first.state);

  // Each member the proposal works out, changed alone, and a member it never writes.
  const std::string other = hex_id('d');
  // The numbers are each one off the right value: the block has height state.height + 1, the
  // state's own epoch and the state's time as "baseTime". For a state at height 1 the right height
  // is 2 and the changed one 3.
  const std::vector<std::pair<std::string, Value>> changes = {
      {"chain", other},          {"parent", other},          {"height", state.height + 2}, {"epoch", state.epoch + 1},
      {"state", other},          {"activityRoot", other},    {"admissionRoot", other}, {"baseTime", state.time + 1},
      {"activity", Object{{address(founder_validator(0)), "x"}}}, {"extra", 0},
  };
  // "activity" is an input of the rebuild, so its bad signature text is refused as "encoding"
  // while it is being read. The other members fail when the block is compared with the rebuilt
  // one.
  for (const auto& [member, value] : changes) {
    EXPECT_EQ(outcome(state.preview(with_member(first.block, member, value), t)),
              member == "activity" ? "encoding" : "invalid block")
        << member;
  }
  EXPECT_EQ(outcome(state.preview(without(first.block, "activityRoot"), t)), "invalid block");
  // From v3 on a rebuilt block always carries "activity".
  EXPECT_EQ(outcome(state.preview(without(first.block, "activity"), t)), "invalid block");

  // The same block read from a text with its keys in another order is the same value.
  std::string reordered = "{";
  const Object& members = *first.block.as_object();
  // The index is tested before it is lowered, so the unsigned counter reaches 0 inside the body
  // without wrapping. With three members it visits 2, 1, 0 and writes a comma after the first two.
  for (std::size_t i = members.size(); i-- > 0;) {
    reordered += canonical(Value(members.at_index(i).first)) + ":" + canonical(members.at_index(i).second);
    if (i != 0) reordered += ",";
  }
  reordered += "}";
  Result<Value> read = Unique::read(reordered);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(outcome(state.preview(*read, t)), "ok");
}

// The second argument of preview is the local clock. The first rows keep the block's time at t and
// move the clock back: 60 seconds of lead still pass, 61 give "future", and for the timed actions
// one second is already too many.
TEST(Preview, TimeAndTheClock) {
  const State& state = tracked();
  const std::uint64_t t = state.time + 100;
  const Value block = proposed(state, Object{}, t).block;
  // A timed action is refused a second ahead whatever it is; on time it is judged.
  const Value challenge = with_member(block, "action", Object{{"challenge", 1}});
  // A time outside the range from the state's time to max_time fails as "integer", just like a
  // missing or textual one. An array in place of the block also ends there, so the time is read
  // before the action. The timed rows with malformed contents still give "future", because the
  // clock is checked before the contents are judged.
  const struct {
    const char* name;
    Value block;
    std::uint64_t now;
    const char* expected;
  } rows[] = {
      {"60 seconds ahead", block, t - 60, "ok"},
      {"61 seconds ahead", block, t - 61, "future"},
      {"a timed block a second ahead", challenge, t - 1, "future"},
      {"a timed block on time", challenge, t, "challenge"},
      {"a leak block a second ahead", with_member(block, "action", Object{{"leak", Object{}}}), t - 1, "future"},
      {"a registry block a second ahead", with_member(block, "action", Object{{"registry", 1}}), t - 1, "future"},
      {"before the state's time", with_member(block, "time", state.time - 1), t, "integer"},
      {"after 2^48", with_member(block, "time", max_time + 1), t, "integer"},
      {"time as text", with_member(block, "time", "1"), t, "integer"},
      {"without time", without(block, "time"), t, "integer"},
      {"not an object", Array{}, t, "integer"},
      {"without action", without(block, "action"), t, "object"},
  };
  for (const auto& row : rows) EXPECT_EQ(outcome(state.preview(row.block, row.now)), row.expected) << row.name;
}

// Records on a v7 network: four of the six equal founders are a quorum.
struct Signed {
  // The state the block builds on, the block with the state it leads to, and the record that
  // carries the block with its prepare and commit votes.
  State state;
  Proposal proposal;
  Value record;
};

const Signed& signed_block() {
  static const Signed made = [] {
    const State& state = tracked();
    Proposal proposal = proposed(state, Object{}, state.time + 7);
    std::vector<std::size_t> voters = validator_keys();
    voters.resize(4);
    // The function needs its namespace here, since the variable being declared already hides the
    // plain name inside its own initializer. The record is made before the proposal is moved away
    // in the return.
    Value record = block_fixture::record(state, proposal.block, voters);
    return Signed{state, std::move(proposal), std::move(record)};
  }();
  return made;
}

// The clock stands exactly at the block's time, state.time + 7, so no row fails for its time. The
// rows run from the record's shape through the rebuilt block to the signatures.
TEST(Accept, ChecksTheRecordThenTheBlockThenItsVotes) {
  const Signed& s = signed_block();
  const std::uint64_t now = s.state.time + 7;
  Result<State> accepted = s.state.accept(s.record, now);
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();
  EXPECT_EQ(*accepted, s.proposal.state);
  // Given the block's identifier, acceptance reaches the same state and refuses alike.
  const auto block_digest = [](const Value& record) { return digest("block", member_or_null(record, "block")); };
  // The identifier is worked out by the lambda from whatever record is given. It also runs on the
  // row whose record is an array, which is why it looks the block up with member_or_null and not
  // through a dereferenced find.
  Result<State> given = s.state.accept(s.record, now, block_digest(s.record));
  ASSERT_TRUE(given.ok()) << given.error().message();
  EXPECT_EQ(*given, s.proposal.state);

  const Value& prepare = *s.record.find("prepare");
  const Value& commit = *s.record.find("commit");
  // The fifth validator is outside the four voters, so it has no prepare signature and can play
  // the committer without one.
  const std::string first_voter = prepare.as_object()->at_index(0).first;
  const std::string fifth = address(founder_validator(4));
  // A commit set of the first three only: short of the quorum.
  Object three = *commit.as_object();
  // The key comes from the untouched commit set, not from the copy being erased from. Three of the
  // four commits stay, while all four prepares are kept.
  three.erase(commit.as_object()->at_index(3).first);
  // The first voter's prepare signature standing as its commit.
  Object swapped = *commit.as_object();
  swapped.set(first_voter, *prepare.find(first_voter));
  // A changed block would also spoil the signatures, yet "invalid block" is expected, so the
  // rebuild comes before the votes are verified. Round 1 is a valid number, but the votes were
  // signed for another round and fail as signatures.
  const struct {
    const char* name;
    Value record;
    const char* expected;
  } rows[] = {
      {"not an object", Array{}, "object"},
      {"an extra key", with(s.record, "x", 1), "fields"},
      {"without commit", without(s.record, "commit"), "fields"},
      {"round 2^31", with(s.record, "round", 2147483648u), "integer"},
      {"round as text", with(s.record, "round", "0"), "integer"},
      {"a recovery round too early", with(s.record, "round", 1000000), "premature recovery or invalid round"},
      {"prepare not an object", with(s.record, "prepare", Array{}), "object"},
      {"commit not an object", with(s.record, "commit", "x"), "object"},
      // Found before the block is rebuilt, which this one would fail.
      {"a committer without a prepare", with(with(s.record, "commit", with(commit, fifth, "x")), "block", Object{}),
       "missing prepare"},
      {"a block changed", with(s.record, "block", with(s.proposal.block, "epoch", 3)), "invalid block"},
      {"too few commits", with(s.record, "commit", three), "no quorum"},
      {"a commit signed as a prepare", with(s.record, "commit", swapped), "signature"},
      {"a prepare in the wrong round", with(s.record, "round", 1), "signature"},
  };
  // The identifier is recomputed from each changed record, so it always fits the block it comes
  // with. Passing it may save work but must not alter the answer.
  for (const auto& row : rows) {
    EXPECT_EQ(outcome(s.state.accept(row.record, now)), row.expected) << row.name;
    EXPECT_EQ(outcome(s.state.accept(row.record, now, block_digest(row.record))), row.expected) << row.name;
  }
}

TEST(CheckQueued, TriesAPooledOperationOnTheNextState) {
  const std::size_t sender = 40;
  State v7 = tracked();
  fund(v7, sender, 1000);
  // The score of a validator whose owner exits must go with it.
  v7.scores.set(address(founder_validator(0)), 5);
  // Copied after the funding and the score, so the two states differ in their generation alone and
  // the v6 refusals can have no other cause.
  State v6 = v7;
  v6.protocol = Generation::v6;
  const Value transfer = binary_transfer(v7.chain, sender, address(41), 10, 1);
  const Value exit = owner_signed(action_data(v7.chain, "exit", founder_owner(0), 1), founder_owner(0));
  const std::uint64_t t = v7.time + 3;
  // The rows refer to the two local states and do not copy them. Since check_queued leaves the
  // state alone, the accepted transfer with nonce 1 uses nothing up, and nonce 2 is still refused
  // at the end of the table.
  const struct {
    const char* name;
    const State& state;
    Value operation;
    std::uint64_t time;
    const char* expected;
  } rows[] = {
      {"a transfer before the readiness generations", v6, transfer, t, "operation"},
      {"nothing before them either", v6, Object{}, t, "operation"},
      {"empty", v7, Object{}, t, "operation"},
      {"data that is no object", v7, Object{{"data", "x"}}, t, "operation"},
      {"a removal of the inactive", v7, Object{{"inactive", hex_id('a')}}, t, "operation"},
      {"a payment that is no text", v7, Object{{"payment", 1}}, t, "text"},
      {"before the state's time", v7, transfer, v7.time - 1, "time"},
      {"a transfer", v7, transfer, t, "ok"},
      {"an exit of a scored validator", v7, exit, t, "ok"},
      {"a second nonce 1 is still the next", v7, binary_transfer(v7.chain, sender, address(41), 10, 2), t, "nonce"},
  };
  for (const auto& row : rows) {
    // Taken anew for each row, so that a change would be pinned to the operation that made it,
    // whether it succeeded or failed.
    const std::string before = fingerprint(row.state);
    EXPECT_EQ(outcome(row.state.check_queued(row.operation, row.time)), row.expected) << row.name;
    EXPECT_EQ(fingerprint(row.state), before) << row.name;
  }
}

}  // namespace
}  // namespace veloran::protocol
