/*
 * Proposes leak blocks on a network of five equal founders and checks which are accepted, what
 * they cost silent validators and how scores change. The votes are made for a given state, set of
 * signers and round, wrapped by leak_action() and proposed at a time measured from the last block.
 * The starting state is built once and shared, so tests that alter it work on a copy.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "block_fixture.h"
#include "protocol/state.h"
#include "support/outcome.h"

namespace veloran::protocol {
namespace {

using namespace ledger_fixture;
using namespace block_fixture;
using json::Array;
using json::Object;
using json::Value;
using veloran::testing::outcome;

constexpr std::uint64_t stage_one = 1920;  // seconds after the last block
// The tests place stage two at 1920 + 384 = 2304 seconds after the last block. Directly after a
// leak block, stage one itself needs only these 384 seconds.
constexpr std::uint64_t stage_step = 384;

// Returned by reference to one static vector: first() takes its two iterators from separate calls,
// and they must belong to the same container. It accepts n up to the number of keys.
const std::vector<std::size_t>& keys() {
  static const std::vector<std::size_t> all = validator_keys();
  return all;
}

std::vector<std::size_t> first(std::size_t n) { return {keys().begin(), keys().begin() + static_cast<long>(n)}; }

// Five equal founders in "ZT-mesh-v5", one block in, so that the tracker exists.
const State& network_v5() {
  static const State state = [] {
    const State genesis = network(Generation::v5);
    return proposed(genesis, Object{}, genesis.time).state;
  }();
  return state;
}

// Without a round the member is left out, which is how the first window is expressed; naming
// 1000000 explicitly is refused with "integer".
Value leak_action(const Value& votes, std::optional<std::uint64_t> round = std::nullopt) {
  Object action{{"leak", votes}};
  if (round) action.set("leakRound", *round);
  return action;
}

TEST(Leak, FormStageAndParticipation) {
  const State& state = network_v5();
  const std::uint64_t stage1 = state.time + stage_one;
  const std::uint64_t stage2 = stage1 + stage_step;
  // Three of five equal stakes are exactly three fifths, which is enough. Two are too few, and all
  // five form an ordinary quorum, for which a leak is refused as well.
  const Value three = leak_votes(state, first(3), 1000000);
  const Value three_r2 = leak_votes(state, first(3), 2000000);
  const Value all = leak_votes(state, keys(), 1000000);
  State v4 = state;
  v4.protocol = Generation::v4;
  Object forged = *three.as_object();
  // Entry 0 keeps its voter but receives the timeout signed for round 2000000. The form stays
  // valid, so the refusal has to come from checking the signature against round 1000000.
  forged.set(forged.at_index(0).first, three_r2.as_object()->at_index(0).second);
  Object untyped = *three.as_object();
  // The second voter's signature becomes a number, which is refused by type with "text" instead of
  // "signature".
  untyped.set(untyped.at_index(1).first, 7);
  const struct {
    const char* name;
    // A reference, so the rows do not copy the ledger; both states it can name outlive the table.
    const State& state;
    Value action;
    std::uint64_t time;
    Value report;
    const char* expected;
  } rows[] = {
      {"three of five at stage one", state, leak_action(three), stage1, Object{}, "ok"},
      {"a report", state, leak_action(three), stage1, Object{{"a", "b"}}, "fields"},
      {"a report that is no object", state, leak_action(three), stage1, Array{}, "object"},
      {"a third key", state, with(leak_action(three), "x", 1), stage1, Object{}, "fields"},
      {"a third key beside leakRound", state, with(leak_action(three, 2000000), "x", 1), stage2, Object{}, "fields"},
      {"leakRound of the first window", state, leak_action(three, 1000000), stage1, Object{}, "integer"},
      {"leakRound inside a window", state, leak_action(three, 1500000), stage2, Object{}, "leak window"},
      {"leakRound past 2^31 - 1", state, leak_action(three, 2148000000), stage2, Object{}, "integer"},
      {"leakRound 2000000 at stage one", state, leak_action(three_r2, 2000000), stage1, Object{}, "premature leak"},
      {"leakRound 2000000 at stage two", state, leak_action(three_r2, 2000000), stage2, Object{}, "ok"},
      {"a second before stage one", state, leak_action(three), stage1 - 1, Object{}, "premature leak"},
      {"v4 at any stage", v4, leak_action(three), stage2 + 100000, Object{}, "premature leak"},
      {"everybody: an ordinary quorum", state, leak_action(all), stage1, Object{}, "leak participation"},
      {"two of five", state, leak_action(leak_votes(state, first(2), 1000000)), stage1, Object{},
       "leak participation"},
      {"votes that are no object", state, leak_action(Array{}), stage1, Object{}, "leak participation"},
      {"a timeout of another round", state, leak_action(forged), stage1, Object{}, "signature"},
      {"a signature that is no text", state, leak_action(untyped), stage1, Object{}, "text"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(outcome(row.state.propose(row.action, row.time, row.report)), row.expected) << row.name;
  }
}

TEST(Leak, SilentValidatorsLoseStakeAndScoresRecover) {
  // Signers 0, 1, 2; the fourth holds 1.9 * 10^12 and the fifth 1, so that three of
  // five still lie between three fifths and two thirds of the stake.
  State state = network_v5();
  const std::string& fourth = address(keys()[3]);
  const std::string& fifth = address(keys()[4]);
  state.validators.find(fourth)->stake = 1900000000000;
  state.validators.find(fifth)->stake = 1;
  // Keeps the coins equal to the supply: the fourth stake grew by 900000000000, taken from the
  // reserve, and the fifth gave back all but one coin. The signers now hold 3 of about 4.9 *
  // 10^12, or 61 percent.
  state.reserve = state.reserve - 900000000000 + (founder_stake - 1);
  const Value votes = leak_votes(state, first(3), 1000000);
  const Proposal leaked = proposed(state, leak_action(votes), state.time + stage_one);
  const State& next = leaked.state;
  // The fine agrees with stake * new score / 67108864, rounded down: 1900000000000 * 4 / 67108864
  // = 113248.8.
  EXPECT_EQ(next.validators.find(fourth)->stake, 1900000000000u - 113248);
  EXPECT_EQ(next.validators.find(fifth)->stake, 1u);  // the fine never takes the last coin
  EXPECT_EQ(next.burned, 113248u);
  // Only the two silent validators get a score; signers that had none stay out of the map.
  EXPECT_EQ(next.scores.size(), 2u);
  EXPECT_EQ(*next.scores.find(fourth), 4u);
  EXPECT_EQ(*next.scores.find(fifth), 4u);
  EXPECT_EQ(next.epoch, state.epoch + 1);
  EXPECT_EQ(next.last_leak_height, next.height);
  EXPECT_EQ(next.last_leak_time, next.time);
  EXPECT_EQ(next.activity, state.activity);
  // Fined coins move to burned and the supply is unchanged, so the total still has to match.
  EXPECT_EQ(ledger_fixture::coins(next), next.supply);

  // A leak block opens the next stage one sooner.
  EXPECT_EQ(next.available_stage(next.time + stage_step - 1), 0u);
  EXPECT_EQ(next.available_stage(next.time + stage_step), 1u);
}

TEST(Leak, ScoresFallBySixteenForEveryPeriodSinceTheLastLeak) {
  State state = network_v5();
  // Makes the last block count as a leak block, so the next leak is due after 384 seconds and not
  // 1920.
  state.last_leak_height = state.height;
  // The new block comes 768 seconds after this time, and the scores below fall by 16 once.
  state.last_leak_time = state.time - stage_step;
  const std::string& signer = address(keys()[0]);
  const std::string& silent = address(keys()[4]);
  state.scores.set(signer, 20);
  state.scores.set(silent, 20);
  state.scores.set(address(keys()[1]), 17);
  const Value votes = leak_votes(state, first(3), 1000000);
  const State next = proposed(state, leak_action(votes), state.time + stage_step).state;
  EXPECT_EQ(*next.scores.find(signer), 3u);       // 20 - 16 - 1
  EXPECT_FALSE(next.scores.contains(address(keys()[1])));  // 17 - 16 - 1 = 0: gone
  EXPECT_EQ(*next.scores.find(silent), 8u);       // 20 - 16 + 4
  // The fine uses the score after the update: 1000000000000 * 8 / 67108864 = 119209.2, rounded
  // down.
  EXPECT_EQ(next.validators.find(silent)->stake, founder_stake - 119209);
  // It had no score before, so there is nothing to lower and the 4 for silence is all it has.
  EXPECT_EQ(*next.scores.find(address(keys()[3])), 4u);
}

}  // namespace
}  // namespace veloran::protocol
