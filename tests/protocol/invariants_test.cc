/*
 * Runs State::invariants() in three ways: against ledgers changed in one respect and matched with
 * the reason returned, against frame budgets that a passing check leaves behind, and against a
 * long series of random coin moves. The cases start from ledger(), whose supply equals the sum of
 * its coins. A change that adds or removes coins therefore usually adjusts the supply too, so that
 * the reason under test is reached and not "supply". The check works on the state in place,
 * because success may write frame_budget.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "lib/hash.h"
#include "protocol/state.h"
#include "support/outcome.h"

namespace veloran::protocol {
namespace {

using veloran::testing::outcome;

// These three give repeatable 128-digit hexadecimal names, so a row can find an entry again by its
// index alone. The differing prefixes keep validator 0, owner 0 and candidate 0 apart.
std::string validator(int i) { return sha3_512_hex("validator " + std::to_string(i)); }
std::string owner(int i) { return sha3_512_hex("owner " + std::to_string(i)); }
std::string candidate(int i) { return sha3_512_hex("candidate " + std::to_string(i)); }

// A consistent state built field by field: n validators of stake 1000 with funded
// owners; the supply counts every coin.
State ledger(Generation protocol, int n = 4) {
  State state;
  state.protocol = protocol;
  state.reserve = 50000;
  state.supply = state.reserve;
  for (int i = 0; i < n; ++i) {
    // The validators share one key text and the consistent rows still pass, so these ledgers tell
    // validators apart by address and owner only.
    state.validators.insert(validator(i), Validator{.key = "key", .owner = owner(i), .stake = 1000});
    state.accounts.set(owner(i), Account{.balance = 100, .nonce = 0, .granted = true});
    // 1000 of stake plus 100 of balance; the default four validators give 50000 + 4 * 1100 =
    // 54400.
    state.supply += 1100;
  }
  return state;
}

// Counts the stake in the supply as well, so callers need no correction of their own. The owner
// must be one that ledger() did not use, such as owner(10), unless the clash is what the row is
// about.
void add_candidate(State& state, int i, std::string owner_address, std::uint64_t stake = 500) {
  state.candidates.insert(candidate(i), admission::Candidate{.key = "key", .owner = std::move(owner_address),
                                                             .stake = stake});
  state.supply += stake;
}

TEST(Invariants, RefusesEachInconsistency) {
  struct Row {
    const char* name;
    Generation protocol;
    // Gets the finished ledger by reference and may replace it whole, as the rows with another
    // number of validators do.
    std::function<void(State&)> change;
    const char* expected;
  };
  const Row rows[] = {
      {"consistent v2 ledger", Generation::v2, [](State&) {}, "ok"},
      {"no validators", Generation::v2, [](State& s) { s.validators = {}; s.supply -= 4000; }, "active stake"},
      {"only validator has stake 0", Generation::v2,
       [](State& s) {
         // With a single validator a stake of 0 makes the total 0, which gives "active stake".
         // With three funded validators beside it, as in the next row, the same zero is reported
         // as an empty stake.
         s = ledger(Generation::v2, 1);
         s.validators.find(validator(0))->stake = 0;
         s.supply -= 1000;
       },
       "active stake"},
      {"second validator has stake 0", Generation::v2,
       [](State& s) { s.validators.find(validator(1))->stake = 0; s.supply -= 1000; },
       "duplicate owner or empty stake"},
      {"v1 with three validators", Generation::v1, [](State& s) { s = ledger(Generation::v1, 3); }, "active stake"},
      {"v1 with four validators", Generation::v1, [](State&) {}, "ok"},
      {"v2 with one validator", Generation::v2, [](State& s) { s = ledger(Generation::v2, 1); }, "ok"},
      {"stakes overflow", Generation::v2,
       [](State& s) { s.validators.find(validator(0))->stake = UINT64_MAX; }, "active stake"},
      {"two validators, one owner", Generation::v2,
       [](State& s) { s.validators.find(validator(1))->owner = owner(0); }, "duplicate owner or empty stake"},
      {"validator owner is exiting", Generation::v2,
       [](State& s) {
         // Validator 2 keeps its stake while its owner also has an exit record. The extra coin
         // goes into the supply so that the sums still agree.
         s.exiting.set(owner(2), Exiting{.amount = 1, .until = 5});
         s.supply += 1;
       },
       "duplicate owner or empty stake"},
      {"scores under v4", Generation::v4, [](State& s) { s.scores.set(validator(0), 3); }, "leak state"},
      {"scores under v5", Generation::v5, [](State& s) { s.scores.set(validator(0), 3); }, "ok"},
      {"scores under v6", Generation::v6, [](State& s) { s.scores.set(validator(0), 3); }, "ok"},
      {"scores under an unknown name", Generation::unknown, [](State& s) { s.scores.set(validator(0), 3); },
       "leak state"},
      {"score of a non-validator", Generation::v5, [](State& s) { s.scores.set(owner(0), 3); },
       "unknown scored voter"},
      {"candidate under v5", Generation::v5, [](State& s) { add_candidate(s, 0, owner(10)); }, "pending"},
      {"candidate under v6", Generation::v6, [](State& s) { add_candidate(s, 0, owner(10)); }, "ok"},
      {"candidate stake not in the supply", Generation::v6,
       [](State& s) {
         add_candidate(s, 0, owner(10));
         s.supply -= 500;
       },
       "supply"},
      {"candidate is a validator", Generation::v6,
       [](State& s) {
         // Inserted by hand because add_candidate() would use a candidate address, and here the
         // address has to be that of validator 3.
         s.candidates.insert(validator(3), admission::Candidate{.key = "key", .owner = owner(10), .stake = 500});
         s.supply += 500;
       },
       "pending"},
      {"candidate shares a validator's owner", Generation::v6, [](State& s) { add_candidate(s, 0, owner(1)); },
       "pending"},
      {"two candidates, one owner", Generation::v6,
       [](State& s) {
         add_candidate(s, 0, owner(10));
         add_candidate(s, 1, owner(10));
       },
       "pending"},
      {"candidate owner is exiting", Generation::v6,
       [](State& s) {
         add_candidate(s, 0, owner(10));
         s.exiting.set(owner(10), Exiting{.amount = 1});
         s.supply += 1;
       },
       "pending"},
      {"10 coins moved from a balance to burned", Generation::v5,
       [](State& s) {
         // The balance falls from 100 to 90 and burned rises by 10, so the sum stays at 54400:
         // burned coins remain part of the supply.
         s.accounts.modify(owner(0))->balance -= 10;
         s.burned += 10;
       },
       "ok"},
      {"10 coins moved from a balance to an exit", Generation::v5,
       [](State& s) {
         s.accounts.modify(owner(0))->balance -= 10;
         s.exiting.set(owner(20), Exiting{.amount = 10, .until = 99});
       },
       "ok"},
      {"10 coins taken from a balance", Generation::v5,
       [](State& s) { s.accounts.modify(owner(0))->balance -= 10; }, "supply"},
      {"10 coins appear in the reserve", Generation::v5, [](State& s) { s.reserve += 10; }, "supply"},
      {"reserve and burned overflow", Generation::v5,
       [](State& s) {
         s.reserve = UINT64_MAX;
         s.burned = 1;
       },
       "supply"},
      {"balances overflow to the supply", Generation::v5,
       [](State& s) {
         // Wrapping around would land exactly on the supply.
         s.accounts.modify(owner(0))->balance += 1;
         // The two changes add 1 + (2^64 - 1) = 2^64, which is 0 in 64 bits. A plain sum would
         // come to 54400 again and pass, so only an overflow test during the addition can refuse
         // this row.
         s.accounts.set(owner(30), Account{.balance = UINT64_MAX});
       },
       "supply"},
      {"exit amounts overflow", Generation::v5,
       [](State& s) { s.exiting.set(owner(20), Exiting{.amount = UINT64_MAX}); }, "supply"},
  };
  for (const Row& row : rows) {
    State state = ledger(row.protocol);
    row.change(state);
    // Set after the change, since a row that assigns a new ledger would otherwise discard the
    // value.
    state.frame_budget = 17;
    const Status checked = state.invariants();
    EXPECT_EQ(outcome(checked), row.expected) << row.name;
    // Only failures are compared with 17, because a passing check is allowed to raise the budget.
    if (!checked.ok()) {
      EXPECT_EQ(state.frame_budget, 17u) << row.name << ": a failing check moved the budget";
    }
  }
}

// A passing check leaves the largest of the old budget, the floor of 33554432 and the amounts that
// grow with the number of validators. For v2 with 4 validators, 4 * 235520 + 524288 = 1466368 is
// below the floor, so the floor wins. The last row starts one above the computed 47628288 and must
// keep its value.
TEST(Invariants, RaisesTheFrameBudget) {
  struct Row {
    Generation protocol;
    int validators;
    std::uint64_t old_budget, expected;
  };
  const Row rows[] = {
      {Generation::v2, 4, 0, 33554432},
      {Generation::v2, 200, 0, 47628288},          // 200 * 235520 + 524288
      {Generation::v9, 10, 0, 33554432},           // 10 * 317440 + 12582912 = 15757312 is lower
      {Generation::v10, 200, 0, 76070912},         // 200 * 317440 + 12582912
      {Generation::v7, 200, 0, 65585152},          // 200 * 317440 + 2097152
      {Generation::v8, 10, 0, 33554432},
      {Generation::v6, 200, 0, 47628288},          // no second rule before v7
      {Generation::v10, 4, 90000000, 90000000},    // never shrinks
      {Generation::v2, 200, 47628289, 47628289},
  };
  for (const Row& row : rows) {
    State state = ledger(row.protocol, row.validators);
    state.frame_budget = row.old_budget;
    ASSERT_TRUE(state.invariants().ok()) << rules(row.protocol).name << " with " << row.validators;
    EXPECT_EQ(state.frame_budget, row.expected) << rules(row.protocol).name << " with " << row.validators;
  }
}

TEST(Invariants, SupplyIsConservedWhileCoinsMove) {
  // Generation v6 is needed because the candidate added next would be refused as "pending" under
  // v5.
  State state = ledger(Generation::v6, 6);
  add_candidate(state, 0, owner(10));
  ASSERT_TRUE(state.invariants().ok());
  // Move coins around every place that holds them; each move keeps the ledger valid.
  std::uint64_t seed = 12345;
  auto next = [&seed](std::uint64_t bound) {
    // Unsigned arithmetic wraps by definition, and the fixed seed repeats the same moves in each
    // run. The shift drops the low bits, which have short periods in a generator of this kind.
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return (seed >> 33) % bound;
  };
  for (int round = 0; round < 200; ++round) {
    const std::uint64_t amount = 1 + next(5);
    // Points into the state and is last used for the subtraction, before the second switch can add
    // or modify entries, so it need not stay valid after that.
    std::uint64_t* from = nullptr;
    switch (next(3)) {
      case 0: from = &state.reserve; break;
      case 1: from = &state.accounts.modify(owner(static_cast<int>(next(6))))->balance; break;
      default: from = &state.validators.find(validator(static_cast<int>(next(6))))->stake; break;
    }
    // Leaves at least one coin at the source. This prevents unsigned underflow and also keeps a
    // validator's stake from reaching 0, which the check would refuse; a balance of 5 with an
    // amount of 5 is skipped.
    if (*from <= amount) continue;
    *from -= amount;
    switch (next(4)) {
      case 0: state.burned += amount; break;
      case 1: state.accounts.modify(owner(static_cast<int>(next(6))))->balance += amount; break;
      case 2: state.candidates.find(candidate(0))->stake += amount; break;
      default: {
        // Owners 100 to 102 are neither validator owners (0 to 5) nor the candidate's owner (10),
        // whose exits would break another rule. With just three of them, later moves also meet
        // existing records.
        const std::string exit_owner = owner(100 + static_cast<int>(next(3)));
        Exiting* exit = state.exiting.modify(exit_owner);
        if (exit == nullptr) {
          state.exiting.set(exit_owner, Exiting{.amount = amount});
        } else {
          // Adds to the record so that coins from earlier exits stay in the sum.
          exit->amount += amount;
        }
      }
    }
    ASSERT_TRUE(state.invariants().ok()) << "after move " << round;
  }
  // One coin from nowhere must still be noticed after all the moves.
  state.accounts.modify(owner(0))->balance += 1;
  EXPECT_EQ(outcome(state.invariants()), "supply");
}

}  // namespace
}  // namespace veloran::protocol
