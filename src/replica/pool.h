// The pool of pending operations: payments and staking or registration actions that
// wait for a block. Held by the node as an insertion-ordered map (transaction
// identifier -> operation, in admission order) that mirrors the ledger's `pool` table
// row for row (ledger.h); these are the rules shared by admission, start-up and commit,
// and what the node offers its next block when the pool has nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "lib/error.h"
#include "lib/json/value.h"
#include "lib/ordered_map.h"
#include "protocol/state.h"
#include "replica/settings.h"

namespace veloran::replica {

using Pool = OrderedMap<std::string, json::Value>;

// Pooled operations that refuse the next one: 192 where transfers are batched, 32
// elsewhere.
std::size_t pool_capacity(const protocol::State& state);
// Pooled non-transfers beyond which the next non-transfer is refused, where readiness
// proofs are in force (the rest of the pool is kept for transfers).
inline constexpr std::size_t non_transfer_share = 23;

// The transaction identifier of an operation: digest "tx" of it.
std::string transaction_id(const json::Value& operation);

// Fewer pooled operations than this are checked one after another at a commit: too
// little work to be worth waking the worker pool.
inline constexpr std::size_t side_by_side_checks = 16;

// An operation's canonical text and transaction identifier, worked out once.
struct Admission {
  std::string text;
  std::string id;
};
Admission admission_of(const json::Value& operation);
// admission_of, and for a transfer where the state keeps a payment cache its decoding,
// which checks its signature and leaves it in the cache for the admission itself, and
// its identifier: what may run on the worker pool, side by side for the messages of one
// intake.
Admission prepare_admission(const protocol::State& state, const json::Value& operation);

// Whether the operation could be taken into a block on `state` at `time`: where
// readiness proofs are in force protocol::State::check_queued, elsewhere a trial
// protocol::State::propose whose block is thrown away. Their errors.
Status pending(const protocol::State& state, const json::Value& operation, std::uint64_t time);

// The time a pooled operation is checked at when the pool is replayed or pruned: the
// state's time, or `now` when that is later and the operation is a withdrawal (whose
// lock runs out by the wall clock).
std::uint64_t check_time(const protocol::State& state, const json::Value& operation, std::uint64_t now);

// The pooled operation to offer for the block after `state`, or null for an empty
// pool. Where readiness proofs are in force every fourth height takes the first
// non-transfer and the others the first transfer, falling back to the first pooled
// operation; elsewhere always the first.
const json::Value* next_operation(const protocol::State& state, const Pool& pool);

// The upgrade the node votes for when its pool is empty, {"upgrade": next generation}:
// to "ZT-mesh-v10" from "ZT-mesh-v9" with `activate_staking`; with `activate` one step
// from "ZT-mesh-v2" up to "ZT-mesh-v9" (into "ZT-mesh-v7" only with no candidate
// waiting); nothing otherwise.
std::optional<json::Value> upgrade_ballot(const protocol::State& state, const Settings& settings);

}  // namespace veloran::replica
