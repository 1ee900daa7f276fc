// The fork-choice tree of the branch engine: the branch blocks that slot leaders signed
// on top of the last agreed state (the base), the latest head vote of every validator,
// and the preferred chain, which runs from the base through the heaviest subtree,
// child by child, down to a leaf.
//
// Blocks and votes the tree takes in with their raw bytes are written to the ledger's
// tables `branch_blocks` and `branch_votes` before the tree changes, so a failed write
// leaves no link without its row and the tree can be rebuilt from the tables after a
// restart. The tree holds no connection: every operation that reads or writes the
// tables is given the ledger's.
//
// A refused block or vote leaves the tree and the tables untouched. Main thread only.
//
// Error words, in the order each operation checks them:
//   create:    "branch version"
//   leader:    "branch slot", the ticket's errors, "branch weight"
//   statement: "branch role"
//   add:       "object", "fields" (the message); "object", "branch action" (action);
//              "object", "fields" (activity); "integer" (time); "branch slot"; "text",
//              "identifier" (parent); "missing parent", "stale slot"; "proposal limit";
//              leader's errors, "text" (signature), the signature check's; state_at's;
//              preview's; "branch state"; payment_id's; the database's
//   vote:      "object", "fields"; "text", "identifier" (voter, then tip); "integer"
//              (slot); "branch voter"; "head vote"; "integer" (the voter's earlier
//              vote); "text" (signature), the signature check's; the database's
//   select:    "text" (a counted vote's tip); payload's
//   state_at:  "branch parent", "evicted parent", payload's, preview's, "stored
//              branch", "branch state"
//   advance:   "branch finality", the database's, select's
//   payload:   the database's ("no rows" for an unknown tip, "column type"),
//              "oversize", the strict reader's, "object", "fields", "stored branch"
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error.h"
#include "lib/json/value.h"
#include "lib/ordered_map.h"
#include "lib/sqlite.h"
#include "protocol/state.h"

namespace veloran::branches {

// Largest canonical form of a branch block or head vote, on entry and when read back.
inline constexpr std::size_t message_limit = 196608;

// Slots are the Unix seconds divided by this; valid slots are 1 ... max_slot.
inline constexpr std::uint64_t slot_seconds = 12;
inline constexpr std::uint64_t max_slot = 2147483647;

// The stored message of a branch block ({"block", "signature"}), checked against its
// tip.
Result<json::Value> payload(sqlite::Database& ledger, std::string_view tip);

}  // namespace veloran::branches

namespace veloran::branches::choice {

// Leader seed of a state: digest("branch-leader-v1", [chain, epoch]).
std::string seed(const protocol::State& state);

// One branch block of the tree.
struct Link {
  std::string parent;
  std::optional<std::string> payment;  // payment identifier of its transfer, if any
  std::uint64_t height = 0;            // of the state after the block
  std::uint64_t slot = 0;
  friend bool operator==(const Link&, const Link&) = default;
};

// Index into Choice::votes(): a voter's latest vote, or its equivocating second vote.
inline constexpr std::size_t latest = 0;
inline constexpr std::size_t conflicting = 1;

using Votes = OrderedMap<std::string, json::Value>;  // voter -> head vote message

class Choice {
 public:
  // An empty tree on the agreed state, which must be of a generation with the
  // inactivity leak ("branch version").
  static Result<Choice> create(const protocol::State& agreed);

  // States are large: the tree is moved, never copied.
  Choice(Choice&&) noexcept = default;
  Choice& operator=(Choice&&) noexcept = default;
  Choice(const Choice&) = delete;
  Choice& operator=(const Choice&) = delete;

  // The validator drawn by stake for the slot.
  Result<std::string> leader(std::uint64_t slot) const;
  // The bytes the signer signs for a "block" or "head" statement of the slot and tip.
  Result<std::string> statement(std::string_view kind, std::uint64_t slot, std::string_view tip,
                                std::string_view signer) const;

  // Takes in a branch block message. True when it is new and now in the tree, false
  // when its tip was known (nothing changes). With `raw` (its canonical bytes) the row
  // is stored first. Does not rerun the fork choice.
  Result<bool> add(sqlite::Database& ledger, const json::Value& message, std::uint64_t now,
                   std::optional<std::string_view> raw);
  // Records a head vote. True when the recorded votes changed; false for an older vote,
  // a repeat, or a third vote in one slot. With `raw` the rows change first, in one
  // transaction of their own. Does not rerun the fork choice.
  Result<bool> vote(sqlite::Database& ledger, const json::Value& message, std::uint64_t now,
                    std::optional<std::string_view> raw);
  // Recomputes the fork choice. On failure head, path, tips, included and preferred
  // stay as they were.
  Status select(sqlite::Database& ledger);
  // The state after the block (the base for the base tip), rebuilt from the stored
  // blocks when it is not cached. The pointer is valid until the tree next changes.
  Result<const protocol::State*> state_at(sqlite::Database& ledger, std::string_view tip);
  // Caches a state under its tip; the oldest of more than 8 is dropped.
  void remember(protocol::State state);
  // Re-roots the tree at the newly agreed state, which must be the base's next height
  // on the same chain ("branch finality", nothing changed). Keeps the descendants of the
  // agreed block and the undisputed votes on them; rewrites the tables within the
  // caller's transaction (it opens none). A database error leaves the tree pruned but
  // on the old base; the caller's rollback and a replay put everything right.
  Status advance(sqlite::Database& ledger, const protocol::State& agreed);
  // The transfer of every block of the path that carries one, in path order, under its
  // payment identifier (replacing an entry that is there).
  Status transfers(sqlite::Database& ledger, OrderedMap<std::string, json::Value>& into) const;
  // Height and slot of the head block; (base height, 0) when the head is the base tip.
  std::pair<std::uint64_t, std::uint64_t> head_position() const;
  // Whether the tip is a branch block of the tree.
  bool contains(std::string_view tip) const { return links_.contains(tip); }

  const protocol::State& base() const { return base_; }
  const std::string& leader_seed() const { return seed_; }
  // Every block, parents before children.
  const OrderedMap<std::string, Link>& links() const { return links_; }
  // Blocks per slot.
  const std::map<std::uint64_t, std::uint64_t>& proposals() const { return proposals_; }
  // votes(latest) or votes(conflicting).
  const Votes& votes(std::size_t index) const { return votes_[index]; }
  // The last tip of the preferred chain; the base tip when it is empty.
  const std::string& head() const { return head_; }
  // The preferred chain, from the first block after the base tip to the head.
  const std::vector<std::string>& path() const { return path_; }
  // The base tip and the tips of the path.
  const std::set<std::string, std::less<>>& tips() const { return tips_; }
  // Payment identifier -> {"tip", "height", "slot"} of the path block carrying it.
  const OrderedMap<std::string, json::Value>& included() const { return included_; }
  // The "block" object of the first block of the path.
  const std::optional<json::Value>& preferred() const { return preferred_; }
  // Weight of the first block's subtree; 0 without a path.
  std::uint64_t weight() const { return weight_; }
  // Tips of the cached states, oldest first.
  std::vector<std::string> cached() const;

 private:
  explicit Choice(const protocol::State& agreed);

  // Removes a voter's equivocating vote without leaving a gap in the map: deliveries
  // walk the map by position, and positions after a gap cost a scan each.
  void drop_conflict(std::string_view voter);

  protocol::State base_;
  std::string seed_;
  OrderedMap<std::string, Link> links_;
  std::map<std::uint64_t, std::uint64_t> proposals_;
  OrderedMap<std::string, protocol::State> states_;
  std::array<Votes, 2> votes_;
  std::string head_;
  std::vector<std::string> path_;
  std::set<std::string, std::less<>> tips_;
  OrderedMap<std::string, json::Value> included_;
  std::optional<json::Value> preferred_;
  std::uint64_t weight_ = 0;
};

}  // namespace veloran::branches::choice
