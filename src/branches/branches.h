// The branch engine: the optimistic fast path between two agreed blocks. Slot leaders
// sign branch blocks on the last agreed state, validators sign head votes, the
// fork-choice tree (choice::Choice) picks the preferred branch, and the first block of
// that branch is what the node offers its round engine next. Payments that only the
// preferred branch accepts wait in a queue on its head; on every commit the tree is
// re-rooted, payments of an orphaned branch are kept for re-proposal (the rebase set)
// and queued payments whose block became final move into the node's pool.
//
// Storage. Four tables of the ledger (`branch_blocks`, `branch_votes`, `branch_queue`,
// `branch_rebase`), on the connection the node lends to each call, and the slot
// reservations in `branch_reservations` of rounds.sqlite on a connection of the
// engine's own. The tables are the only memory carried over a restart: `open` rebuilds
// everything from them and refuses rows that no longer fit, never skipping one.
//
// Write before sign: every own block or head vote first raises the stored reservation
// of its kind to its slot, on disk and outside any transaction, so no slot is signed
// twice, also across crashes; a crash between reservation and signature loses that
// slot's signature.
//
// Owned by the node and used on its main thread only; no locks. The clock is read once
// per operation.
//
// Crash points (test builds, lib/crash_point.h), both within sign: "branch.reserved"
// (the reservation is on disk, not yet in memory) and "branch.sign" (reserved in memory
// too, not signed).
//
// Error words, in the order each operation checks them:
//   open:      the database's (rounds.sqlite must exist), "identifier", "branch
//              reservation", "branch version", then replay's
//   replay:    the database's ("column type"), "oversize", the strict reader's, "branch
//              replay" and add's (blocks); "oversize", the strict reader's, "head
//              replay" and vote's (votes); select's; "rebased payment" and propose's
//              (rebase); "pending branch", state_at's, propose's, payment_id's (queue);
//              track's (pool)
//   sign:      "identifier", "branch signer", "branch role", "branch transaction",
//              the database's, "reserved branch slot", the key's
//   accept:    "branch size", then add's or vote's, then select's
//   track:     payment_id's
//   defer:     "branch required", "branch size", payment_id's, "busy", state_at's,
//              propose's, the database's
//   advance:   payment_id's, transfers' (the tree's), "object", the database's, the
//              tree's advance, propose's (a released payment), track's
//   tick:      leader's, build's, sign's, accept's (own block); sign's, accept's (own
//              vote); payload's, "integer", "text" (delivery)
//   build:     payment_id's, state_at's, "branch slot", propose's
//   receive:   "branch role"; "text", "identifier", the fields check's, "integer"
//              (acknowledgements); accept's
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "branches/choice/choice.h"
#include "branches/delivery/delivery.h"
#include "branches/pool.h"
#include "crypto/key.h"
#include "lib/clock.h"
#include "lib/error.h"
#include "lib/json/value.h"
#include "lib/ordered_map.h"
#include "lib/sqlite.h"
#include "protocol/state.h"

namespace veloran::branches {

// Most payments the queue holds.
inline constexpr std::size_t queue_limit = 4096;

// One queued payment.
struct Waiting {
  std::string parent;   // the preferred head it was queued on
  std::string payment;  // its payment identifier
  json::Value transfer;
  friend bool operator==(const Waiting&, const Waiting&) = default;
};

// A block built for the node's own slot.
struct Built {
  json::Value block;
  std::string tip;
};

class Branches {
 public:
  // The engine of the node in `directory` on the agreed state: opens the directory's
  // rounds.sqlite (made by the round journal before), creates the tables that are
  // missing, reads the reservations and replays the ledger's tables at the clock's
  // time. The state is copied; the engine keeps a share of the key.
  static Result<Branches> open(const std::string& directory, sqlite::Database& ledger,
                               const protocol::State& state, crypto::SharedKey key, Clock clock);

  Branches(Branches&&) noexcept = default;
  Branches& operator=(Branches&&) noexcept = default;
  Branches(const Branches&) = delete;
  Branches& operator=(const Branches&) = delete;

  // Store

  // Signs a "block" or "head" statement of the node for the slot, after raising the
  // reservation of that kind to the slot on disk: at most one of each kind per slot,
  // never below a slot already reserved. Gives the base64 signature. Nothing is
  // reserved when a check fails; after a reservation only the key can fail, and the
  // slot stays reserved.
  Result<std::string> sign(std::string_view kind, std::uint64_t slot, std::string_view tip);
  // Takes a block or head vote, from a peer or the node itself, into the tree and reruns
  // the fork choice when something changed. A refused message changes nothing.
  Status accept(sqlite::Database& ledger, const json::Value& message, std::uint64_t now);
  // Notes the payment identifier of a transfer admitted to the node's pool; other
  // operations and known identifiers change nothing.
  Status track(std::string_view tx, const json::Value& operation);

  // Payments and finality

  // Queues a transfer that the committed state refuses on the head of the preferred
  // branch, which must accept it. Deferring a payment still queued on the preferred
  // branch, or already carried by it, changes nothing.
  Status defer(sqlite::Database& ledger, std::string_view tx, const json::Value& transfer);
  // Whether the transaction is queued.
  bool waiting(std::string_view tx) const { return queue_.contains(tx); }
  // The "block" object of the first block of the preferred branch.
  std::optional<json::Value> preferred() const { return choice_.preferred(); }
  // Moves the engine to a committed block, inside the node's open commit transaction on
  // the ledger: keeps the transfers of an orphaned preferred branch for re-proposal,
  // re-roots the tree, restarts every delivery and releases the payments queued on the
  // committed block into the pool (rows first, then the map). `action` is the block's
  // "action" (null without one). A failure may leave the memory part-way; the caller
  // rolls back and a restart rebuilds from the tables.
  Status advance(sqlite::Database& ledger, const protocol::State& committed, const json::Value& action,
                 Pool& pool);
  // Whether the block lies at least 12 heights and 3600 seconds past the opening of the
  // base's activity window (false without one, or for a malformed block).
  bool closing_period(const json::Value& block) const;
  // {"height", "slot", "tip", "weight", "queued"} of the head of the preferred branch.
  json::Value status() const;
  // {"height": 0, "proposed": true, "included": ...} for a payment carried by the
  // preferred branch, {"height": 0, "queued": true} for one the engine holds, or nothing.
  std::optional<json::Value> pending(std::string_view payment) const;

  // Proposing and delivery

  // One pass: proposes in the node's own slot (only when `may_propose`), casts the
  // node's head vote when due, then delivers to every connected validator peer.
  Status tick(sqlite::Database& ledger, const Send& send, const std::vector<std::string>& peers, const Pool& pool,
              bool may_propose);
  // The block for the node's own slot on the head: the first rebased, queued or pooled
  // transfer the head accepts that the branch does not carry yet, else the empty action.
  Result<Built> build(sqlite::Database& ledger, std::uint64_t slot, const Pool& pool);
  // One "branch" message of a validator peer: an acknowledgement, or a block or head
  // vote, which is accepted and acknowledged (also when already known).
  Status receive(sqlite::Database& ledger, const Send& send, std::string_view peer, const json::Value& message);
  // Forgets the peer's delivery: the next pass starts again from the first block.
  void reconnect(std::string_view peer) { deliveries_.erase(peer); }

  // Read-outs
  const choice::Choice& choice() const { return choice_; }
  const std::string& identity() const { return key_->address(); }
  // Highest reserved slot per kind.
  const std::map<std::string, std::uint64_t, std::less<>>& reservations() const { return reservations_; }
  const OrderedMap<std::string, delivery::Delivery>& deliveries() const { return deliveries_; }
  const OrderedMap<std::string, Waiting>& queue() const { return queue_; }
  // Payment identifier -> transfer.
  const OrderedMap<std::string, json::Value>& rebase() const { return rebase_; }
  // Transaction identifier -> payment identifier of the pool's transfers.
  const OrderedMap<std::string, std::string>& tracked() const { return tracked_; }

 private:
  Branches(crypto::SharedKey key, choice::Choice choice, sqlite::Database rounds,
           std::map<std::string, std::uint64_t, std::less<>> reservations, Clock clock);

  Status replay(sqlite::Database& ledger, std::uint64_t now);
  Status replay_blocks(sqlite::Database& ledger, std::uint64_t now);
  Status replay_votes(sqlite::Database& ledger, std::uint64_t now);
  Status replay_rebase(sqlite::Database& ledger);
  Status replay_queue(sqlite::Database& ledger);
  Status replay_pool(sqlite::Database& ledger);

  // advance, by step.
  using Transfers = OrderedMap<std::string, json::Value>;  // payment identifier -> transfer
  Result<Transfers> collect_orphaned(sqlite::Database& ledger, const protocol::State& committed,
                                     const json::Value& action, const std::optional<std::string>& paid);
  Status keep_rebased(sqlite::Database& ledger, const protocol::State& committed, const json::Value& action,
                      const std::optional<std::string>& paid, Transfers collected);
  Status release_queue(sqlite::Database& ledger, const protocol::State& committed, Pool& pool);

  // tick, by step.
  Status propose_and_vote(sqlite::Database& ledger, const Pool& pool, bool may_propose, std::uint64_t now);
  Status deliver(sqlite::Database& ledger, const Send& send, const std::vector<std::string>& peers, Instant now);
  Result<bool> deliver_block(sqlite::Database& ledger, const Send& send, const std::string& peer,
                             delivery::Delivery& to, Instant now);
  Status deliver_votes(const Send& send, const std::string& peer, delivery::Delivery& to, std::size_t map,
                       Instant now);
  void relay_payment(const Send& send, const std::string& peer, delivery::Delivery& to, Instant now);

  // Whether the queued payment still rides on the preferred branch.
  bool on_preferred(const Waiting& waiting) const { return choice_.tips().contains(waiting.parent); }

  crypto::SharedKey key_;
  choice::Choice choice_;
  sqlite::Database rounds_;
  std::map<std::string, std::uint64_t, std::less<>> reservations_;
  OrderedMap<std::string, delivery::Delivery> deliveries_;
  OrderedMap<std::string, Waiting> queue_;
  OrderedMap<std::string, json::Value> rebase_;
  OrderedMap<std::string, std::string> tracked_;
  Clock clock_;
  std::uint64_t vote_revision_ = 0;  // counts changes of the tree's votes, for Delivery::quiet
  std::uint64_t passes_ = 0;         // delivery passes, for Delivery::seen
};

}  // namespace veloran::branches
