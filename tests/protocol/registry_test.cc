/*
 * Builds ledger states by hand, proposes registry blocks on them and checks how waiting candidates
 * move towards becoming validators. A state gets a time, a last registry period and candidates
 * paid from the reserve; it is then proposed once for its error text or advanced block by block.
 * The v6 tests follow a deposit through eligibility to a fixed activation period, within an
 * admission allowance. The v7 tests start from an open challenge and use answers by candidates and
 * support by validators. There a candidate's activation field holds a count of answers instead of
 * a period.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "block_fixture.h"
#include "lib/hash.h"
#include "protocol/state.h"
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

constexpr std::uint64_t period = registry_seconds;

// A start of period p.
std::uint64_t at(std::uint64_t p) { return genesis_time + p * period; }

// Equal arguments give the same 128 hex digits, and another prefix or index gives an unrelated
// address.
std::string made_up(std::size_t i, const char* what) { return sha3_512_hex(what + std::to_string(i)); }

// A candidate funded from the reserve; made-up addresses unless keys are given.
void add_candidate(State& state, const std::string& address, const std::string& key, const std::string& owner,
                   std::uint64_t stake, std::uint64_t deposit, std::uint64_t eligible = 0,
                   std::uint64_t activation = 0) {
  // Taking the stake out of the reserve keeps the sum of coins unchanged. The reserve must cover
  // it, since the unsigned subtraction would wrap.
  state.reserve -= stake;
  state.candidates.insert(address, admission::Candidate{.key = key,
                                                        .owner = owner,
                                                        .stake = stake,
                                                        .deposit = deposit,
                                                        .eligible = eligible,
                                                        .activation = activation});
}

// These candidates carry the plain text "key" as their key. That suits the v6 registry, which
// takes no proofs; answers to a challenge need add_candidate with real keys.
void add_made_up(State& state, std::size_t i, std::uint64_t stake, std::uint64_t deposit, std::uint64_t eligible = 0,
                 std::uint64_t activation = 0) {
  add_candidate(state, made_up(i, "candidate"), "key", made_up(i, "owner"), stake, deposit, eligible, activation);
}

// A network of generation g at time t, as a block before it left it.
State at_time(Generation g, std::uint64_t t, std::uint64_t last_registry) {
  // The last registry is set apart from the time, so a state can stand in a period whose registry
  // is still due: at(3) + 10 with a last registry of 2 leaves registry 3 open.
  State state = network(g);
  state.time = t;
  state.registry_period = last_registry;
  return state;
}

// The period is taken as a Value so that a row can also pass text where a number belongs.
Value registry(Value p) { return Object{{"registry", std::move(p)}}; }

// Gives "ok" or the text of the error. The state is const, so several rows can share one.
std::string propose_outcome(const State& state, const Value& action, std::uint64_t time) {
  return outcome(state.propose(action, time, Object{}));
}

TEST(Registry, ComesOncePerPeriodForEarlierDeposits) {
  // In period 3 with registry 2 behind it, registry 3 is due. A deposit of period 2 is early
  // enough for it; the one in `fresh`, made in period 3 itself, is not.
  State v6 = at_time(Generation::v6, at(3) + 10, 2);
  add_made_up(v6, 0, min_stake, 2);
  State fresh = at_time(Generation::v6, at(3) + 10, 2);
  add_made_up(fresh, 0, min_stake, 3);
  State v5 = v6;
  v5.protocol = Generation::v5;
  // Nobody waits in v5, where a join makes a validator at once.
  v5.candidates.clear();
  State v7 = v6;
  v7.protocol = Generation::v7;
  const struct {
    const char* name;
    // A reference, so the states above have to stay alive and unchanged until the loop is done.
    const State& state;
    Value action;
    std::uint64_t time;
    const char* expected;
  } rows[] = {
      {"the next period", v6, registry(3), at(3) + 11, "ok"},
      {"period 0", v6, registry(0), at(3) + 11, "integer"},
      {"period as text", v6, registry("3"), at(3) + 11, "integer"},
      {"the period of the last registry", v6, registry(2), at(3) + 11, "registry"},
      {"the next period named early", v6, registry(4), at(3) + 11, "registry"},
      {"a later period than the block's", v6, registry(4), at(5), "registry"},
      {"only deposits of this period", fresh, registry(3), at(3) + 11, "registry"},
      {"before the registry generations", v5, registry(3), at(3) + 11, "registry"},
      {"a second key in v6", v6, with(registry(3), "ready", Object{}), at(3) + 11, "fields"},
      {"v6 form in v7", v7, registry(3), at(3) + 11, "fields"},
  };
  for (const auto& row : rows) EXPECT_EQ(propose_outcome(row.state, row.action, row.time), row.expected) << row.name;
}

TEST(Registry, V6SchedulesEligibleCandidatesAndActivatesThemFourPeriodsOn) {
  State state = at_time(Generation::v6, at(1) + 5, 0);
  add_made_up(state, 0, min_stake, 0);
  const std::string candidate = made_up(0, "candidate");
  // Period 1: eligible from 2.
  state = proposed(state, registry(1), at(1) + 6).state;
  // Eligibility is named one period ahead of the block: 1 + 1 = 2.
  EXPECT_EQ(state.candidates.find(candidate)->eligible, 2u);
  EXPECT_EQ(state.admission_credit, 0u);
  // Period 2: 2 is not yet settled (it is not below the block's period).
  state = proposed(state, registry(2), at(2)).state;
  EXPECT_EQ(state.candidates.find(candidate)->activation, 0u);
  // Period 3 straight after period 2's block: the block before it is still in period 2,
  // which settles eligibility 2.
  state = proposed(state, registry(3), at(3)).state;
  // 3 + 4 = 7: activation counts from the period of this block, not from the eligibility of 2.
  EXPECT_EQ(state.candidates.find(candidate)->activation, 7u);
  // Registries 4, 5 and 6 come before activation 7 and have to leave the candidate waiting.
  for (std::uint64_t p = 4; p < 7; ++p) state = proposed(state, registry(p), at(p)).state;
  EXPECT_TRUE(state.candidates.contains(candidate));
  // Taken just before the promoting block, so the comparison below measures the effect of that
  // block alone.
  const std::uint64_t epoch = state.epoch;
  // Activation at the first registry of period 7 or later.
  state = proposed(state, registry(9), at(9)).state;
  // Registries 7 and 8 were skipped, so activation 7 is a lower bound and not an exact period.
  EXPECT_FALSE(state.candidates.contains(candidate));
  ASSERT_TRUE(state.validators.contains(candidate));
  EXPECT_EQ(state.validators.at_index(state.validators.size() - 1).first, candidate);
  EXPECT_EQ(state.epoch, epoch + 1);
}

TEST(Registry, AdmitsWithinTheAllowanceAndCarriesWhatACandidateDidNotFit) {
  // The allowance of five founders' stake is the least limit, 4 * 10^11.
  State state = at_time(Generation::v6, at(1), 0);
  ASSERT_EQ(state.admission_limit(), 400000000000u);
  add_made_up(state, 0, 300000000000, 0);
  add_made_up(state, 1, 200000000000, 0);
  add_made_up(state, 2, min_stake, 0);
  state = proposed(state, registry(1), at(1)).state;
  // This candidate uses 3 * 10^11 of the 4 * 10^11 and leaves 10^11. The next one asks for 2 *
  // 10^11 and does not fit, and the small one behind it is not let past.
  EXPECT_EQ(state.candidates.at_index(0).second.eligible, 2u);
  EXPECT_EQ(state.candidates.at_index(1).second.eligible, 0u);  // the queue stops at it
  EXPECT_EQ(state.candidates.at_index(2).second.eligible, 0u);
  EXPECT_EQ(state.admission_credit, 100000000000u);
  // Next period: 10^11 carried plus the limit admits the other two.
  state = proposed(state, registry(2), at(2)).state;
  EXPECT_EQ(state.candidates.at_index(1).second.eligible, 3u);
  EXPECT_EQ(state.candidates.at_index(2).second.eligible, 3u);
  // The allowance of 5 * 10^11 was more than the two stakes needed, but with nobody left waiting
  // the rest is dropped: credit is carried for a candidate who did not fit.
  EXPECT_EQ(state.admission_credit, 0u);

  // Never more than sixteen in one block, and the allowance left is not carried then.
  State many = at_time(Generation::v6, at(1), 0);
  // Raised to 2 * 10^12 so that the count of sixteen ends the admission and not the allowance.
  many.admission_credit = 2000000000000;
  for (std::size_t i = 0; i < 17; ++i) add_made_up(many, i, min_stake, 0);
  // Deposits of the block's own period wait too.
  add_made_up(many, 17, min_stake, 1);
  many = proposed(many, registry(1), at(1) + 1).state;
  std::size_t eligible = 0;
  // A candidate still waiting has eligible 0, so non-zero values count the admitted ones.
  for (const auto& [address, c] : many.candidates) eligible += c.eligible != 0 ? 1 : 0;
  EXPECT_EQ(eligible, 16u);
  EXPECT_EQ(many.admission_credit, 0u);
}

// Readiness: five founders, candidates with real keys, the challenge of period 2 open.
constexpr std::size_t first_candidate = 50;

// Candidate i takes two neighbouring test keys: for i = 1 they are 52 for itself and 53 for its
// owner, so candidates and owners never share one.
std::size_t candidate_key(std::size_t i) { return first_candidate + 2 * i; }
std::size_t candidate_owner(std::size_t i) { return first_candidate + 2 * i + 1; }

State challenged(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> stakes_and_answers) {
  // Registry 1 is done and the candidates' eligibility of 1 lies below period 2, so registry 2
  // requires a challenge.
  State state = at_time(Generation::v7, at(2) + 1, 1);
  std::size_t i = 0;
  for (const auto& [stake, answers] : stakes_and_answers) {
    // Key and address must come from the same test key, because answers are checked against the
    // candidate's signature. The count of answers goes in last, as the activation.
    add_candidate(state, address(candidate_key(i)), key_text(candidate_key(i)), address(candidate_owner(i)), stake, 0,
                  1, answers);
    ++i;
  }
  // The wait before a registry may use the answers runs from this time.
  state.challenge = Challenge{.period = 2, .height = state.height, .time = at(2) + 1};
  state.challenge_tip = hex_id('b');
  return state;
}

Value answers(const State& state, std::initializer_list<std::size_t> candidates) {
  std::vector<std::size_t> keys;
  // Candidate numbers are turned into test key numbers first: 0 becomes 50 and 1 becomes 52.
  for (std::size_t i : candidates) keys.push_back(candidate_key(i));
  return readiness(state, 2, keys);
}

Value support(const State& state, std::size_t supporters) {
  std::vector<std::size_t> keys = validator_keys();
  // Keeps the first validators of the list. A number above that of the validators would pad the
  // list with key 0.
  keys.resize(supporters);
  return readiness(state, 2, keys);
}

Value readiness_registry(const Value& ready, const Value& support) {
  // The period is fixed at 2 to match the challenge opened by `challenged`.
  return Object{{"registry", 2}, {"ready", ready}, {"support", support}};
}

TEST(Registry, ReadinessFormsAndProofs) {
  // With no earlier answers the candidate is not up for promotion, which is why support for it is
  // refused below.
  const State state = challenged({{min_stake, 0}});
  const Value one = answers(state, {0});
  const Value four = support(state, 4);
  const std::uint64_t t = at(2) + 20;
  // The proofs in here are worthless, yet the expected error is "responses" and not "signature":
  // the number of entries is judged before any proof.
  Object seventeen;
  for (std::size_t i = 0; i < 17; ++i) seventeen.set(made_up(i, "x"), "p");
  // Four real support entries and two made-up ones make six, one more than the five validators.
  Object six = *four.as_object();
  for (std::size_t i = 0; i < 2; ++i) six.set(made_up(i, "y"), "p");
  State unopened = state;
  unopened.challenge.reset();
  State unneeded = state;  // nobody eligible: no challenge needed
  // The challenge itself stays open in this state, so its row tests the need for a challenge and
  // not its presence.
  unneeded.candidates.find(address(candidate_key(0)))->eligible = 0;
  const struct {
    const char* name;
    const State& state;
    Value action;
    std::uint64_t time;
    const char* expected;
  } rows[] = {
      {"an answer", state, readiness_registry(one, Object{}), t, "ok"},
      {"without support", state, without(readiness_registry(one, Object{}), "support"), t, "fields"},
      {"ready not an object", state, readiness_registry(Array{}, Object{}), t, "object"},
      {"support not an object", state, readiness_registry(one, "x"), t, "object"},
      {"seventeen answers", state, readiness_registry(seventeen, Object{}), t, "responses"},
      {"more support than validators", state, readiness_registry(one, six), t, "responses"},
      {"no challenge open", unopened, readiness_registry(one, Object{}), t, "missing challenge"},
      {"too soon after the challenge", state, readiness_registry(one, Object{}), at(2) + 12, "missing challenge"},
      {"twelve seconds after it", state, readiness_registry(one, Object{}), at(2) + 13, "ok"},
      {"answers where no challenge is needed", unneeded, readiness_registry(one, Object{}), t,
       "unexpected responses"},
      {"a validator answering", state,
       readiness_registry(with(one, address(founder_validator(0)), four.as_object()->at_index(0).second), Object{}), t,
       "unexpected voter"},
      {"support with nobody to promote", state, readiness_registry(one, four), t, "unexpected voter"},
      {"an answer that is no text", state, readiness_registry(with(one, address(candidate_key(0)), 5), Object{}), t,
       "text"},
      {"a support proof as an answer", state,
       readiness_registry(with(one, address(candidate_key(0)), four.as_object()->at_index(0).second), Object{}), t,
       "signature"},
  };
  // The challenge opened at at(2) + 1. The row at at(2) + 12 is 11 seconds later and too early,
  // while at(2) + 13 meets the twelve seconds exactly.
  for (const auto& row : rows) EXPECT_EQ(propose_outcome(row.state, row.action, row.time), row.expected) << row.name;
}

std::uint64_t answers_of(const State& state, std::size_t i) {
  // The candidate must still be waiting: the result of find is used without a check, and a
  // promoted candidate is gone from the map.
  return state.candidates.find(address(candidate_key(i)))->activation;
}

TEST(Registry, AnswersCountUpAndSupportPromotesWithinTheBudget) {
  const std::uint64_t t = at(2) + 20;
  // Counts: 0 -> 1, 1 -> 2, 2 -> listed; without an answer back to 0.
  {
    const State state = challenged({{min_stake, 0}, {min_stake, 1}, {min_stake, 1}});
    const State next = proposed(state, readiness_registry(answers(state, {0, 1}), Object{}), t).state;
    EXPECT_EQ(answers_of(next, 0), 1u);
    EXPECT_EQ(answers_of(next, 1), 2u);
    // It was one answer short of being listed. Silence in one round costs the whole count, not a
    // single step.
    EXPECT_EQ(answers_of(next, 2), 0u);
    // The registry uses up the challenge and its tip even though nobody was promoted in this
    // block.
    EXPECT_FALSE(next.challenge);
    EXPECT_TRUE(next.challenge_tip.empty());
  }
  // Listed candidates of 4 * 10^11 and 3 * 10^11, all five founders supporting: the
  // surplus 3W/2 - T is 2.5 * 10^12, but the budget is capped at the larger of the limit
  // and the first listed stake, 4 * 10^11: only the first fits.
  {
    const State state = challenged({{400000000000, 2}, {300000000000, 2}});
    const Value action = readiness_registry(answers(state, {0, 1}), support(state, 5));
    const State next = proposed(state, action, t).state;
    EXPECT_TRUE(next.validators.contains(address(candidate_key(0))));
    // It answered too, but the first candidate took the whole 4 * 10^11. The count rests at 2, so
    // it stays listed for a later round.
    EXPECT_EQ(answers_of(next, 1), 2u);
    EXPECT_EQ(next.epoch, state.epoch + 1);
  }
  // Three of five supporting: 3W/2 - T is below zero, nobody is promoted. Four: 10^12.
  {
    // The founders hold 5 * 10^12 together, 10^12 each. Three supporters give 4.5 * 10^12 - 5 *
    // 10^12, which is negative; four give 6 * 10^12 - 5 * 10^12 = 10^12.
    const State state = challenged({{min_stake, 2}});
    const Value ready = answers(state, {0});
    const State three = proposed(state, readiness_registry(ready, support(state, 3)), t).state;
    EXPECT_EQ(answers_of(three, 0), 2u);
    EXPECT_EQ(three.epoch, state.epoch);
    const State four = proposed(state, readiness_registry(ready, support(state, 4)), t).state;
    EXPECT_TRUE(four.validators.contains(address(candidate_key(0))));
  }
}

// A candidate above half the stake leaves the promotion list; with nobody left, nobody
// is promoted (the budget has no first candidate to go by).
TEST(Registry, NobodyPromotedWhenEveryListedCandidateHoldsOverHalfTheStake) {
  // Half of the founders' 5 * 10^12 is 2.5 * 10^12, and this stake of 3 * 10^12 lies above it.
  const State state = challenged({{3000000000000, 2}});
  const Value action = readiness_registry(answers(state, {0}), support(state, 5));
  const Proposal proposal = proposed(state, action, at(2) + 20);
  EXPECT_EQ(proposal.state.validators.size(), state.validators.size());
  // The candidate did answer, so being passed over does not cost it the count.
  EXPECT_EQ(answers_of(proposal.state, 0), 2u);
  EXPECT_FALSE(proposal.state.challenge);
  // Every node comes to the same block.
  EXPECT_EQ(outcome(state.preview(proposal.block, at(2) + 20)), "ok");
}

TEST(Registry, WithoutAChallengeDueEveryCountFallsToZeroAndAnOpenOneCloses) {
  State state = challenged({{min_stake, 2}, {min_stake, 1}});
  state.registry_period = 0;  // period 2 is not the next one: no challenge is required
  // An empty set of answers is accepted when no challenge is due, but the counts of 2 and 1 are
  // lost all the same.
  const State next = proposed(state, readiness_registry(Object{}, Object{}), at(2) + 20).state;
  EXPECT_EQ(answers_of(next, 0), 0u);
  EXPECT_EQ(answers_of(next, 1), 0u);
  EXPECT_FALSE(next.challenge);
  // The registry jumps from 0 to 2; the skipped period 1 is not made up for.
  EXPECT_EQ(next.registry_period, 2u);
}

}  // namespace
}  // namespace veloran::protocol
