// Internal to the ledger's execution (execute.cc, staking.cc): a signed account action
// after the checks every kind shares, and the staking kinds' own steps.
//
// Every function here changes the state in place and may leave it half changed when it
// fails; only State::execute calls them, on a state it drops on any failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/json/value.h"
#include "protocol/state.h"

namespace veloran::protocol::payments {

// Drawn from the reserve by a granted join and by a redeemed voucher.
inline constexpr std::uint64_t grant_amount = 100000000000;
// How long an exited stake stays locked, in seconds (14 days).
inline constexpr std::uint64_t exit_lock = 1209600;

// One account action whose chain, owner key, nonce and owner signature have passed.
struct AccountAction {
  const json::Value& operation;      // an object
  const json::Value& data;           // an object
  std::string owner;                 // the owner's address
  Account account;                   // the owner's account, written back after the step
  std::optional<std::string> owned;  // first validator in order that the owner owns
};

// Checks the signature that the operation's `member` carries over the data under
// `domain` with `key` (base64 text): "text" unless the member is a string, then the
// signature check's errors.
Status check_member_signature(const AccountAction& action, std::string_view member, std::string_view key,
                              std::string_view domain);

// "join": stake from the balance for a new validator key, as a candidate in the
// registry generations, else straight into the validator set.
Status join_step(State& state, AccountAction& action);
// "exit": the owned validator leaves the set; without one, the owner's deposit is
// cancelled.
Status exit_step(State& state, AccountAction& action);
// "withdraw": an exited stake whose lock has run out returns to the balance.
Status withdraw_step(State& state, AccountAction& action);
// "bind": a validator, candidate or exiting stake of the previous owner named in the
// data passes to the action's owner.
Status bind_step(State& state, AccountAction& action);

// Moves a validator's stake to an exiting record of its owner, locked for exit_lock.
// "not active" for an address that is no validator; "already" when the owner has an
// exiting record (overwriting it would destroy its coins).
Status remove_validator(State& state, std::string_view validator);

// Moves the owner's first candidate deposit to an exiting record ("ZT-mesh-v10" only).
// "not active" in other generations, "not staked" without a candidate, "already" as
// remove_validator.
Status cancel_deposit(State& state, std::string_view owner);

}  // namespace veloran::protocol::payments
