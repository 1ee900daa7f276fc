/*
 * Pins the voting rules that State derives from its generation and total stake: how much stake a
 * quorum needs, which recovery stage a round belongs to, when that stage opens, and which vote
 * sets count. Each test walks a table of rows, builds a fresh State with staked_state, sets the
 * time and heights it depends on, and compares one call with the expected value. The later tests
 * build on the earlier ones: round checks rest on the stages, and has_quorum combines voters,
 * threshold and stage. Fallible calls go through outcome(), which gives "ok" or the error text, so
 * the wording of errors is pinned too.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "lib/json/value.h"
#include "protocol/state.h"
#include "support/ledger.h"
#include "support/outcome.h"

namespace veloran::protocol {
namespace {

using veloran::testing::outcome;
using veloran::testing::hex_id;
using veloran::testing::staked_state;

using json::Array;
using json::Object;
using json::Value;

// Generation::unknown is left out on purpose of this list, so a loop over it says nothing about
// unknown names; a test that cares must add that case itself.
const Generation all_generations[] = {Generation::v1, Generation::v2, Generation::v3, Generation::v4, Generation::v5,
                                      Generation::v6, Generation::v7, Generation::v8, Generation::v9, Generation::v10};

// Works by exclusion, so it is meant for members of all_generations only: Generation::unknown
// would come out true here, while State treats it like the older generations.
bool is_leak_generation(Generation generation) {
  return !is_one_of(generation, {Generation::v1, Generation::v2, Generation::v3, Generation::v4});
}

// Leak generations need two thirds rounded up, the others strictly more than two thirds. The two
// differ only when the total divides by three: for T=99 the first gives 66 and the second 66 + 1 =
// 67, while for T=100 both give 67. The row of 10^15 would show lost digits if the division went
// through a float of low precision.
TEST(Threshold, TwoThirdsByGeneration) {
  struct Row {
    std::uint64_t total, leak, other;
  };
  const Row rows[] = {
      {1, 1, 1}, {3, 2, 3}, {99, 66, 67}, {100, 67, 67}, {1000000000000000, 666666666666667, 666666666666667},
  };
  for (const Row& row : rows) {
    for (Generation generation : all_generations) {
      // One validator holds the whole stake, so row.total is the total that the threshold is taken
      // from.
      const State state = staked_state(generation, {{'a', row.total}});
      EXPECT_EQ(state.threshold(), is_leak_generation(generation) ? row.leak : row.other)
          << rules(generation).name << " T=" << row.total;
    }
    // A name outside the table is no leak generation.
    EXPECT_EQ(staked_state(Generation::unknown, {{'a', row.total}}).threshold(), row.other) << "T=" << row.total;
  }
}

// Three fifths, rounded up: T=101 gives 60.6 and so 61, while T=5 divides evenly and stays at 3.
// Unlike the normal threshold, an even division adds nothing in any generation.
TEST(Threshold, MaintenanceIsThreeFifthsEverywhere) {
  const std::pair<std::uint64_t, std::uint64_t> rows[] = {{1, 1}, {99, 60}, {100, 60}, {101, 61}, {5, 3}};
  for (const auto& [total, expected] : rows) {
    for (Generation generation : all_generations) {
      EXPECT_EQ(staked_state(generation, {{'a', total}}).maintenance_threshold(), expected)
          << rules(generation).name << " T=" << total;
    }
  }
}

// In v4 each full million of the round lowers the threshold one step, down to the maintenance
// level at stage 3. With T=99 the steps are 67, 64, 61 and 60, and a round of 2000000000 still
// needs 60 because the stage stops at 3.
TEST(Threshold, FourthGenerationLowersItByStage) {
  struct Row {
    std::uint64_t total, round, expected;
  };
  // Rounds sit on both sides of a stage boundary: 999999 is still stage 0 and 1000000 is stage 1,
  // while 3999999 is the last round before a fourth million.
  const Row rows[] = {
      {99, 999999, 67},
      {99, 1000000, 64},
      {99, 2000000, 61},
      {99, 3000000, 60},
      {99, 2000000000, 60},
      {100, 0, 67},
      {100, 1000000, 65},
      {100, 2000000, 62},
      {100, 3999999, 60},
      {1000, 0, 667},
      {1000, 1000000, 643},
      {1000, 2000000, 616},
      {1000, 3000000, 600},
      // Tiny totals: the three-fifths floor takes over.
      {1, 3000000, 1},
      {2, 3000000, 2},
  };
  for (const Row& row : rows) {
    const State state = staked_state(Generation::v4, {{'a', row.total}});
    EXPECT_EQ(state.threshold_for(row.round), row.expected) << "T=" << row.total << " round " << row.round;
  }
  // Other generations keep the normal threshold in every stage.
  for (Generation generation : {Generation::v3, Generation::v5, Generation::v10}) {
    // A total of 99 makes a wrong reduction visible: the normal threshold is 67 in v3 and 66 in v5
    // and v10, against 60 for stage 3 of v4.
    const State state = staked_state(generation, {{'a', 99}});
    EXPECT_EQ(state.threshold_for(3000000), state.threshold()) << rules(generation).name;
  }
}

// The stage is the round divided by a million, rounded down, so 1999999 is stage 1 and the largest
// round, 2147483647, is stage 2147. In v4 it is capped at 3, and generations before v4 have no
// stages and report 0 for every round tested.
TEST(RecoveryStage, ByGeneration) {
  struct Row {
    Generation generation;
    std::uint64_t round, expected;
  };
  const Row rows[] = {
      {Generation::v5, 2147483647, 2147}, {Generation::v10, 1999999, 1}, {Generation::v6, 999999, 0},
      {Generation::v4, 2147483647, 3},    {Generation::v4, 2000000, 2},  {Generation::v3, 2147483647, 0},
      {Generation::v1, 5000000, 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(staked_state(row.generation, {{'a', 1}}).recovery_stage(row.round), row.expected)
        << rules(row.generation).name << " round " << row.round;
  }
}

// From v5 on, stage 1 opens 1920 seconds after the last block and each further stage 384 seconds
// later: 2304 = 1920 + 384 opens stage 2, and 1920 + 2146 * 384 = 825984 opens stage 2147, the
// highest. If the last block was itself a leak block, the long first wait falls away and stage n
// opens at n * 384. In v4 the steps are 1200, 1800 and 2400 seconds, and stage 3 is the last.
TEST(AvailableStage, OpensWithTheAgeOfTheLastBlock) {
  constexpr std::uint64_t block_time = 1700000000;
  struct Row {
    const char* name;
    Generation generation;
    // Equal heights mean that the last block was a leak block, except at height 0: genesis also
    // has both at 0, yet must keep the 1920-second wait.
    std::uint64_t height, last_leak_height;
    std::int64_t elapsed;  // now - time; negative for a clock behind the last block
    std::uint64_t expected;
  };
  const Row rows[] = {
      {"leak elsewhere", Generation::v6, 5, 4, 1919, 0},
      {"leak elsewhere", Generation::v6, 5, 4, 1920, 1},
      {"leak elsewhere", Generation::v6, 5, 4, 2303, 1},
      {"leak elsewhere", Generation::v6, 5, 4, 2304, 2},
      {"leak elsewhere", Generation::v6, 5, 4, 825983, 2146},
      {"leak elsewhere", Generation::v6, 5, 4, 825984, 2147},
      {"leak elsewhere", Generation::v5, 5, 4, 100000000000, 2147},
      {"leak at tip", Generation::v10, 5, 5, 383, 0},
      {"leak at tip", Generation::v10, 5, 5, 384, 1},
      {"leak at tip", Generation::v10, 5, 5, 768, 2},
      {"genesis", Generation::v5, 0, 0, 384, 0},
      {"genesis", Generation::v5, 0, 0, 1920, 1},
      {"clock behind", Generation::v5, 5, 5, -100000, 0},
      {"v4", Generation::v4, 5, 0, 1199, 0},
      {"v4", Generation::v4, 5, 0, 1200, 1},
      {"v4", Generation::v4, 5, 0, 1800, 2},
      {"v4", Generation::v4, 5, 0, 2400, 3},
      {"v4", Generation::v4, 5, 0, 100000000, 3},
      {"v4 clock behind", Generation::v4, 5, 0, -5000, 0},
      {"no recovery", Generation::v3, 5, 0, 100000000, 0},
  };
  for (const Row& row : rows) {
    State state = staked_state(row.generation, {{'a', 1}});
    state.time = block_time;
    state.height = row.height;
    state.last_leak_height = row.last_leak_height;
    // The signed offset is converted to unsigned before the addition. Wraparound still gives the
    // right instant: -5000 yields 1699995000, a clock behind the block, for which no stage is
    // open.
    EXPECT_EQ(state.available_stage(block_time + row.elapsed), row.expected)
        << row.name << " " << rules(row.generation).name << " e=" << row.elapsed;
  }
}

// A round passes once the stage it belongs to is open. Round 9000000 in v4 counts as stage 3
// because of the cap, so 2400 seconds are enough. Generations without stages accept a high round
// at once, but the limit of 2^31 - 1 holds for them too, and waiting longer never lifts it.
TEST(RequireRound, NeedsItsStageToBeOpen) {
  constexpr std::uint64_t block_time = 1700000000;
  struct Row {
    Generation generation;
    std::uint64_t round, elapsed;
    const char* expected;
  };
  const char* premature = "premature recovery or invalid round";
  const Row rows[] = {
      {Generation::v6, 1000000, 1919, premature},
      {Generation::v6, 1000000, 1920, "ok"},
      {Generation::v6, 999999, 0, "ok"},
      {Generation::v4, 1000000, 1199, premature},
      {Generation::v4, 9000000, 2400, "ok"},
      {Generation::v3, 2147483647, 0, "ok"},
      {Generation::v1, 2147483648, 0, premature},
      {Generation::v4, 2147483648, 9999999, premature},
      {Generation::v6, 2147483648, 999999999, premature},
  };
  for (const Row& row : rows) {
    State state = staked_state(row.generation, {{'a', 1}});
    state.time = block_time;
    state.height = 3;
    EXPECT_EQ(outcome(state.require_round(row.round, block_time + row.elapsed)), row.expected)
        << rules(row.generation).name << " round " << row.round << " e=" << row.elapsed;
  }
}

// The checks run in a fixed order: first the round itself, then the form of leakRound, which must
// be an integer from 1 to 2^31 - 1, and last whether the round has reached it. With leakRound 5,
// round 4 fails and round 5 passes. A block whose action holds no leak skips the last two.
TEST(ValidateRound, LeakBlocksNeedTheirLeakRound) {
  constexpr std::uint64_t block_time = 1700000000;
  constexpr std::uint64_t late = block_time + 100000;  // every stage up to 200 is open
  auto block_with = [](Value action) { return Value(Object{{"action", std::move(action)}}); };
  // Without a leakRound the block must wait for round 1000000, the first round of stage 1. In v4 a
  // leak is refused even there.
  const Value leak_only = block_with(Object{{"leak", Object{}}});
  struct Row {
    const char* name;
    Generation generation;
    Value block;
    std::uint64_t round;
    const char* expected;
  };
  const Row rows[] = {
      {"no action", Generation::v6, Object{{"height", 4}}, 5, "ok"},
      {"action without leak", Generation::v6, block_with(Object{{"upgrade", "ZT-mesh-v7"}}), 5, "ok"},
      {"default leak round not reached", Generation::v6, leak_only, 999999, "leak round"},
      {"default leak round", Generation::v6, leak_only, 1000000, "ok"},
      {"no leak generation", Generation::v4, leak_only, 1000000, "leak round"},
      {"given leak round", Generation::v5, block_with(Object{{"leak", Object{}}, {"leakRound", 5}}), 5, "ok"},
      {"before given leak round", Generation::v5, block_with(Object{{"leak", Object{}}, {"leakRound", 5}}), 4,
       "leak round"},
      {"leak round 0", Generation::v6, block_with(Object{{"leak", Object{}}, {"leakRound", 0}}), 5, "integer"},
      {"leak round 2^31", Generation::v6, block_with(Object{{"leak", Object{}}, {"leakRound", 2147483648u}}), 5,
       "integer"},
      {"negative leak round", Generation::v6, block_with(Object{{"leak", Object{}}, {"leakRound", -1}}), 5, "integer"},
      {"text leak round", Generation::v6, block_with(Object{{"leak", Object{}}, {"leakRound", "5"}}), 5, "integer"},
      {"round checked first", Generation::v6, block_with(Object{{"leak", Object{}}, {"leakRound", "5"}}), 2147483648,
       "premature recovery or invalid round"},
  };
  for (const Row& row : rows) {
    State state = staked_state(row.generation, {{'a', 1}});
    state.time = block_time;
    state.height = 3;
    EXPECT_EQ(outcome(state.validate_round(row.block, row.round, late)), row.expected) << row.name;
  }
  // The same block and round pass in the table with a late clock. One second before stage 1 opens
  // they fail, which shows that validate_round applies the time check as well.
  State early = staked_state(Generation::v6, {{'a', 1}});
  early.time = block_time;
  EXPECT_EQ(outcome(early.validate_round(leak_only, 1000000, block_time + 1919)),
            "premature recovery or invalid round");
}

// The signatures are dummy text, and sets built here still reach a quorum below: has_quorum counts
// the keys and does not verify signatures, so that has to happen elsewhere.
Value vote_set(std::initializer_list<char> voters) {
  Object set;
  for (char digit : voters) set.set(hex_id(digit), "signature");
  return set;
}

TEST(HasQuorum, CountsTheStakeOfValidVoters) {
  // T = 100; sums: a+c+e = 67, a+c+f = 66, a+c = 65, a+b+d+e = 64, a+b = 60, c+d+e+f = 40.
  const Value everyone = vote_set({'a', 'b', 'c', 'd', 'e', 'f'});
  // Seven votes for six validators. The validators among them hold all the stake, so only the
  // extra key can cause the refusal.
  Value with_stranger = everyone;
  with_stranger.as_object()->set(hex_id('9'), "signature");
  // Here the number of votes equals the number of validators, so a check of the count alone would
  // pass. Voters a to e hold 99 of 100, yet the set is refused: an unknown voter spoils the whole
  // set instead of being skipped.
  Value missing_one_with_stranger = vote_set({'a', 'b', 'c', 'd', 'e'});
  missing_one_with_stranger.as_object()->set(hex_id('9'), "signature");
  struct Row {
    const char* name;
    Generation generation;
    Value votes;
    std::uint64_t round;
    bool maintenance, expected;
  };
  // The maintenance rows need three things at once: a generation with maintenance (v1 and v4
  // refuse), a round of at least stage 1, and 60 of the 100 staked. Where one is missing, even the
  // votes of everyone fail, so the flag does not fall back to the normal threshold.
  const Row rows[] = {
      {"two thirds", Generation::v6, vote_set({'a', 'c', 'e'}), 0, false, true},
      {"one short", Generation::v6, vote_set({'a', 'c', 'f'}), 0, false, false},
      {"three voters in v1", Generation::v1, vote_set({'a', 'c', 'e'}), 0, false, true},
      {"v4 stage 0", Generation::v4, vote_set({'a', 'c'}), 999999, false, false},
      {"v4 stage 1", Generation::v4, vote_set({'a', 'c'}), 1000000, false, true},
      {"v4 stage 1 short", Generation::v4, vote_set({'a', 'b', 'd', 'e'}), 1000000, false, false},
      {"maintenance", Generation::v6, vote_set({'a', 'b'}), 1000000, true, true},
      {"maintenance short", Generation::v6, vote_set({'c', 'd', 'e', 'f'}), 1000000, true, false},
      {"maintenance in stage 0", Generation::v10, everyone, 999999, true, false},
      {"maintenance in v4", Generation::v4, everyone, 1000000, true, false},
      {"maintenance in v1", Generation::v1, everyone, 1000000, true, false},
      {"round above limit", Generation::v6, everyone, 2147483648, false, false},
      {"not an object", Generation::v6, Array{hex_id('a'), hex_id('b'), hex_id('c')}, 0, false, false},
      {"empty", Generation::v6, Object{}, 0, false, false},
      {"more votes than validators", Generation::v6, with_stranger, 0, false, false},
      {"a voter that is no validator", Generation::v6, missing_one_with_stranger, 0, false, false},
  };
  for (const Row& row : rows) {
    const State state =
        staked_state(row.generation, {{'a', 30}, {'b', 30}, {'c', 35}, {'d', 2}, {'e', 2}, {'f', 1}});
    EXPECT_EQ(state.has_quorum(row.votes, row.round, row.maintenance), row.expected) << row.name;
  }
}

// Both voters together hold the entire stake, and v1 still refuses them, so its minimum of three
// is a count of voters apart from the stake. It is not lowered for a small validator set: with two
// validators v1 can reach no quorum. The same votes pass in v2.
TEST(HasQuorum, FirstGenerationNeedsThreeVoters) {
  const State state = staked_state(Generation::v1, {{'a', 50}, {'b', 50}});
  EXPECT_FALSE(state.has_quorum(vote_set({'a', 'b'}), 0, false));
  EXPECT_TRUE(staked_state(Generation::v2, {{'a', 50}, {'b', 50}}).has_quorum(vote_set({'a', 'b'}), 0, false));
}

}  // namespace
}  // namespace veloran::protocol
