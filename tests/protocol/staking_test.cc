/*
 * Runs joins, exits, withdrawals, removals and binds against small ledgers of three founders and
 * checks the resulting accounts, validators, candidates and exiting stakes. Helpers build the data
 * of an action and seal it with one signature per role, while others place candidates or exiting
 * stakes straight into a state. Stake moves from a balance to a validator or candidate, then to a
 * locked exit and back to a balance. Refusals go through tables of state, action and expected
 * error, and their texts also show which check comes first.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ledger_fixture.h"
#include "lib/json/value.h"
#include "protocol/state.h"
#include "support/outcome.h"

namespace veloran::protocol {
namespace {

using namespace ledger_fixture;
using veloran::testing::hex_id;

// These are numbers of test keys, not addresses. Each role has its own number because a join
// refuses a key that already belongs to another role.
constexpr std::size_t owner = 7;
constexpr std::size_t validator_key = 8;
constexpr std::size_t other = 9;
constexpr std::size_t other_validator = 10;
// Added to the block's time to give the unlock time of an exit. It is written out here, so a
// changed lock in the protocol makes the exit tests fail.
constexpr std::uint64_t lock = 1209600;

// The amount is a Value so that a test can pass text in its place. Nonce 1 fits the first action
// of an account; a later one has to name its own.
json::Object join_data(const State& state, std::size_t by, std::size_t validator, json::Value amount,
                       std::uint64_t nonce = 1) {
  json::Object data = action_data(state.chain, "join", by, nonce);
  data.set("validator", key_text(validator));
  data.set("amount", std::move(amount));
  return data;
}

json::Value join(const json::Object& data, std::size_t by, std::size_t validator) {
  // Both keys sign the same data under different domains: the owner orders the join, and the
  // validator key proves that its holder takes part.
  return sealed(data, {{"signature", by, "owner"}, {"proof", validator, "possession"}});
}

// For refusals found before the proof is checked: only the owner signs.
json::Value join_unproved(const json::Object& data, std::size_t by) {
  // The proof "p" is no signature, so a row built this way also shows that its refusal comes
  // before the proof check.
  return with(owner_signed(data, by), "proof", "p");
}

json::Value simple(const State& state, const char* kind, std::size_t by, std::uint64_t nonce) {
  return owner_signed(action_data(state.chain, kind, by, nonce), by);
}

// Writes the candidate directly, without a join, so the owner's nonce is untouched and its first
// action still has nonce 1. The deposit period comes from state.time, which therefore has to be
// set before the call.
void add_candidate(State& state, std::size_t key, std::size_t by, std::uint64_t eligible = 0) {
  state.reserve -= min_stake;
  state.candidates.insert(address(key), admission::Candidate{.key = key_text(key),
                                                             .owner = address(by),
                                                             .stake = min_stake,
                                                             .deposit = state.period_of(state.time),
                                                             .eligible = eligible,
                                                             .activation = 0});
}

// The coins come from the reserve, so the total stays the same. An until of 0 makes an exit whose
// lock has long run out but which has not been withdrawn.
void add_exiting(State& state, std::size_t by, std::uint64_t amount, std::uint64_t until) {
  state.reserve -= amount;
  state.exiting.set(address(by), Exiting{.amount = amount, .until = until});
}

// Captures the order of the validators as well as their membership, so a test can tell a change in
// place from a removal and a new insert.
std::vector<std::string> validator_order(const State& state) {
  std::vector<std::string> order;
  for (const auto& [address, validator] : state.validators) order.push_back(address);
  return order;
}

TEST(Join, AmountWithinBoundsAndCoveredByTheBalance) {
  State funded = ledger(Generation::v5);
  // The balance is exactly the smallest stake, so the join has to leave 0 and the bound itself has
  // to be accepted.
  fund(funded, owner, min_stake);
  const json::Value smallest = join(join_data(funded, owner, validator_key, min_stake), owner, validator_key);
  State after;
  ASSERT_EQ(run(funded, smallest, &after), "ok");
  EXPECT_EQ(*after.accounts.find(address(owner)), (Account{.balance = 0, .nonce = 1, .granted = false}));

  const State unfunded = ledger(Generation::v5);
  // The rows for a wrong amount expect "integer" even where the balance would not cover the amount
  // either: the range is checked before the funds.
  check_all({
      {"below the smallest stake", funded, join_unproved(join_data(funded, owner, validator_key, min_stake - 1), owner),
       "integer"},
      {"above 10^15", funded, join_unproved(join_data(funded, owner, validator_key, max_number + 1), owner), "integer"},
      {"amount as text", funded, join_unproved(join_data(funded, owner, validator_key, "1"), owner), "integer"},
      {"no balance", unfunded, smallest, "funds"},
  });
}

TEST(Join, AddsAValidatorBeforeTheRegistryAndACandidateFromIt) {
  State v5 = ledger(Generation::v5);
  fund(v5, owner, founder_stake);
  // Five seconds into period 10, which is where the deposit of 10 expected below comes from.
  v5.time = genesis_time + 10 * registry_seconds + 5;
  const json::Value action = join(join_data(v5, owner, validator_key, min_stake), owner, validator_key);

  State after;
  ASSERT_EQ(run(v5, action, &after), "ok");
  // The new validator goes to the end of the order, behind the three founders.
  EXPECT_EQ(validator_order(after).back(), address(validator_key));
  EXPECT_EQ(*after.validators.find(address(validator_key)),
            (Validator{.key = key_text(validator_key), .owner = address(owner), .stake = min_stake}));
  EXPECT_EQ(after.epoch, v5.epoch + 1);
  EXPECT_TRUE(after.reserved.contains(address(validator_key)));

  // The same signed action is run again under later generations, as its data does not name one.
  // From v6 on the join leaves the validators alone and queues a candidate with eligible and
  // activation still 0.
  for (Generation generation : {Generation::v6, Generation::v10}) {
    State registry = v5;
    registry.protocol = generation;
    ASSERT_EQ(run(registry, action, &after), "ok") << rules(generation).name;
    EXPECT_EQ(after.validators.size(), 3u);
    EXPECT_EQ(after.epoch, v5.epoch) << "a candidate leaves the epoch alone";
    ASSERT_EQ(after.candidates.size(), 1u);
    EXPECT_EQ(*after.candidates.find(address(validator_key)), (admission::Candidate{.key = key_text(validator_key),
                                                                                    .owner = address(owner),
                                                                                    .stake = min_stake,
                                                                                    .deposit = 10,
                                                                                    .eligible = 0,
                                                                                    .activation = 0}));
  }

  // With a tracker, the ready stake must outweigh the newcomer.
  State tracked = v5;
  // The tracker is made from the current validators, and none of them counts as ready yet, so the
  // first attempt fails. Once the three founders have answered, the same join passes.
  tracked.activity = activity::Activity::create(tracked);
  EXPECT_EQ(run(tracked, action), "reserve quorum");
  for (std::size_t i = 0; i < 3; ++i) tracked.activity->rows.modify(address(founder_validator(i)))->answered = 2;
  EXPECT_EQ(run(tracked, action), "ok");
}

TEST(Join, RefusedForAnOwnerOrKeyAlreadyStakedWaitingOrExiting) {
  State state = ledger(Generation::v10);
  fund(state, owner, founder_stake);
  // A balance of 1 is enough to give this key's address an account, which the "account exists" row
  // needs.
  fund(state, other, 1);
  State exiting = state;
  // The lock of this exit is long over, yet it still blocks the owner: an exit counts until it is
  // withdrawn.
  add_exiting(exiting, owner, 5, 0);
  State key_waiting = state;
  add_candidate(key_waiting, validator_key, other);
  State owner_waiting = state;
  add_candidate(owner_waiting, other_validator, owner);

  // One action serves three rows. It is acceptable in itself, so the refusal comes from what each
  // state already holds for the owner or the key.
  const json::Value plain = join_unproved(join_data(state, owner, validator_key, min_stake), owner);
  check_all({
      {"owner has a validator", state,
       join_unproved(join_data(state, founder_owner(0), validator_key, min_stake), founder_owner(0)), "already"},
      {"key is a validator", state, join_unproved(join_data(state, owner, founder_validator(1), min_stake), owner),
       "already"},
      {"owner is exiting", exiting, plain, "already"},
      {"key is a candidate", key_waiting, plain, "already"},
      {"owner has a candidate", owner_waiting, plain, "already"},
      {"key is an owner key", state, join_unproved(join_data(state, owner, founder_owner(1), min_stake), owner),
       "reused key component"},
      {"key's address has an account", state, join_unproved(join_data(state, owner, other, min_stake), owner),
       "account exists"},
  });
  json::Object number_key = join_data(state, owner, validator_key, min_stake);
  // The data is changed before it is signed, so the owner's signature is valid and the type of the
  // member is what fails.
  number_key.set("validator", 5);
  EXPECT_EQ(run(state, join_unproved(number_key, owner)), "text") << "validator not text";

  // A second join of the same owner, with another key, after the first was taken.
  State after;
  ASSERT_EQ(run(state, join(join_data(state, owner, validator_key, min_stake), owner, validator_key), &after), "ok");
  // Nonce 2 is the right one after the first join and the key is new, which leaves the owner's
  // waiting candidate as the reason for the refusal.
  EXPECT_EQ(run(after, join_unproved(join_data(state, owner, other_validator, min_stake, 2), owner)), "already");
}

TEST(Join, GrantedJoinDrawsTheGrantOncePerAccount) {
  State state = ledger(Generation::v9);
  const json::Object data = join_data(state, owner, validator_key, min_stake);
  const json::Value granted =
      sealed(data, {{"signature", owner, "owner"}, {"proof", validator_key, "possession"}, {"grant", 0, "grant"}});
  State after;
  ASSERT_EQ(run(state, granted, &after), "ok");
  // The owner had no funds before. The grant of min_stake is paid in and staked within the same
  // action, so the balance ends at 0 and the granted flag is what remains of it.
  EXPECT_EQ(*after.accounts.find(address(owner)), (Account{.balance = 0, .nonce = 1, .granted = true}));
  EXPECT_EQ(after.reserve, state.reserve - min_stake);
  EXPECT_TRUE(after.candidates.contains(address(validator_key)));

  State had_grant = state;
  // Funding with 0 creates the account without giving it coins, so that its granted flag can be
  // set.
  fund(had_grant, owner, 0);
  had_grant.accounts.modify(address(owner))->granted = true;
  State low_reserve = state;
  // One coin less than the grant needs, which is the closest failing value.
  low_reserve.reserve = min_stake - 1;
  // Key 0 is the right signer here, but it signs under "owner" instead of "grant".
  const json::Value faucet_under_owner_domain =
      sealed(data, {{"signature", owner, "owner"}, {"proof", validator_key, "possession"}, {"grant", 0, "owner"}});
  const json::Value proof_by_owner =
      sealed(data, {{"signature", owner, "owner"}, {"proof", owner, "possession"}, {"grant", 0, "grant"}});
  // Changing "grant" or "proof" does not disturb the other signatures, because those members lie
  // outside the signed data.
  check_all({
      {"grant taken before", had_grant, granted, "grant"},
      {"reserve below the grant", low_reserve, granted, "grant"},
      {"grant not text", state, with(granted, "grant", 5), "text"},
      {"grant under another domain", state, faucet_under_owner_domain, "signature"},
      {"proof not text", state, with(granted, "proof", 5), "text"},
      {"proof by the owner key", state, proof_by_owner, "signature"},
      {"granted join in v10", ledger(Generation::v10), granted, "funded join disabled"},
  });
}

TEST(Exit, MovesTheStakeToALockedExitUnlessItIsTheWholeStake) {
  for (Generation generation : {Generation::v5, Generation::v10}) {
    State state = ledger(generation);
    state.time = genesis_time + 77;
    // The exit names no validator; the validator is found through the owner who signs.
    const json::Value exit = simple(state, "exit", founder_owner(0), 1);
    State after;
    ASSERT_EQ(run(state, exit, &after), "ok") << rules(generation).name;
    EXPECT_FALSE(after.validators.contains(address(founder_validator(0))));
    // The stake does not return to the balance yet. It waits under the owner's address with its
    // unlock time counted from this block.
    EXPECT_EQ(*after.exiting.find(address(founder_owner(0))),
              (Exiting{.amount = founder_stake, .until = state.time + lock}));
    EXPECT_EQ(after.epoch, state.epoch + 1);
    EXPECT_EQ(*after.accounts.find(address(founder_owner(0))), (Account{.balance = 0, .nonce = 1, .granted = true}));

    State last = state;
    // With the other two founders gone, this exit would leave no stake behind the ledger, and it
    // is refused.
    last.validators.erase(address(founder_validator(1)));
    last.validators.erase(address(founder_validator(2)));
    EXPECT_EQ(run(last, exit), "empty stake") << rules(generation).name;
  }
}

TEST(Exit, WithoutAValidatorCancelsTheDepositInV10) {
  State base = ledger(Generation::v10);
  base.time = genesis_time + 5 * registry_seconds;
  // Some unspent allowance to watch: the cases below differ in whether cancelling the deposit also
  // clears it.
  base.admission_credit = 50;
  const json::Value exit = simple(base, "exit", owner, 1);

  State heads = base;
  add_candidate(heads, validator_key, owner);
  add_candidate(heads, other_validator, other);
  State follows = base;
  add_candidate(follows, other_validator, other);
  add_candidate(follows, validator_key, owner);
  State after_eligible = base;
  add_candidate(after_eligible, other_validator, other, 3);
  add_candidate(after_eligible, validator_key, owner);

  struct Case {
    const char* name;
    const State& state;
    std::uint64_t credit;
  };
  // Credit is saved for the candidate at the front of the queue. If that one leaves, the 50 are
  // dropped; if one behind it leaves, they stay. An eligible candidate no longer waits, so in the
  // last case the owner is the front although it was inserted second.
  const Case cases[] = {{"heads the waiting queue", heads, 0},
                        {"behind another waiting candidate", follows, 50},
                        {"first waiting behind an eligible one", after_eligible, 0}};
  for (const Case& c : cases) {
    State after;
    ASSERT_EQ(run(c.state, exit, &after), "ok") << c.name;
    EXPECT_FALSE(after.candidates.contains(address(validator_key))) << c.name;
    EXPECT_TRUE(after.candidates.contains(address(other_validator))) << c.name;
    // A cancelled deposit goes through the same lock as a validator's stake, although it never
    // counted as one.
    EXPECT_EQ(*after.exiting.find(address(owner)), (Exiting{.amount = min_stake, .until = base.time + lock})) << c.name;
    EXPECT_EQ(after.admission_credit, c.credit) << c.name;
    // The validators did not change, so the epoch must not move either.
    EXPECT_EQ(after.epoch, base.epoch) << c.name;
  }

  // In v9 the owner of a waiting candidate cannot take the deposit back, so the same state and
  // action give an error.
  State v9 = heads;
  v9.protocol = Generation::v9;
  // An exit must never overwrite an exiting stake: its coins would be lost.
  State exiting = heads;
  add_exiting(exiting, owner, 5, 0);
  EXPECT_EQ(run(v9, exit), "not active");
  // Without a validator, a candidate or an exiting stake there is nothing to leave.
  EXPECT_EQ(run(base, exit), "not staked");
  EXPECT_EQ(run(exiting, exit), "already");
}

TEST(Exit, CancelledDepositClosesAChallengeNoLongerNeeded) {
  State base = ledger(Generation::v10);
  base.time = genesis_time + 5 * registry_seconds;
  // Registry 4 is done and the time is in period 5, so the open challenge belongs to the next
  // registry.
  base.registry_period = 4;
  base.challenge = Challenge{.period = 5, .height = 1, .time = base.time};
  base.challenge_tip = hex_id('7');
  const json::Value exit = simple(base, "exit", owner, 1);

  State alone = base;
  add_candidate(alone, validator_key, owner, 5);
  State after;
  ASSERT_EQ(run(alone, exit, &after), "ok");
  // The only candidate has left, so nobody remains to answer, and the challenge goes together with
  // its tip.
  EXPECT_FALSE(after.challenge.has_value());
  EXPECT_TRUE(after.challenge_tip.empty());

  State shared = alone;
  // This candidate became eligible in period 4, before the challenge of period 5, and still needs
  // it. The challenge must come through unchanged, as answers are tied to it.
  add_candidate(shared, other_validator, other, 4);
  ASSERT_EQ(run(shared, exit, &after), "ok");
  EXPECT_EQ(after.challenge, base.challenge);
  EXPECT_EQ(after.challenge_tip, base.challenge_tip);
}

TEST(Withdraw, PaysTheExitedStakeFromItsUnlockTime) {
  State state = ledger(Generation::v10);
  add_exiting(state, owner, 500, genesis_time + lock);
  const json::Value withdraw = simple(state, "withdraw", owner, 1);

  State early = state;
  // One second before the unlock time is still locked. The test below uses the unlock time itself,
  // so the bound is inclusive.
  early.time = genesis_time + lock - 1;
  EXPECT_EQ(run(early, withdraw), "locked");
  EXPECT_EQ(run(ledger(Generation::v10), withdraw), "locked") << "nothing exiting";

  State due = state;
  due.time = genesis_time + lock;
  State after;
  ASSERT_EQ(run(due, withdraw, &after), "ok");
  EXPECT_FALSE(after.exiting.contains(address(owner)));
  // The owner was never funded here, so the account holds just the 500 that were exiting.
  EXPECT_EQ(*after.accounts.find(address(owner)), (Account{.balance = 500, .nonce = 1, .granted = false}));
}

TEST(RemoveInactive, NeedsTheTrackersConsentAndAFreeExitSlot) {
  State state = ledger(Generation::v5);
  state.activity = activity::Activity::create(state);
  // Two founders answer and the third has missed three times, so the removal concerns a silent
  // validator while the others are ready.
  for (std::size_t i = 0; i < 2; ++i) state.activity->rows.modify(address(founder_validator(i)))->answered = 2;
  state.activity->rows.modify(address(founder_validator(2)))->missed = 3;
  // The action carries no signature: what permits it is the state of the tracker.
  const json::Value removal = json::Object{{"inactive", address(founder_validator(2))}};

  State after;
  ASSERT_EQ(run(state, removal, &after), "ok");
  EXPECT_FALSE(after.validators.contains(address(founder_validator(2))));
  // The stake goes to the removed validator's owner under the usual lock, so removal costs the
  // place but no coins.
  EXPECT_EQ(*after.exiting.find(address(founder_owner(2))),
            (Exiting{.amount = founder_stake, .until = state.time + lock}));
  EXPECT_EQ(after.epoch, state.epoch + 1);

  State untracked = state;
  untracked.activity.reset();
  State exiting = state;
  // The owner's exit slot is taken. A second exit would replace the first and lose its coins, so
  // the removal is refused.
  add_exiting(exiting, founder_owner(2), 5, 0);
  check_all({
      {"a validator that answers", state, json::Object{{"inactive", address(founder_validator(0))}}, "ineligible exit"},
      {"no tracker", untracked, removal, "ineligible exit"},
      {"not a validator", state, json::Object{{"inactive", hex_id('e')}}, "ineligible exit"},
      {"not text", state, json::Object{{"inactive", 5}}, "text"},
      {"127 digits", state, json::Object{{"inactive", hex_id('e').substr(1)}}, "identifier"},
      {"another member", state, with(removal, "x", 1), "fields"},
      {"its owner already exiting", exiting, removal, "already"},
  });
}

// A bind by `owner` of `validator`, handed over by `previous`.
json::Object bind_data(const State& state, std::size_t by, std::size_t previous, std::size_t validator) {
  // Amount and until are left out here. They belong to the handover of an exiting stake, and the
  // tests add them where they need them.
  json::Object data = action_data(state.chain, "bind", by, 1);
  data.set("previous", key_text(previous));
  data.set("validator", key_text(validator));
  return data;
}

json::Value bind(const json::Object& data, std::size_t by, std::size_t previous, std::size_t validator) {
  // Three parties agree to the same data: the new owner, the validator key and the previous owner,
  // each under a separate domain.
  return sealed(data,
                {{"signature", by, "owner"}, {"proof", validator, "possession"}, {"handover", previous, "handover"}});
}

json::Value bind_unproved(const json::Object& data, std::size_t by) {
  // For refusals that come before the proof and the handover are checked.
  return with(with(owner_signed(data, by), "proof", "p"), "handover", "h");
}

TEST(Bind, HandsAValidatorOverInItsPlace) {
  const State state = ledger(Generation::v10);
  const json::Value handover = bind(bind_data(state, owner, founder_owner(0), founder_validator(0)), owner,
                                    founder_owner(0), founder_validator(0));
  State after;
  ASSERT_EQ(run(state, handover, &after), "ok");
  EXPECT_EQ(after.validators.find(address(founder_validator(0)))->owner, address(owner));
  EXPECT_EQ(after.validators.find(address(founder_validator(0)))->stake, founder_stake);
  // The validator changes owner without being taken out and inserted again, so order, stake and
  // epoch stay as they were.
  EXPECT_EQ(validator_order(after), validator_order(state));
  EXPECT_EQ(after.epoch, state.epoch);
  EXPECT_EQ(after.accounts.find(address(owner))->nonce, 1u);

  State exiting = state;
  add_exiting(exiting, owner, 5, 0);
  State waiting = state;
  add_candidate(waiting, other_validator, owner);
  json::Object until = bind_data(state, owner, founder_owner(0), founder_validator(0));
  until.set("amount", founder_stake);
  // Amount and until describe an exiting stake, which an active validator does not have.
  until.set("until", 0);
  // Signed correctly by a founder who does not own this validator, so the refusal comes from
  // comparing owners and not from a signature.
  const json::Object wrong_previous = bind_data(state, owner, founder_owner(1), founder_validator(0));
  check_all({
      {"to oneself", state,
       bind_unproved(bind_data(state, founder_owner(0), founder_owner(0), founder_validator(0)), founder_owner(0)),
       "already"},
      {"new owner exiting", exiting, handover, "already"},
      {"new owner waiting", waiting, handover, "already"},
      {"new owner has a validator", state,
       bind_unproved(bind_data(state, founder_owner(1), founder_owner(0), founder_validator(0)), founder_owner(1)),
       "already"},
      {"proof not text", state, with(handover, "proof", 5), "text"},
      {"handover not text", state, with(handover, "handover", 5), "text"},
      {"handover by the new owner", state,
       sealed(bind_data(state, owner, founder_owner(0), founder_validator(0)),
              {{"signature", owner, "owner"},
               {"proof", founder_validator(0), "possession"},
               {"handover", owner, "handover"}}),
       "signature"},
      {"an active validator with until", state, bind(until, owner, founder_owner(0), founder_validator(0)),
       "not exiting"},
      {"another owner's validator", state, bind(wrong_previous, owner, founder_owner(1), founder_validator(0)),
       "wrong owner"},
  });
}

TEST(Bind, HandsACandidateOrAnExitingStakeOver) {
  State base = ledger(Generation::v10);
  // Gives the previous owner an account, though with no coins in it.
  fund(base, other, 0);
  State waiting = base;
  add_candidate(waiting, other_validator, other);
  const json::Value candidate_handover =
      bind(bind_data(base, owner, other, other_validator), owner, other, other_validator);
  State after;
  ASSERT_EQ(run(waiting, candidate_handover, &after), "ok");
  EXPECT_EQ(after.candidates.find(address(other_validator))->owner, address(owner));

  State exiting = base;
  const std::uint64_t until = genesis_time + lock;
  add_exiting(exiting, other, 500, until);
  // Builds the data for handing over an exiting stake, with amount and until open so that a wrong
  // lock can be signed just as correctly as the right one.
  auto lock_data = [&](std::uint64_t amount, std::uint64_t at) {
    json::Object data = bind_data(base, owner, other, other_validator);
    data.set("amount", amount);
    data.set("until", at);
    return data;
  };
  const json::Value exit_handover = bind(lock_data(500, until), owner, other, other_validator);
  ASSERT_EQ(run(exiting, exit_handover, &after), "ok");
  EXPECT_FALSE(after.exiting.contains(address(other)));
  // The new owner takes over the lock as it stands; a handover neither restarts nor shortens it.
  EXPECT_EQ(*after.exiting.find(address(owner)), (Exiting{.amount = 500, .until = until}));

  // The until is off by one second. The lock that the parties signed has to match the ledger
  // exactly.
  EXPECT_EQ(run(exiting, bind(lock_data(500, until + 1), owner, other, other_validator)), "wrong lock");
  EXPECT_EQ(run(exiting, candidate_handover), "wrong lock") << "an exiting stake needs its amount and until";
  EXPECT_EQ(run(base, exit_handover), "not staked");
}

TEST(Staking, BalanceToStakeToExitToBalanceReturnsTheAmount) {
  for (Generation generation : {Generation::v5, Generation::v10}) {
    State state = ledger(generation);
    fund(state, owner, founder_stake);
    State staked;
    // Part of the balance stays behind, so the later withdrawal has to add to it and not replace
    // it.
    ASSERT_EQ(run(state, join(join_data(state, owner, validator_key, 5 * min_stake), owner, validator_key), &staked),
              "ok");
    EXPECT_EQ(staked.accounts.find(address(owner))->balance, founder_stake - 5 * min_stake);
    State exited;
    // In v5 this exit removes a validator, in v10 it cancels a waiting deposit. Both lead to the
    // same exiting entry, and the nonces run 1, 2, 3 through the round.
    ASSERT_EQ(run(staked, simple(state, "exit", owner, 2), &exited), "ok") << rules(generation).name;
    EXPECT_EQ(exited.exiting.find(address(owner))->amount, 5 * min_stake);
    // Moves the clock to the unlock time, the first moment at which the withdrawal is accepted.
    exited.time = exited.exiting.find(address(owner))->until;
    State back;
    ASSERT_EQ(run(exited, simple(state, "withdraw", owner, 3), &back), "ok");
    // The whole founder_stake is back after three actions, so staking takes no fee and loses no
    // coins.
    EXPECT_EQ(*back.accounts.find(address(owner)), (Account{.balance = founder_stake, .nonce = 3, .granted = false}));
    EXPECT_TRUE(back.exiting.empty());
    EXPECT_EQ(back.validators.size(), 3u);
    EXPECT_TRUE(back.candidates.empty());
  }
}

}  // namespace
}  // namespace veloran::protocol
