// Internal to the block proposal: the actions that change stakes and the validator set
// outside ledger operations, and what a block commits to. Each action reads the state
// before the block (`current`) and changes the new one (`next`, its next_state) in
// place, possibly half way on failure; only State::propose and State::preview call them,
// on a state they drop on any failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/error.h"
#include "lib/json/value.h"
#include "protocol/block_cache.h"
#include "protocol/state.h"

namespace veloran::protocol::blocks {

// The block of `action` at `block_time` with `report`, and the state after it, but for
// what follows from the block's identifier: State::propose's steps and errors.
Result<Proposal> build(const State& current, const json::Value& action, std::uint64_t block_time,
                       const json::Value& report);

// Gives a built block's identifier `tip` to the state after it, and to the challenge or
// activity window the block opens.
void seal(Proposal& built, std::string tip);

// A block's identifier and, for a batch block hashed here, its canonical text.
struct Identity {
  std::string digest;
  std::optional<BlockText> text;
};

// The identifier of a block built on `current`: the one its block cache holds for an
// equal block (then without a text), or else the digest under "block". A batch block's
// canonical text is made once, and the digest of the text alone is taken beside the
// identifier on a second thread, for the journal that stores the block next.
Identity identify(const State& current, const json::Value& block);

// Remembers a sealed block built on `current` in current's block cache, with its text
// when given, when it is a batch block: the costly ones, which the trial blocks of
// single pooled operations must not push out.
void remember(const State& current, const Proposal& built, std::optional<BlockText> text);

// {"leak": votes} or {"leak": votes, "leakRound": r}: the silent validators lose stake.
// Errors as State::propose lists them for a leak.
Status leak(const State& current, State& next, const json::Value& action, const json::Value& report);

// {"registry": p}, in readiness generations {"registry": p, "ready": {...},
// "support": {...}}: the registry period's promotions and admissions. Errors as
// State::propose lists them for a registry.
Status registry(const State& current, State& next, const json::Value& action);

// {"challenge": p}: opens the readiness challenge of period p. "fields", "integer",
// "challenge".
Status challenge(const State& current, State& next, const json::Value& action);

// Removes every key of `scores` that is no longer a validator address, as after a
// ledger operation that took a validator out.
void drop_departed_scores(State& next);

// The activity step of a block with `action` and `report` from "ZT-mesh-v3" on:
// carries the tracker over (leak), creates it (the first such block; the report must
// be empty) or advances it. "object", "fields", "text", "activity",
// Activity::advance()'s errors, "reserve quorum".
Status track_activity(const State& current, State& next, const json::Value& action, const json::Value& report);

// The block's "state": the digest under "state" of the state list of `next`, with the
// activity root as its element when the block carries one (nullptr otherwise).
std::string state_digest(const State& next, const std::string* activity_root);

// The block's "admissionRoot" of a state with the registry gate on.
std::string admission_root(const State& next);

// `exiting` as an object, owner -> [amount, until]: the block's "legacyExiting".
json::Value exiting_object(const State& next);

}  // namespace veloran::protocol::blocks
