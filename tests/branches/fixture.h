// Networks with real keys, signed branch blocks and head votes, and a node stand-in that
// owns a ledger, a pool and a branch engine and commits blocks and admits operations
// the way the replica node does.
//
// Keys are those of support/keys.h: validator i signs with key i, its owner is key
// 100 + i, payer i (funded at genesis) is key 200 + i, the faucet key 300. Signatures
// are made once per process and statement, so tests may ask for the same one again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "branches/branches.h"
#include "lib/clock.h"
#include "lib/json/value.h"
#include "lib/sqlite.h"
#include "protocol/state.h"
#include "support/temp_dir.h"

namespace veloran::branches::testing {

inline constexpr std::uint64_t genesis_time = 1767139200;
inline constexpr std::uint64_t start_time = 1767225600;  // a slot boundary, a day after genesis
inline constexpr std::uint64_t first_slot = start_time / slot_seconds;
inline constexpr std::uint64_t founder_stake = 1000000000000;
inline constexpr std::uint64_t payer_funds = 1000000000;

inline std::size_t owner_key(std::size_t validator) { return 100 + validator; }
inline std::size_t payer_key(std::size_t payer) { return 200 + payer; }
inline constexpr std::size_t faucet_key = 300;
inline constexpr std::size_t payers = 4;

const std::string& address(std::size_t key);
// The validator key (below 100) whose address this is; stops the test program otherwise.
std::size_t key_of(std::string_view address);

// The genesis of `validators` founders of equal stake, moved to "ZT-mesh-v5", with every
// payer funded. Built afresh on every call: states of different nodes share nothing.
protocol::State network(std::size_t validators = 4);

// A JSON transfer of `amount` from the payer to `recipient` (an address that holds no
// key of the network by default), signed once per process.
json::Value transfer(const std::string& chain, std::size_t payer, std::uint64_t nonce, std::uint64_t amount = 1000,
                     std::string recipient = std::string(128, 'e'));
std::string tx_of(const json::Value& operation);       // digest "tx"
std::string payment_of(const json::Value& operation);  // crypto::payment_id

// The key's base64 signature over the bytes, made once per process.
std::string signature(std::size_t key, std::string_view bytes);

// A branch block: the message {"block", "signature"}, its tip and the state after it.
struct Signed {
  json::Value message;
  std::string tip;
  protocol::State after;
};

// The branch block for `slot` on `parent` (the state after the parent block, or the
// tree's base), signed by the slot's leader.
Signed branch_block(const choice::Choice& tree, const protocol::State& parent, std::uint64_t slot,
                    const json::Value& action = json::Object{});
// The same block signed by `signer`, whoever leads the slot.
Signed block_signed_by(const choice::Choice& tree, const protocol::State& parent, std::uint64_t slot,
                       std::size_t signer, const json::Value& action = json::Object{});
// `count` empty blocks, each the child of the one before, in slots first, first + 1, ...
// on `parent`; signed side by side.
std::vector<Signed> chain(const choice::Choice& tree, const protocol::State& parent, std::uint64_t first,
                          std::size_t count);
// Makes the signatures of many (key, bytes) at once on the worker pool, so that later
// calls of signature() find them.
void presign(const std::vector<std::pair<std::size_t, std::string>>& wanted);
std::string tip_of(const json::Value& message);  // digest "block" of its block
// The head vote of validator key `voter`.
json::Value head_vote(const choice::Choice& tree, std::size_t voter, std::uint64_t slot, std::string_view tip);

// A row of branch_reservations.
struct Reservation {
  std::string kind;
  std::int64_t slot = 0;
  std::string tip;
  friend bool operator==(const Reservation&, const Reservation&) = default;
};

// The storage of one node: a folder whose rounds.sqlite the round journal made, and its
// ledger.sqlite as a new profile makes it.
struct Store {
  Store();
  // The stored reservations, by kind, read through a connection of their own.
  std::vector<Reservation> reservations() const;
  std::string rounds_path() const { return dir.file("rounds.sqlite"); }
  std::string ledger_path() const { return dir.file("ledger.sqlite"); }
  // A second connection to one of the files, for tests that inspect or damage rows.
  sqlite::Database connect(const std::string& path) const;

  veloran::testing::TempDir dir;
  sqlite::Database ledger;
};

// Branches::open of a store, which must succeed.
Branches opened(Store& store, const protocol::State& state, std::size_t key, Clock clock);

// A validator node as the branch engine sees it: state, ledger, pool and engine, with
// the node's commit and admission steps.
class Node {
 public:
  Node(protocol::State state, std::size_t key, Clock clock);

  // The engine rebuilt from the tables, as after a restart.
  void restart();
  // Commits a block built on the node's state: previews it on the node's own state,
  // then in one ledger transaction stores it, prunes the pool of what no longer
  // applies and advances the engine. On failure nothing is stored and the state stays.
  Status commit(const json::Value& block);
  // Admits an operation as the node does: into the pool when the state accepts it, or,
  // for a transfer only the preferred branch accepts, to the engine's queue.
  Status enqueue(const json::Value& operation);

  Store store;
  protocol::State state;
  Pool pool;
  std::size_t key;
  Clock clock;
  std::optional<Branches> engine;
};

// Expects the engines to hold the same tree (links in order, counts, votes, head, path,
// tips, included payments, preferred block, weight), reservations, rebase set, tracked
// transfers and queue in order. The order of votes within a map is not compared: the
// table keeps no order for them, and it only decides which vote a delivery sends first.
void expect_same_engine(const Branches& live, const Branches& rebuilt, const std::string& context);

// The block `propose` builds on the state (which must accept it).
json::Value proposed_block(const protocol::State& state, const json::Value& action, std::uint64_t time);

}  // namespace veloran::branches::testing
