// The staking kinds: balance -> validator or candidate -> exiting -> balance, and
// handing any of them over to a new owner.
#include <algorithm>
#include <string>
#include <utility>

#include "crypto/key.h"
#include "lib/message.h"
#include "protocol/payments/account_action.h"
#include "protocol/values.h"

namespace veloran::protocol::payments {

namespace {

// Candidates are filed under the validator's address, so finding one by its owner takes a scan of
// them all.
bool owns_candidate(const State& state, std::string_view owner) {
  return std::any_of(state.candidates.begin(), state.candidates.end(),
                     [&](const auto& entry) { return entry.second.owner == owner; });
}

// An exiting record for `owner`, refused when one is already there.
Status lock_exit(State& state, const std::string& owner, std::uint64_t amount) {
  if (state.exiting.contains(owner)) return fail("already");
  // A stake exiting at state.time 1000 gets until = 1000 + 1209600 = 1210600, and withdraw_step
  // pays it out from that very second on.
  state.exiting.set(owner, Exiting{.amount = amount, .until = state.time + exit_lock});
  return {};
}

}  // namespace

// Balance and grant flag change only in action.account, which account_action writes back with the
// new nonce once the step succeeds. A change made to the owner's entry in state.accounts here
// would be overwritten by that write.
Status join_step(State& state, AccountAction& action) {
  VL_ASSIGN(const std::uint64_t amount, number(*action.data.find("amount"), min_stake, max_number));
  if (state.activity && !state.activity->can_join(state, amount)) return fail("reserve quorum");
  VL_ASSIGN(const std::string_view validator_key, text(*action.data.find("validator")));
  VL_ASSIGN(std::string validator, state.register_key(validator_key, "validator"));
  // An owner holds one stake at a time, be it a validator, a candidate or an exiting record, and a
  // validator address is used once across both sets. exit_step, withdraw_step and lock_exit look
  // stakes up by owner and count on this.
  if (action.owned || state.validators.contains(validator) || state.exiting.contains(action.owner) ||
      state.candidates.contains(validator) || owns_candidate(state, action.owner)) {
    return fail("already");
  }
  // The new validator's key signs data that names the owner, so nobody can enrol a key they do not
  // hold, nor reuse a proof made for another owner.
  VL_TRY(check_member_signature(action, "proof", validator_key, "possession"));
  if (action.operation.find("grant") != nullptr) {
    // The grant is credited before the funds check so that it can pay for the stake itself: a
    // balance of 0 becomes 100000000000, which covers an accepted amount up to that figure. The
    // granted flag is the one the pilot claim sets too, so an account gets one or the other, once.
    if (action.account.granted || state.reserve < grant_amount) return fail("grant");
    VL_TRY(check_member_signature(action, "grant", state.faucet, "grant"));
    state.reserve -= grant_amount;
    action.account.balance += grant_amount;
    action.account.granted = true;
  }
  if (action.account.balance < amount) return fail("funds");
  action.account.balance -= amount;
  // A candidate is not yet in the validator set, so the epoch stays. Its eligible value of 0 marks
  // it as still waiting, which is how cancel_deposit finds the head of the queue.
  if (state.registry_enabled()) {
    state.candidates.insert(std::move(validator), admission::Candidate{.key = std::string(validator_key),
                                                                       .owner = action.owner,
                                                                       .stake = amount,
                                                                       .deposit = state.period_of(state.time),
                                                                       .eligible = 0,
                                                                       .activation = 0});
  } else {
    state.validators.insert(std::move(validator),
                            Validator{.key = std::string(validator_key), .owner = action.owner, .stake = amount});
    state.epoch += 1;
  }
  return {};
}

Status exit_step(State& state, AccountAction& action) {
  if (!action.owned) return cancel_deposit(state, action.owner);
  // The lookup cannot come back null: account_action took this address from state.validators and
  // nothing has changed since. The weight test belongs to a voluntary exit only; remove_validator
  // does not repeat it.
  if (state.validators.find(*action.owned)->stake >= state.weight()) return fail("empty stake");
  return remove_validator(state, *action.owned);
}

Status withdraw_step(State& state, AccountAction& action) {
  const Exiting* record = state.exiting.find(action.owner);
  if (record == nullptr || state.time < record->until) return fail("locked");
  // The record points into the map, so its amount is read before the erase.
  action.account.balance += record->amount;
  state.exiting.erase(action.owner);
  return {};
}

// The new owner submits the action and spends its own nonce; the previous owner takes part only
// through the handover signature. That signature covers the same data, which names the new owner,
// so it cannot be used to pass the stake to somebody else.
Status bind_step(State& state, AccountAction& action) {
  VL_ASSIGN(const std::string_view previous_key, text(*action.data.find("previous")));
  VL_ASSIGN(const std::string previous, state.register_key(previous_key, "owner"));
  VL_ASSIGN(const std::string_view validator_key, text(*action.data.find("validator")));
  VL_ASSIGN(const std::string validator, state.register_key(validator_key, "validator"));
  if (action.owner == previous || state.exiting.contains(action.owner) || action.owned ||
      owns_candidate(state, action.owner)) {
    return fail("already");
  }
  VL_TRY(check_member_signature(action, "proof", validator_key, "possession"));
  VL_TRY(check_member_signature(action, "handover", previous_key, "handover"));

  // A validator or candidate changes hands in place: stake and position stay.
  std::string* held_by = nullptr;
  // Both pointers reach into the map's own record, so nothing may be inserted or erased before the
  // owner is assigned through them.
  const std::string* held_key = nullptr;
  if (Validator* record = state.validators.find(validator)) {
    held_by = &record->owner;
    held_key = &record->key;
  } else if (admission::Candidate* candidate = state.candidates.find(validator)) {
    held_by = &candidate->owner;
    held_key = &candidate->key;
  }
  if (held_by != nullptr) {
    // Data with an until describes an exiting stake. Refusing it here keeps a handover signed for
    // a locked stake from moving an active one.
    if (action.data.find("until") != nullptr) return fail("not exiting");
    if (*held_key != validator_key || *held_by != previous) return fail("wrong owner");
    *held_by = action.owner;
    return {};
  }

  const Exiting* record = state.exiting.find(previous);
  if (record == nullptr) return fail("not staked");
  const json::Value* amount = action.data.find("amount");
  const json::Value* until = action.data.find("until");
  // Both figures must equal the record, which ties the handover to this one exit. With a record of
  // 500 locked until 1210600, data signed for 500 until 1210599 is refused.
  if (amount == nullptr || until == nullptr || amount->as_u64() != record->amount || until->as_u64() != record->until) {
    return fail("wrong lock");
  }
  // Copied before the erase, since record points into the map. The lock's end moves along
  // unchanged, so a handover neither shortens nor restarts it.
  const Exiting moved = *record;
  state.exiting.erase(previous);
  state.exiting.set(action.owner, moved);
  return {};
}

Status remove_validator(State& state, std::string_view validator) {
  const Validator* record = state.validators.find(validator);
  if (record == nullptr) return fail("not active");
  const std::string owner = record->owner;
  // Runs before the erase because it still reads the stake from the record, and because an owner
  // with an exiting record must be refused while the validator is in place.
  VL_TRY(lock_exit(state, owner, record->stake));
  state.validators.erase(validator);
  state.epoch += 1;
  return {};
}

Status cancel_deposit(State& state, std::string_view owner) {
  if (!state.staking_enabled()) return fail("not active");
  const auto owned_by = [&](const auto& entry) { return entry.second.owner == owner; };
  const auto found = std::find_if(state.candidates.begin(), state.candidates.end(), owned_by);
  if (found == state.candidates.end()) return fail("not staked");
  // The first candidate with eligible 0 heads the queue. With A at 7, B at 0 and C at 0,
  // cancelling B clears the admission credit, while cancelling A or C keeps it. The comparison has
  // to come before the erase, while both iterators still point at entries.
  const auto waiting = std::find_if(state.candidates.begin(), state.candidates.end(),
                                    [](const auto& entry) { return entry.second.eligible == 0; });
  // The allowance carried over was kept for the candidate that heads the queue.
  const bool heads_queue = waiting == found;
  const std::string address = found->first;
  VL_TRY(lock_exit(state, std::string(owner), found->second.stake));
  if (heads_queue) state.admission_credit = 0;
  state.candidates.erase(address);
  // Asked after the erase, so that the answer reflects the remaining candidates. The tip is
  // cleared together with the challenge it belongs to.
  if (state.challenge && !state.requires_challenge(state.challenge->period)) {
    state.challenge.reset();
    state.challenge_tip.clear();
  }
  return {};
}

}  // namespace veloran::protocol::payments
