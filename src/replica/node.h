// The validator node: owns the ledger state at the committed height, the ledger
// connection with the pool of pending operations, the round engine, the branch engine
// (from the inactivity-leak generations on), the challenge responses, the block index
// with the light service, and its network; and drives them all from one step on the
// main thread.
//
// Durability. A decided block is made durable in one ledger transaction (its row, the
// pool rows it invalidates, the branch engine's tables) before anything in memory moves
// to the next height; after a restart the node is rebuilt by replaying the stored rows,
// so the ledger is the only truth. A node whose commit failed refuses every further
// step with that error: the program must stop and start again from the ledger, never
// retry or carry on with memory and tables apart.
//
// Fields are public for the read-outs of the status, the console and the tests; only the
// member functions change them, so these hold between calls: `pool` equals the ledger's
// pool table row for row in rowid order, every pooled operation passed `pending` on the
// state of its last check, and the ledger holds a block row for every height from 1 to
// the state's height.
//
// Crash points (test builds, lib/crash_point.h), in the order a commit reaches them:
// "commit.insert" (block row written, uncommitted), "commit.prune" (pool rows deleted,
// uncommitted), "commit.durable" (committed, nothing in memory moved), "commit.advance"
// (round engine at the next height, node state not), "commit.track" (state and index at
// the next height, the rest not); and in an admission "enqueue.pooled" (stored and in
// the pool, not tracked) and "enqueue.tracked" (not flooded).
//
// Error words, in the order each operation checks them:
//   open:    the ledger's (profile::database), the genesis state's, "future genesis",
//            the database's, the decoder's, "invalid ledger at <h>" (acceptance error
//            as its cause), "gap", the index's (blocks); the database's, "oversize" and
//            the strict reader's, "pool id", pending's (pool); "validator owner
//            mismatch"; the round engine's; "founders", base64's and the address's;
//            the branch engine's; the network's
//   commit:  a failed node's error; "round", "commit"; compact's, the encoder's; the
//            database's (begin, insert, prune); the branch engine's advance; the
//            database's (COMMIT); the round engine's advance; the branch engine's
//            open; the index's
//   record:  "missing", the database's ("no rows"), the decoder's
//   enqueue: "operation", "operation size", defer's (queued by the branch engine),
//            "busy", pending's or defer's, the database's, track's
//   tick:    a failed node's error; the intake's errors that end the step (a poisoned
//            round engine, a storage error, a commit); then the duties': the
//            responses' publish, the branch engine's tick, the leader's, the
//            selection's, the round engine's tick, light publish, the decided record's
//            acceptance, commit's
//   intake (each message; dropped unless it ends the step): "packet", "height", "tip",
//            "identifier", "round", "head", "version", and the handlers' errors
//   status:  the leader's
//   submit:  without "staking": "missing", the member check's, "action", enqueue's;
//            with it: "unavailable", "invalid", then per request: "pair": the member
//            check's, resolve's, "invalid", "identifier", "unpaired", validate_owner's,
//            "unpaired" (not sent); "resolve": the member check's, resolve's; "serial":
//            the member check's, voucher's; "redeem": the member check's, voucher's,
//            "serial", validate_owner's, "exhausted", the grant's signing, enqueue's;
//            "submit": the member check's, "action", enqueue's; any other: "action"
//   resolve: "invalid", "identifier", "unpaired"
//   validate_owner: the member check's, "network", "invalid", base64's and the
//            address's, "nonce", "busy", "invalid" (kind), then for "join" and "bind"
//            "invalid", the validator key's, "already"; "join": the member check's,
//            "already", "amount" (context of "integer"), "funds"; "bind": "invalid", the
//            previous key's, "stale", the member check's, "stale"; "redeem": the member
//            check's; any other kind "kind"; then "invalid" and the signature check's
//   pairing_code: the random source's
//   link_received: record's
//   voucher: "unavailable", "invalid", the folder's (other than a missing entry),
//            "invalid", "claimed"
//   offer (intake): "stale", the member check's, "invalid", "identifier", "invalid",
//            the key's, "validator", "invalid", the key's, "stale"
//   link (intake): the member check's, "unpaired", "link", "invalid", the MAC's
//            ("link", "hmac"), validate_owner's, "locked", "previous", signing, enqueue's
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "branches/branches.h"
#include "consensus/consensus.h"
#include "lib/clock.h"
#include "lib/error.h"
#include "lib/json/value.h"
#include "lib/sqlite.h"
#include "profile/profile.h"
#include "protocol/state.h"
#include "replica/api_limits.h"
#include "replica/index.h"
#include "replica/network.h"
#include "replica/pool.h"
#include "replica/settings.h"
#include "replica/staking.h"
#include "responses/responses.h"

namespace veloran::replica {

// Most messages one step takes in; a full intake asks the run loop for the next step
// at once.
inline constexpr std::size_t intake_limit = 64;
// Consensus messages re-sent to one caught-up peer per step.
inline constexpr std::size_t snapshot_burst = 32;
// Pool operations handed to a peer that reaches this node's head.
inline constexpr std::size_t greeting_operations = 4;

inline constexpr std::chrono::seconds head_every{3};
inline constexpr std::chrono::seconds resend_every{8};
inline constexpr std::chrono::seconds timeouts_every{15};
inline constexpr std::chrono::seconds sync_deadline{8};
inline constexpr std::chrono::seconds round_proof_every{10};
// A genesis may lie at most this far ahead of the wall clock.
inline constexpr std::uint64_t genesis_lead = 60;

// A peer's last head announcement.
struct Head {
  std::uint64_t height = 0;
  std::string tip;
  friend bool operator==(const Head&, const Head&) = default;
};

// Consensus messages still to be sent to a peer that caught up, for one round. The
// messages are the engine's shared copies, never duplicated per peer.
struct Snapshot {
  std::uint64_t round = 0;
  std::deque<consensus::Message> queue;
};

// The open block request.
struct Sync {
  std::string peer;
  Instant deadline;
};

class Node {
 public:
  // Builds the node from an opened profile and the settings, taking both: opens the
  // ledger, replays every stored block and the pool, checks the owner, builds the
  // engines and then the network with `connect`, and pushes the validator set to it.
  // `clock` is the one time source of the node and its engines. On error everything
  // opened so far is released.
  static Result<Node> open(profile::Profile profile, Settings settings, Clock clock, const Connect& connect);

  Node(Node&&) noexcept = default;
  Node& operator=(Node&&) noexcept = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Ledger storage

  // Makes the block of `record` durable and moves the node to the next height. `next`
  // is the state protocol::State::accept gave for the record on the current state.
  // Any failure leaves the node failed (see the file comment).
  Status commit(protocol::State next, json::Value record);
  // The stored record of a height from 1 to the state's height.
  Result<json::Value> record(std::uint64_t height);

  // Pool

  // Admits an operation: into the pool (stored, then flooded), or, for a transfer only
  // the preferred branch accepts, into the branch engine's queue. Gives the receipt
  // {"height": next height, "value": transaction identifier}, also for an operation
  // already pooled (which is not flooded again). When the branch engine refuses to
  // track a pooled transfer, the operation stays stored and pooled, unflooded, and the
  // error is returned.
  Result<json::Value> enqueue(const json::Value& operation);
  // enqueue with the operation's canonical text and identifier worked out beforehand
  // (prepare_admission).
  Result<json::Value> admit(const json::Value& operation, const Admission& prepared);
  // The pooled operation to offer for the next block (next_operation), or null.
  const json::Value* operation() const;
  bool in_pool(const json::Value& operation) const;

  // Step

  // One step: at most 64 peer messages, then the periodic duties. Gives whether the
  // intake was full (more work waits), or the error that must end the program.
  Result<bool> tick();
  // One message of the intake from `peer` (null: a fresh session with it) and its
  // error. The step drops the error unless the node failed, the round engine is
  // poisoned or it is a storage error.
  Status receive(const std::string& peer, json::Value message);
  // {"head": height, "tip": tip}, with "round" (the round engine's) in the timed
  // generations.
  json::Value head() const;
  // Whether the peer's last announced head is exactly this node's.
  bool synced(std::string_view peer) const;
  // Peers with a session that are validators and synced, ascending.
  std::vector<std::string> ready_peers() const;
  // Pushes the state's validators and active set to the network.
  void configure();

  // Status

  // The full status object; the leader's error when the round has no leader.
  Result<json::Value> status() const;
  // The short status the console shows.
  json::Value local_status() const;
  // Whether this node offers wallet pairing codes.
  bool wallet_codes() const;

  // Client requests and wallet pairing (the wallet's side through the private API)

  // One client request: a plain operation {"action"}, or {"staking": "pair" | "resolve"
  // | "serial" | "redeem" | "submit", ...} on a staking gateway. Every check runs before
  // the only effects (the "link" sent to the validator, an admission into the pool), so
  // a failed request changes nothing.
  Result<json::Value> submit(const json::Value& request);
  // The one live offer whose tag is the request's "tag", from a synced peer:
  // {"id", "validator", "previous"}.
  Result<json::Value> resolve(const json::Value& request) const;
  // The pairing code offered to the gateway `peer`, issued or renewed as needed, and
  // the offer sent to it at most every 10 s; nothing while this node may not pair or
  // the gateway is not connected and synced. The copy given is the caller's to show
  // and then drop (it wipes itself).
  Result<std::optional<crypto::Secret>> pairing_code(const std::string& peer);
  // The owner address of a wallet's signed action, checked against the state and the
  // pool; the owner's signature is checked last.
  Result<std::string> validate_owner(const json::Value& action) const;
  // Whether the paired action digest("link-owner", data) = `waiting` is pooled or in a
  // block after `scanned`, which moves up to the height as blocks are read.
  Result<bool> link_received(const std::string& waiting, std::uint64_t& scanned);
  // The serial of a request's voucher "code" that may still be redeemed here.
  Result<std::string> voucher(const json::Value& request) const;

  profile::Profile profile;
  protocol::State state;
  Network mesh;
  consensus::Consensus consensus;
  sqlite::Database ledger;
  Index index;
  Pool pool;
  std::set<std::string> founders;  // addresses of the founders' validator keys
  responses::Responses responses;
  std::optional<branches::Branches> branches;
  Settings settings;
  std::map<std::string, Head, std::less<>> heads;
  std::optional<Sync> sync;
  std::map<std::string, Snapshot, std::less<>> snapshots;
  std::map<std::string, Instant, std::less<>> round_proofs;  // no round proof to the peer before
  Instant next_head;
  Instant next_resend;
  Instant next_timeouts;
  Clock clock;
  std::optional<Error> failure;  // set for good by a failed commit
  staking::Pairing pairing;
  ApiLimits api_limits;

 private:
  Node(profile::Profile profile, protocol::State state, Network mesh, consensus::Consensus consensus,
       sqlite::Database ledger, Index index, Pool pool, std::set<std::string> founders,
       responses::Responses responses, std::optional<branches::Branches> branches, Settings settings, Clock clock);

  const std::string& own() const { return profile.identity->address(); }

  // Commit, by step.
  Status make_durable(const protocol::State& next, const json::Value& record, std::uint64_t now);
  Status move_on(protocol::State next, const json::Value& record, std::uint64_t round);
  void print_commit_line(std::uint64_t round) const;

  // Admission, by step: what an admission stored, and what it leaves to do once its
  // row is durable (the tracking and flood of a pooled operation, the flood of one
  // deferred to the preferred branch).
  struct Staged {
    const json::Value* operation;
    std::string id;
    bool transfer;
    bool pooled;   // else deferred to the branch engine
    bool flooded;  // flooded once durable
  };
  // The checks, the branch engine's queue, the pool row (in the open transaction, if
  // any) and the pool map; sets `left` when something is left to do.
  Result<json::Value> stage(const json::Value& operation, const Admission& prepared, std::optional<Staged>& left);
  Status finish(const Staged& staged);

  // Intake.
  std::vector<std::optional<Admission>> prepare_admissions(const std::vector<Delivery>& messages) const;
  bool ends_step(const Error& error) const;
  Status admit_run(const std::vector<Delivery>& messages, const std::vector<std::optional<Admission>>& prepared,
                   std::size_t begin, std::size_t end);
  Status take_record(const std::string& peer, json::Value message);
  void greet(const std::string& peer);
  Status take_head(const std::string& peer, const json::Value& message);
  Status dispatch(const std::string& peer, const std::string& kind, json::Value payload);
  Status take_offer(const std::string& peer, const json::Value& offer);
  Status take_link(const std::string& peer, const json::Value& payload);

  // Client requests.
  Result<json::Value> pair(const json::Value& request);
  Result<json::Value> redeem(const json::Value& request);

  // Duties.
  Status duties();
  void forget_departed(const std::vector<std::string>& current);
  void resend_snapshots();
  bool request_block(const std::vector<std::string>& current, Instant now);
  std::uint64_t draw();

  std::uint64_t draws_ = 0;  // state of the generator behind the choice of a peer to sync from
};

}  // namespace veloran::replica
