// The ledger at one height: generation, chain identity, tip, validators, accounts and
// the bookkeeping of leak, activity and registry, plus two caches shared by clones.
//
// A State is a plain value. Copying it is the clone every transition starts from: all
// ledger fields are copied (the big maps by structural sharing, so a copy is cheap),
// while `payment_cache` and `vote_cache` are shared with the original. Operations that
// produce another state leave this one unchanged; the ones that change it in place
// (`register_key`, `invariants`) say so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/cow_map.h"
#include "lib/error.h"
#include "lib/json/value.h"
#include "lib/limits.h"
#include "lib/ordered_map.h"
#include "protocol/activity/activity.h"
#include "protocol/admission/candidate.h"
#include "protocol/generation.h"
#include "protocol/payments/payment_cache.h"
#include "protocol/shared_cache.h"

namespace veloran::protocol {

namespace votes {
class VoteCache;
}

// Chain identifier of the built-in public test network (the "network pin").
inline constexpr std::string_view public_test_network_chain =
    "439c597a2b5e21af297be7f97c74632636b9deaeb2c5eab4aaddba119092cd9b"
    "f81bce8f6186819316712642b2e8372bb907e43bf3af62715730b5b7483cf398";

// Highest time a block or genesis may carry (2^48 seconds).
inline constexpr std::uint64_t max_time = std::uint64_t{1} << 48;

// Field order is (key, owner, stake): the state digest depends on it.
struct Validator {
  std::string key;    // base64 of the 2696-byte composite public key
  std::string owner;  // address of the owner account
  std::uint64_t stake = 0;
  friend bool operator==(const Validator&, const Validator&) = default;
};

struct Account {
  std::uint64_t balance = 0;
  std::uint64_t nonce = 0;  // of the last transaction signed; the next is one higher
  bool granted = false;     // the one-time faucet grant was taken
  friend bool operator==(const Account&, const Account&) = default;
};

// Stake that left the validator set, withdrawable from `until`.
struct Exiting {
  std::uint64_t amount = 0;
  std::uint64_t until = 0;
  friend bool operator==(const Exiting&, const Exiting&) = default;
};

// The open readiness challenge.
struct Challenge {
  std::uint64_t period = 0;  // registry period it was opened for
  std::uint64_t height = 0;  // of the block that opened it
  std::uint64_t time = 0;
  friend bool operator==(const Challenge&, const Challenge&) = default;
};

// Who first registered one half of a public key.
struct KeyComponent {
  std::string role;  // "faucet", "owner" or "validator"
  std::string address;
  friend bool operator==(const KeyComponent&, const KeyComponent&) = default;
};

class State {
 public:
  // An empty state with fresh caches: no generation, no validators. Only a starting
  // point for from_genesis and for code that assembles a state field by field; it
  // does not pass invariants().
  State();

  // Clone: see the file comment.
  State(const State&) = default;
  State& operator=(const State&) = default;
  State(State&&) noexcept = default;
  State& operator=(State&&) noexcept = default;

  // The state at height 0 built from a genesis document. Fails with the first failing
  // rule: "object", "fields", "text", "policy", "identifier", "bootstrap", "integer",
  // "supply", "duplicate", or the error of register_key or invariants.
  static Result<State> from_genesis(const json::Value& document);

  // Registers a public key (base64 text) under the role "faucet", "owner" or
  // "validator" and returns its address. Errors: those of base64 decoding and address
  // derivation, "reused key component" (a half of the key belongs to another role or
  // address), "account exists" (a non-owner key whose address holds an account). On
  // failure the state is unchanged. Creates no account and no validator.
  Result<std::string> register_key(std::string_view key_text, std::string_view role);

  // Checks the ledger's consistency and then raises `frame_budget` (never lowers it).
  // Errors: "active stake", "duplicate owner or empty stake", "leak state",
  // "unknown scored voter", "pending", "supply". On failure nothing is changed.
  Status invariants();

  // A clone for the next height: height + 1, the given time and a fresh empty
  // vote_cache; payment_cache stays shared. "time" when the time is below `time` or
  // above max_time. This state is not changed.
  Result<State> next_state(std::uint64_t block_time) const;

  // Rule gates of the generation in force; unknown enables none.
  bool leak_enabled() const { return rules(protocol).leak; }              // v5 - v10
  bool registry_enabled() const { return rules(protocol).registry; }      // v6 - v10
  bool readiness_enabled() const { return rules(protocol).readiness; }    // v7 - v10
  bool batch_enabled() const { return rules(protocol).batch; }            // v8 - v10
  bool throughput_enabled() const { return rules(protocol).throughput; }  // v9, v10
  bool staking_enabled() const { return rules(protocol).staking; }        // v10

  // Leaders, quorums and votes
  // None of these change the state, so clones held by different threads may call them
  // at once; such calls meet only in the shared vote_cache. A round above 2^31 - 1 is
  // refused (or gives false) wherever one is taken.

  // Sum of the stakes of all validators. A sum beyond 64 bits can only come from a
  // corrupt state: it stops the program rather than wrap.
  std::uint64_t weight() const;
  // Address of the round's leader: in "ZT-mesh-v1" by turns over the sorted addresses,
  // otherwise drawn by stake with votes::leader_ticket over (chain, height + 1, round)
  // and found by walking `validators` in insertion order. "leader" for a round above
  // 2^31 - 1 or an empty validator set, the ticket's errors, or "inconsistent active
  // weight".
  Result<std::string> leader(std::uint64_t round) const;

  // Stake a normal quorum needs: at least two thirds of weight() in the leak
  // generations, more than two thirds in the others.
  std::uint64_t threshold() const;
  // Stake a maintenance (leak) quorum needs: at least three fifths of weight().
  std::uint64_t maintenance_threshold() const;
  // threshold(), lowered by the round's recovery stage in "ZT-mesh-v4".
  std::uint64_t threshold_for(std::uint64_t round) const;
  // Stage the round claims: round / 10^6 in the leak generations, at most 3 in
  // "ZT-mesh-v4", 0 in the others.
  std::uint64_t recovery_stage(std::uint64_t round) const;
  // Highest stage open at `now` (0 ... 2147), growing with the time since `time`.
  std::uint64_t available_stage(std::uint64_t now) const;
  // "premature recovery or invalid round" unless the round is within 2^31 - 1 and its
  // stage is open at `now`.
  Status require_round(std::uint64_t round, std::uint64_t now) const;
  // require_round, then for a block whose action carries "leak": "integer" for a
  // "leakRound" outside 1 ... 2^31 - 1, "leak round" unless this is a leak generation
  // and the round has reached the leak round (10^6 when none is given).
  Status validate_round(const json::Value& block, std::uint64_t round, std::uint64_t now) const;
  // Whether the voters (member names of the vote set; the values are not looked at)
  // hold the stake the round needs, or the maintenance threshold when `maintenance`
  // is asked for (recovery rounds of the leak generations only). False for anything
  // else, including a vote set that is not an object or names a non-validator.
  bool has_quorum(const json::Value& votes, std::uint64_t round, bool maintenance) const;

  // Signing message of a "prepare" or "commit" vote for the next height, under the
  // generation's vote tag; `leader` is left out in "ZT-mesh-v1". "role" for another
  // phase, a voter that is no validator or a round above 2^31 - 1; then "identifier"
  // for a malformed block identifier.
  Result<std::string> vote_data(std::string_view phase, std::string_view block, std::string_view voter,
                                std::uint64_t round, std::string_view leader) const;
  // vote_data with the round's leader; leader()'s errors first.
  Result<std::string> statement(std::string_view phase, std::string_view block, std::string_view voter,
                                std::uint64_t round) const;
  // Verifies the voter's signature (base64 text) over `statement` with the voter's
  // current key. From "ZT-mesh-v7" on, an entry of vote_cache holding the same key,
  // statement and signature stands for the check, and `remember` stores a successful
  // one. "inactive" for a voter that is no validator, "vote cache" once the cache's
  // lock is poisoned, or the signature check's errors. The cache lock is never held
  // during a verification.
  Status verify_one(std::string_view phase, std::string_view voter, std::string_view signature,
                    std::string statement, bool remember) const;
  // One received vote: statement, then verify_one remembering the result. The first
  // failure of leader, vote_data and verify_one.
  Status check_vote(std::string_view phase, std::string_view block, std::string_view voter,
                    std::string_view signature, std::uint64_t round) const;
  // Checks a prepare or commit vote set for `block` and returns the voters' stake.
  // In order: require_round's error; "no quorum" (an upgrade to "ZT-mesh-v5" needs the
  // stage-0 threshold, an action with "leak" a maintenance quorum); "object" for a leak
  // item that is not an object, "leak signer" for a voter missing from it; leader()'s
  // errors; then per vote vote_data's errors, "text" for a signature that is not a
  // string and verify_one's errors (the cache is read, never filled). Up to 15 votes
  // are checked on this thread in voter order and the first failure is returned; from
  // 16 on they are spread over WorkerPool::shared(), which stops starting checks once
  // one failed, and one of the failures is returned.
  Result<std::uint64_t> certificate(std::string_view phase, std::string_view block, const json::Value& votes,
                                    std::uint64_t round, std::uint64_t now, const json::Value& action) const;
  // A record certificate in its stored form. In "ZT-mesh-v9" and "ZT-mesh-v10", for a
  // block whose action has "batch": the same block and round with only the largest-stake
  // commit voters (ties by address) needed to reach threshold_for(round) and their
  // prepare votes. Otherwise the record as it is, whatever its shape. "integer" for a round
  // outside 0 ... 2^31 - 1, "no quorum" for the commit set, "object" for a prepare set
  // that is not an object, "missing prepare" for a kept voter without a prepare vote.
  // Signatures are not checked. The record is taken by value: moved in, it is returned
  // unchanged, or its block and kept votes move into the result, without a copy.
  Result<json::Value> compact(json::Value record) const;
  // Bytes the signer signed for a leak item of leak round `round`: its timeout of round
  // - 1 at the next height. "leak target" unless 1 <= round <= 2^31 - 1.
  Result<std::string> leak_statement(std::string_view signer, std::uint64_t round) const;
  // end of leaders, quorums and votes

  // Every ledger field equal; the caches compare equal by definition.
  friend bool operator==(const State&, const State&) = default;

  Generation protocol = Generation::unknown;  // generation in force
  std::string chain;     // digest of the genesis document; never changes
  bool testnet = false;  // never changes
  std::string tip;       // last applied block; `chain` at genesis
  std::uint64_t height = 0;
  std::uint64_t epoch = 0;  // revision of the validator set
  std::uint64_t time = 0;   // of the last block
  std::uint64_t genesis_time = 0;  // origin of the 384-second registry periods
  std::string faucet;              // base64 of the faucet's composite public key
  std::uint64_t reserve = 0;       // undistributed coins
  std::uint64_t supply = 0;        // total coins; fixed at genesis
  // Insertion order is consensus: the weighted leader walk follows it.
  OrderedMap<std::string, Validator> validators;
  CowMap<std::string, Account> accounts;
  CowMap<std::string, Exiting> exiting;  // by owner address
  CowSet<std::string> redeemed;          // voucher serials
  CowSet<std::string> reserved;          // faucet and validator addresses: never accounts
  std::optional<activity::Activity> activity;
  OrderedMap<std::string, admission::Candidate> candidates;
  std::uint64_t registry_period = 0;  // last registry period processed
  std::uint64_t admission_credit = 0;
  std::optional<Challenge> challenge;
  std::string challenge_tip;  // block that opened `challenge`; empty when none is open
  std::uint64_t burned = 0;   // stake destroyed by the leak
  std::uint64_t last_leak_time = 0;
  std::uint64_t last_leak_height = 0;
  CowMap<std::string, std::uint64_t> scores;  // leak scores; absent means 0
  std::uint64_t frame_budget = 0;             // only ever raised
  CowMap<std::string, KeyComponent> key_components;  // by SHA3-512 (64 raw bytes) of a key half
  SharedCache<payments::PaymentCache> payment_cache;
  SharedCache<votes::VoteCache> vote_cache;
};

}  // namespace veloran::protocol
