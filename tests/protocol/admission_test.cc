/*
 * Checks the queue through which candidates become validators: when a registry is due, how much
 * stake it may admit, when a challenge is needed, and who may sign a readiness statement for it.
 * Time is divided into periods of 384 seconds counted from the genesis time, and most conditions
 * compare period numbers. registry() gives a state in period 5 whose last registry was in period
 * 4, and challenged() adds an open challenge for period 5; the tests insert candidates into these
 * and vary one value per row. Readiness rules apply from generation v7, the registry itself from
 * v6.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "crypto/base64.h"
#include "crypto/key.h"
#include "lib/json/value.h"
#include "protocol/state.h"
#include "support/keys.h"
#include "support/ledger.h"
#include "support/outcome.h"

namespace veloran::protocol {
namespace {

using veloran::testing::hex_id;
using veloran::testing::outcome;

// Matches the chain that staked_state gives its states, which the expected readiness statements
// below rely on.
const std::string chain = hex_id('c');
const std::string challenge_tip = hex_id('7');
// Not zero, so that code which forgets to subtract the genesis time gives wrong periods.
constexpr std::uint64_t genesis = 100000;

// The text a readiness signature covers: a fixed prefix, the tag, one zero byte and the JSON.
std::string signing_message(const std::string& tag, const std::string& json) {
  return "ZT/mesh/1/" + tag + std::string(1, '\0') + json;
}

// First second of a period; period 5, for example, starts at 100000 + 5 * 384 = 101920.
std::uint64_t period_start(std::uint64_t period) { return genesis + period * registry_seconds; }

State registry(Generation generation) {
  State state = veloran::testing::staked_state(generation, {{'a', 1000}});
  state.genesis_time = genesis;
  // Ten seconds into period 5, one period after the last registry, so the next one can be due at
  // once.
  state.time = period_start(5) + 10;
  state.registry_period = 4;
  return state;
}

// deposit and eligible are period numbers, not amounts or times. An eligible of 0 means that the
// candidate has not been processed yet.
admission::Candidate candidate(std::uint64_t deposit, std::uint64_t eligible, std::uint64_t activation = 0) {
  return admission::Candidate{.key = "candidate key",
                              .owner = hex_id('2'),
                              .stake = 700,
                              .deposit = deposit,
                              .eligible = eligible,
                              .activation = activation};
}

// A readiness state with the challenge for period 5 open.
State challenged(Generation generation = Generation::v7) {
  State state = registry(generation);
  // The challenge names the period right after the last registry, the one that readiness answers
  // can be given for.
  state.challenge = Challenge{.period = 5, .height = 30, .time = period_start(5)};
  state.challenge_tip = challenge_tip;
  return state;
}

TEST(Admission, PeriodsCountFromTheGenesisTime) {
  const State state = registry(Generation::v6);
  // A time before the genesis gives period 0 instead of wrapping around in unsigned arithmetic.
  EXPECT_EQ(state.period_of(0), 0u);
  // A period includes its first second and excludes the first of the next: offset 383 is still
  // period 0, offset 384 is period 1.
  EXPECT_EQ(state.period_of(genesis + 383), 0u);
  EXPECT_EQ(state.period_of(genesis + 384), 1u);
  EXPECT_EQ(state.period_of(period_start(9) + 383), 9u);
}

TEST(Admission, LimitGrowsWithTheStakeInStepsBetweenItsBounds) {
  struct Case {
    std::uint64_t total, limit;
  };
  // The limit is the total divided by 65536, rounded down to a multiple of 3125000000 and kept
  // between 400000000000 and 800000000000. In the third row the quotient is 503124999999, one
  // short of the next step, so the limit stays at 500000000000. In the last row the quotient
  // 1000000000000 is cut to the upper bound.
  const Case cases[] = {
      {0, 400000000000},
      {65536 * 500000000000, 500000000000},
      {65536 * 500000000000 + 65536 * 3124999999, 500000000000},
      {65536 * 503125000000, 503125000000},
      {65536 * 1000000000000, 800000000000},
  };
  for (const Case& c : cases) {
    State state;
    // A total of 0 is tested with no validators at all, not with one that has no stake.
    if (c.total != 0) state.validators.insert(hex_id('a'), Validator{"key", hex_id('1'), c.total});
    EXPECT_EQ(state.admission_limit(), c.limit) << "total " << c.total;
  }
}

TEST(Admission, RegistryIsDueForANewPeriodWithAnEarlierDeposit) {
  struct Case {
    const char* name;
    Generation generation;
    std::uint64_t deposit;
    std::uint64_t time;
    bool due;
  };
  // Three things must hold: a generation with a registry, a period later than the last registry's,
  // and a candidate whose deposit was made before that period. The last row has an early enough
  // deposit, but second 383 of period 4 still belongs to the registry already held.
  const Case cases[] = {
      {"deposit before the period", Generation::v6, 4, period_start(5), true},
      {"readiness generations too", Generation::v10, 4, period_start(5), true},
      {"no registry in v5", Generation::v5, 4, period_start(5), false},
      {"deposit in the current period", Generation::v6, 5, period_start(5), false},
      {"period of the last registry", Generation::v6, 3, period_start(4) + 383, false},
  };
  for (const Case& c : cases) {
    State state = registry(c.generation);
    state.candidates.insert(hex_id('b'), candidate(c.deposit, 0));
    EXPECT_EQ(state.registry_due(c.time), c.due) << c.name;
  }
  // Without a candidate nothing is due, even four periods later.
  EXPECT_FALSE(registry(Generation::v6).registry_due(period_start(9))) << "no candidate";
}

TEST(Admission, StatusShowsTheQueueUnderTheGenerationsNames) {
  State state = registry(Generation::v6);
  // Shown in the status under the name "carry".
  state.admission_credit = 12;
  state.candidates.insert(hex_id('b'), candidate(3, 4, 9));
  // The third number, 9, is the one whose name depends on the generation: "activation" here,
  // "answers" from the readiness generations on.
  const json::Value activation_entry =
      json::Object{{"id", hex_id('b')}, {"stake", 700}, {"deposit", 3}, {"eligible", 4}, {"activation", 9}};
  EXPECT_EQ(state.admission_entry(hex_id('b')), activation_entry);
  EXPECT_EQ(state.admission_entry(hex_id('a')), std::nullopt) << "a validator is no candidate";
  // The epoch is the period of the state's own time, 10 seconds into period 5. The limit is the
  // lower bound, as the stake of 1000 is far too small to lift it.
  EXPECT_EQ(state.admission_status(), json::Value(json::Object{{"start", genesis},
                                                               {"epoch", 5},
                                                               {"seconds", 384},
                                                               {"registry", 4},
                                                               {"limit", 400000000000},
                                                               {"carry", 12},
                                                               {"pending", json::Array{activation_entry}}}));

  // Changes the generation alone, so the same stored candidate is shown under the other name.
  state.protocol = Generation::v7;
  const json::Value answers_entry =
      json::Object{{"id", hex_id('b')}, {"stake", 700}, {"deposit", 3}, {"eligible", 4}, {"answers", 9}};
  EXPECT_EQ(state.admission_entry(hex_id('b')), answers_entry);
  const json::Value status = state.admission_status();
  EXPECT_EQ(*status.find("pending"), json::Value(json::Array{answers_entry}));
  EXPECT_EQ(*status.find("trial"), json::Value(2));
}

TEST(Admission, ChallengeIsRequiredForTheNextPeriodWithAnEligibleCandidate) {
  struct Case {
    const char* name;
    Generation generation;
    std::uint64_t eligible;
    std::uint64_t period;
    bool required;
  };
  // A challenge is needed if the period is exactly one after the last registry's, here 5, and some
  // candidate has an eligible period that is not 0 and not later than that. The row with 0 matters
  // because 0 would pass a plain "not later" comparison.
  const Case cases[] = {
      {"eligible at the period", Generation::v7, 5, 5, true},
      {"eligible earlier", Generation::v10, 1, 5, true},
      {"not yet processed", Generation::v7, 0, 5, false},
      {"eligible later", Generation::v7, 6, 5, false},
      {"not the next period", Generation::v7, 5, 6, false},
      {"the last registry's period", Generation::v7, 4, 4, false},
      {"no readiness in v6", Generation::v6, 5, 5, false},
  };
  for (const Case& c : cases) {
    State state = registry(c.generation);
    state.candidates.insert(hex_id('b'), candidate(3, c.eligible));
    EXPECT_EQ(state.requires_challenge(c.period), c.required) << c.name;
  }
}

TEST(Admission, ReadinessStatementRefusesInItsOrder) {
  struct Case {
    const char* name;
    std::function<void(State&)> change;
    std::string address;
    std::uint64_t period;
    const char* expected;
  };
  const std::string candidate_address = hex_id('b');
  const std::string validator = hex_id('a');
  // The words fix the order of the checks. A stale challenge is reported first, even when the tip
  // is malformed too; an unprocessed candidate or an address with no role has its own word; and
  // the tip's format is reported for an address that would otherwise be allowed to sign.
  const Case cases[] = {
      {"candidate", [](State&) {}, candidate_address, 5, "ok"},
      {"validator", [](State&) {}, validator, 5, "ok"},
      {"two periods ahead", [](State&) {}, candidate_address, 6, "stale challenge"},
      {"no challenge", [](State& s) { s.challenge.reset(); }, candidate_address, 5, "stale challenge"},
      {"challenge of another period", [](State& s) { s.challenge->period = 6; }, candidate_address, 5,
       "stale challenge"},
      {"no readiness in v6", [](State& s) { s.protocol = Generation::v6; }, candidate_address, 5, "stale challenge"},
      {"candidate not processed", [&](State& s) { s.candidates.find(candidate_address)->eligible = 0; },
       candidate_address, 5, "unprocessed"},
      {"candidate eligible later", [&](State& s) { s.candidates.find(candidate_address)->eligible = 6; },
       candidate_address, 5, "unprocessed"},
      {"neither", [](State&) {}, hex_id('e'), 5, "role"},
      {"malformed tip", [](State& s) { s.challenge_tip = "tip"; }, validator, 5, "identifier"},
      {"stale before malformed tip", [](State& s) { s.challenge_tip = "tip"; }, validator, 6, "stale challenge"},
  };
  for (const Case& c : cases) {
    // Rows change the state they are given, so each starts from a new one.
    State state = challenged();
    state.candidates.insert(candidate_address, candidate(3, 5));
    // Runs after the candidate is inserted, because two rows look that candidate up and change it
    // in place.
    c.change(state);
    EXPECT_EQ(outcome(state.readiness_statement(c.address, c.period)), c.expected) << c.name;
  }

  State state = challenged();
  state.candidates.insert(candidate_address, candidate(3, 5));
  // Both roles share the beginning of the statement and differ in the role name and address after
  // it, so a signature given in one role does not fit the other.
  const std::string head = "[\"" + chain + "\",4,\"" + challenge_tip + "\",5,";
  EXPECT_EQ(*state.readiness_statement(candidate_address, 5),
            signing_message("readiness-v7", head + "\"candidate\",\"" + candidate_address + "\"]"));
  // Generation v10 still signs under the "readiness-v7" tag; changing the tag along with the
  // generation would alter the signed bytes.
  state.protocol = Generation::v10;
  EXPECT_EQ(*state.readiness_statement(validator, 5),
            signing_message("readiness-v7", head + "\"active\",\"" + validator + "\"]"));
}

TEST(Admission, ReadinessProofsVerifyAgainstTheSetTheFlagNames) {
  const crypto::Key& candidate_key = *veloran::testing::test_key(1);
  const crypto::Key& validator_key = *veloran::testing::test_key(2);
  State state = challenged(Generation::v8);
  // Eligible from period 5, the period of the open challenge; a later one would make the statement
  // below fail as "unprocessed".
  state.candidates.insert(candidate_key.address(), admission::Candidate{.key = crypto::b64(candidate_key.public_key()),
                                                                        .owner = hex_id('2'),
                                                                        .stake = 700,
                                                                        .deposit = 3,
                                                                        .eligible = 5});
  state.validators.insert(validator_key.address(), Validator{crypto::b64(validator_key.public_key()), hex_id('3'), 5});
  // Signed over the state as it now stands. The rows below leave it unchanged, so the proofs stay
  // valid throughout.
  const std::string answer = *candidate_key.sign64(*state.readiness_statement(candidate_key.address(), 5));
  const std::string support = *validator_key.sign64(*state.readiness_statement(validator_key.address(), 5));

  struct Case {
    const char* name;
    std::string address;
    std::string proof;
    bool active;
    std::string expected;
  };
  // The flag selects the set to look in: true for validators, false for candidates. An address
  // from the other set is refused as "readiness role" even though its proof is genuine. For a
  // proof made by someone else, the expected text comes from check_signature, so its wording is
  // not fixed here.
  const Case cases[] = {
      {"candidate's answer", candidate_key.address(), answer, false, "ok"},
      {"validator's support", validator_key.address(), support, true, "ok"},
      {"candidate checked as active", candidate_key.address(), answer, true, "readiness role"},
      {"validator checked as candidate", validator_key.address(), support, false, "readiness role"},
      {"someone else's proof", validator_key.address(), answer, true,
       outcome(crypto::check_signature(crypto::b64(validator_key.public_key()), answer,
                                       *state.readiness_statement(validator_key.address(), 5)))},
      {"malformed address", candidate_key.address().substr(1), answer, false, "identifier"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(state.verify_readiness(c.address, 5, c.proof, c.active)), c.expected) << c.name;
  }
  // The proof is good for period 5, but the period asked about has no open challenge, which is
  // what gets reported.
  EXPECT_EQ(outcome(state.verify_readiness(candidate_key.address(), 6, answer, false)), "stale challenge");
}

}  // namespace
}  // namespace veloran::protocol
