/*
 * Fixes the exact bytes that validators sign for votes and for leak statements, the errors for
 * inputs that must not be signed, and the arithmetic of inactivity scores. The expected strings
 * are assembled by hand from the constants below and the epoch and height set in state_of, so a
 * change in field order, tag or separator fails here. Such a change would make signatures from
 * different nodes incompatible.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "protocol/state.h"
#include "protocol/votes/inactivity.h"
#include "support/ledger.h"
#include "support/outcome.h"

namespace veloran::protocol {
namespace {

using veloran::testing::outcome;
using veloran::testing::hex_id;
using veloran::testing::staked_state;

// The chain and tip must equal what staked_state puts into the State, because state_of does not
// set them and the expected JSON is built from these copies.
const std::string chain = hex_id('c');
const std::string tip = hex_id('7');
const std::string voter = hex_id('a');
const std::string block = hex_id('b');
const std::string leader = hex_id('1');

// Chain hex_id('c'), tip hex_id('7'); the voter 'a' and the leader '1' are validators.
State state_of(Generation generation) {
  State state = staked_state(generation, {{'a', 10}, {'1', 20}});
  state.epoch = 3;
  // Statements are about the next block, so height 41 appears as 42 in the signed JSON.
  state.height = 41;
  return state;
}

// The zero byte separates tag and JSON. It needs the count constructor, since appending the
// literal "\0" would stop at its terminator and add nothing.
std::string signing_message(const std::string& tag, const std::string& json) {
  return "ZT/mesh/1/" + tag + std::string(1, '\0') + json;
}

TEST(VoteData, BytesPerGeneration) {
  // The array is left open here: v1 closes it after the round, while later generations append the
  // leader first. The tag changes along with the layout, except that v3 and an unknown generation
  // share the tag of v2.
  const std::string head = "[\"" + chain + "\",3,42,\"" + tip + "\",\"" + block + "\",\"commit\",\"" + voter + "\",9";
  const std::string with_leader = head + ",\"" + leader + "\"]";
  struct Row {
    Generation generation;
    std::string tag, json;
  };
  const Row rows[] = {
      {Generation::v1, "vote", head + "]"},      {Generation::v2, "vote-v2", with_leader},
      {Generation::v3, "vote-v2", with_leader},  {Generation::v4, "vote-v4", with_leader},
      {Generation::v5, "vote-v5", with_leader},  {Generation::v6, "vote-v6", with_leader},
      {Generation::v7, "vote-v7", with_leader},  {Generation::v8, "vote-v8", with_leader},
      {Generation::v9, "vote-v9", with_leader},  {Generation::v10, "vote-v10", with_leader},
      {Generation::unknown, "vote-v2", with_leader},
  };
  for (const Row& row : rows) {
    const Result<std::string> bytes = state_of(row.generation).vote_data("commit", block, voter, 9, leader);
    ASSERT_TRUE(bytes.ok()) << rules(row.generation).name << ": " << outcome(bytes);
    EXPECT_EQ(*bytes, signing_message(row.tag, row.json)) << rules(row.generation).name;
  }
}

// Phase, voter and round are checked before the block identifier, so a row with both a bad phase
// and a bad block reports "role".
TEST(VoteData, RefusesBadInputsPhaseFirst) {
  struct Row {
    const char* name;
    std::string phase, block, voter;
    std::uint64_t round;
    const char* expected;
  };
  const Row rows[] = {
      {"capitalised phase", "Prepare", block, voter, 0, "role"},
      {"voter not a validator", "prepare", block, hex_id('e'), 0, "role"},
      {"round 2^31", "prepare", block, voter, 2147483648, "role"},
      {"127-character block", "prepare", block.substr(1), voter, 0, "identifier"},
      {"uppercase block", "prepare", hex_id('B'), voter, 0, "identifier"},
      {"bad phase and bad block", "vote", block.substr(1), voter, 0, "role"},
      {"largest round", "prepare", block, voter, 2147483647, "ok"},
  };
  const State state = state_of(Generation::v6);
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(state.vote_data(row.phase, row.block, row.voter, row.round, leader)), row.expected) << row.name;
  }
}

// statement() looks up the leader of the round and passes it to vote_data. Only the v6 pass proves
// which leader was used, as v1 leaves it out of the bytes. The lookup also comes first: a round of
// 2^31 fails with "leader", not with the "role" that vote_data would give.
TEST(Statement, SignsTheRoundsLeader) {
  for (Generation generation : {Generation::v1, Generation::v6}) {
    const State state = state_of(generation);
    const Result<std::string> round_leader = state.leader(17);
    ASSERT_TRUE(round_leader.ok()) << rules(generation).name;
    const Result<std::string> bytes = state.statement("prepare", block, voter, 17);
    ASSERT_TRUE(bytes.ok()) << rules(generation).name << ": " << outcome(bytes);
    EXPECT_EQ(*bytes, *state.vote_data("prepare", block, voter, 17, *round_leader)) << rules(generation).name;
  }
  EXPECT_EQ(outcome(state_of(Generation::v6).statement("prepare", block, voter, 2147483648)), "leader");
}

// Asking to enter round n signs the timeout of round n - 1, so round 0 has no statement and valid
// targets run from 1 to 2^31 - 1. Generations up to v5 share one tag, and later ones have their
// own.
TEST(LeakStatement, IsTheTimeoutOfThePreviousRound) {
  struct Row {
    Generation generation;
    std::uint64_t round;
    std::string expected;  // "" for the error
  };
  auto bytes = [](const std::string& tag, std::uint64_t previous) {
    return signing_message(
        tag, "[\"" + chain + "\",3,42,\"" + tip + "\"," + std::to_string(previous) + ",\"" + voter + "\"]");
  };
  const Row rows[] = {
      {Generation::v1, 1, bytes("timeout-v5", 0)},
      {Generation::v4, 1000000, bytes("timeout-v5", 999999)},
      {Generation::v5, 1000000, bytes("timeout-v5", 999999)},
      {Generation::v6, 7, bytes("timeout-v6", 6)},
      {Generation::v7, 7, bytes("timeout-v7", 6)},
      {Generation::v8, 7, bytes("timeout-v8", 6)},
      {Generation::v9, 2147483647, bytes("timeout-v9", 2147483646)},
      {Generation::v10, 7, bytes("timeout-v10", 6)},
  };
  for (const Row& row : rows) {
    const Result<std::string> statement = state_of(row.generation).leak_statement(voter, row.round);
    ASSERT_TRUE(statement.ok()) << rules(row.generation).name << ": " << outcome(statement);
    EXPECT_EQ(*statement, row.expected) << rules(row.generation).name << " round " << row.round;
  }
  const State state = state_of(Generation::v6);
  EXPECT_EQ(outcome(state.leak_statement(voter, 0)), "leak target");
  EXPECT_EQ(outcome(state.leak_statement(voter, 2147483648)), "leak target");
}

// A silent validator gains 4 points; one that took part loses 1 plus the recovery, stopping at 0:
// 10 - 1 - 3 = 6. The penalty for silence is stake times the new score, divided by 2^26 and
// rounded down: 100000000000 * 4 / 2^26 gives 5960. Recovery does not help the silent, as that row
// shows with 16.
TEST(InactivityDelta, ScoresAndPenalties) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Row {
    std::uint64_t stake, score, recovery;
    bool participated;
    // Holds the new score first, then the penalty.
    votes::InactivityStep expected;
  };
  // The cap leaves at least one unit of stake: with stake 2 the formula gives 2, but only 1 is
  // taken. Stake 0 checks that stake - 1 does not wrap around.
  const Row rows[] = {
      {1000, 10, 3, true, {6, 0}},
      {1000, 2, 3, true, {0, 0}},
      {1ull << 26, 0, 0, false, {4, 4}},
      {100000000000, 0, 16, false, {4, 5960}},
      {2, 1ull << 26, 0, false, {(1ull << 26) + 4, 1}},  // capped at stake - 1
      {1, 100, 0, false, {104, 0}},
      {0, 0, 0, false, {4, 0}},
      {max, max, 0, false, {max, max - 1}},  // saturating score, 128-bit product
      {1000, 0, 0, true, {0, 0}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(votes::inactivity_delta(row.stake, row.score, row.recovery, row.participated), row.expected)
        << "stake " << row.stake << " score " << row.score << " recovery " << row.recovery
        << (row.participated ? " participated" : " silent");
  }
}

}  // namespace
}  // namespace veloran::protocol
