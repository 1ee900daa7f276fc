// The ledger at one height: generation, chain identity, tip, validators, accounts and
// the bookkeeping of leak, activity and registry, plus three caches shared by clones.
//
// A State is a plain value. Copying it is the clone every transition starts from: all
// ledger fields are copied (the big maps by structural sharing, so a copy is cheap),
// while `payment_cache`, `vote_cache` and `block_cache` are shared with the original. Operations that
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
#include "protocol/block_cache.h"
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

// Rounds of one recovery stage: round / rounds_per_stage is the stage a round claims, and
// the leak rounds are its multiples.
inline constexpr std::uint64_t rounds_per_stage = 1000000;

// Smallest stake a validator may be founded or join with (10^11).
inline constexpr std::uint64_t min_stake = 100000000000;

// Length of a registry period in seconds, counted from the genesis time.
inline constexpr std::uint64_t registry_seconds = 384;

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

// What registering a public key compares: its address and the SHA3-512 of each of its
// two halves (64 raw bytes each).
struct KeyDigests {
  std::string address;
  std::string halves[2];
};

// The digests of a public key (base64 text): base64 and address errors. A pure function
// of the key, so it may be worked out ahead, off the thread that registers.
Result<KeyDigests> digest_key(std::string_view key_text);

struct Proposal;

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
  // register_key of a key whose digests are known: only the last two errors.
  Result<std::string> register_key(const KeyDigests& key, std::string_view role);

  // Checks the ledger's consistency and then raises `frame_budget` (never lowers it).
  // Errors: "active stake", "duplicate owner or empty stake", "leak state",
  // "unknown scored voter", "pending", "supply". On failure nothing is changed.
  Status invariants();

  // A clone for the next height: height + 1, the given time and a fresh empty
  // vote_cache and block_cache; payment_cache stays shared. "time" when the time is below `time` or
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

  // Admission and readiness
  // Read-only queries of the validator registry, shared by the registry blocks, the
  // deposit cancellation, the challenge responder and the node status.

  // Registry period of a time: (time - genesis_time) / registry_seconds, 0 before
  // genesis_time.
  std::uint64_t period_of(std::uint64_t time) const;
  // Whether a registry block for the period P of `time` would be accepted: the registry
  // gate is on, `registry_period` is below P and some candidate deposited before P.
  bool registry_due(std::uint64_t time) const;
  // Candidate stake that one registry period may make eligible: 3125000000 times
  // weight() / (65536 * 3125000000), clamped to 128 ... 256.
  std::uint64_t admission_limit() const;
  // {"id", "stake", "deposit", "eligible", and "answers" in the readiness generations or
  // "activation" before them} of a candidate; nothing for any other address.
  std::optional<json::Value> admission_entry(std::string_view address) const;
  // {"start", "epoch" (the registry period of `time`), "seconds", "registry", "limit",
  // "carry", "pending" (admission_entry of every candidate in order), and "trial": 2 in
  // the readiness generations}.
  json::Value admission_status() const;
  // Whether a readiness challenge is needed for `period`: a readiness generation, the
  // period right after `registry_period`, and an eligible candidate (1 <= eligible <=
  // period).
  bool requires_challenge(std::uint64_t period) const;
  // Signing message under "readiness-v7" of [chain, registry_period, challenge_tip,
  // period, role, address], the role "candidate" for a candidate and "active" for a
  // validator. In order: "stale challenge" unless the challenge open for this period is
  // the next one of a readiness generation; "unprocessed" for a candidate not yet
  // eligible for it; "role" for any other address; "identifier" for a malformed
  // challenge_tip.
  Result<std::string> readiness_statement(std::string_view address, std::uint64_t period) const;
  // Checks a readiness proof (base64 signature text) of a validator (`active`, support)
  // or a candidate (an answer). "identifier" for a malformed address; "readiness role"
  // unless the signer is in the set the flag names; readiness_statement()'s errors; the
  // signature check's errors.
  Status verify_readiness(std::string_view address, std::uint64_t period, std::string_view proof,
                          bool active) const;
  // end of admission and readiness

  // Transfers and execution

  // Decodes a transfer: {"payment": base64 binary payment} or a JSON "transfer" action.
  // Changes nothing but the payment cache, so clones on several threads may decode at
  // once. Binary, in order: "fields" for other members, "text", "size" (the text is
  // not payments::payment_text_size long; checked before anything is decoded); then,
  // from "ZT-mesh-v8" on, a text found in the payment cache is its cached payment and
  // nothing more is checked ("payment cache" once the cache's lock is poisoned);
  // otherwise base64 errors, "network" for another chain, the signature check's errors,
  // and the decoded payment is cached. JSON, in order: "object", "fields", "object" and
  // "fields" for its data, "transfer" (kind or chain), "text" (owner, signature), the
  // owner's signature check, "text" and "identifier" (recipient), "integer" (amount,
  // then nonce, each 1 ... max_number).
  Result<payments::Payment> decode_transfer(const json::Value& operation) const;
  // Moves the payment's amount from the sender's account to the recipient's, creating
  // it, and registers the sender's key as an owner key. In order: "network",
  // base64 and address errors of the sender key, "reserved recipient" (the sender itself
  // or a reserved address), "nonce" (not the sender's next, or above max_number),
  // "insufficient" (0 or above the balance), registration errors. A failure changes
  // nothing.
  Status pay(payments::Payment payment);
  // pay of a payment whose sender key digests are known: the same, with no key errors.
  Status pay(payments::Payment payment, const KeyDigests& sender);
  // The transfers of the pool (transaction identifier -> operation, in pool order) that
  // can be paid one after the other on a copy of this state, up to the generation's
  // payments::transfers_per_block: the one operation itself, or {"batch": [...]} for
  // several. Every other operation is passed over. "empty payment selection" when
  // nothing is payable. This state is not changed; the copy shares its payment cache.
  Result<json::Value> select_transfers(const OrderedMap<std::string, json::Value>& pool) const;

  // Applies one operation (a block's ledger action) to `state`, which the caller has
  // moved to the new height with next_state, and returns it. On any failure the state
  // is dropped, however far it got, and only the error comes back, so no caller ever
  // holds a half-changed state; a caller that passes a copy keeps its own untouched.
  // Errors, in the order they are checked:
  //   not an object: "object"; {} succeeds and changes nothing.
  //   {"batch": [...]}: "fields"; "batch" (not an array, fewer than 2 or more than
  //     payments::transfers_per_block elements, or one that is no transfer); the error
  //     of one element that failed to decode (elements decode in parallel, so not
  //     necessarily the first); then pay()'s error of the first payment that fails.
  //   {"upgrade": name}: "fields"; "upgrade" (not the next generation's name, or from
  //     "ZT-mesh-v10"); "unprocessed deposits" (into "ZT-mesh-v7" while candidates wait).
  //   {"inactive": address}: "fields", "text", "identifier"; "ineligible exit" (no
  //     tracker, or Activity::can_remove refuses); "already" (its owner already has an
  //     exiting stake, which must not be overwritten).
  //   a transfer: decode_transfer()'s errors, then pay()'s.
  //   a pilot claim {"payment", "reward"}: "test network only" ("ZT-mesh-v10" off a test
  //     network), "fields", "text", base64 errors, registration errors, "claimed",
  //     "exhausted", the claim's signature check, "text", the faucet's reward check.
  //   an account action: "text" (data "kind"); "kind" (unknown, or "bind" or "redeem"
  //     outside "ZT-mesh-v10", "redeem" off a test network); "object" and "fields" for
  //     the data, then for the operation; "funded join disabled" (a granted join in
  //     "ZT-mesh-v10"); "network", "text" (owner), registration errors, "integer" and
  //     "nonce" (nonce), "text" (signature), the owner's signature check; then the kind:
  //     join: "integer" (amount), "reserve quorum", "text" (validator), registration
  //       errors, "already", "text" (proof), the proof's check, "grant", "text", the
  //       grant's check, "funds".
  //     exit: "not active" (a deposit outside "ZT-mesh-v10"), "not staked",
  //       "empty stake", "already" (an exiting stake already waits for the owner).
  //     withdraw: "locked" (none waiting, or before its unlock time).
  //     bind: "text" (previous), registration errors, "text" (validator), registration
  //       errors, "already", "text" (proof), the proof's check, "text" (handover), the
  //       handover's check, "not exiting", "wrong owner", "not staked", "wrong lock".
  //     redeem: "text" or "identifier" (serial), "spent", "exhausted", "text" (grant),
  //       the voucher's check.
  static Result<State> execute(State state, const json::Value& operation);
  // end of transfers and execution

  // Blocks
  // The one state transition and the checks of received blocks and pooled operations.
  // None of them changes this state: each works on one clone (next_state), dropped on
  // any failure, and what comes back has passed invariants(). Errors are returned as
  // they arise, without added context ("reserve quorum" reaches the caller as it is).

  // The next state after `action` at `block_time` with the activity `report` (the
  // responses object; an empty object when there is none), and the block describing
  // it. Byte-identical on every node for the same inputs. Errors, in order:
  //   "time" (next_state); "object" (action);
  //   then by the first of the action's keys "leak", "registry", "challenge":
  //     leak: "object", "fields" (report not empty); "fields" (action keys), "integer"
  //       and "leak window" ("leakRound"); "premature leak"; "leak participation";
  //       "object" (votes), "text" and the signature check's errors per vote.
  //     registry: "fields"; "integer"; "registry" (not due, or not the block's period);
  //       with readiness "object", "responses", "missing challenge",
  //       "unexpected responses", "unexpected voter", "text" and verify_readiness()'s
  //       errors (ready entries, then support).
  //     challenge: "fields", "integer", "challenge".
  //     anything else: execute()'s errors;
  //   invariants()'s errors; then the activity step, from "ZT-mesh-v3" on: "object" and
  //   "fields" (report of a block that creates the tracker), "object", "text" and
  //   "activity" (an "inactive" action whose report answers for that validator),
  //   Activity::advance()'s errors, "reserve quorum" (a window closes on a removal, or
  //   on a join outside the registry generations, without ready stake above two thirds);
  //   in "ZT-mesh-v1" and "ZT-mesh-v2" "object" and "fields" for a report not empty.
  Result<Proposal> propose(const json::Value& action, std::uint64_t block_time, const json::Value& report) const;

  // The state after a received block, which must be exactly the block propose() builds
  // from its own "action", "time" and "activity" (an empty object when absent). In
  // order: "integer" ("time" not within `time` ... max_time, or no object); "future"
  // (later than `now` + 60, or than `now` for a leak, registry or challenge block);
  // propose()'s errors; "invalid block" (the rebuilt block differs as a JSON value).
  Result<State> preview(const json::Value& block, std::uint64_t now) const;

  // The state after the block of a record certificate {"block", "round", "prepare",
  // "commit"} whose vote sets certify it. In order: "object", "fields"; "integer"
  // (round); validate_round()'s errors; "object" (prepare, then commit); "missing
  // prepare" (a commit voter without a prepare vote; checked before the costly
  // preview); preview()'s errors; certificate()'s errors for the prepare set, then for
  // the commit set, both judged on this state for the new block's identifier.
  Result<State> accept(const json::Value& record, std::uint64_t now) const;
  // accept() of a record whose block's identifier is already known: `block_digest` must
  // be the digest under "block" of the record's "block". Only its work is spared.
  Result<State> accept(const json::Value& record, std::uint64_t now, const std::string& block_digest) const;

  // Whether a pooled operation could enter a block on this state at `at`, without
  // building one. In order: "operation" (not a readiness generation, or an operation
  // with neither "payment" nor an object "data"); "time" (next_state); execute()'s
  // errors; invariants()'s errors.
  Status check_queued(const json::Value& operation, std::uint64_t at) const;
  // end of blocks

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
  SharedCache<BlockCache> block_cache;  // blocks built on this state
};

// A block built by State::propose and the state after it, whose `tip` is the block's
// identifier.
struct Proposal {
  json::Value block;
  State state;
};

}  // namespace veloran::protocol
